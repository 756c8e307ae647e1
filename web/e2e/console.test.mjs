// The console in headless chromium against a real qor-server with a fresh
// database seeded through the agent and admin APIs.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { startBrowser, startFakeProvider, startServer, ADMIN_PASSWORD } from "./harness.mjs";

const SHOTS = process.env.QOR_SCREENSHOTS || path.resolve(import.meta.dirname, "../../build/screenshots");
const XSS_UA = '<img src=x onerror="window.__xss=1">Mozilla/5.0 evil';
const XSS_PATH = "<script>window.__xss=2</script>";
const XSS_HOST = "<script>window.__xss=3</script>host";
const XSS_CITY = "<img src=y onerror=window.__xss=4>";
const SEED_UA = "SeedAgent/1.0 (+https://seed.example)";

let server, provider, browser, seededAt;
const agent = { id: "agent-web-01", token: "tok-web-01" };

async function seed() {
  await server.agent(agent.id, agent.token, "POST", "/register", {
    name: "web-01",
    hostname: "web-01",
    ip: "10.0.0.11",
    os: "Debian 12",
    version: "1.2.0",
  });
  await server.agent("agent-xss", "tok-xss", "POST", "/register", {
    hostname: XSS_HOST,
    ip: "10.0.0.12",
    os: "Linux",
    version: "1.0.0",
  });
  for (let i = 0; i < 120; i++) {
    await server.agent(agent.id, agent.token, "POST", "/event", {
      type: ["sync", "heartbeat", "info", "error"][i % 4],
      message: "事件 " + i,
      detail: "detail " + i,
    });
  }
  const logs = [];
  for (let i = 0; i < 6; i++)
    logs.push({
      source_ip: "5.5.5.5",
      dest_port: 443,
      protocol: "tcp",
      user_agent: SEED_UA,
      path: "/index.html",
      action: i % 2 ? "block" : "allow",
      rule_name: i % 2 ? "seed-rule" : "",
      country: "CN",
      province: "广东",
      city: "深圳",
    });
  logs.push({ source_ip: "6.6.6.6", dest_port: 22, protocol: "tcp", action: "block" });
  logs.push({
    source_ip: "7.7.7.7",
    dest_port: 80,
    protocol: "tcp",
    user_agent: XSS_UA,
    path: XSS_PATH,
    action: "allow",
    country: "US",
    province: XSS_CITY,
  });
  await server.agent(agent.id, agent.token, "POST", "/logs", { logs });
  seededAt = new Date();

  for (const [type, name, pattern] of [
    ["ua_block", "Seeded UA rule", "*seedbot*"],
    ["geo_block", "Seeded geo rule", "CN:广东"],
    ["port_deny", "Seeded port rule", "2222"],
  ]) {
    const r = await server.admin("POST", "/rules", {
      name,
      type,
      pattern,
      action: "drop",
      priority: 100,
      enabled: true,
      description: "seed",
    });
    assert.equal(r.code, 0, JSON.stringify(r));
  }
  assert.equal((await server.admin("POST", "/blocked-ips", { ip: "1.2.3.4", reason: "手工封禁" })).code, 0);

  // An automatic block: three records within the window.
  await server.admin("PUT", "/auto-block", { enabled: true, threshold: 3, window_sec: 60, block_min: 60, only_block: false });
  await server.agent(agent.id, agent.token, "POST", "/logs", {
    logs: [1, 2, 3].map(() => ({ source_ip: "9.9.9.9", dest_port: 80, protocol: "tcp", action: "allow" })),
  });
  for (let i = 0; i < 100; i++) {
    const list = (await server.admin("GET", "/blocked-ips")).data ?? [];
    if (list.some((e) => e.ip === "9.9.9.9")) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("no automatic block for 9.9.9.9");
}

// A page that accepts every confirmation and records every dialog's text.
async function newPage({ token = server.token, dismiss = false } = {}) {
  const page = await browser.context.newPage();
  page.dialogs = [];
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(e.message));
  page.on("dialog", async (d) => {
    page.dialogs.push(d.message());
    if (dismiss && d.type() === "confirm") await d.dismiss();
    else await d.accept();
  });
  await page.goto(server.base + "/admin/login");
  await page.evaluate((t) => {
    localStorage.clear();
    if (t) localStorage.setItem("qor_token", t);
  }, token);
  return page;
}

async function open(route, opts) {
  const page = await newPage(opts);
  await page.goto(server.base + "/admin" + route);
  return page;
}

async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + ".png") });
}

// The dashboard's address: the router names it /admin, the server's
// redirect /admin/.
const isDashboard = (u) => u.pathname === "/admin/";

