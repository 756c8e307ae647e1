import { useEffect, useState, type KeyboardEvent } from "react";
import { useNavigate } from "react-router";
import { Copy, MapPin, RefreshCw, ShieldBan, Trash2 } from "lucide-react";
import { api, type AccessLog, type LogFilters } from "../api";
import { localInput, timeBounds, type TimeMode } from "../logtime";
import { errorText } from "../request";
import { Badge, FilterButtons, PageHeader, ServerPageFoot, copyText, formatTime, useFlash, useServerPages } from "../shared";
import { GEO_PREFILL_KEY } from "./GeoBlock";
import { UA_PREFILL_KEY } from "./UABlock";

const PAGE = 50;
const TEXT_KEYS = ["ip", "ua", "rule", "action", "port", "country", "client_id", "keyword"] as const;
type Filters = Record<(typeof TEXT_KEYS)[number], string>;
const EMPTY: Filters = { ip: "", ua: "", rule: "", action: "", port: "", country: "", client_id: "", keyword: "" };

interface Applied {
  filters: Filters;
  mode: TimeMode;
  from: string;
  to: string;
}

const MODES: [TimeMode, string][] = [
  ["all", "全部"],
  ["today", "今天"],
  ["7d", "近7天"],
  ["custom", "自定义"],
];

// One page of the records the applied filters and time mode take.
function fetchLogs(page: number, a: Applied) {
  const q: LogFilters = {};
  for (const k of TEXT_KEYS) {
    const v = a.filters[k].trim();
    if (v) q[k] = v;
  }
  Object.assign(q, timeBounds(a.mode, a.from, a.to));
  return api.logs(page, PAGE, q);
}

export function regionOf(l: AccessLog): string {
  return [l.country, l.province, l.city, l.district].filter((p) => p).join(":");
}

