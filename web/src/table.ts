// The generic data table's model: client-side search over the text and
// number columns, pages of 20 rows. Rendering is in DataTable.

import {
  getCoreRowModel,
  getFilteredRowModel,
  getPaginationRowModel,
  type ColumnDef,
  type FilterFn,
  type TableOptions,
} from "@tanstack/react-table";
import type { ReactNode } from "react";

export const PAGE_SIZE = 20;

export interface Column<T> {
  header: string;
  // The field searched and shown when there is no cell renderer.
  key?: keyof T & string;
  cell?: (row: T) => ReactNode;
  className?: string;
}

// Whether a cell value contains the search text, ignoring case. Only text
// and numbers take part.
export function cellMatches(value: unknown, search: string): boolean {
  if (typeof value !== "string" && typeof value !== "number") return false;
  return String(value).toLowerCase().includes(search.toLowerCase());
}

const anyColumnContains: FilterFn<unknown> = (row, columnId, search: string) =>
  cellMatches(row.getValue(columnId), search);

// Options for a table over `rows`; state (search text and page) is the caller's.
export function tableOptions<T>(
  rows: T[],
  columns: Column<T>[],
): Omit<TableOptions<T>, "state" | "onStateChange" | "renderFallbackValue"> {
  const defs: ColumnDef<T>[] = columns.map((c, i) =>
    c.key
      ? { id: String(i), accessorFn: (row: T) => row[c.key as keyof T], header: c.header }
      : { id: String(i), header: c.header },
  );
  return {
    data: rows,
    columns: defs,
    getCoreRowModel: getCoreRowModel(),
    getFilteredRowModel: getFilteredRowModel(),
    getPaginationRowModel: getPaginationRowModel(),
    globalFilterFn: anyColumnContains as FilterFn<T>,
    getColumnCanGlobalFilter: (column) => column.accessorFn !== undefined,
    autoResetPageIndex: false,
  };
}
