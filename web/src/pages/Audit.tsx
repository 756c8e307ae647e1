import { useEffect, useState, type KeyboardEvent } from "react";
import { RefreshCw } from "lucide-react";
import { api } from "../api";
import { AUDIT_ACTIONS, actionName, describeChange } from "../audit";
import { FilterButtons, PageHeader, ServerPageFoot, formatTime, useFlash, useServerPages } from "../shared";

const PAGE = 50;

interface Filters {
  username: string;
  action: string;
}
const EMPTY: Filters = { username: "", action: "" };

function fetchAudit(page: number, f: Filters) {
  return api.audit(page, PAGE, { username: f.username.trim(), action: f.action });
}

// The audit trail: every administrator write, newest first, paged by the
// server. Every value is shown as text.
export function Audit() {
  const [flash, setFlash] = useFlash();
  const [edit, setEdit] = useState<Filters>(EMPTY);
  const [applied, setApplied] = useState<Filters>(EMPTY);
  const { rows, total, page, loading, load } = useServerPages(fetchAudit, setFlash);

  useEffect(() => {
    void load(1, EMPTY);
  }, [load]);

  const search = () => {
    setApplied(edit);
    void load(1, edit);
  };
  const reset = () => {
    setEdit(EMPTY);
    setApplied(EMPTY);
    void load(1, EMPTY);
  };
  const onEnter = (e: KeyboardEvent) => {
    if (e.key === "Enter") search();
  };

  return (
    <div>
      <PageHeader title="操作日志" subtitle="管理员的每一次修改：谁、何时、从哪里、改了什么" flash={flash}>
        <button className="btn" disabled={loading} onClick={() => void load(page, applied)}>
          <RefreshCw size={14} className={loading ? "spin" : ""} />
          刷新
        </button>
      </PageHeader>

      <div className="card filters">
        <div className="filter-grid">
          <input
            value={edit.username}
            placeholder="用户名"
            aria-label="用户名"
            onChange={(e) => setEdit({ ...edit, username: e.target.value })}
            onKeyDown={onEnter}
          />
          <select aria-label="操作" value={edit.action} onChange={(e) => setEdit({ ...edit, action: e.target.value })}>
            <option value="">操作（全部）</option>
            {AUDIT_ACTIONS.map(([action, name]) => (
              <option key={action} value={action}>
                {name}
              </option>
            ))}
          </select>
          <FilterButtons onSearch={search} onReset={reset} />
        </div>
      </div>

      <div className="table-wrap card-flat">
        <table className="log-table audit-table">
          <thead>
            <tr>
              <th>时间</th>
              <th>用户</th>
              <th>来源地址</th>
              <th>操作</th>
              <th>对象</th>
              <th>变更内容</th>
            </tr>
          </thead>
          <tbody>
            {rows.length === 0 ? (
              <tr>
                <td colSpan={6} className="empty">
                  {loading ? "加载中…" : "暂无数据"}
                </td>
              </tr>
            ) : (
              rows.map((r) => (
                <tr key={r.id}>
                  <td className="nowrap">{formatTime(r.created_at)}</td>
                  <td className="nowrap">{r.username}</td>
                  <td className="mono nowrap">{r.ip}</td>
                  <td className="nowrap" title={r.action}>
                    {actionName(r.action)}
                  </td>
                  <td className="mono nowrap">{r.target}</td>
                  <td>
                    <pre className="audit-detail">{describeChange(r.detail)}</pre>
                  </td>
                </tr>
              ))
            )}
          </tbody>
        </table>
      </div>
      <ServerPageFoot total={total} page={page} size={PAGE} loading={loading} onPage={(p) => void load(p, applied)} />
    </div>
  );
}
