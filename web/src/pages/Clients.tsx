import { useCallback, useEffect, useState } from "react";
import { RefreshCw, Trash2 } from "lucide-react";
import { api, type Client, type ClientEvent, type Enrollment } from "../api";
import { errorText } from "../request";
import {
  Badge,
  Card,
  CopyButton,
  DataTable,
  Modal,
  PageHeader,
  copyText,
  formatTime,
  useFlash,
  useLoad,
  type BadgeTone,
  type Column,
} from "../shared";

function StatusBadge({ status }: { status: string }) {
  return status === "online" ? <Badge tone="green">在线</Badge> : <Badge tone="grey">离线</Badge>;
}

// Whether the agent enforces its current policy, as its heartbeats report.
// A disabled agent in step enforces nothing, as it is told to. The agent's
// error text goes into the title only, as text.
export function PolicyBadge({ client }: { client: Client }) {
  if (!client.enabled && client.policy_state === "synced") {
    return <Badge tone="grey" title="客户端已禁用，不执行任何策略">已禁用</Badge>;
  }
  const applied =
    "应用于 " + formatTime(client.policy_applied_at ?? null) +
    ` · ${client.policy_entries ?? 0} 条封禁 · ${client.policy_rules ?? 0} 条规则`;
  switch (client.policy_state) {
    case "synced":
      return <Badge tone="green" title={applied}>已同步</Badge>;
    case "behind":
      return <Badge tone="orange" title={applied}>未同步</Badge>;
    case "error":
      return <Badge tone="red" title={client.policy_error || "应用失败"}>应用失败</Badge>;
    default:
      return <Badge tone="grey" title="客户端未报告其执行的策略">未知</Badge>;
  }
}

