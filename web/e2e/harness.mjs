// Test fixtures for the console: a real qor-server on 127.0.0.1 with a fresh
// database, a fake chat-completions provider, the admin and agent APIs for
// seeding and checking, and Debian's chromium driven headless.

import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const ADMIN_PASSWORD = "console-test-pass";

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, proc, ms = 20000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (proc.exitCode !== null) throw new Error("qor-server exited with " + proc.exitCode);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1", () => {
        s.end();
        resolve(true);
      });
      s.on("error", () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("qor-server did not listen on " + port);
}

// A chat-completions provider that answers every request with `reply` and
// records the requests.
export async function startFakeProvider() {
  const provider = { reply: "ok", requests: [] };
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      provider.requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ choices: [{ message: { role: "assistant", content: provider.reply } }] }));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  provider.url = "http://127.0.0.1:" + server.address().port;
  provider.close = () => new Promise((r) => server.close(r));
  return provider;
}

// `extraYaml` is appended to the generated server.yaml.
export async function startServer({ extraYaml = "" } = {}) {
  const bin = process.env.QOR_SERVER_BIN || path.resolve(import.meta.dirname, "../../build/qor-server");
  const dir = mkdtempSync(path.join(os.tmpdir(), "qor-console-"));
  mkdirSync(path.join(dir, "data"));
  const port = await freePort();
  writeFileSync(
    path.join(dir, "server.yaml"),
    `server:
    host: 127.0.0.1
    port: ${port}
    mode: release
database:
    path: ./data/qor.db
jwt:
    secret: console-test-secret
    expire_hour: 24
admin:
    username: admin
    password: ${ADMIN_PASSWORD}
${extraYaml}`,
  );
  const proc = spawn(bin, ["-config", path.join(dir, "server.yaml")], { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d));
  try {
    await waitForPort(port, proc);
  } catch (err) {
    proc.kill("SIGKILL");
    throw new Error(err.message + "\n" + stderr);
  }
  const base = "http://127.0.0.1:" + port;
  const server = {
    base,
    dir,
    token: "",
    async send(method, p, body, headers = {}) {
      const res = await fetch(base + p, {
        method,
        headers: { ...(body !== undefined ? { "Content-Type": "application/json" } : {}), ...headers },
        body: body !== undefined ? JSON.stringify(body) : undefined,
      });
      const text = await res.text();
      let json = null;
      try {
        json = JSON.parse(text);
      } catch {}
      return { status: res.status, json, text };
    },
    async login() {
      const r = await server.send("POST", "/api/auth/login", { username: "admin", password: ADMIN_PASSWORD });
      server.token = r.json.data.token;
      return server.token;
    },
    // An admin call; answers the envelope.
    async admin(method, p, body) {
      if (!server.token) await server.login();
      const r = await server.send(method, "/api/admin" + p, body, { Authorization: "Bearer " + server.token });
      return r.json;
    },
    async agent(id, token, method, p, body, headers = {}) {
      const r = await server.send(method, "/api/client" + p, body, { "X-Client-ID": id, "X-Client-Token": token, ...headers });
      if (r.json?.code !== 0) throw new Error(`agent ${p}: ${r.text}`);
      return r.json;
    },
    async stop() {
      if (proc.exitCode === null) {
        proc.kill("SIGTERM");
        await new Promise((r) => proc.once("exit", r));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return server;
}

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Debian's chromium with a fresh profile folder, never a downloaded build.
export async function startBrowser() {
  const profile = mkdtempSync(path.join(os.tmpdir(), "qor-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QOR_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1440, height: 900 },
    locale: "zh-CN",
  });
  context.setDefaultTimeout(10000);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
