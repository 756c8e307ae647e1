// What each agent reports enforcing, as the console shows it: the agent
// list's policy states and the dashboard's count of agents not in step, in
// headless chromium against a real server whose agents report through the
// heartbeat.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { startBrowser, startServer } from "./harness.mjs";

const SHOTS = process.env.QOR_SCREENSHOTS || path.resolve(import.meta.dirname, "../../build/screenshots");
// Agent-reported text that would run if it were taken for HTML.
const ERROR_TEXT = `ipset 应用失败 <img src=x onerror="window.__pwned=1">`;

let server, browser;

// Registers an agent named after its state and gives its headers.
async function agent(name) {
  const headers = { "X-Client-ID": name, "X-Client-Token": "tok-" + name };
  await server.agent(name, headers["X-Client-Token"], "POST", "/register", { hostname: name, version: "1.0" });
  return headers;
}

async function currentTag(headers) {
  const res = await fetch(server.base + "/api/client/rules", { headers });
  await res.arrayBuffer();
  return res.headers.get("etag");
}

async function report(name, headers, policy) {
  await server.agent(name, headers["X-Client-Token"], "POST", "/heartbeat", {
    policy: { applied_at: new Date().toISOString(), entries: 3, rules: 1, error: "", ...policy },
  });
}

before(async () => {
  server = await startServer();
  await server.login();
  await server.admin("POST", "/blocked-ips", { ip: "198.18.3.1", reason: "e2e" });
  const synced = await agent("ps-synced");
  await report("ps-synced", synced, { etag: await currentTag(synced) });
  const behind = await agent("ps-behind");
  await report("ps-behind", behind, { etag: '"0000000000000000"' });
  const failed = await agent("ps-error");
  await report("ps-error", failed, { etag: await currentTag(failed), error: ERROR_TEXT });
  await agent("ps-unknown");
  // Disabled, it reports enforcing nothing: in step, but not counted.
  const off = await agent("ps-disabled");
  const row = (await server.admin("GET", "/clients")).data.find((c) => c.client_id === "ps-disabled");
  await server.admin("PUT", "/clients/" + row.id, { enabled: false });
  await report("ps-disabled", off, { etag: "", entries: 0, rules: 0 });
  // Heartbeat writes may still be queued when they are answered.
  for (let i = 0; i < 100; i++) {
    const list = (await server.admin("GET", "/clients")).data;
    if (list.filter((c) => c.policy_state !== "unknown").length === 4) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function open(route) {
  const page = await browser.context.newPage();
  await page.goto(server.base + "/admin/login");
  await page.evaluate((t) => localStorage.setItem("qor_token", t), server.token);
  await page.goto(server.base + "/admin" + route);
  return page;
}

test("the agent list shows each agent's policy state, the error only as text on hover", async () => {
  const page = await open("/clients");
  const states = {
    "ps-synced": "已同步",
    "ps-behind": "未同步",
    "ps-error": "应用失败",
    "ps-unknown": "未知",
    "ps-disabled": "已禁用",
  };
  for (const [name, word] of Object.entries(states)) {
    const row = page.getByRole("row").filter({ has: page.getByRole("button", { name, exact: true }) });
    await row.getByText(word, { exact: true }).waitFor();
  }
  const failed = page.getByRole("row").filter({ has: page.getByRole("button", { name: "ps-error", exact: true }) });
  assert.equal(await failed.getByText("应用失败", { exact: true }).getAttribute("title"), ERROR_TEXT);
  assert.equal(await page.locator("img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  const synced = page.getByRole("row").filter({ has: page.getByRole("button", { name: "ps-synced", exact: true }) });
  assert.match(await synced.getByText("已同步", { exact: true }).getAttribute("title"), /3 条封禁 · 1 条规则/);
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, "clients-policy.png") });

  // The detail dialog shows the same state.
  await page.getByRole("button", { name: "ps-behind", exact: true }).click();
  await page.getByRole("dialog", { name: "ps-behind" }).getByText("未同步", { exact: true }).waitFor();
  await page.close();
});

test("the dashboard counts the agents not in step", async () => {
  const page = await open("/");
  const line = page.getByTestId("policy-out-of-step");
  await line.waitFor();
  assert.equal(await line.textContent(), "策略未同步的客户端：2");
  await line.getByRole("link").click();
  await page.getByText("客户端管理").first().waitFor();
  await page.close();
});
