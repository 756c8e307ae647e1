// Pieces every screen shares: time display, clipboard, flash line, badges,
// dialogs and the generic data table.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useReactTable, type PaginationState } from "@tanstack/react-table";
import { ChevronLeft, ChevronRight, Copy, Search, X } from "lucide-react";
import type { Page } from "./api";
import { errorText } from "./request";
import { PAGE_SIZE, tableOptions, type Column } from "./table";

export type { Column } from "./table";

// "2024/3/7 14:05:09" in the browser's zone; "-" for no time.
export function formatTime(value: string | null | undefined): string {
  if (!value) return "-";
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return value;
  return d.toLocaleString("zh-CN", { hour12: false });
}

// Copies text; falls back to the copy command over a hidden text field when
// the clipboard interface is missing or refused. Both count as success.
export async function copyText(text: string): Promise<void> {
  try {
    if (!navigator.clipboard) throw new Error("no clipboard");
    await navigator.clipboard.writeText(text);
  } catch {
    const field = document.createElement("textarea");
    field.value = text;
    field.setAttribute("readonly", "");
    field.style.position = "fixed";
    field.style.left = "-9999px";
    field.style.top = "0";
    document.body.appendChild(field);
    field.select();
    try {
      document.execCommand("copy");
    } finally {
      document.body.removeChild(field);
    }
  }
}

// A short message beside a screen's title, cleared after 2 seconds; a newer
// one replaces an older one.
export function useFlash(): [string, (text: string) => void] {
  const [text, setText] = useState("");
  const timer = useRef<number | undefined>(undefined);
  const flash = useCallback((t: string) => {
    window.clearTimeout(timer.current);
    setText(t);
    timer.current = window.setTimeout(() => setText(""), 2000);
  }, []);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  return [text, flash];
}

export function Flash({ text }: { text: string }) {
  return text ? <span className="flash" role="status">{text}</span> : null;
}

export function PageHeader({
  title,
  subtitle,
  flash,
  children,
}: {
  title: string;
  subtitle?: ReactNode;
  flash?: string;
  children?: ReactNode;
}) {
  return (
    <div className="page-header">
      <div>
        <div className="title-line">
          <h1>{title}</h1>
          <Flash text={flash ?? ""} />
        </div>
        {subtitle && <div className="subtitle">{subtitle}</div>}
      </div>
      {children && <div className="header-actions">{children}</div>}
    </div>
  );
}

export type BadgeTone = "red" | "green" | "grey" | "primary" | "outline" | "orange";

export function Badge({ tone, children, title }: { tone: BadgeTone; children: ReactNode; title?: string }) {
  return (
    <span className={"badge badge-" + tone} title={title}>
      {children}
    </span>
  );
}

export function Card({ title, children, className }: { title?: ReactNode; children: ReactNode; className?: string }) {
  return (
    <section className={"card" + (className ? " " + className : "")}>
      {title && <h2 className="card-title">{title}</h2>}
      {children}
    </section>
  );
}

export function Modal({
  title,
  onClose,
  children,
  wide,
}: {
  title: string;
  onClose: () => void;
  children: ReactNode;
  wide?: boolean;
}) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className={"modal" + (wide ? " modal-wide" : "")} role="dialog" aria-modal="true" aria-label={title}>
        <div className="modal-head">
          <h2>{title}</h2>
          <button className="icon-btn" onClick={onClose} aria-label="关闭">
            <X size={18} />
          </button>
        </div>
        <div className="modal-body">{children}</div>
      </div>
    </div>
  );
}

export function Field({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      {children}
      {hint && <span className="field-hint">{hint}</span>}
    </label>
  );
}