// Waits until `fn` holds (polled), so checks against the API see the
// console's last call.
async function eventually(fn, what) {
  for (let i = 0; i < 100; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail("timed out waiting for " + what);
}

before(async () => {
  server = await startServer();
  provider = await startFakeProvider();
  await server.login();
  await seed();
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await provider?.close();
});

describe("session", () => {
  test("login stores the session and opens the dashboard; first screen timing", async () => {
    const page = await newPage({ token: "" });
    const t0 = Date.now();
    await page.goto(server.base + "/admin/login");
    await page.getByPlaceholder("请输入密码").waitFor();
    const loginReady = Date.now() - t0;
    assert.equal(await page.getByPlaceholder("admin").inputValue(), "admin");
    await page.getByPlaceholder("请输入密码").fill(ADMIN_PASSWORD);
    await page.getByRole("button", { name: "登 录" }).click();
    await page.waitForURL(isDashboard);
    await page.getByText("客户端总数").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("qor_user")), "admin");
    assert.ok((await page.evaluate(() => localStorage.getItem("qor_token"))).length > 20);
    const t1 = Date.now();
    await page.reload();
    await page.locator(".stat-value", { hasText: /^\d+$/ }).first().waitFor();
    const dashboardReady = Date.now() - t1;
    // A figure for the record, not a check: timings belong to the benchmarks.
    console.log(`# first screen: login form ${loginReady} ms, dashboard with data after reload ${dashboardReady} ms`);
    await page.close();
  });

  test("a wrong password shows the server's message and stores nothing", async () => {
    const page = await newPage({ token: "" });
    await page.goto(server.base + "/admin/login");
    await page.getByPlaceholder("请输入密码").fill("wrong");
    await page.getByRole("button", { name: "登 录" }).click();
    await page.getByRole("alert").getByText("用户名或密码错误").waitFor();
    assert.equal(page.url(), server.base + "/admin/login");
    assert.equal(await page.evaluate(() => localStorage.getItem("qor_token")), null);
    await shot(page, "login-error");
    await page.close();
  });

  test("the guard sends every screen without a token to the login", async () => {
    const page = await newPage({ token: "" });
    for (const route of ["/", "/clients", "/logs", "/settings"]) {
      await page.goto(server.base + "/admin" + route);
      await page.waitForURL(server.base + "/admin/login");
    }
    await shot(page, "login");
    await page.close();
  });

  test("logout forgets the session without calling the server", async () => {
    const page = await open("/clients");
    await page.getByText("web-01").first().waitFor();
    const calls = [];
    page.on("request", (r) => calls.push(r.url()));
    await page.getByRole("button", { name: "退出登录" }).click();
    await page.waitForURL(server.base + "/admin/login");
    assert.deepEqual(
      await page.evaluate(() => [localStorage.getItem("qor_token"), localStorage.getItem("qor_user")]),
      [null, null],
    );
    assert.deepEqual(calls.filter((u) => u.includes("/api/")), []);
    await page.close();
  });

  for (const [name, token] of [
    ["a foreign token", "eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyX2lkIjoxfQ.c2lnbmVkLWVsc2V3aGVyZQ"],
    ["a token that is no token", "expired"],
  ]) {
    test(`${name} ends the session at the first call`, async () => {
      const page = await newPage({ token });
      await page.evaluate(() => localStorage.setItem("qor_user", "admin"));
      await page.goto(server.base + "/admin/ip-block");
      await page.waitForURL(server.base + "/admin/login");
      await page.getByPlaceholder("请输入密码").waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem("qor_token")), null);
      assert.equal(await page.evaluate(() => localStorage.getItem("qor_user")), null);
      await page.close();
    });
  }

  test("an unknown address under /admin shows an empty page", async () => {
    const page = await open("/no-such-screen");
    await page.waitForLoadState("networkidle");
    assert.equal(await page.locator("#root").innerText(), "");
    await page.close();
  });
});

