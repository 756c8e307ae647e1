import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { request } from "./request";

// A browser stand-in: local storage, the address and fetch answers.
function setup(href: string, answer: { status: number; body: string }) {
  const store = new Map<string, string>([
    ["qor_token", "tok"],
    ["qor_user", "admin"],
  ]);
  vi.stubGlobal("localStorage", {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => store.set(k, v),
    removeItem: (k: string) => store.delete(k),
  });
  const assign = vi.fn();
  vi.stubGlobal("window", { location: { href, assign } });
  const fetchMock = vi.fn(async () => new Response(answer.body, { status: answer.status }));
  vi.stubGlobal("fetch", fetchMock);
  return { store, assign, fetchMock };
}

beforeEach(() => vi.unstubAllGlobals());
afterEach(() => vi.unstubAllGlobals());

describe("request", () => {
  test("sends the token and a JSON body, answers data", async () => {
    const { fetchMock } = setup("http://h/admin/", { status: 200, body: '{"code":0,"message":"ok","data":{"a":1}}' });
    await expect(request("/admin/rules", { method: "POST", body: { name: "x" } })).resolves.toEqual({ a: 1 });
    expect(fetchMock).toHaveBeenCalledWith("/api/admin/rules", {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Bearer tok" },
      body: '{"name":"x"}',
    });
  });

  test("no body, no content type; no token, no authorization", async () => {
    const { store, fetchMock } = setup("http://h/admin/", { status: 200, body: '{"code":0,"data":[]}' });
    store.delete("qor_token");
    await request("/admin/clients");
    expect(fetchMock).toHaveBeenCalledWith("/api/admin/clients", { method: "GET", headers: {}, body: undefined });
  });

  const cases: {
    name: string;
    path?: string;
    href?: string;
    status: number;
    body: string;
    error: string;
    ends: boolean;
    navigates?: boolean;
  }[] = [
    { name: "HTTP 401", status: 401, body: '{"code":401,"message":"x"}', error: "登录已过期，请重新登录", ends: true },
    { name: "HTTP 401 without JSON", status: 401, body: "no", error: "登录已过期，请重新登录", ends: true },
    { name: "code 401 with message", status: 200, body: '{"code":401,"message":"令牌无效"}', error: "令牌无效", ends: true },
    { name: "code 401 without message", status: 200, body: '{"code":401,"message":""}', error: "登录已过期，请重新登录", ends: true },
    {
      name: "401 on the login page does not navigate",
      href: "http://h/admin/login",
      status: 401,
      body: "{}",
      error: "登录已过期，请重新登录",
      ends: true,
      navigates: false,
    },
    {
      name: "login refused keeps the session",
      path: "/auth/login",
      status: 401,
      body: '{"code":401,"message":"用户名或密码错误"}',
      error: "用户名或密码错误",
      ends: false,
    },
    { name: "business error", status: 200, body: '{"code":400,"message":"参数错误"}', error: "参数错误", ends: false },
    { name: "error without message", status: 200, body: '{"code":500}', error: "请求失败", ends: false },
    { name: "envelope without code", status: 200, body: '{"data":1}', error: "请求失败", ends: false },
    { name: "HTML error page", status: 500, body: "<html>oops</html>", error: "请求失败 (HTTP 500)", ends: false },
    { name: "JSON that is no envelope", status: 502, body: "null", error: "请求失败 (HTTP 502)", ends: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { store, assign } = setup(c.href ?? "http://h/admin/rules", { status: c.status, body: c.body });
      await expect(request(c.path ?? "/admin/rules")).rejects.toThrow(new Error(c.error));
      expect(store.has("qor_token")).toBe(!c.ends);
      expect(store.has("qor_user")).toBe(!c.ends);
      const navigates = c.navigates ?? c.ends;
      expect(assign).toHaveBeenCalledTimes(navigates ? 1 : 0);
      if (navigates) expect(assign).toHaveBeenCalledWith("/admin/login");
    });
  }

  test("network failure passes the browser's text on", async () => {
    setup("http://h/admin/", { status: 200, body: "" });
    vi.stubGlobal("fetch", async () => {
      throw new TypeError("Failed to fetch");
    });
    await expect(request("/admin/rules")).rejects.toThrow("Failed to fetch");
  });
});
