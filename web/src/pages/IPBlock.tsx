import { useState } from "react";
import { Plus } from "lucide-react";
import { api, type BlockedIP } from "../api";
import { errorText } from "../request";
import { DeleteButton } from "../rules";
import { Badge, DataTable, Field, Modal, PageHeader, formatTime, useLoad, type Column } from "../shared";

export function IPBlock() {
  const [entries, reload] = useLoad<BlockedIP[]>(api.blockedIPs, []);
  const [open, setOpen] = useState(false);
  const [ip, setIP] = useState("");
  const [reason, setReason] = useState("");

  const add = async () => {
    try {
      await api.createBlockedIP(ip, reason);
    } catch (err) {
      window.alert(errorText(err, "封禁失败"));
      return;
    }
    setOpen(false);
    setIP("");
    setReason("");
    await reload();
  };

  const remove = async (e: BlockedIP) => {
    if (!window.confirm("确定解封？")) return;
    try {
      await api.deleteBlockedIP(e.id);
      await reload();
    } catch (err) {
      window.alert(errorText(err, "解封失败"));
    }
  };

  const columns: Column<BlockedIP>[] = [
    { header: "IP 地址", key: "ip", className: "mono" },
    { header: "封禁原因", key: "reason" },
    {
      header: "来源",
      cell: (e) => (e.auto_block ? <Badge tone="orange">自动</Badge> : <Badge tone="primary">手动</Badge>),
    },
    { header: "操作人", cell: (e) => e.created_by || "-" },
    { header: "封禁时间", cell: (e) => formatTime(e.created_at) },
    { header: "操作", cell: (e) => <DeleteButton onClick={() => remove(e)} /> },
  ];

  return (
    <div>
      <PageHeader title="IP 封禁">
        <button className="btn btn-primary" onClick={() => setOpen(true)}>
          <Plus size={16} />
          添加封禁
        </button>
      </PageHeader>
      <DataTable columns={columns} rows={entries} rowKey={(e) => e.id} searchPlaceholder="搜索 IP..." />
      {open && (
        <Modal title="添加 IP 封禁" onClose={() => setOpen(false)}>
          <Field label="IP 地址 (IPv4)">
            <input value={ip} placeholder="192.168.1.100" onChange={(e) => setIP(e.target.value)} />
          </Field>
          <Field label="封禁原因">
            <input value={reason} placeholder="恶意扫描" onChange={(e) => setReason(e.target.value)} />
          </Field>
          <div className="modal-actions">
            <button className="btn btn-primary" onClick={add}>
              确认封禁
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}