// The fixed texts of every screen: title, navigation, buttons and labels.
const NAV = ["仪表盘", "客户端", "IP 封禁", "IP 白名单", "UA 拦截", "地区拦截", "端口管理", "自动封禁", "IP 统计", "访问日志", "AI 助手", "帮助", "操作日志", "系统设置"];
const SCREENS = [
  { route: "/", shot: "dashboard", title: "仪表盘", nav: "仪表盘", texts: ["客户端总数", "在线客户端", "规则数量", "今日访问", "今日拦截", "Top IP 数"], seeded: ["最近 24 小时访问"] },
  { route: "/clients", shot: "clients", title: "客户端管理", nav: "客户端", texts: ["主机名", "最后心跳", "详情"], placeholder: "搜索主机名...", seeded: ["web-01", "10.0.0.11", "Debian 12", "在线"] },
  { route: "/ip-block", shot: "ip-block", title: "IP 封禁", nav: "IP 封禁", texts: ["添加封禁", "IP 地址", "封禁原因", "来源", "封禁时间"], placeholder: "搜索 IP...", seeded: ["1.2.3.4", "手工封禁", "手动", "9.9.9.9", "自动"] },
  { route: "/ip-allow", shot: "ip-allow", title: "IP 白名单", nav: "IP 白名单", texts: ["添加白名单", "IP 地址", "说明", "范围", "过期时间", "添加人", "添加时间"], placeholder: "搜索 IP..." },
  { route: "/ua", shot: "ua", title: "UA 拦截", nav: "UA 拦截", subtitle: "粘贴完整 User-Agent，AI / 本地特征库自动提取可拦截特征符（支持 * 通配）", texts: ["AI 特征识别", "从剪贴板粘贴", "本地识别", "AI 识别特征符", "日志热门 UA（可复制 / 识别）", "已配置规则", "手动添加"], placeholder: "搜索规则...", seeded: ["*seedbot*", "Seeded UA rule", SEED_UA, "出现 6 次 · 最近 "] },
  { route: "/geo", shot: "geo", title: "地区拦截", nav: "地区拦截", subtitle: "支持国家/省份/城市/区县多级拦截，格式如 CN、CN:广东、CN:广东:深圳、CN:北京:朝阳", texts: ["国内省/市/区县选择", "常用地区预设", "配置示例", "日志热门地区", "添加到已选", "一键拦截已选", "AI 分析建议", "RU · 俄罗斯", "深圳市", "封禁高风险国家"], placeholder: "搜索规则...", seeded: ["Seeded geo rule", "CN:广东:深圳", "广东 / 深圳"] },
  { route: "/port", shot: "port", title: "端口管理", nav: "端口管理", texts: ["添加规则", "名称", "端口", "状态", "创建时间"], placeholder: "搜索...", seeded: ["Seeded port rule", "2222", "启用"] },
  { route: "/auto-block", shot: "auto-block", title: "自动封禁", nav: "自动封禁", texts: ["自动封禁配置", "启用自动封禁", "访问阈值（次）", "时间窗口（秒）", "封禁时长（分钟，0=永久）", "仅统计拦截日志", "保存配置"] },
  { route: "/ip-stats", shot: "ip-stats", title: "IP 统计（IPv4）", nav: "IP 统计", texts: ["近1天", "近7天", "近14天", "近30天", "历史独立 IP", "今日独立 IP", "当前封禁 IP", "列表 IP 数", "封禁状态"], placeholder: "搜索 IP...", seeded: ["5.5.5.5", "9.9.9.9", "已封禁"] },
  { route: "/logs", shot: "logs", title: "访问日志（IPv4）", nav: "访问日志", subtitle: "服务端分页 · 支持多条件组合筛选", texts: ["时间：", "全部", "今天", "近7天", "自定义", "清空条件", "清空日志"], seeded: ["5.5.5.5", "seed-rule", "CN:广东:深圳", "共 11 条 · 第 1/1 页"] },
  { route: "/ai", shot: "ai", title: "AI 安全助手", nav: "AI 助手", texts: ["基于 DeepSeek", "DeepSeek 配置", "日志分析", "规则推荐", "IP 分析", "对话助手", "可以问我：如何配置 UA 拦截？某个 IP 是否应该封禁？iptables 规则怎么写？"] },
  { route: "/help", shot: "help", title: "帮助中心", nav: "帮助", subtitle: "系统功能说明与配置示例", texts: ["目录", "系统概览", "登录与访问", "命令行管理", "部署与升级", "示例"] },
  { route: "/audit", shot: "audit", title: "操作日志", nav: "操作日志", subtitle: "管理员的每一次修改：谁、何时、从哪里、改了什么", texts: ["时间", "用户", "来源地址", "对象", "变更内容", "清空条件"], seeded: ['+ name: "Seeded UA rule"', "blocked_ip:", "settings:auto_block", "127.0.0.1"] },
  { route: "/settings", shot: "settings", title: "系统设置", nav: "系统设置", texts: ["封禁页面配置", "启用自定义封禁页", "重定向 URL（可选）", "监听端口", "生效 Web 端口（逗号分隔）", "自定义 HTML（可选）", "保存封禁页"] },
];

