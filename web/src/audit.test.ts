import { describe, expect, test } from "vitest";
import { actionName, describeChange } from "./audit";

describe("describeChange", () => {
  test.each([
    ["an edit shows what changed", { before: { name: "a", enabled: true, updated_at: "1" }, after: { name: "b", enabled: true, updated_at: "2" } }, 'name: "a" → "b"'],
    ["a value added or dropped", { before: { a: 1 }, after: { b: 2 } }, "a: 1 → -\nb: - → 2"],
    ["an edit that changed nothing", { before: { a: 1 }, after: { a: 1 } }, "（无变化）"],
    ["a record made", { before: null, after: { ip: "10.0.0.1", global: true } }, '+ ip: "10.0.0.1"\n+ global: true'],
    ["a record removed", { before: { ip: "10.0.0.1" }, after: null }, '- ip: "10.0.0.1"'],
    ["no values", { before: null, after: null }, "-"],
  ])("%s", (_name, detail, want) => {
    expect(describeChange(JSON.stringify(detail))).toBe(want);
  });

  test("text that is no such JSON is shown as it is", () => {
    for (const raw of ["<b>x</b>", "[1,2]", "", "null"]) expect(describeChange(raw)).toBe(raw);
  });
});

test("actionName names known actions and passes others through", () => {
  expect(actionName("rule.create")).toBe("新建规则");
  expect(actionName("something.new")).toBe("something.new");
});
