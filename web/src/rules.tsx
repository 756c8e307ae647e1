// What the three rule screens (UA, region, port) share: loading a module's
// rules, the status flip, deletion and creation with the fixed fields.

import { useCallback } from "react";
import { Trash2 } from "lucide-react";
import { api, type NewRule, type Rule } from "./api";
import { errorText } from "./request";
import { Badge, Field, useLoad } from "./shared";

// "drop" enforces; "log" only records what the rule would hit (as allowed
// traffic under the rule's name), so that it can be watched before it blocks.
export function newRule(type: string, name: string, pattern: string, description: string, action = "drop"): NewRule {
  return { name, type, pattern, action, priority: 100, enabled: true, description };
}

export function useRules(module: string) {
  const [rules, reload] = useLoad<Rule[]>(() => api.rules(module), []);

  // The UA and region screens send the whole record, the port screen only
  // the flag; the server treats both alike.
  const flip = useCallback(
    async (rule: Rule, whole: boolean) => {
      try {
        await api.updateRule(rule.id, whole ? { ...rule, enabled: !rule.enabled } : { enabled: !rule.enabled });
        await reload();
      } catch (err) {
        window.alert(errorText(err, "操作失败"));
      }
    },
    [reload],
  );

  const remove = useCallback(
    async (rule: Rule, confirmText: string) => {
      if (!window.confirm(confirmText)) return;
      try {
        await api.deleteRule(rule.id);
        await reload();
      } catch (err) {
        window.alert(errorText(err, "删除失败"));
      }
    },
    [reload],
  );

  // Creates a rule; the failure is alerted and reported as false so that the
  // dialog stays open.
  const create = useCallback(async (rule: NewRule): Promise<boolean> => {
    try {
      await api.createRule(rule);
      return true;
    } catch (err) {
      window.alert(errorText(err, "添加失败"));
      return false;
    }
  }, []);

  return { rules, reload, flip, remove, create };
}

export function StatusToggle({ rule, onClick }: { rule: Rule; onClick: () => void }) {
  return (
    <button className="badge-button" onClick={onClick} title="点击切换">
      {rule.enabled ? <Badge tone="green">启用</Badge> : <Badge tone="grey">禁用</Badge>}
    </button>
  );
}

export function DeleteButton({ onClick }: { onClick: () => void }) {
  return (
    <button className="btn btn-small btn-danger" onClick={onClick} aria-label="删除" title="删除">
      <Trash2 size={14} />
    </button>
  );
}

export function ActionField({ value, onChange }: { value: string; onChange: (action: string) => void }) {
  return (
    <Field label="动作" hint="观察：只记录命中，不拦截">
      <select value={value} onChange={(e) => onChange(e.target.value)}>
        <option value="drop">拦截</option>
        <option value="log">观察</option>
      </select>
    </Field>
  );
}

export function ActionBadge({ rule }: { rule: Rule }) {
  return rule.action === "log" ? <Badge tone="outline">观察</Badge> : <Badge tone="red">拦截</Badge>;
}