// A word for a POSIX shell: as it is when it holds nothing the shell would
// read, else in single quotes.
function shellWord(text: string): string {
  return /^[A-Za-z0-9._:/@%+=,-]+$/.test(text) ? text : "'" + text.replace(/'/g, "'\\''") + "'";
}

// The one line that installs an agent reporting to this server (as the
// browser reaches it) with the enrolment key.
export function installCommand(e: Enrollment, server: string): string {
  const env = ["QOR_SERVER_URL=" + shellWord(server)];
  if (e.enroll_key) env.push("QOR_ENROLL_KEY=" + shellWord(e.enroll_key));
  return "curl -fsSL " + shellWord(e.install_url) + " | " + env.join(" ") + " bash -s client";
}

function EnrollCard({ flash }: { flash: (text: string) => void }) {
  const [enrollment] = useLoad<Enrollment | null>(api.enrollment, null);
  if (!enrollment) return null;
  const command = installCommand(enrollment, window.location.origin);
  const copy = async (text: string, message: string) => {
    await copyText(text);
    flash(message);
  };
  return (
    <Card title="添加客户端" className="enroll-card">
      {enrollment.enroll_key ? (
        <div className="enroll-line">
          <span className="enroll-label">注册密钥：</span>
          <code data-testid="enroll-key">{enrollment.enroll_key}</code>
          <CopyButton title="复制密钥" onClick={() => copy(enrollment.enroll_key, "已复制密钥")} />
        </div>
      ) : (
        <div className="warn-box" role="alert">
          未设置注册密钥（server.yaml 的 <code>agent.enroll_key</code>）：任何能访问本服务端口的主机都可以注册为客户端。
          设置后重启服务，新客户端须凭密钥注册，已注册的客户端不受影响。
        </div>
      )}
      <div className="enroll-line">
        <span className="enroll-label">安装命令：</span>
        <code data-testid="install-command">{command}</code>
        <CopyButton title="复制安装命令" onClick={() => copy(command, "已复制安装命令")} />
      </div>
      <div className="muted small">在要管理的主机上以 root 运行；服务端地址按本页的访问地址填写，如客户端经其他地址访问服务端请改写。</div>
    </Card>
  );
}

export function Clients() {
  const [clients, reload] = useLoad<Client[]>(api.clients, []);
  const [detail, setDetail] = useState<Client | null>(null);
  const [flashText, flash] = useFlash();

  const remove = async (c: Client) => {
    if (!window.confirm("确定删除该客户端？")) return;
    try {
      await api.deleteClient(c.id);
      await reload();
    } catch (err) {
      window.alert(errorText(err, "删除失败"));
    }
  };

  const columns: Column<Client>[] = [
    {
      header: "主机名",
      key: "hostname",
      cell: (c) => (
        <button className="link" onClick={() => setDetail(c)}>
          {c.hostname || c.name || "-"}
        </button>
      ),
    },
    { header: "IP", key: "ip", className: "mono" },
    { header: "系统", key: "os" },
    { header: "版本", key: "version" },
    { header: "状态", cell: (c) => <StatusBadge status={c.status} /> },
    { header: "策略", cell: (c) => <PolicyBadge client={c} /> },
    { header: "最后心跳", cell: (c) => formatTime(c.last_seen) },
    {
      header: "操作",
      cell: (c) => (
        <div className="row-actions">
          <button className="btn btn-small" onClick={() => setDetail(c)}>
            详情
          </button>
          <button className="btn btn-small btn-danger" onClick={() => remove(c)} aria-label="删除" title="删除">
            <Trash2 size={14} />
          </button>
        </div>
      ),
    },
  ];

  return (
    <div>
      <PageHeader title="客户端管理" flash={flashText} />
      <EnrollCard flash={flash} />
      <DataTable columns={columns} rows={clients} rowKey={(c) => c.id} searchPlaceholder="搜索主机名..." />
      {detail && <ClientDetail client={detail} onClose={() => setDetail(null)} />}
    </div>
  );
}

const EVENT_TYPES: Record<string, [string, BadgeTone]> = {
  update: ["更新", "green"],
  sync: ["同步", "primary"],
  register: ["注册", "outline"],
  heartbeat: ["心跳", "grey"],
  error: ["错误", "red"],
  info: ["信息", "outline"],
};

const EVENTS_PAGE = 50;

function ClientDetail({ client, onClose }: { client: Client; onClose: () => void }) {
  const [events, setEvents] = useState<ClientEvent[]>([]);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(1);
  const [loading, setLoading] = useState(false);
  const [triggering, setTriggering] = useState(false);
  const pages = Math.max(1, Math.ceil(total / EVENTS_PAGE));

  const load = useCallback(
    async (p: number) => {
      setLoading(true);
      try {
        const res = await api.clientEvents(client.id, p, EVENTS_PAGE);
        setEvents(res.list ?? []);
        setTotal(res.total);
        setPage(res.page || p);
      } catch (err) {
        console.error(err);
      } finally {
        setLoading(false);
      }
    },
    [client.id],
  );
  useEffect(() => {
    void load(1);
  }, [load]);

  const trigger = async () => {
    const host = client.hostname || client.name;
    if (!window.confirm("确定向客户端「" + host + "」下发更新指令？")) return;
    setTriggering(true);
    try {
      const res = await api.triggerClientUpdate(client.id);
      window.alert(res?.message ?? "");
      await load(1);
    } catch (err) {
      window.alert(errorText(err, "触发失败"));
    } finally {
      setTriggering(false);
    }
  };

  return (
    <Modal title={client.hostname || client.name || "客户端详情"} onClose={onClose} wide>
      <div className="detail-grid">
        <div>IP：<span className="mono">{client.ip || "-"}</span></div>
        <div>系统：{client.os || "-"}</div>
        <div>版本：{client.version || "-"}</div>
        <div>状态：<StatusBadge status={client.status} /></div>
        <div>策略：<PolicyBadge client={client} /></div>
        <div>最后心跳：{formatTime(client.last_seen)}</div>
      </div>
      <div className="button-row">
        <button className="btn btn-primary" disabled={client.status !== "online" || triggering} onClick={trigger}>
          {triggering ? "下发中..." : "触发更新"}
        </button>
        <button className="btn" onClick={() => load(page)} disabled={loading}>
          <RefreshCw size={14} className={loading ? "spin" : ""} />
          刷新日志
        </button>
      </div>
      <h3 className="section-title">推送日志 ({total})</h3>
      <div className="event-list">
        {events.length === 0 ? (
          <div className="empty-note">暂无日志</div>
        ) : (
          events.map((e) => {
            const [label, tone] = EVENT_TYPES[e.type] ?? [e.type, "outline"];
            return (
              <div className="event-row" key={e.id}>
                <Badge tone={tone}>{label}</Badge>
                <div className="event-text">
                  <div>{e.message}</div>
                  {e.detail && (
                    <div className="event-detail" title={e.detail}>
                      {e.detail}
                    </div>
                  )}
                </div>
                <span className="event-time">{formatTime(e.created_at)}</span>
              </div>
            );
          })
        )}
      </div>
      {pages > 1 && (
        <div className="pager center">
          <button className="btn btn-small" disabled={page <= 1 || loading} onClick={() => load(page - 1)}>
            上一页
          </button>
          <span className="page-no">
            {page} / {pages}
          </span>
          <button className="btn btn-small" disabled={page >= pages || loading} onClick={() => load(page + 1)}>
            下一页
          </button>
        </div>
      )}
    </Modal>
  );
}
