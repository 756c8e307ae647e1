import { useEffect, useState } from "react";
import { useSearchParams } from "react-router";
import { ClipboardPaste, Copy, Plus, Search, Sparkles } from "lucide-react";
import { api, type RecentUA, type Rule, type UAAnalysis, type UASignature } from "../api";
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
  type BadgeTone,
  type Column,
} from "../shared";

export const UA_PREFILL_KEY = "qor_ua_prefill";

export function riskTone(risk: string): BadgeTone {
  if (risk === "high") return "red";
  if (risk === "medium") return "primary";
  if (risk === "low") return "green";
  return "grey";
}

interface Form {
  name: string;
  pattern: string;
  description: string;
}
const EMPTY: Form = { name: "", pattern: "", description: "" };

export function UABlock() {
  const { rules, reload, flip, remove, create } = useRules("ua");
  const [recent, reloadRecent] = useLoad<RecentUA[]>(api.recentUAs, []);
  const [flash, setFlash] = useFlash();
  const [params] = useSearchParams();
  const [text, setText] = useState("");
  const [result, setResult] = useState<UAAnalysis | null>(null);
  const [analysing, setAnalysing] = useState(false);
  const [dialog, setDialog] = useState(false);
  const [form, setForm] = useState<Form>(EMPTY);
  // The dialog's action; the one-click additions always block.
  const [action, setAction] = useState("drop");

  // A User-Agent handed over from the access logs, by the address or by
  // local storage.
  useEffect(() => {
    const given = (params.get("ua") || localStorage.getItem(UA_PREFILL_KEY) || "").trim();
    if (given) {
      setText(given);
      localStorage.removeItem(UA_PREFILL_KEY);
    }
  }, [params]);

  const analyse = async (useAI: boolean, given?: string) => {
    const ua = (given ?? text).trim();
    if (!ua) {
      window.alert("请先粘贴或输入 User-Agent");
      return;
    }
    setText(ua);
    setAnalysing(true);
    try {
      setResult(await api.aiAnalyzeUA(ua, useAI));
    } catch (err) {
      window.alert(errorText(err, "分析失败"));
    } finally {
      setAnalysing(false);
    }
  };

  const paste = async () => {
    try {
      const t = await navigator.clipboard.readText();
      setText(t.trim());
    } catch {
      window.alert("无法读取剪贴板，请手动粘贴");
    }
  };

  const copy = async (value: string, message: string) => {
    await copyText(value);
    setFlash(message);
  };

  const createUA = async (name: string, pattern: string, description: string, act = "drop") => {
    if (!pattern.trim()) {
      window.alert("请填写匹配模式");
      return;
    }
    if (!(await create(newRule("ua_block", name || "UA-" + pattern, pattern, description || "", act)))) return;
    setDialog(false);
    setForm(EMPTY);
    setAction("drop");
    setFlash("规则已添加");
    await Promise.all([reload(), reloadRecent()]);
  };

  const oneClick = async (s: UASignature) => {
    if (rules.some((r) => r.pattern.toLowerCase() === s.pattern.toLowerCase())) {
      setFlash("该特征已存在");
      return;
    }
    await createUA(s.name, s.pattern, s.description);
  };

  const fill = (s: UASignature) => {
    setForm({ name: s.name || "UA 拦截", pattern: s.pattern, description: s.description });
    setDialog(true);
  };

  const columns: Column<Rule>[] = [
    { header: "名称", key: "name" },
    {
      header: "特征符",
      key: "pattern",
      cell: (r) => (
        <span className="code-cell">
          <code>{r.pattern}</code>
          <CopyButton title="复制特征符" onClick={() => copy(r.pattern, "已复制特征符")} />
        </span>
      ),
    },
    { header: "描述", key: "description" },
    { header: "动作", cell: (r) => <ActionBadge rule={r} /> },
    { header: "状态", cell: (r) => <StatusToggle rule={r} onClick={() => flip(r, true)} /> },
    { header: "创建时间", cell: (r) => formatTime(r.created_at) },
    { header: "操作", cell: (r) => <DeleteButton onClick={() => remove(r, "确定删除该 UA 规则？")} /> },
  ];

  return (
    <div>
      <PageHeader
        title="UA 拦截"
        subtitle="粘贴完整 User-Agent，AI / 本地特征库自动提取可拦截特征符（支持 * 通配）"
        flash={flash}
      >
        <button className="btn btn-primary" onClick={() => setDialog(true)}>
          <Plus size={16} />
          手动添加
        </button>
      </PageHeader>

      <div className="two-col">
        <Card title="AI 特征识别">
          <textarea
            className="ua-input"
            rows={4}
            value={text}
            placeholder="在此粘贴完整 User-Agent，例如：Mozilla/5.0 ... 或 python-requests/2.28.0"
            onChange={(e) => setText(e.target.value)}
          />
          <div className="button-row">
            <button className="btn" onClick={paste}>
              <ClipboardPaste size={14} />
              从剪贴板粘贴
            </button>
            <button className="btn" onClick={() => text && copy(text, "已复制 UA")}>
              <Copy size={14} />
              复制 UA
            </button>
            <button className="btn" disabled={analysing} onClick={() => analyse(false)}>
              <Search size={14} />
              本地识别
            </button>
            <button className="btn btn-primary" disabled={analysing} onClick={() => analyse(true)}>
              <Sparkles size={14} />
              {analysing ? "分析中..." : "AI 识别特征符"}
            </button>
          </div>
          {result && (
            <div className="result-box">
              <div className="result-head">
                <Badge tone={riskTone(result.risk)}>{"风险 " + result.risk}</Badge>
                <span className="muted">{"来源: " + result.source}</span>
                {!result.ai_enabled && <Badge tone="grey">AI 未配置，已用本地库</Badge>}
              </div>
              <p>{result.summary}</p>
              {result.ai_error && <p className="error-text">{"AI 错误: " + result.ai_error}</p>}
              {(result.signatures ?? []).map((s, i) => (
                <div className="sig-row" key={s.pattern + i}>
                  <div className="sig-main">
                    <code>{s.pattern}</code>
                    <Badge tone={riskTone(s.risk)}>{s.risk}</Badge>
                    <span className="sig-name">{s.name}</span>
                    <span className="muted">{s.category}</span>
                  </div>
                  <div className="sig-desc">{s.description}</div>
                  <div className="sig-actions">
                    <CopyButton title="复制特征符" onClick={() => copy(s.pattern, "已复制特征符")} />
                    <button className="btn btn-small" onClick={() => fill(s)}>
                      填入
                    </button>
                    <button className="btn btn-small btn-primary" onClick={() => oneClick(s)}>
                      一键拦截
                    </button>
                  </div>
                </div>
              ))}
              {result.ai_raw && <pre className="pre-box">{result.ai_raw}</pre>}
            </div>
          )}
        </Card>

        <Card title="日志热门 UA（可复制 / 识别）">
          {recent.length === 0 ? (
            <div className="empty-note">暂无访问日志中的 UA</div>
          ) : (
            <div className="scroll-list">
              {recent.map((u) => (
                <div className="recent-row" key={u.user_agent}>
                  <div className="recent-text">
                    <div className="break">{u.user_agent}</div>
                    <div className="muted small">{"出现 " + u.total + " 次 · 最近 " + u.last_seen}</div>
                  </div>
                  <CopyButton title="复制 UA" onClick={() => copy(u.user_agent, "已复制 UA")} />
                  <button className="btn btn-small" disabled={analysing} onClick={() => analyse(true, u.user_agent)}>
                    识别
                  </button>
                </div>
              ))}
            </div>
          )}
        </Card>
      </div>

      <h2 className="section-title">已配置规则</h2>
      <DataTable columns={columns} rows={rules} rowKey={(r) => r.id} searchPlaceholder="搜索规则..." />

      {dialog && (
        <Modal title="添加 UA 拦截规则" onClose={() => setDialog(false)}>
          <Field label="规则名称">
            <input value={form.name} placeholder="恶意爬虫" onChange={(e) => setForm({ ...form, name: e.target.value })} />
          </Field>
          <Field label="特征符 / 匹配模式" hint="支持通配符 *，例如 *bot*、*sqlmap*">
            <input
              value={form.pattern}
              placeholder="*python-requests*"
              onChange={(e) => setForm({ ...form, pattern: e.target.value })}
            />
          </Field>
          <Field label="描述">
            <input value={form.description} onChange={(e) => setForm({ ...form, description: e.target.value })} />
          </Field>
          <ActionField value={action} onChange={setAction} />
          <div className="modal-actions">
            <button className="btn btn-primary" onClick={() => createUA(form.name, form.pattern, form.description, action)}>
              确认添加
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}
