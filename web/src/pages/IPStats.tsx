import { useCallback, useEffect, useState } from "react";
import { RefreshCw } from "lucide-react";
import { api, type IPStatRow, type IPStats } from "../api";
import { errorText } from "../request";
import { Badge, DataTable, PageHeader, type Column } from "../shared";

const RANGES = [1, 7, 14, 30];

export function IPStatsPage() {
  const [days, setDays] = useState(7);
  const [stats, setStats] = useState<IPStats | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");

  const load = useCallback(async (d: number) => {
    setLoading(true);
    setError("");
    try {
      setStats(await api.ipStats(d));
    } catch (err) {
      setStats(null);
      setError(errorText(err, "加载失败"));
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void load(days);
  }, [load, days]);

  const columns: Column<IPStatRow>[] = [
    { header: "IP 地址", key: "source_ip", className: "mono" },
    { header: "访问次数", key: "total" },
    { header: "放行次数", key: "allow_count" },
    { header: "拦截次数", key: "block_count" },
    {
      header: "封禁状态",
      cell: (r) => (r.is_blocked ? <Badge tone="red">已封禁</Badge> : <Badge tone="grey">正常</Badge>),
    },
    { header: "最后访问", key: "last_seen" },
  ];

  const cards: [string, number | undefined][] = [
    ["历史独立 IP", stats?.unique_total],
    ["今日独立 IP", stats?.unique_today],
    ["当前封禁 IP", stats?.blocked_count],
    ["列表 IP 数", stats ? (stats.list ?? []).length : undefined],
  ];

  return (
    <div>
      <PageHeader title="IP 统计（IPv4）">
        <div className="segmented">
          {RANGES.map((d) => (
            <button
              key={d}
              className={"btn" + (d === days ? " btn-primary" : "")}
              disabled={loading}
              onClick={() => setDays(d)}
            >
              {"近" + d + "天"}
            </button>
          ))}
        </div>
        <button className="btn" disabled={loading} onClick={() => load(days)}>
          <RefreshCw size={14} className={loading ? "spin" : ""} />
          刷新
        </button>
      </PageHeader>
      {error && <div className="error-box">{error}</div>}
      <div className="stat-grid four">
        {cards.map(([label, value]) => (
          <div className="stat-card" key={label}>
            <div>
              <div className="stat-label">{label}</div>
              <div className="stat-value">{value ?? "-"}</div>
            </div>
          </div>
        ))}
      </div>
      <DataTable columns={columns} rows={stats?.list ?? []} rowKey={(r) => r.source_ip} searchPlaceholder="搜索 IP..." />
    </div>
  );
}
