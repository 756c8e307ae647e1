import { describe, expect, test } from "vitest";
import { createTable, type PaginationState } from "@tanstack/react-table";
import { PAGE_SIZE, tableOptions, type Column } from "./table";

interface Row {
  id: number;
  name: string;
  port: number;
  enabled: boolean;
  note: string | null;
}

const columns: Column<Row>[] = [
  { header: "名称", key: "name" },
  { header: "端口", key: "port" },
  { header: "状态", key: "enabled" },
  { header: "备注", key: "note" },
  { header: "操作", cell: () => null },
];

// The rows a table shows for a search text and a page (0-based), and the
// number of matching rows and pages.
function view(rows: Row[], search: string, pageIndex = 0) {
  const table = createTable<Row>({
    ...tableOptions(rows, columns),
    state: {},
    onStateChange: () => {},
    renderFallbackValue: null,
  });
  const pagination: PaginationState = { pageIndex, pageSize: PAGE_SIZE };
  table.setOptions((prev) => ({ ...prev, state: { ...table.initialState, globalFilter: search, pagination } }));
  return {
    ids: table.getRowModel().rows.map((r) => r.original.id),
    matched: table.getFilteredRowModel().rows.length,
    pages: table.getPageCount(),
    canNext: table.getCanNextPage(),
    canPrev: table.getCanPreviousPage(),
  };
}

const rows: Row[] = Array.from({ length: 45 }, (_, i) => ({
  id: i + 1,
  name: i % 2 ? `Bot-${i}` : `crawler ${i}`,
  port: 8000 + i,
  enabled: true,
  note: i === 7 ? "Python-Requests" : null,
}));

describe("data table", () => {
  test("pages of 20 rows", () => {
    expect(view(rows, "", 0)).toEqual({
      ids: rows.slice(0, 20).map((r) => r.id),
      matched: 45,
      pages: 3,
      canNext: true,
      canPrev: false,
    });
    const last = view(rows, "", 2);
    expect(last.ids).toEqual([41, 42, 43, 44, 45]);
    expect(last.canNext).toBe(false);
    expect(last.canPrev).toBe(true);
  });

  const searches: [string, number[]][] = [
    ["bot-1", [2, 12, 14, 16, 18, 20]], // ignores case, any place in the text
    ["8007", [8]], // number columns
    ["python", [8]], // a later text column, with nulls in other rows
    ["true", []], // flags are not text
    ["CRAWLER 4", [5, 41, 43, 45]],
    ["nothing like this", []],
  ];
  for (const [search, ids] of searches) {
    test(`search "${search}"`, () => {
      const v = view(rows, search);
      expect(v.ids).toEqual(ids);
      expect(v.matched).toBe(ids.length);
    });
  }

  test("an empty table has no pages to move to", () => {
    const v = view([], "");
    expect(v.ids).toEqual([]);
    expect(v.canNext).toBe(false);
    expect(v.canPrev).toBe(false);
  });
});
