import { Ban, Eye, ListChecks, Monitor, Network, Wifi, type LucideIcon } from "lucide-react";
import { Link } from "react-router";
import { api, type Client, type Dashboard as DashboardData, type HourCount } from "../api";
import { Card, PageHeader, useLoad } from "../shared";

// Enabled agents whose last report is not their current policy, or a failed apply.
export function outOfStep(clients: Client[]): number {
  return clients.filter((c) => c.enabled && (c.policy_state === "behind" || c.policy_state === "error")).length;
}

export function Dashboard() {
  const [data] = useLoad<DashboardData | null>(api.dashboard, null);
  const [hours] = useLoad<HourCount[]>(() => api.hourlyStats(24), []);
  const [clients] = useLoad<Client[] | null>(api.clients, null);
  const cards: { label: string; value: number | undefined; icon: LucideIcon; tone: string }[] = [
    { label: "客户端总数", value: data?.client_total, icon: Monitor, tone: "blue" },
    { label: "在线客户端", value: data?.client_online, icon: Wifi, tone: "green" },
    { label: "规则数量", value: data?.rule_total, icon: ListChecks, tone: "purple" },
    { label: "今日访问", value: data?.log_today, icon: Eye, tone: "cyan" },
    { label: "今日拦截", value: data?.block_today, icon: Ban, tone: "red" },
    { label: "Top IP 数", value: data ? (data.top_ips ?? []).length : undefined, icon: Network, tone: "orange" },
  ];
  return (
    <div>
      <PageHeader title="仪表盘" />
      <div className="stat-grid">
        {cards.map(({ label, value, icon: Icon, tone }) => (
          <div className="stat-card" key={label}>
            <div className={"stat-icon tone-" + tone}>
              <Icon size={22} />
            </div>
            <div>
              <div className="stat-label">{label}</div>
              <div className="stat-value">{value ?? "-"}</div>
            </div>
          </div>
        ))}
      </div>
      {clients && (
        <div className="policy-line" data-testid="policy-out-of-step">
          策略未同步的客户端：<Link to="/clients">{outOfStep(clients)}</Link>
        </div>
      )}
      <Card title="最近 24 小时访问">
        <HourlyChart hours={hours} />
      </Card>
    </div>
  );
}

const W = 1000;
const H = 260;
const PAD = { left: 48, right: 12, top: 16, bottom: 36 };

// Allowed and blocked records per hour as paired bars.
export function HourlyChart({ hours }: { hours: HourCount[] }) {
  if (hours.length === 0) return <div className="empty-note">暂无数据</div>;
  const max = Math.max(1, ...hours.map((h) => Math.max(h.allow, h.block)));
  const step = niceStep(max);
  const top = Math.ceil(max / step) * step;
  const plotW = W - PAD.left - PAD.right;
  const plotH = H - PAD.top - PAD.bottom;
  const slot = plotW / hours.length;
  const bar = Math.max(2, slot * 0.36);
  const y = (v: number) => PAD.top + plotH - (v / top) * plotH;
  const ticks: number[] = [];
  for (let v = 0; v <= top; v += step) ticks.push(v);
  return (
    <div className="chart">
      <div className="chart-legend">
        <span className="legend allow">放行</span>
        <span className="legend block">拦截</span>
      </div>
      <svg viewBox={`0 0 ${W} ${H}`} role="img" aria-label="最近 24 小时访问">
        {ticks.map((v) => (
          <g key={v}>
            <line x1={PAD.left} x2={W - PAD.right} y1={y(v)} y2={y(v)} className="grid" />
            <text x={PAD.left - 8} y={y(v) + 4} textAnchor="end" className="axis">
              {v}
            </text>
          </g>
        ))}
        {hours.map((h, i) => {
          const x = PAD.left + i * slot + slot / 2;
          const label = new Date(h.hour).getHours().toString().padStart(2, "0") + ":00";
          return (
            <g key={h.hour}>
              <rect x={x - bar} y={y(h.allow)} width={bar} height={y(0) - y(h.allow)} className="bar-allow">
                <title>{`${label} 放行 ${h.allow}`}</title>
              </rect>
              <rect x={x} y={y(h.block)} width={bar} height={y(0) - y(h.block)} className="bar-block">
                <title>{`${label} 拦截 ${h.block}`}</title>
              </rect>
              {i % 3 === 0 && (
                <text x={x} y={H - 12} textAnchor="middle" className="axis">
                  {label}
                </text>
              )}
            </g>
          );
        })}
      </svg>
    </div>
  );
}

function niceStep(max: number): number {
  const raw = max / 4;
  const mag = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) if (raw <= m * mag) return Math.max(1, m * mag);
  return Math.max(1, 10 * mag);
}
