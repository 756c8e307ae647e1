// Time bounds of the access-log screen's modes, as UTC instants.

export type TimeMode = "all" | "today" | "7d" | "custom";

// "2024-03-07T14:05" in local time, the value of a datetime-local field.
export function localInput(d: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function timeBounds(
  mode: TimeMode,
  customFrom: string,
  customTo: string,
  now: Date = new Date(),
): { from?: string; to?: string } {
  switch (mode) {
    case "today": {
      const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate());
      return { from: midnight.toISOString() };
    }
    case "7d":
      return { from: new Date(now.getTime() - 10080 * 60_000).toISOString() };
    case "custom": {
      const out: { from?: string; to?: string } = {};
      const f = customFrom ? new Date(customFrom) : null;
      const t = customTo ? new Date(customTo) : null;
      if (f && !Number.isNaN(f.getTime())) out.from = f.toISOString();
      if (t && !Number.isNaN(t.getTime())) out.to = t.toISOString();
      return out;
    }
    default:
      return {};
  }
}
