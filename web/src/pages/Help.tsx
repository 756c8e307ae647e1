import { Card, PageHeader, Badge } from "../shared";

interface Topic {
  id: string;
  title: string;
  text: string[];
  examples?: [string, string][];
}

const TOPICS: Topic[] = [
  {
    id: "overview",
    title: "系统概览",
    text: [
      "QOR 是集中式防火墙管理平台：服务端统一管理策略，客户端通过 iptables 执行 IP 封禁与端口规则，并上报从日志中采集的访问记录。系统只记录 IPv4 访问。",
    ],
  },
  {
    id: "login",
    title: "登录与访问",
    text: [
      "管理后台默认端口为 33022，路径为 /admin/。首次安装会创建管理员账号 admin，请登录后在「系统设置」中修改密码。",
    ],
    examples: [
      ["管理地址", "http://服务器IP:33022/admin/"],
      ["默认账号", "admin"],
    ],
  },
  {
    id: "ip-block",
    title: "IP 封禁",
    text: [
      "IP 封禁是独立模块，保存在 blocked_ips 表中，由客户端以 iptables DROP 执行，与 UA 规则、端口规则互不影响。可以在「访问日志」中一键封禁来源 IP。",
    ],
    examples: [
      ["封禁单个 IP", "IP 封禁 → 添加封禁 → 填写 IPv4 地址"],
      ["封禁网段", "192.168.1.0/24（客户端支持 CIDR 匹配时）"],
      ["解封", "删除该条记录，客户端约 60 秒内生效"],
    ],
  },
  {
    id: "ua-block",
    title: "UA 拦截",
    text: [
      "UA 规则按 User-Agent 特征匹配，支持 * 通配。客户端把规则写入 nginx map 配置并对命中的请求返回 403（需要安装 nginx，客户端以 root 运行）。粘贴完整 User-Agent 后，可由 AI 或本地特征库自动提取特征符。",
    ],
    examples: [
      ["拦截爬虫", "*bot*"],
      ["拦截扫描器", "*sqlmap*"],
      ["拦截脚本", "*python-requests*"],
      ["从日志跳转", "访问日志 → 某行的「UA」按钮 → 自动填入 UA 拦截"],
    ],
  },
  {
    id: "geo-block",
    title: "地区拦截",
    text: [
      "地区规则使用 ISO 3166-1 国家代码。客户端把规则写入 nginx geo 配置，对 HTTP 与 HTTPS 请求返回 403。国家识别使用精简的离线 IP 库，未识别的 IP 不会命中任何地区规则。",
    ],
    examples: [
      ["封禁单国", "RU"],
      ["封禁多国", "RU,IR,KP"],
      ["从日志跳转", "访问日志 → 地区列的跳转按钮 → 自动选中该地区"],
      ["AI 建议", "地区拦截 → AI 分析建议"],
    ],
  },
  {
    id: "port",
    title: "端口管理",
    text: ["端口规则通过 iptables 放行或封禁 TCP 端口。"],
    examples: [
      ["封禁端口", "添加规则 → 端口填写 8080"],
      ["放行端口", "规则类型 port_allow"],
    ],
  },
  {
    id: "auto-block",
    title: "自动封禁",
    text: ["在时间窗口内访问次数超过阈值的 IP 会被自动加入封禁列表；可以只统计被拦截的日志。"],
    examples: [
      ["推荐配置", "阈值 50 次，窗口 60 秒，封禁 60 分钟"],
      ["防 CC", "阈值 100 次，窗口 60 秒，仅统计拦截日志"],
    ],
  },
  {
    id: "logs",
    title: "访问日志",
    text: [
      "访问记录有三个来源：iptables 内核拦截日志（拦截）、TCP 连接监控（放行）以及 nginx / apache 访问日志（放行或拦截）。如果解封后看不到放行记录，请检查客户端的同步状态和 nginx 日志路径。",
    ],
    examples: [
      ["按动作筛选", "动作选择「拦截」或「放行」"],
      ["一键封禁", "某行的「封禁」按钮"],
      ["复制 UA", "User-Agent 列的复制按钮"],
      ["按地区筛选", "地区代码填写 CN 或 US"],
      ["跳转地区拦截", "地区列的跳转按钮"],
    ],
  },
  {
    id: "audit",
    title: "操作日志",
    text: [
      "管理员通过后台或 API 做的每一次成功修改（规则、封禁、白名单、拦截页、自动封禁与 AI 配置、客户端、密码、清理日志）都会记入操作日志：操作人、来源地址、操作、对象以及修改前后的值；API Key 与密码不会出现在其中。清理访问日志不会清除操作日志；默认保留 180 天，可在 server.yaml 的 audit.keep_days 中修改（0 表示永久保留）。",
    ],
    examples: [
      ["查看某人的修改", "操作日志 → 用户名填写管理员名 → 搜索"],
      ["只看某类操作", "操作选择「删除规则」等"],
    ],
  },
  {
    id: "block-page",
    title: "自定义封禁页",
    text: [
      "只对 IP 封禁生效：客户端在本机 19999 端口监听，iptables 把被封禁 IP 的 HTTP 流量重定向到该端口。封禁页可以是自定义 HTML，也可以是 302 跳转。",
    ],
    examples: [
      ["HTML 模式", "模式选择「HTML 页面」，填写自定义 HTML"],
      ["跳转模式", "模式选择「重定向」，填写重定向 URL"],
      ["生效端口", "web_ports 默认为 80；HTTPS 需要额外配置"],
    ],
  },
  {
    id: "ai",
    title: "AI 助手",
    text: [
      "AI 助手使用 DeepSeek。API Key 可以在「AI 助手」页面填写（立即生效），也可以写入 server.yaml 的 ai.api_key 或设置环境变量 DEEPSEEK_API_KEY（两者都需要重启 qor-server）。它提供日志分析、规则推荐、IP 风险分析和 UA 特征提取。重装会保留 server.yaml 及其中的 Key。",
    ],
    examples: [
      ["管理后台", "AI 助手 → DeepSeek 配置 → 填写 sk-xxxxxxxx 后保存"],
      ["配置文件", "编辑 /qor/server.yaml 的 ai.api_key: sk-xxxxxxxx，然后 systemctl restart qor-server"],
      ["环境变量", "在服务环境中 export DEEPSEEK_API_KEY=sk-xxxxxxxx，然后重启服务"],
      ["日志分析", "AI 助手 → 日志分析"],
      ["UA 特征", "UA 拦截 → AI 识别特征符"],
    ],
  },
  {
    id: "panel",
    title: "与宝塔等面板共存",
    text: [
      "主机面板改写防火墙规则时可能覆盖客户端在 iptables 中的跳转规则；客户端每 30 秒会重新挂载 QOR 链。IP 封禁建议统一在本控制台操作。客户端会在 /www/server/nginx/logs/ 与 /www/wwwlogs/ 中查找 nginx 日志。",
    ],
    examples: [
      ["指定日志", "client.yaml 中设置 log_collector.nginx_access_log: /www/wwwlogs/站点.log"],
      ["检查跳转", "iptables -L INPUT -n --line-numbers | head"],
      ["查看状态", "qor status 与 qor info"],
    ],
  },
  {
    id: "cli",
    title: "命令行管理",
    text: ["安装 qor-linux 包后，可以用 qor 命令管理服务。"],
    examples: [
      ["交互菜单", "qor"],
      ["查看状态", "qor status"],
      ["重启服务", "qor restart"],
      ["卸载", "qor uninstall --purge"],
    ],
  },
  {
    id: "deploy",
    title: "部署与升级",
    text: [
      "服务端与客户端都安装在 /qor 下。升级时上传新程序后重新运行安装脚本，或手动替换程序后用 systemctl 重启。",
    ],
    examples: [
      ["服务端升级", "systemctl stop qor-server && cp qor-server-linux /qor/qor-server && systemctl start qor-server"],
      ["客户端升级", "systemctl restart qor-client"],
      ["查看日志", "journalctl -u qor-client -f"],
    ],
  },
];

export function Help() {
  return (
    <div>
      <PageHeader title="帮助中心" subtitle="系统功能说明与配置示例" />
      <div className="help">
        <nav className="card help-toc">
          <h2 className="card-title">目录</h2>
          {TOPICS.map((t) => (
            <a key={t.id} href={"#" + t.id}>
              {t.title}
            </a>
          ))}
        </nav>
        <div className="help-body">
          {TOPICS.map((t) => (
            <section id={t.id} key={t.id}>
              <Card title={t.title}>
                {t.text.map((p) => (
                  <p key={p}>{p}</p>
                ))}
                {t.examples && (
                  <>
                    <h3 className="section-title small">示例</h3>
                    {t.examples.map(([label, value]) => (
                      <div className="example-row" key={label}>
                        <Badge tone="outline">{label}</Badge>
                        <code>{value}</code>
                      </div>
                    ))}
                  </>
                )}
              </Card>
            </section>
          ))}
        </div>
      </div>
    </div>
  );
}
