import { useState } from "react";
import { Plus } from "lucide-react";
import { api, type AllowedIP, type Client } from "../api";
import { errorText } from "../request";
import { DeleteButton } from "../rules";
import { Badge, DataTable, Field, Modal, PageHeader, formatTime, useFlash, useLoad, type Column } from "../shared";

// The allowlist: sources the agents accept ahead of every block and rule,
// on every agent or one, for good or until a moment.
export function IPAllow() {
  const [entries, reload] = useLoad<AllowedIP[]>(api.allowedIPs, []);
  const [clients] = useLoad<Client[]>(api.clients, []);
  const [flash, setFlash] = useFlash();
  const [open, setOpen] = useState(false);
  const [ip, setIP] = useState("");
  const [reason, setReason] = useState("");
  const [scope, setScope] = useState("");
  const [expire, setExpire] = useState("");

  const scopeName = (e: AllowedIP) => {
    if (e.global) return "全部客户端";
    const c = clients.find((c) => c.client_id === e.client_id);
    return c ? c.name || c.client_id : e.client_id;
  };

  const add = async () => {
    let removed = 0;
    try {
      const stored = await api.createAllowedIP({
        ip,
        reason,
        global: scope === "",
        client_id: scope,
        // datetime-local is the browser's local time; the server takes RFC 3339.
        ...(expire ? { expire_at: new Date(expire).toISOString() } : {}),
      });
      removed = stored.removed_blocks ?? 0;
    } catch (err) {
      window.alert(errorText(err, "添加失败"));
      return;
    }
    setOpen(false);
    setIP("");
    setReason("");
    setScope("");
    setExpire("");
    setFlash(removed > 0 ? "已添加，解除 " + removed + " 条自动封禁" : "已添加");
    await reload();
  };

  const remove = async (e: AllowedIP) => {
    if (!window.confirm("确定从白名单移除？")) return;
    try {
      await api.deleteAllowedIP(e.id);
      await reload();
    } catch (err) {
      window.alert(errorText(err, "删除失败"));
    }
  };

  const columns: Column<AllowedIP>[] = [
    { header: "IP 地址", key: "ip", className: "mono" },
    { header: "说明", key: "reason" },
    {
      header: "范围",
      cell: (e) => <Badge tone={e.global ? "primary" : "outline"}>{scopeName(e)}</Badge>,
    },
    { header: "过期时间", cell: (e) => (e.expire_at ? formatTime(e.expire_at) : "永久") },
    { header: "添加人", key: "created_by" },
    { header: "添加时间", cell: (e) => formatTime(e.created_at) },
    { header: "操作", cell: (e) => <DeleteButton onClick={() => remove(e)} /> },
  ];

  return (
    <div>
      <PageHeader title="IP 白名单" subtitle="白名单中的来源在各客户端上先于一切封禁与规则放行" flash={flash}>
        <button className="btn btn-primary" onClick={() => setOpen(true)}>
          <Plus size={16} />
          添加白名单
        </button>
      </PageHeader>
      <DataTable columns={columns} rows={entries} rowKey={(e) => e.id} searchPlaceholder="搜索 IP..." />
      {open && (
        <Modal title="添加 IP 白名单" onClose={() => setOpen(false)}>
          <Field label="IP 地址 (IPv4 或网段)">
            <input value={ip} placeholder="192.168.1.100 或 10.0.0.0/8" onChange={(e) => setIP(e.target.value)} />
          </Field>
          <Field label="说明">
            <input value={reason} placeholder="办公网出口" onChange={(e) => setReason(e.target.value)} />
          </Field>
          <Field label="范围">
            <select value={scope} onChange={(e) => setScope(e.target.value)}>
              <option value="">全部客户端</option>
              {clients.map((c) => (
                <option key={c.client_id} value={c.client_id}>
                  {c.name || c.client_id}
                </option>
              ))}
            </select>
          </Field>
          <Field label="过期时间" hint="留空表示永久有效">
            <input type="datetime-local" value={expire} onChange={(e) => setExpire(e.target.value)} />
          </Field>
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
