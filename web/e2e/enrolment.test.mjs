// The agent screen of a server with an enrolment key: the key with its copy
// button and the one-line agent install command, in headless chromium.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { startBrowser, startServer } from "./harness.mjs";

const SHOTS = process.env.QOR_SCREENSHOTS || path.resolve(import.meta.dirname, "../../build/screenshots");
// A quote in the key makes the command quote it for the shell.
const KEY = "e2e-K3y'x";

let server, browser;

before(async () => {
  server = await startServer({ extraYaml: `agent:\n    enroll_key: "${KEY}"\n` });
  await server.login();
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

test("the agent screen shows the key and the install command and copies each", async () => {
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.base });
  const page = await browser.context.newPage();
  await page.goto(server.base + "/admin/login");
  await page.evaluate((t) => localStorage.setItem("qor_token", t), server.token);
  await page.goto(server.base + "/admin/clients");

  const key = page.getByTestId("enroll-key");
  await key.waitFor();
  assert.equal(await key.textContent(), KEY);
  const { install_url } = (await server.admin("GET", "/enrollment")).data;
  const command = `curl -fsSL ${install_url} | QOR_SERVER_URL=${server.base} QOR_ENROLL_KEY='e2e-K3y'\\''x' bash -s client`;
  assert.equal(await page.getByTestId("install-command").textContent(), command);
  assert.equal(await page.getByRole("alert").count(), 0, "no warning of open registration");
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, "clients-enrolment.png") });

  await page.getByRole("button", { name: "复制密钥" }).click();
  await page.getByText("已复制密钥").waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), KEY);
  await page.getByRole("button", { name: "复制安装命令" }).click();
  await page.getByText("已复制安装命令").waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command);

  // The key it shows is the one that lets a new agent in.
  const agent = { "X-Client-ID": "e2e-new", "X-Client-Token": "tok" };
  assert.equal((await server.send("POST", "/api/client/register", {}, agent)).json.code, 401);
  assert.equal((await server.send("POST", "/api/client/register", {}, { ...agent, "X-Enroll-Key": KEY })).json.code, 0);
  await page.close();
});
