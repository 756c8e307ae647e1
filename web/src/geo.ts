// Region codes as the region screen shows and combines them: "CN",
// "CN:广东", "CN:广东:深圳", "CN:北京:朝阳".

export const PRESET_COUNTRIES: [string, string][] = [
  ["CN", "中国"],
  ["US", "美国"],
  ["HK", "香港"],
  ["TW", "台湾"],
  ["RU", "俄罗斯"],
  ["JP", "日本"],
  ["KR", "韩国"],
  ["SG", "新加坡"],
  ["IN", "印度"],
  ["DE", "德国"],
  ["FR", "法国"],
  ["GB", "英国"],
  ["VN", "越南"],
  ["IR", "伊朗"],
  ["UA", "乌克兰"],
];

export const PRESET_DOMESTIC: [string, string][] = [
  ["CN:广东", "广东省"],
  ["CN:广东:深圳", "深圳市"],
  ["CN:北京", "北京市"],
  ["CN:北京:朝阳", "朝阳区"],
  ["CN:浙江", "浙江省"],
  ["CN:浙江:杭州", "杭州市"],
  ["CN:上海", "上海市"],
];

export const GEO_EXAMPLES: [string, string][] = [
  ["封禁全国", "CN"],
  ["封禁广东省", "CN:广东"],
  ["封禁深圳市", "CN:广东:深圳"],
  ["封禁朝阳区", "CN:北京:朝阳"],
  ["封禁高风险国家", "RU,IR,KP,UA"],
  ["多地区组合", "CN:广东:深圳,CN:北京"],
];

// The elements of a comma-separated pattern, trimmed, empty ones dropped.
export function splitPattern(pattern: string): string[] {
  return pattern
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

// A selection joined into a pattern: trimmed, repeats dropped (first kept).
export function joinSelection(codes: string[]): string {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const c of codes) {
    const t = c.trim();
    if (t === "" || seen.has(t)) continue;
    seen.add(t);
    out.push(t);
  }
  return out.join(",");
}

export function levelLabel(code: string): string {
  const n = code.split(":").length;
  if (n === 1) return "国家";
  if (n === 2) return "省";
  if (n === 3) return "市";
  return "县/区";
}

export function displayName(code: string): string {
  const parts = code.split(":");
  if (parts.length === 1) {
    const c = PRESET_COUNTRIES.find(([k]) => k === code);
    return c ? code + " · " + c[1] : code;
  }
  const d = PRESET_DOMESTIC.find(([k]) => k === code);
  return d ? d[1] : parts.slice(1).join(" / ");
}

// The code of a tree selection: the city part is left out when it repeats
// the province (municipalities such as 北京).
export function treeCode(province: string, city: string, district: string): string {
  if (!province) return "";
  let code = "CN:" + province;
  if (city && city !== province) code += ":" + city;
  if (district) code += ":" + district;
  return code;
}