export function Logs() {
  const navigate = useNavigate();
  const [flash, setFlash] = useFlash();
  const [edit, setEdit] = useState<Filters>(EMPTY);
  const [mode, setMode] = useState<TimeMode>("all");
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const [applied, setApplied] = useState<Applied>({ filters: EMPTY, mode: "all", from: "", to: "" });
  const { rows, total, page, loading, load } = useServerPages(fetchLogs, setFlash);

  useEffect(() => {
    void load(1, { filters: EMPTY, mode: "all", from: "", to: "" });
  }, [load]);

  // Applies what is being edited (filters and time mode) and loads page 1.
  const search = () => {
    const a = { filters: edit, mode, from, to };
    setApplied(a);
    void load(1, a);
  };
  const reset = () => {
    const a: Applied = { filters: EMPTY, mode: "all", from: "", to: "" };
    setEdit(EMPTY);
    setMode("all");
    setFrom("");
    setTo("");
    setApplied(a);
    void load(1, a);
  };
  const chooseMode = (m: TimeMode) => {
    setMode(m);
    if (m === "custom") {
      const now = new Date();
      if (!from) setFrom(localInput(new Date(now.getFullYear(), now.getMonth(), now.getDate())));
      if (!to) setTo(localInput(now));
    }
  };
  // The mode takes effect with the next load, whichever starts it.
  const withMode = (): Applied => ({ ...applied, mode, from, to });
  const goto = (p: number) => {
    const a = withMode();
    setApplied(a);
    void load(p, a);
  };

  const block = async (ip: string) => {
    if (!window.confirm("确定封禁 IP " + ip + "？")) return;
    try {
      await api.createBlockedIP(ip, "访问日志一键封禁");
      setFlash("已封禁 " + ip);
    } catch (err) {
      window.alert(errorText(err, "封禁失败"));
    }
  };
  const clear = async () => {
    if (!window.confirm("确定清空全部访问日志？此操作不可恢复。")) return;
    try {
      await api.clearLogs(0);
    } catch (err) {
      window.alert(errorText(err, "清空失败"));
      return;
    }
    setFlash("日志已清空");
    await load(1, applied);
  };
  const toUA = (ua: string) => {
    localStorage.setItem(UA_PREFILL_KEY, ua);
    navigate("/ua?ua=" + encodeURIComponent(ua));
  };
  const toGeo = (code: string) => {
    localStorage.setItem(GEO_PREFILL_KEY, code);
    navigate("/geo?country=" + encodeURIComponent(code));
  };
  const copy = async (text: string, message: string) => {
    await copyText(text);
    setFlash(message);
  };

  const onEnter = (e: KeyboardEvent) => {
    if (e.key === "Enter") search();
  };
  const text = (key: keyof Filters, placeholder: string, wide = false) => (
    <input
      className={wide ? "filter-wide" : ""}
      value={edit[key]}
      placeholder={placeholder}
      onChange={(e) => setEdit({ ...edit, [key]: e.target.value })}
      onKeyDown={onEnter}
    />
  );

  return (
    <div>
      <PageHeader title="访问日志（IPv4）" subtitle="服务端分页 · 支持多条件组合筛选" flash={flash}>
        <button className="btn" disabled={loading} onClick={() => goto(page)}>
          <RefreshCw size={14} className={loading ? "spin" : ""} />
          刷新
        </button>
        <button className="btn btn-danger" onClick={clear}>
          <Trash2 size={14} />
          清空日志
        </button>
      </PageHeader>

      <div className="card filters">
        <div className="time-modes">
          <span className="muted">时间：</span>
          {MODES.map(([m, label]) => (
            <button key={m} className={"btn btn-small" + (m === mode ? " btn-primary" : "")} onClick={() => chooseMode(m)}>
              {label}
            </button>
          ))}
          {mode === "custom" && (
            <span className="custom-range">
              <input type="datetime-local" value={from} onChange={(e) => setFrom(e.target.value)} />
              <span>至</span>
              <input type="datetime-local" value={to} onChange={(e) => setTo(e.target.value)} />
            </span>
          )}
        </div>
        <div className="filter-grid">
          {text("ip", "来源 IP")}
          {text("ua", "User-Agent")}
          {text("rule", "规则名")}
          <select value={edit.action} onChange={(e) => setEdit({ ...edit, action: e.target.value })}>
            <option value="">动作（全部）</option>
            <option value="allow">放行</option>
            <option value="block">拦截</option>
          </select>
          {text("port", "端口")}
          {text("country", "地区代码 (CN/US)")}
          {text("client_id", "客户端 ID")}
          {text("keyword", "关键词（UA / 路径）", true)}
          <FilterButtons onSearch={search} onReset={reset} />
        </div>
      </div>

      <div className="table-wrap card-flat">
        <table className="log-table">
          <thead>
            <tr>
              <th>来源 IP</th>
              <th>端口</th>
              <th>动作</th>
              <th>规则</th>
              <th>地区</th>
              <th>User-Agent</th>
              <th>客户端</th>
              <th>时间</th>
              <th>操作</th>
            </tr>
          </thead>
          <tbody>
            {rows.length === 0 ? (
              <tr>
                <td colSpan={9} className="empty">
                  {loading ? "加载中…" : "暂无数据"}
                </td>
              </tr>
            ) : (
              rows.map((l) => {
                const region = l.country ? regionOf(l) : "";
                return (
                  <tr key={l.id}>
                    <td className="mono nowrap">
                      {l.source_ip}
                      <button className="icon-btn" title="复制 IP" aria-label="复制 IP" onClick={() => copy(l.source_ip, "已复制 IP")}>
                        <Copy size={13} />
                      </button>
                    </td>
                    <td>{l.dest_port}</td>
                    <td>{l.action === "block" ? <Badge tone="red">拦截</Badge> : <Badge tone="green">放行</Badge>}</td>
                    <td className="nowrap">{l.rule_name || "-"}</td>
                    <td className="nowrap region-cell">
                      {region ? (
                        <>
                          <Badge tone="outline" title={region}>
                            {region}
                          </Badge>
                          <button className="icon-btn" title="跳转地区拦截" aria-label="跳转地区拦截" onClick={() => toGeo(region)}>
                            <MapPin size={13} />
                          </button>
                        </>
                      ) : (
                        "-"
                      )}
                    </td>
                    <td className="ua-cell">
                      {l.user_agent ? (
                        <span className="ua-line">
                          <span className="ellipsis" title={l.user_agent}>
                            {l.user_agent}
                          </span>
                          <button className="icon-btn" title="复制 UA" aria-label="复制 UA" onClick={() => copy(l.user_agent, "已复制 UA")}>
                            <Copy size={13} />
                          </button>
                        </span>
                      ) : (
                        "-"
                      )}
                    </td>
                    <td className="client-cell" title={l.client_id}>
                      {l.client_id ? shorten(l.client_id) : "-"}
                    </td>
                    <td className="nowrap">{formatTime(l.created_at)}</td>
                    <td className="nowrap">
                      <button className="btn btn-small btn-danger" onClick={() => block(l.source_ip)}>
                        <ShieldBan size={13} />
                        封禁
                      </button>
                      {l.user_agent && (
                        <button className="btn btn-small" onClick={() => toUA(l.user_agent)}>
                          UA
                        </button>
                      )}
                    </td>
                  </tr>
                );
              })
            )}
          </tbody>
        </table>
      </div>
      <ServerPageFoot total={total} page={page} size={PAGE} loading={loading} onPage={goto} />
    </div>
  );
}

function shorten(id: string): string {
  return id.length > 10 ? id.slice(0, 8) + "…" : id;
}
