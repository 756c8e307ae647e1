import { useState } from "react";
import { Plus } from "lucide-react";
import type { Rule } from "../api";
import { ActionBadge, ActionField, DeleteButton, StatusToggle, newRule, useRules } from "../rules";
import { DataTable, Field, Modal, PageHeader, formatTime, type Column } from "../shared";

const TITLE = "端口管理";

export function PortRules() {
  const { rules, reload, flip, remove, create } = useRules("port");
  const [open, setOpen] = useState(false);
  const [form, setForm] = useState({ name: "", pattern: "", description: "", action: "drop" });

  const add = async () => {
    if (!(await create(newRule("port_deny", form.name, form.pattern, form.description, form.action)))) return;
    setOpen(false);
    setForm({ name: "", pattern: "", description: "", action: "drop" });
    await reload();
  };

  const columns: Column<Rule>[] = [
    { header: "名称", key: "name" },
    { header: "端口", key: "pattern", className: "mono" },
    { header: "描述", key: "description" },
    { header: "动作", cell: (r) => <ActionBadge rule={r} /> },
    { header: "状态", cell: (r) => <StatusToggle rule={r} onClick={() => flip(r, false)} /> },
    { header: "创建时间", cell: (r) => formatTime(r.created_at) },
    { header: "操作", cell: (r) => <DeleteButton onClick={() => remove(r, "确定删除？")} /> },
  ];

  return (
    <div>
      <PageHeader title={TITLE}>
        <button className="btn btn-primary" onClick={() => setOpen(true)}>
          <Plus size={16} />
          添加规则
        </button>
      </PageHeader>
      <DataTable columns={columns} rows={rules} rowKey={(r) => r.id} searchPlaceholder="搜索..." />
      {open && (
        <Modal title={"添加" + TITLE + "规则"} onClose={() => setOpen(false)}>
          <Field label="规则名称">
            <input value={form.name} onChange={(e) => setForm({ ...form, name: e.target.value })} />
          </Field>
          <Field label="端口">
            <input value={form.pattern} placeholder="8080" onChange={(e) => setForm({ ...form, pattern: e.target.value })} />
          </Field>
          <Field label="描述">
            <input value={form.description} onChange={(e) => setForm({ ...form, description: e.target.value })} />
          </Field>
          <ActionField value={form.action} onChange={(action) => setForm({ ...form, action })} />
          <div className="modal-actions">
            <button className="btn btn-primary" onClick={add}>
              确认添加
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}
