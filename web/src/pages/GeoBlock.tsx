import { useEffect, useMemo, useState } from "react";
import { useSearchParams } from "react-router";
import { BarChart3, Copy, Plus, ShieldBan, Sparkles } from "lucide-react";
import { api, type GeoAnalysis, type RecentRegion, type RegionNode, type Rule } from "../api";
import {
  GEO_EXAMPLES,
  PRESET_COUNTRIES,
  PRESET_DOMESTIC,
  displayName,
  joinSelection,
  levelLabel,
  splitPattern,
  treeCode,
} from "../geo";
import { errorText } from "../request";
import { ActionBadge, ActionField, DeleteButton, StatusToggle, newRule, useRules } from "../rules";
import {
  Badge,
  Card,
  CopyButton,
  DataTable,
  Field,
  Modal,
  PageHeader,
  copyText,
  formatTime,
  useFlash,
  useLoad,
  type Column,
} from "../shared";

export const GEO_PREFILL_KEY = "qor_geo_prefill";

interface Form {
  name: string;
  pattern: string;
  description: string;
}
const EMPTY: Form = { name: "", pattern: "", description: "" };

export function GeoBlock() {
  const { rules, reload, flip, remove, create } = useRules("geo");
  const [recent] = useLoad<RecentRegion[]>(api.recentCountries, []);
  const [tree] = useLoad<RegionNode[]>(api.chinaRegions, []);
  const [flash, setFlash] = useFlash();
  const [params] = useSearchParams();
  const [selection, setSelection] = useState<string[]>([]);
  const [province, setProvince] = useState("");
  const [city, setCity] = useState("");
  const [district, setDistrict] = useState("");
  const [result, setResult] = useState<GeoAnalysis | null>(null);
  const [analysing, setAnalysing] = useState(false);
  const [dialog, setDialog] = useState(false);
  const [form, setForm] = useState<Form>(EMPTY);
  // The dialog's action; the one-click additions always block.
  const [action, setAction] = useState("drop");

  useEffect(() => {
    const given = (params.get("country") || localStorage.getItem(GEO_PREFILL_KEY) || "").trim();
    if (given) {
      setSelection(splitPattern(given));
      localStorage.removeItem(GEO_PREFILL_KEY);
    }
  }, [params]);

  const joined = joinSelection(selection);
  const toggle = (code: string) =>
    setSelection((s) => (s.includes(code) ? s.filter((c) => c !== code) : [...s, code]));

  const cities = useMemo(() => tree.find((p) => p.name === province)?.children ?? [], [tree, province]);
  const districts = useMemo(() => cities.find((c) => c.name === city)?.children ?? [], [cities, city]);
  const code = treeCode(province, city, district);

  const copy = async (value: string, message: string) => {
    await copyText(value);
    setFlash(message);
  };

  const analyse = async (useAI: boolean) => {
    setAnalysing(true);
    try {
      setResult(await api.aiAnalyzeGeo(joined, useAI));
    } catch (err) {
      window.alert(errorText(err, "分析失败"));
    } finally {
      setAnalysing(false);
    }
  };

  const createGeo = async (given?: { name: string; pattern: string; description?: string }, act = "drop") => {
    const pattern = given?.pattern || joined || joinSelection(splitPattern(form.pattern));
    if (!pattern) {
      window.alert("请选择或填写地区规则");
      return;
    }
    const name = given?.name || form.name || "地区-" + pattern;
    const description = given?.description || form.description || "";
    if (!(await create(newRule("geo_block", name, pattern, description, act)))) return;
    setDialog(false);
    setForm(EMPTY);
    setAction("drop");
    setSelection([]);
    setFlash("规则已添加");
    await reload();
  };

  const blockCode = async (raw: string) => {
    const c = raw.trim();
    if (rules.some((r) => splitPattern(r.pattern).includes(c))) {
      setFlash("该地区已在规则中");
      return;
    }
    await createGeo({ name: "封禁 " + displayName(c), pattern: c });
  };

  const columns: Column<Rule>[] = [
    { header: "名称", key: "name" },
    {
      header: "地区规则",
      key: "pattern",
      cell: (r) => (
        <div className="geo-pattern">
          {splitPattern(r.pattern).map((c, i) => (
            <span className="geo-element" key={c + i}>
              <Badge tone="outline">{levelLabel(c)}</Badge>
              <Badge tone="primary">{c}</Badge>
              <span>{displayName(c)}</span>
            </span>
          ))}
          <CopyButton title="复制地区规则" onClick={() => copy(r.pattern, "已复制")} />
        </div>
      ),
    },
    { header: "描述", key: "description" },
    { header: "动作", cell: (r) => <ActionBadge rule={r} /> },
    { header: "状态", cell: (r) => <StatusToggle rule={r} onClick={() => flip(r, true)} /> },
    { header: "创建时间", cell: (r) => formatTime(r.created_at) },
    { header: "操作", cell: (r) => <DeleteButton onClick={() => remove(r, "确定删除该地区规则？")} /> },
  ];

  const presetButton = (c: string, label: string) => (
    <button key={c} className={"chip" + (selection.includes(c) ? " chip-on" : "")} onClick={() => toggle(c)}>
      {label}
    </button>
  );

  return (
    <div>
      <PageHeader
        title="地区拦截"
        subtitle="支持国家/省份/城市/区县多级拦截，格式如 CN、CN:广东、CN:广东:深圳、CN:北京:朝阳"
        flash={flash}
      >
        <button className="btn btn-primary" onClick={() => setDialog(true)}>
          <Plus size={16} />
          手动添加
        </button>
      </PageHeader>

      <div className="two-col">
        <div className="stack">
          <Card title="国内省/市/区县选择">
            <div className="select-row">
              <Field label="省份">
                <select
                  value={province}
                  onChange={(e) => {
                    setProvince(e.target.value);
                    setCity("");
                    setDistrict("");
                  }}
                >
                  <option value="">请选择省份</option>
                  {tree.map((p) => (
                    <option key={p.name} value={p.name}>
                      {p.name}
                    </option>
                  ))}
                </select>
              </Field>
              <Field label="城市">
                <select
                  value={city}
                  disabled={!province}
                  onChange={(e) => {
                    setCity(e.target.value);
                    setDistrict("");
                  }}
                >
                  <option value="">全省（可选）</option>
                  {cities.map((c) => (
                    <option key={c.name} value={c.name}>
                      {c.name}
                    </option>
                  ))}
                </select>
              </Field>
              <Field label="县/区">
                <select value={district} disabled={!city} onChange={(e) => setDistrict(e.target.value)}>
                  <option value="">全市（可选）</option>
                  {districts.map((d) => (
                    <option key={d.name} value={d.name}>
                      {d.name}
                    </option>
                  ))}
                </select>
              </Field>
            </div>
            <div className="button-row">
              <code className="code-preview">{code || "-"}</code>
              <button
                className="btn"
                disabled={!province}
                onClick={() => {
                  toggle(code);
                  setFlash("已添加 " + code);
                }}
              >
                添加到已选
              </button>
            </div>
          </Card>

          <Card title="常用地区预设">
            <div className="preset-line">
              <span className="preset-label">国家/地区</span>
              <div className="chips">{PRESET_COUNTRIES.map(([c, n]) => presetButton(c, c + " · " + n))}</div>
            </div>
            <div className="preset-line">
              <span className="preset-label">国内常用</span>
              <div className="chips">{PRESET_DOMESTIC.map(([c, n]) => presetButton(c, n))}</div>
            </div>
            <div className="button-row">
              <button className="btn" disabled={selection.length === 0} onClick={() => copy(joined, "已复制地区规则")}>
                <Copy size={14} />
                {"复制已选 (" + selection.length + ")"}
              </button>
              <button className="btn" disabled={selection.length === 0} onClick={() => setDialog(true)}>
                填入表单
              </button>
              <button className="btn btn-danger" disabled={selection.length === 0} onClick={() => createGeo()}>
                <ShieldBan size={14} />
                一键拦截已选
              </button>
              <button className="btn" disabled={analysing} onClick={() => analyse(false)}>
                <BarChart3 size={14} />
                日志统计
              </button>
              <button className="btn btn-primary" disabled={analysing} onClick={() => analyse(true)}>
                <Sparkles size={14} />
                {analysing ? "分析中..." : "AI 分析建议"}
              </button>
            </div>
            {result && (
              <div className="result-box">
                <div className="result-head">
                  <span className="muted">{"来源: " + result.source}</span>
                  {!result.ai_enabled && <Badge tone="grey">AI 未配置</Badge>}
                </div>
                <p>{result.summary}</p>
                {result.ai_error && <p className="error-text">{"AI 错误: " + result.ai_error}</p>}
                {result.ai_analysis && <pre className="pre-box">{result.ai_analysis}</pre>}
                {(result.suggestions ?? []).map((s) => (
                  <div className="recent-row" key={s.code}>
                    <Badge tone="primary">{s.code}</Badge>
                    <span className="recent-text">{s.name}</span>
                    <span className="muted">{"日志 " + s.total + " 次"}</span>
                    <CopyButton title="复制" onClick={() => copy(s.code, "已复制")} />
                    <button className="btn btn-small btn-primary" onClick={() => blockCode(s.code)}>
                      一键拦截
                    </button>
                  </div>
                ))}
              </div>
            )}
          </Card>
        </div>

        <div className="stack">
          <Card title="配置示例">
            {GEO_EXAMPLES.map(([label, value]) => (
              <div className="recent-row" key={label}>
                <span className="recent-text">{label}</span>
                <code>{value}</code>
                <button className="btn btn-small" onClick={() => copy(value, "已复制示例")}>
                  复制
                </button>
              </div>
            ))}
          </Card>
          <Card title="日志热门地区">
            {recent.length === 0 ? (
              <div className="empty-note">暂无带地区信息的访问日志</div>
            ) : (
              <div className="scroll-list">
                {recent.map((r) => {
                  const c = r.region || r.country;
                  const parts = [r.province, r.city, r.district].filter((p) => p).join(" / ");
                  return (
                    <div className="recent-row" key={c}>
                      <div className="recent-text">
                        <div>
                          <Badge tone="primary">{c}</Badge> {parts}
                        </div>
                        <div className="muted small">{"出现 " + r.total + " 次 · 最近 " + r.last_seen}</div>
                      </div>
                      <CopyButton title="复制" onClick={() => copy(c, "已复制")} />
                      <button className="btn btn-small btn-danger" onClick={() => blockCode(c)}>
                        拦截
                      </button>
                    </div>
                  );
                })}
              </div>
            )}
          </Card>
        </div>
      </div>

      <h2 className="section-title">已配置规则</h2>
      <DataTable columns={columns} rows={rules} rowKey={(r) => r.id} searchPlaceholder="搜索规则..." />

      <Card className="note-card">
        {"地区拦截在客户端 nginx 层生效。国家规则使用内置 IP 段，国内省/市/区县规则使用 ip2region 离线库匹配 IP 并生成对应 CIDR 配置。 建议结合访问日志中的「地区」列确认识别效果；未识别的 IP 不会触发地区规则。"}
      </Card>

      {dialog && (
        <Modal title="添加地区拦截规则" onClose={() => setDialog(false)}>
          <Field label="规则名称">
            <input
              value={form.name}
              placeholder="封禁境外访问"
              onChange={(e) => setForm({ ...form, name: e.target.value })}
            />
          </Field>
          <Field label="地区规则（逗号分隔）" hint="国家码 CN/US，国内细分为 CN:省、CN:省:市、CN:省:市:区县">
            <input
              value={form.pattern || joined}
              placeholder="CN,US,CN:广东:深圳"
              onChange={(e) => setForm({ ...form, pattern: e.target.value })}
            />
          </Field>
          <Field label="描述">
            <input value={form.description} onChange={(e) => setForm({ ...form, description: e.target.value })} />
          </Field>
          <ActionField value={action} onChange={setAction} />
          <div className="modal-actions">
            <button className="btn btn-primary" onClick={() => createGeo(undefined, action)}>
              确认添加
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}
