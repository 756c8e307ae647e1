// The audit trail's texts: the actions' names and a record's change as
// plain lines, for the audit screen.

export const AUDIT_ACTIONS: [string, string][] = [
  ["rule.create", "新建规则"],
  ["rule.update", "修改规则"],
  ["rule.enable", "启用规则"],
  ["rule.disable", "停用规则"],
  ["rule.delete", "删除规则"],
  ["blocked_ip.create", "添加封禁"],
  ["blocked_ip.delete", "解除封禁"],
  ["allowed_ip.create", "添加白名单"],
  ["allowed_ip.delete", "删除白名单"],
  ["settings.block_page.update", "修改拦截页"],
  ["settings.auto_block.update", "修改自动封禁"],
  ["settings.ai.update", "修改 AI 配置"],
  ["client.update", "修改客户端"],
  ["client.enable", "启用客户端"],
  ["client.disable", "停用客户端"],
  ["client.delete", "删除客户端"],
  ["client.trigger_update", "触发客户端更新"],
  ["logs.clear", "清理访问日志"],
  ["password.change", "修改密码"],
];

const NAMES = new Map(AUDIT_ACTIONS);

export function actionName(action: string): string {
  return NAMES.get(action) ?? action;
}

type Values = Record<string, unknown>;

function isObject(v: unknown): v is Values {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function show(v: unknown): string {
  return JSON.stringify(v) ?? String(v);
}

// The change a record's detail ({before, after} as JSON text) describes, one
// line per value: "key: old → new" for what an edit changed, "+ key: value"
// for a record made, "- key: value" for one removed. A detail that isn't
// such JSON is given back as it is.
export function describeChange(detail: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(detail);
  } catch {
    return detail;
  }
  if (!isObject(parsed)) return detail;
  const { before, after } = parsed;
  if (isObject(before) && isObject(after)) {
    const lines: string[] = [];
    for (const key of new Set([...Object.keys(before), ...Object.keys(after)])) {
      if (key === "updated_at" || show(before[key]) === show(after[key])) continue;
      lines.push(key + ": " + (key in before ? show(before[key]) : "-") + " → " + (key in after ? show(after[key]) : "-"));
    }
    return lines.length ? lines.join("\n") : "（无变化）";
  }
  if (isObject(after) && before == null) return Object.entries(after).map(([k, v]) => "+ " + k + ": " + show(v)).join("\n");
  if (isObject(before) && after == null) return Object.entries(before).map(([k, v]) => "- " + k + ": " + show(v)).join("\n");
  if (before == null && after == null) return "-";
  return JSON.stringify(parsed, null, 2);
}