// The list of most screens: search box, rows of the current page, count and
// page controls.
export function DataTable<T>({
  columns,
  rows,
  searchPlaceholder = "搜索...",
  rowKey,
}: {
  columns: Column<T>[];
  rows: T[];
  searchPlaceholder?: string;
  rowKey: (row: T) => string | number;
}) {
  const [search, setSearch] = useState("");
  const [pagination, setPagination] = useState<PaginationState>({ pageIndex: 0, pageSize: PAGE_SIZE });
  const table = useReactTable({
    ...tableOptions(rows, columns),
    state: { globalFilter: search, pagination },
    onGlobalFilterChange: setSearch,
    onPaginationChange: setPagination,
  });
  const filtered = table.getFilteredRowModel().rows.length;
  const pages = Math.max(1, table.getPageCount());
  // A reload or a narrower search may leave the page past the end.
  useEffect(() => {
    if (pagination.pageIndex > pages - 1) setPagination((p) => ({ ...p, pageIndex: pages - 1 }));
  }, [pages, pagination.pageIndex]);
  const pageRows = table.getRowModel().rows;

  return (
    <div className="data-table">
      <div className="search-box">
        <Search size={16} />
        <input
          value={search}
          placeholder={searchPlaceholder}
          onChange={(e) => {
            setSearch(e.target.value);
            setPagination((p) => ({ ...p, pageIndex: 0 }));
          }}
        />
      </div>
      <div className="table-wrap">
        <table>
          <thead>
            <tr>
              {columns.map((c) => (
                <th key={c.header} className={c.className}>
                  {c.header}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {pageRows.length === 0 ? (
              <tr>
                <td colSpan={columns.length} className="empty">
                  暂无数据
                </td>
              </tr>
            ) : (
              pageRows.map((r) => (
                <tr key={rowKey(r.original)}>
                  {columns.map((c) => (
                    <td key={c.header} className={c.className}>
                      {c.cell ? c.cell(r.original) : String(c.key ? (r.original[c.key] ?? "") : "")}
                    </td>
                  ))}
                </tr>
              ))
            )}
          </tbody>
        </table>
      </div>
      <div className="table-foot">
        <span>共 {filtered} 条</span>
        <div className="pager">
          <button
            className="btn btn-small"
            disabled={!table.getCanPreviousPage()}
            onClick={() => table.previousPage()}
            aria-label="上一页"
          >
            <ChevronLeft size={16} />
          </button>
          <span className="page-no">
            {pagination.pageIndex + 1} / {pages}
          </span>
          <button
            className="btn btn-small"
            disabled={!table.getCanNextPage()}
            onClick={() => table.nextPage()}
            aria-label="下一页"
          >
            <ChevronRight size={16} />
          </button>
        </div>
      </div>
    </div>
  );
}

// One page at a time of a listing the server pages: `load(page, filters)`
// fetches it through `fetch` (which must keep its identity) and keeps its
// rows, their total and the page the server used. A failed load keeps what
// is shown and flashes why.
export function useServerPages<T, F>(
  fetch: (page: number, filters: F) => Promise<Page<T>>,
  flash: (text: string) => void,
) {
  const [rows, setRows] = useState<T[]>([]);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(1);
  const [loading, setLoading] = useState(false);
  const load = useCallback(
    async (p: number, filters: F) => {
      setLoading(true);
      try {
        const res = await fetch(p, filters);
        setRows(res.list ?? []);
        setTotal(res.total);
        setPage(res.page || p);
      } catch (err) {
        flash(errorText(err, "加载失败"));
      } finally {
        setLoading(false);
      }
    },
    [fetch, flash],
  );
  return { rows, total, page, loading, load };
}

// The foot of a table paged by the server: the count, the page and the two
// page buttons, which call `onPage` with the page to load.
export function ServerPageFoot({
  total,
  page,
  size,
  loading,
  onPage,
}: {
  total: number;
  page: number;
  size: number;
  loading: boolean;
  onPage: (page: number) => void;
}) {
  const pages = Math.max(1, Math.ceil(total / size));
  return (
    <div className="table-foot">
      <span>{"共 " + total + " 条 · 第 " + page + "/" + pages + " 页"}</span>
      <div className="pager">
        <button className="btn btn-small" disabled={page <= 1 || loading} onClick={() => onPage(page - 1)} aria-label="上一页">
          <ChevronLeft size={16} />
        </button>
        <button className="btn btn-small" disabled={page >= pages || loading} onClick={() => onPage(page + 1)} aria-label="下一页">
          <ChevronRight size={16} />
        </button>
      </div>
    </div>
  );
}

// The two buttons of a filter bar: apply the filters, and clear them.
export function FilterButtons({ onSearch, onReset }: { onSearch: () => void; onReset: () => void }) {
  return (
    <>
      <button className="btn btn-primary" onClick={onSearch}>
        <Search size={14} />
        搜索
      </button>
      <button className="btn" onClick={onReset}>
        <X size={14} />
        清空条件
      </button>
    </>
  );
}

// Loads data on mount; failures go to the browser console only.
export function useLoad<T>(load: () => Promise<T>, initial: T): [T, () => Promise<void>, boolean] {
  const [data, setData] = useState<T>(initial);
  const [loading, setLoading] = useState(true);
  const loadRef = useRef(load);
  loadRef.current = load;
  const reload = useCallback(async () => {
    setLoading(true);
    try {
      setData(await loadRef.current());
    } catch (err) {
      console.error(err);
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);
  return [data, reload, loading];
}

export function CopyButton({ title, onClick }: { title: string; onClick: () => void }) {
  return (
    <button className="icon-btn" title={title} aria-label={title} onClick={onClick}>
      <Copy size={14} />
    </button>
  );
}