describe("screens", () => {
  for (const s of SCREENS) {
    test(`${s.route} shows its texts and the seeded data`, async () => {
      const page = await open(s.route);
      assert.equal(await page.locator("h1").innerText(), s.title);
      await page.title().then((t) => assert.equal(t, "QOR 防火墙管理"));
      assert.deepEqual(await page.locator(".sidebar nav a").allInnerTexts(), NAV);
      assert.deepEqual(await page.locator(".sidebar nav a.active").allInnerTexts(), [s.nav]);
      assert.equal(await page.locator(".brand-name").innerText(), "QOR 防火墙");
      assert.equal(await page.locator(".brand-sub").innerText(), "统一管理平台");
      if (s.subtitle) assert.equal(await page.locator(".subtitle").first().innerText(), s.subtitle);
      if (s.placeholder) await page.getByPlaceholder(s.placeholder, { exact: true }).waitFor();
      for (const t of [...s.texts, ...(s.seeded ?? [])]) await page.getByText(t).first().waitFor({ timeout: 5000 });
      if (s.route === "/auto-block") assert.equal(await page.getByLabel("访问阈值（次）").inputValue(), "3");
      await page.waitForLoadState("networkidle");
      await shot(page, s.shot);
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }

  test("the dashboard's cards and hourly chart show the seeded records", async () => {
    const page = await open("/");
    const values = await page.locator(".stat-card").evaluateAll((cards) =>
      cards.map((c) => [c.querySelector(".stat-label").textContent, c.querySelector(".stat-value").textContent]),
    );
    await page.locator(".stat-value", { hasText: /^\d+$/ }).first().waitFor();
    const now = await page.locator(".stat-card").evaluateAll((cards) =>
      Object.fromEntries(cards.map((c) => [c.querySelector(".stat-label").textContent, c.querySelector(".stat-value").textContent])),
    );
    assert.ok(values.length === 6);
    assert.equal(now["客户端总数"], "2");
    assert.equal(now["规则数量"], "3");
    assert.equal(now["今日访问"], "11");
    assert.equal(now["今日拦截"], "4");
    assert.equal(now["Top IP 数"], "4");
    const bars = await page.locator("svg rect.bar-allow").count();
    assert.equal(bars, 24);
    const titles = await page.locator("svg rect title").allTextContents();
    const hour = String(seededAt.getHours()).padStart(2, "0") + ":00";
    assert.ok(titles.includes(`${hour} 放行 7`) && titles.includes(`${hour} 拦截 4`), titles.slice(-2).join());
    await page.close();
  });

  test("the dashboard has one address, /admin/", async () => {
    // From the side bar, after a reload there, and from /admin.
    const page = await open("/logs");
    await page.getByRole("link", { name: "仪表盘" }).click();
    await page.getByText("客户端总数").waitFor();
    assert.equal(new URL(page.url()).pathname, "/admin/");
    assert.equal(await page.getByRole("link", { name: "仪表盘" }).getAttribute("href"), "/admin/");
    await page.reload();
    await page.getByText("客户端总数").waitFor();
    assert.equal(new URL(page.url()).pathname, "/admin/");
    await page.goto(server.base + "/admin?from=bookmark#top");
    await page.getByText("客户端总数").waitFor();
    assert.equal(page.url(), server.base + "/admin/?from=bookmark#top");
    assert.deepEqual(await page.locator(".sidebar nav a.active").allInnerTexts(), ["仪表盘"]);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("the navigation highlights the dashboard on /admin/ only", async () => {
    const page = await open("/logs");
    // The highlight follows the route on the next render: wait for it before reading.
    const active = page.locator(".sidebar nav a.active");
    await active.filter({ hasText: "访问日志" }).waitFor();
    assert.deepEqual(await active.allInnerTexts(), ["访问日志"]);
    await page.getByRole("link", { name: "仪表盘" }).click();
    await page.waitForURL(isDashboard);
    await active.filter({ hasText: "仪表盘" }).waitFor();
    assert.deepEqual(await active.allInnerTexts(), ["仪表盘"]);
    await page.close();
  });
});

describe("agents", () => {
  // The 120 seeded events and the one of the registration.
  test("the detail dialog pages through 121 events", async () => {
    const page = await open("/clients");
    await page.getByRole("button", { name: "web-01" }).click();
    const dialog = page.getByRole("dialog", { name: "web-01" });
    await dialog.getByText("推送日志 (121)").waitFor();
    await dialog.getByText("1 / 3").waitFor();
    assert.equal(await dialog.locator(".event-row").count(), 50);
    await dialog.getByText("事件 119", { exact: true }).waitFor();
    await shot(page, "client-detail");
    await dialog.getByRole("button", { name: "下一页" }).click();
    await dialog.getByText("2 / 3").waitFor();
    await dialog.getByRole("button", { name: "下一页" }).click();
    await dialog.getByText("3 / 3").waitFor();
    assert.equal(await dialog.locator(".event-row").count(), 21);
    assert.ok(await dialog.getByRole("button", { name: "下一页" }).isDisabled());
    assert.ok(await dialog.getByRole("button", { name: "上一页" }).isEnabled());
    await dialog.getByText("事件 0", { exact: true }).waitFor();
    await page.close();
  });

  test("triggering an update alerts the server's message and logs the event", async () => {
    await server.agent(agent.id, agent.token, "POST", "/heartbeat", {});
    const page = await open("/clients");
    await page.getByRole("button", { name: "web-01" }).click();
    const dialog = page.getByRole("dialog", { name: "web-01" });
    await dialog.getByText("推送日志 (121)").waitFor();
    await dialog.getByRole("button", { name: "触发更新" }).click();
    await dialog.getByText("推送日志 (122)").waitFor();
    assert.deepEqual(page.dialogs, ["确定向客户端「web-01」下发更新指令？", "更新指令已下发，等待客户端响应"]);
    await page.close();
  });

  test("without an enrolment key the agent screen warns that registration is open", async () => {
    const page = await open("/clients");
    await page.getByRole("alert").getByText("任何能访问本服务端口的主机都可以注册为客户端").waitFor();
    assert.equal(await page.getByTestId("enroll-key").count(), 0);
    const { install_url } = (await server.admin("GET", "/enrollment")).data;
    assert.equal(
      await page.getByTestId("install-command").textContent(),
      `curl -fsSL ${install_url} | QOR_SERVER_URL=${server.base} bash -s client`,
    );
    await page.close();
  });
});

// Each rule screen creates a rule through its dialog and deletes it again;
// the API confirms both.
const RULE_SCREENS = [
  { route: "/ua", module: "ua", type: "ua_block", add: "手动添加", dialog: "添加 UA 拦截规则", pattern: "*e2e-ua*", patternLabel: "*python-requests*", confirm: "确定删除该 UA 规则？" },
  { route: "/geo", module: "geo", type: "geo_block", add: "手动添加", dialog: "添加地区拦截规则", pattern: "JP", patternLabel: "CN,US,CN:广东:深圳", confirm: "确定删除该地区规则？" },
  { route: "/port", module: "port", type: "port_deny", add: "添加规则", dialog: "添加端口管理规则", pattern: "8080", patternLabel: "8080", confirm: "确定删除？", observe: true },
];

describe("rule screens", () => {
  for (const s of RULE_SCREENS) {
    test(`${s.route} creates, flips and deletes a rule`, async () => {
      const name = "e2e " + s.module;
      const page = await open(s.route);
      await page.getByRole("button", { name: s.add }).click();
      const dialog = page.getByRole("dialog", { name: s.dialog });
      await dialog.getByLabel("规则名称").fill(name);
      await dialog.getByPlaceholder(s.patternLabel, { exact: true }).fill(s.pattern);
      await dialog.getByLabel("描述").fill("from the browser");
      if (s.observe) await dialog.getByLabel("动作").selectOption("log");
      await shot(page, s.module + "-dialog");
      await dialog.getByRole("button", { name: "确认添加" }).click();
      await dialog.waitFor({ state: "detached" });
      const row = page.locator("tr", { hasText: name });
      await row.waitFor();

      let rule;
      await eventually(async () => {
        rule = ((await server.admin("GET", "/rules?module=" + s.module)).data ?? []).find((r) => r.name === name);
        return rule;
      }, "the new rule");
      assert.equal(rule.type, s.type);
      assert.equal(rule.pattern, s.pattern);
      assert.equal(rule.action, s.observe ? "log" : "drop");
      await row.getByText(s.observe ? "观察" : "拦截").waitFor();
      assert.equal(rule.priority, 100);
      assert.equal(rule.enabled, true);
      assert.equal(rule.description, "from the browser");

      await row.getByText("启用").click();
      await row.getByText("禁用").waitFor();
      assert.equal(((await server.admin("GET", "/rules?module=" + s.module)).data ?? []).find((r) => r.id === rule.id).enabled, false);

      await row.getByRole("button", { name: "删除" }).click();
      await row.waitFor({ state: "detached" });
      assert.deepEqual(page.dialogs, [s.confirm]);
      assert.equal(((await server.admin("GET", "/rules?module=" + s.module)).data ?? []).some((r) => r.id === rule.id), false);
      await page.close();
    });
  }

  test("a refused create alerts the server's message and keeps the dialog", async () => {
    const page = await open("/port");
    await page.getByRole("button", { name: "添加规则" }).click();
    const dialog = page.getByRole("dialog", { name: "添加端口管理规则" });
    await dialog.getByRole("button", { name: "确认添加" }).click();
    await eventually(() => page.dialogs.length === 1, "the alert");
    assert.deepEqual(page.dialogs, ["名称和匹配模式不能为空"]);
    assert.ok(await dialog.isVisible());
    await page.close();
  });

  test("the IP block list adds and removes an entry", async () => {
    const page = await open("/ip-block");
    await page.getByRole("button", { name: "添加封禁" }).click();
    const dialog = page.getByRole("dialog", { name: "添加 IP 封禁" });
    await dialog.getByPlaceholder("192.168.1.100").fill("203.0.113.7");
    await dialog.getByPlaceholder("恶意扫描").fill("e2e");
    await shot(page, "ip-block-dialog");
    await dialog.getByRole("button", { name: "确认封禁" }).click();
    const row = page.locator("tr", { hasText: "203.0.113.7" });
    await row.getByText("手动").waitFor();
    await row.getByText("admin").waitFor();
    assert.ok(((await server.admin("GET", "/blocked-ips")).data ?? []).some((e) => e.ip === "203.0.113.7"));
    await row.getByRole("button", { name: "删除" }).click();
    await row.waitFor({ state: "detached" });
    assert.deepEqual(page.dialogs, ["确定解封？"]);
    assert.ok(!((await server.admin("GET", "/blocked-ips")).data ?? []).some((e) => e.ip === "203.0.113.7"));
    await page.close();
  });

  test("the allowlist adds an entry for one agent with an expiry, lifting nothing, and removes it", async () => {
    const page = await open("/ip-allow");
    await page.getByRole("button", { name: "添加白名单" }).click();
    const dialog = page.getByRole("dialog", { name: "添加 IP 白名单" });
    await dialog.getByLabel("IP 地址 (IPv4 或网段)").fill("198.51.100.0/24");
    await dialog.getByLabel("说明").fill("e2e office");
    // The agent whose host name is markup is offered, and shown, as text.
    await dialog.getByLabel("范围").selectOption("agent-xss");
    await dialog.getByLabel("过期时间").fill("2099-01-02T03:04");
    await shot(page, "ip-allow-dialog");
    await dialog.getByRole("button", { name: "确认添加" }).click();
    await dialog.waitFor({ state: "detached" });
    const row = page.locator("tr", { hasText: "198.51.100.0/24" });
    await row.getByText(XSS_HOST).waitFor();
    await row.getByText("admin").waitFor();
    await page.getByText("已添加").waitFor();
    const entry = ((await server.admin("GET", "/allowed-ips")).data ?? []).find((e) => e.ip === "198.51.100.0/24");
    assert.equal(entry.global, false);
    assert.equal(entry.client_id, "agent-xss");
    assert.equal(entry.reason, "e2e office");
    assert.equal(new Date(entry.expire_at).getFullYear(), 2099);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.locator("#root script").count(), 0);
    await shot(page, "ip-allow-row");

    await row.getByRole("button", { name: "删除" }).click();
    await row.waitFor({ state: "detached" });
    assert.deepEqual(page.dialogs, ["确定从白名单移除？"]);
    assert.equal(((await server.admin("GET", "/allowed-ips")).data ?? []).length, 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("a block-list create of an allowlisted address alerts the server's message", async () => {
    await server.admin("POST", "/allowed-ips", { ip: "192.0.2.0/24", reason: "e2e" });
    const page = await open("/ip-block");
    await page.getByRole("button", { name: "添加封禁" }).click();
    const dialog = page.getByRole("dialog", { name: "添加 IP 封禁" });
    await dialog.getByPlaceholder("192.168.1.100").fill("192.0.2.9");
    await dialog.getByRole("button", { name: "确认封禁" }).click();
    await eventually(() => page.dialogs.length === 1, "the alert");
    assert.deepEqual(page.dialogs, ["该 IP 在白名单中"]);
    for (const e of (await server.admin("GET", "/allowed-ips")).data ?? []) await server.admin("DELETE", "/allowed-ips/" + e.id);
    await page.close();
  });

  test("the table searches on the client", async () => {
    const page = await open("/ip-block");
    await page.getByText("1.2.3.4").waitFor();
    await page.getByPlaceholder("搜索 IP...").fill("9.9.9");
    await page.getByText("共 1 条").waitFor();
    assert.equal(await page.getByText("1.2.3.4").count(), 0);
    await page.getByPlaceholder("搜索 IP...").fill("nothing");
    await page.getByText("暂无数据").waitFor();
    await page.close();
  });

  test("a one-click UA block of an existing pattern flashes instead of creating", async () => {
    const page = await open("/ua");
    await page.getByPlaceholder(/在此粘贴完整 User-Agent/).fill("python-requests/2.31.0");
    await page.getByRole("button", { name: "本地识别" }).click();
    await page.locator(".sig-row").first().waitFor();
    await shot(page, "ua-analysis");
    const before = (await server.admin("GET", "/rules?module=ua")).data.length;
    await page.locator(".sig-row").first().getByRole("button", { name: "一键拦截" }).click();
    await page.getByText("规则已添加").waitFor();
    await eventually(async () => (await server.admin("GET", "/rules?module=ua")).data.length === before + 1, "the rule");
    await page.locator(".sig-row").first().getByRole("button", { name: "一键拦截" }).click();
    await page.getByText("该特征已存在").waitFor();
    assert.equal((await server.admin("GET", "/rules?module=ua")).data.length, before + 1);
    await page.close();
  });
});

describe("access logs", () => {
  test("blocking an address from the log screen", async () => {
    const page = await open("/logs");
    const row = page.locator("tr", { hasText: "6.6.6.6" });
    await row.getByRole("button", { name: "封禁" }).click();
    await page.getByText("已封禁 6.6.6.6").waitFor();
    assert.deepEqual(page.dialogs, ["确定封禁 IP 6.6.6.6？"]);
    const entry = ((await server.admin("GET", "/blocked-ips")).data ?? []).find((e) => e.ip === "6.6.6.6");
    assert.equal(entry?.reason, "访问日志一键封禁");
    await page.close();
  });

  test("the UA action hands the User-Agent to the UA screen", async () => {
    const page = await open("/logs");
    await page.locator("tr", { hasText: "5.5.5.5" }).first().getByRole("button", { name: "UA", exact: true }).click();
    await page.waitForURL((u) => u.pathname === "/admin/ua" && u.searchParams.get("ua") === SEED_UA);
    await eventually(async () => (await page.getByPlaceholder(/在此粘贴完整 User-Agent/).inputValue()) === SEED_UA, "the field");
    assert.equal(await page.evaluate(() => localStorage.getItem("qor_ua_prefill")), null);
    await page.close();

    // Local storage alone hands it over too.
    const second = await newPage();
    await second.evaluate(() => localStorage.setItem("qor_ua_prefill", "  curl/8.4.0  "));
    await second.goto(server.base + "/admin/ua");
    await eventually(async () => (await second.getByPlaceholder(/在此粘贴完整 User-Agent/).inputValue()) === "curl/8.4.0", "the field");
    assert.equal(await second.evaluate(() => localStorage.getItem("qor_ua_prefill")), null);
    await second.close();
  });

  test("the region button hands the region to the region screen", async () => {
    const page = await open("/logs");
    await page.locator("tr", { hasText: "5.5.5.5" }).first().getByRole("button", { name: "跳转地区拦截" }).click();
    await page.waitForURL((u) => u.pathname === "/admin/geo" && u.searchParams.get("country") === "CN:广东:深圳");
    await page.getByRole("button", { name: "复制已选 (1)" }).waitFor();
    assert.ok(await page.getByRole("button", { name: "深圳市" }).evaluate((b) => b.classList.contains("chip-on")));
    assert.equal(await page.evaluate(() => localStorage.getItem("qor_geo_prefill")), null);
    await page.close();
  });

  test("a region list from the address makes one rule without repeats", async () => {
    const page = await open("/geo?country=" + encodeURIComponent("KR,VN,KR"));
    await page.getByRole("button", { name: "复制已选 (3)" }).waitFor();
    await page.getByRole("button", { name: "一键拦截已选" }).click();
    await page.getByText("规则已添加").waitFor();
    const rule = ((await server.admin("GET", "/rules?module=geo")).data ?? []).find((r) => r.pattern === "KR,VN");
    assert.equal(rule?.name, "地区-KR,VN");
    await page.close();
  });

  test("filters and pages go to the server", async () => {
    const page = await open("/logs");
    await page.getByText("共 11 条").waitFor();
    await page.getByPlaceholder("来源 IP").fill("5.5.5.5");
    await page.locator("select").selectOption("block");
    const req = page.waitForRequest((r) => r.url().includes("/api/admin/logs?"));
    await page.getByRole("button", { name: "搜索" }).click();
    const url = new URL((await req).url());
    assert.equal(url.searchParams.get("ip"), "5.5.5.5");
    assert.equal(url.searchParams.get("action"), "block");
    assert.equal(url.searchParams.get("size"), "50");
    await page.getByText("共 3 条 · 第 1/1 页").waitFor();
    // A time mode takes effect with the next load only.
    const calls = [];
    page.on("request", (r) => r.url().includes("/api/admin/logs?") && calls.push(new URL(r.url())));
    await page.getByRole("button", { name: "今天", exact: true }).click();
    await page.waitForTimeout(200);
    assert.equal(calls.length, 0);
    await page.getByRole("button", { name: "刷新" }).click();
    await eventually(() => calls.length === 1, "the reload");
    const midnight = new Date();
    midnight.setHours(0, 0, 0, 0);
    assert.equal(calls[0].searchParams.get("from"), midnight.toISOString());
    assert.equal(calls[0].searchParams.get("to"), null);
    await page.getByRole("button", { name: "清空条件" }).click();
    await page.getByText("共 11 条").waitFor();
    await page.close();
  });
});

describe("untrusted text", () => {
  test("agent-reported markup shows literally and never runs", async () => {
    for (const route of ["/logs", "/ua", "/geo", "/clients", "/ip-stats", "/"]) {
      const page = await open(route);
      await page.waitForLoadState("networkidle");
      if (route === "/logs") await page.getByText(XSS_UA).first().waitFor();
      if (route === "/ua") await page.getByText(XSS_UA).first().waitFor();
      if (route === "/geo") await page.getByText(XSS_CITY).first().waitFor();
      if (route === "/clients") await page.getByText(XSS_HOST).first().waitFor();
      assert.equal(await page.evaluate(() => window.__xss), undefined, route);
      assert.equal(await page.locator("#root img, #root script").count(), 0, route);
      if (route === "/logs") await shot(page, "logs-xss");
      await page.close();
    }
  });

  test("the keyword filter finds the path payload and nothing runs", async () => {
    const page = await open("/logs");
    await page.getByPlaceholder("关键词（UA / 路径）").fill("<script>");
    await page.getByPlaceholder("关键词（UA / 路径）").press("Enter");
    await page.getByText("共 1 条 · 第 1/1 页").waitFor();
    await page.getByText("7.7.7.7").waitFor();
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await page.close();
  });
});

describe("settings", () => {
  test("block page settings are saved and read back", async () => {
    const page = await newPage();
    // The stored settings are held back: the form takes input only once
    // they are in, else they would replace what is typed.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route("**/api/admin/block-page", async (route) => {
      if (route.request().method() === "GET") await held;
      await route.continue();
    });
    await page.goto(server.base + "/admin/settings");
    assert.equal(await page.getByLabel("监听端口").isEnabled(), false);
    release();
    await eventually(() => page.getByLabel("监听端口").isEnabled(), "the stored settings");
    await page.getByLabel("启用自定义封禁页").check();
    await page.getByLabel("模式").selectOption("redirect");
    await page.getByLabel("重定向 URL（可选）").fill("https://example.org/blocked");
    await page.getByLabel("监听端口").fill("18080");
    await page.getByLabel("生效 Web 端口（逗号分隔）").fill("80,8080");
    await page.getByLabel("自定义 HTML（可选）").fill("<h1>blocked</h1>");
    await page.getByRole("button", { name: "保存封禁页" }).click();
    await eventually(() => page.dialogs.length === 1, "the alert");
    assert.deepEqual(page.dialogs, ["封禁页配置已保存"]);
    const saved = (await server.admin("GET", "/block-page")).data;
    assert.deepEqual(
      [saved.enabled, saved.mode, saved.url, saved.listen_port, saved.web_ports, saved.html],
      [true, "redirect", "https://example.org/blocked", 18080, "80,8080", "<h1>blocked</h1>"],
    );
    await page.reload();
    await eventually(async () => (await page.getByLabel("监听端口").inputValue()) === "18080", "the reload");
    assert.equal(await page.getByLabel("重定向 URL（可选）").inputValue(), "https://example.org/blocked");
    assert.ok(await page.getByLabel("启用自定义封禁页").isChecked());
    await page.close();
  });

  test("automatic blocking settings are saved; an emptied number is 0", async () => {
    const page = await open("/auto-block");
    await eventually(async () => (await page.getByLabel("访问阈值（次）").inputValue()) === "3", "the load");
    await page.getByLabel("封禁时长（分钟，0=永久）").fill("");
    await page.getByLabel("时间窗口（秒）").fill("120");
    await page.getByRole("button", { name: "保存配置" }).click();
    await eventually(() => page.dialogs.length === 1, "the alert");
    assert.deepEqual(page.dialogs, ["保存成功"]);
    const saved = (await server.admin("GET", "/auto-block")).data;
    assert.deepEqual([saved.threshold, saved.window_sec, saved.block_min], [3, 120, 0]);
    await page.close();
  });

  test("a refused password change shows the server's message", async () => {
    const page = await open("/settings");
    await page.getByPlaceholder("当前密码").fill("not-the-password");
    await page.getByPlaceholder("新密码").fill("another-password");
    await page.getByRole("button", { name: "修改密码" }).click();
    await eventually(() => page.dialogs.length === 1, "the alert");
    assert.deepEqual(page.dialogs, ["原密码错误"]);
    await page.close();
  });
});

describe("AI assistant", () => {
  test("configures the provider, chats and analyses through it", async () => {
    const page = await open("/ai");
    await page.getByText("未配置").waitFor();
    await page.getByRole("button", { name: "保存配置" }).click();
    await eventually(() => page.dialogs.length === 1, "the alert");
    assert.deepEqual(page.dialogs, ["请填写 DeepSeek API Key"]);

    await page.getByLabel("API Key").fill("sk-e2e-0123456789");
    await page.getByLabel("API Base URL").fill(provider.url);
    await page.getByRole("button", { name: "保存配置" }).click();
    await page.getByText("已配置 · deepseek-chat").waitFor();
    assert.equal(page.dialogs[1], "AI 配置已保存，立即生效（无需重启）");
    assert.match(await page.getByLabel("API Key").getAttribute("placeholder"), /^已配置 .+（留空保持不变）$/);
    await page.getByRole("button", { name: "清除 Key" }).waitFor();

    provider.reply = "**回答** <b>不是 HTML</b>\n第二行";
    await page.getByPlaceholder("输入问题...").fill("  如何封禁？ ");
    await page.getByPlaceholder("输入问题...").press("Enter");
    await page.locator(".msg-ai .msg-text").waitFor();
    assert.equal(await page.locator(".msg-ai .msg-text").innerText(), "**回答** <b>不是 HTML</b>\n第二行");
    assert.equal(await page.locator(".msg-ai b").count(), 0);
    assert.equal(await page.locator(".msg-user .msg-text").innerText(), "  如何封禁？ ");
    const sent = JSON.parse(provider.requests.at(-1).body);
    assert.equal(sent.messages.at(-1).content.includes("如何封禁？"), true);
    assert.equal(provider.requests.at(-1).headers.authorization, "Bearer sk-e2e-0123456789");

    provider.reply = "日志分析结果：一切正常";
    await page.getByRole("button", { name: /日志分析/ }).click();
    await page.getByText("日志分析结果：一切正常").waitFor();
    await page.getByPlaceholder("输入 IPv4").fill("not-an-ip");
    await page.getByRole("button", { name: "分析", exact: true }).click();
    await page.getByText(/^错误: /).waitFor();
    await shot(page, "ai-configured");

    await page.getByRole("button", { name: "清除 Key" }).click();
    await page.getByText("未配置").waitFor();
    assert.deepEqual(page.dialogs.slice(2), ["确定清除 DeepSeek API Key？清除后 AI 功能将不可用。", "已清除 API Key"]);
    await page.close();
  });
});

describe("audit trail", () => {
  test("records what the console changed; markup in values shows literally; no secret shows", async () => {
    const XSS_RULE = '<img src=z onerror="window.__xss=5">rule';
    const made = await server.admin("POST", "/rules", { name: XSS_RULE, type: "ua_block", pattern: "*audit*" });
    assert.equal(made.code, 0, JSON.stringify(made));
    const page = await open("/audit");
    const row = page.locator("tr", { hasText: "rule:" + made.data.id }).first();
    await row.getByText("新建规则").waitFor();
    assert.match(await row.locator("pre").innerText(), /\+ name: "<img src=z onerror=\\"window.__xss=5\\">rule"/);
    await page.locator("tbody").getByText("修改 AI 配置").first().waitFor();
    await page.waitForLoadState("networkidle");
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.locator("#root img, #root script").count(), 0);
    assert.ok(!(await page.locator("#root").innerText()).includes("sk-e2e-0123456789"));
    await shot(page, "audit-xss");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("filters by user and action and pages on the server", async () => {
    const rule = ((await server.admin("GET", "/rules")).data ?? []).find((r) => r.name === "Seeded port rule");
    for (let i = 0; i < 51; i++)
      assert.equal((await server.admin("PUT", "/rules/" + rule.id, { description: "audit " + i })).code, 0);
    const total = (await server.admin("GET", "/audit?action=rule.update")).data.total;
    assert.ok(total >= 51);

    const page = await open("/audit");
    await page.getByLabel("操作").selectOption("rule.update");
    await page.getByRole("button", { name: "搜索" }).click();
    await page.getByText(`共 ${total} 条 · 第 1/2 页`).waitFor();
    assert.equal(await page.locator("tbody tr").count(), 50);
    assert.deepEqual([...new Set(await page.locator("tbody tr td:nth-child(4)").allInnerTexts())], ["修改规则"]);
    await page.getByRole("button", { name: "下一页" }).click();
    await page.getByText(`共 ${total} 条 · 第 2/2 页`).waitFor();
    assert.equal(await page.locator("tbody tr").count(), total - 50);

    await page.getByLabel("用户名").fill("nobody");
    await page.getByLabel("用户名").press("Enter");
    await page.getByText("共 0 条 · 第 1/1 页").waitFor();
    await page.getByText("暂无数据").waitFor();
    await page.getByRole("button", { name: "清空条件" }).click();
    await page.getByText(/第 1\/\d+ 页/).waitFor();
    assert.ok((await page.locator("tbody tr").count()) > 1);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("the block list shows who made each entry", async () => {
    const page = await open("/ip-block");
    await page.locator("tr", { hasText: "1.2.3.4" }).getByText("admin").waitFor();
    const automatic = page.locator("tr", { hasText: "9.9.9.9" });
    await automatic.getByText("自动").first().waitFor();
    assert.match(await automatic.locator("td").nth(3).innerText(), /^自动封禁 \(阈值 3 次\/60 秒\)$/);
    await page.close();
  });
});
