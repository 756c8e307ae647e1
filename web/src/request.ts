// The one path of every admin API call: adds the token, unwraps the
// {code, message, data} envelope and turns every failure into an Error whose
// text the screens show as it is.

import { endSession, getToken } from "./session";

export const EXPIRED = "登录已过期，请重新登录";

interface Envelope {
  code?: number;
  message?: string;
  data?: unknown;
}

export async function request<T = unknown>(
  path: string,
  options: { method?: string; body?: unknown; headers?: Record<string, string> } = {},
): Promise<T> {
  const headers: Record<string, string> = { ...options.headers };
  const hasBody = options.body !== undefined;
  if (hasBody) headers["Content-Type"] = "application/json";
  const token = getToken();
  if (token) headers["Authorization"] = "Bearer " + token;

  const res = await fetch("/api" + path, {
    method: options.method ?? "GET",
    headers,
    body: hasBody ? JSON.stringify(options.body) : undefined,
  });
  const isLogin = path.startsWith("/auth/login");
  if (res.status === 401 && !isLogin) {
    endSession();
    throw new Error(EXPIRED);
  }
  let env: Envelope;
  try {
    env = (await res.json()) as Envelope;
  } catch {
    throw new Error("请求失败 (HTTP " + res.status + ")");
  }
  if (env === null || typeof env !== "object") throw new Error("请求失败 (HTTP " + res.status + ")");
  if (env.code === 401 && !isLogin) {
    endSession();
    throw new Error(env.message || EXPIRED);
  }
  if (env.code !== 0) throw new Error(env.message || "请求失败");
  return env.data as T;
}

// The text of a failure, or `fallback` when it has none.
export function errorText(err: unknown, fallback: string): string {
  if (err instanceof Error && err.message) return err.message;
  if (typeof err === "string" && err) return err;
  return fallback;
}
