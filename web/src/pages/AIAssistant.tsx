import { useEffect, useRef, useState } from "react";
import { FileSearch, Lightbulb, Network, Save, Send, Trash2 } from "lucide-react";
import { api, type AIStatus } from "../api";
import { errorText } from "../request";
import { Badge, Card, Field, PageHeader } from "../shared";

export const DEFAULT_AI_BASE_URL = "https://api.deepseek.com";
const DEFAULT_MODEL = "deepseek-chat";

interface Message {
  role: "user" | "ai";
  text: string;
}

export function AIAssistant() {
  const [configured, setConfigured] = useState(false);
  const [model, setModel] = useState("");
  const [baseURL, setBaseURL] = useState(DEFAULT_AI_BASE_URL);
  const [hint, setHint] = useState("");
  const [keySet, setKeySet] = useState(false);
  const [key, setKey] = useState("");
  const [saving, setSaving] = useState(false);
  const [busy, setBusy] = useState(false);
  const [chatting, setChatting] = useState(false);
  const [result, setResult] = useState("");
  const [ip, setIP] = useState("");
  const [messages, setMessages] = useState<Message[]>([]);
  const [input, setInput] = useState("");
  const chatEnd = useRef<HTMLDivElement>(null);

  const applyStatus = (s: AIStatus) => {
    setConfigured(s.enabled || s.configured);
    setModel(s.model);
    setBaseURL(s.base_url || DEFAULT_AI_BASE_URL);
    setHint(s.api_key_hint);
    setKeySet(s.api_key_set);
  };
  useEffect(() => {
    api.aiStatus().then(applyStatus, (err) => console.error(err));
  }, []);
  useEffect(() => {
    chatEnd.current?.scrollIntoView?.({ block: "nearest" });
  }, [messages]);

  const save = async () => {
    const fields: Record<string, string | boolean> = {
      enabled: true,
      base_url: baseURL.trim() || DEFAULT_AI_BASE_URL,
      model: model.trim() || DEFAULT_MODEL,
    };
    if (key.trim()) fields.api_key = key.trim();
    else if (!keySet) {
      window.alert("请填写 DeepSeek API Key");
      return;
    }
    setSaving(true);
    try {
      const s = await api.updateAIConfig(fields);
      applyStatus(s);
      setKey("");
      window.alert(s.message || "AI 配置已保存");
    } catch (err) {
      window.alert("保存失败: " + errorText(err, "请求失败"));
    } finally {
      setSaving(false);
    }
  };

  const clearKey = async () => {
    if (!window.confirm("确定清除 DeepSeek API Key？清除后 AI 功能将不可用。")) return;
    try {
      const s = await api.updateAIConfig({ api_key: "" });
      setConfigured(s.enabled || s.configured);
      setHint("");
      setKeySet(false);
      window.alert("已清除 API Key");
    } catch (err) {
      window.alert("清除失败: " + errorText(err, "请求失败"));
    }
  };

  const run = async (call: () => Promise<{ analysis?: string; suggestions?: string }>) => {
    if (busy) return;
    setBusy(true);
    try {
      const res = await call();
      setResult(res.analysis ?? res.suggestions ?? "");
    } catch (err) {
      setResult("错误: " + errorText(err, "请求失败"));
    } finally {
      setBusy(false);
    }
  };

  const send = async () => {
    const text = input;
    if (!text.trim() || busy) return;
    setMessages((m) => [...m, { role: "user", text }]);
    setInput("");
    setBusy(true);
    setChatting(true);
    try {
      const res = await api.aiChat(text);
      setMessages((m) => [...m, { role: "ai", text: res.reply }]);
    } catch (err) {
      setMessages((m) => [...m, { role: "ai", text: "错误: " + errorText(err, "请求失败") }]);
    } finally {
      setBusy(false);
      setChatting(false);
    }
  };

  return (
    <div>
      <PageHeader
        title="AI 安全助手"
        subtitle={
          <span className="subtitle-line">
            基于 DeepSeek
            {configured ? <Badge tone="green">{"已配置 · " + model}</Badge> : <Badge tone="red">未配置</Badge>}
          </span>
        }
      />

      <Card title="DeepSeek 配置">
        <p className="muted">
          {"在此填写 API Key 后立即生效，也可编辑 "}
          <code>/qor/server.yaml</code>
          {" 的 "}
          <code>ai.api_key</code>
          {"，或设置环境变量 "}
          <code>DEEPSEEK_API_KEY</code>
          {"（改 yaml/环境变量后需重启服务）。"}
        </p>
        <div className="ai-config">
          <Field label="API Key">
            <input
              type="password"
              value={key}
              autoComplete="off"
              placeholder={keySet ? "已配置 " + (hint || "****") + "（留空保持不变）" : "sk-xxxxxxxxxxxxxxxxxxxxxxxx"}
              onChange={(e) => setKey(e.target.value)}
            />
          </Field>
          <Field label="模型">
            <input value={model} placeholder={DEFAULT_MODEL} onChange={(e) => setModel(e.target.value)} />
          </Field>
          <Field label="API Base URL">
            <input value={baseURL} placeholder={DEFAULT_AI_BASE_URL} onChange={(e) => setBaseURL(e.target.value)} />
          </Field>
        </div>
        <div className="button-row">
          <button className="btn btn-primary" disabled={saving} onClick={save}>
            <Save size={14} />
            {saving ? "保存中..." : "保存配置"}
          </button>
          {keySet && (
            <button className="btn btn-danger" onClick={clearKey}>
              <Trash2 size={14} />
              清除 Key
            </button>
          )}
        </div>
      </Card>

      <div className="three-col">
        <button className="card action-card" onClick={() => run(api.aiAnalyzeLogs)}>
          <FileSearch size={22} />
          <h2 className="card-title">日志分析</h2>
          <p className="muted">分析最近访问日志，识别威胁并给出封禁建议</p>
        </button>
        <button className="card action-card" onClick={() => run(api.aiSuggestRules)}>
          <Lightbulb size={22} />
          <h2 className="card-title">规则推荐</h2>
          <p className="muted">根据今日访问 TOP IP 推荐防火墙规则</p>
        </button>
        <div className="card action-card">
          <Network size={22} />
          <h2 className="card-title">IP 分析</h2>
          <div className="inline-form">
            <input value={ip} placeholder="输入 IPv4" onChange={(e) => setIP(e.target.value)} />
            <button className="btn btn-primary" disabled={busy} onClick={() => run(() => api.aiAnalyzeIP(ip))}>
              分析
            </button>
          </div>
        </div>
      </div>

      {result && (
        <Card title="分析结果">
          <pre className="pre-box">{result}</pre>
        </Card>
      )}

      <Card title="对话助手">
        <div className="chat">
          {messages.length === 0 ? (
            <div className="empty-note">可以问我：如何配置 UA 拦截？某个 IP 是否应该封禁？iptables 规则怎么写？</div>
          ) : (
            messages.map((m, i) => (
              <div key={i} className={"msg msg-" + m.role}>
                <div className="msg-who">{m.role === "user" ? "你" : "AI"}</div>
                <pre className="msg-text">{m.text}</pre>
              </div>
            ))
          )}
          <div ref={chatEnd} />
        </div>
        <div className="chat-input">
          <textarea
            rows={2}
            value={input}
            placeholder="输入问题..."
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                void send();
              }
            }}
          />
          <button className="btn btn-primary" disabled={busy} onClick={send}>
            <Send size={14} />
            {chatting ? "思考中..." : "发送"}
          </button>
        </div>
      </Card>
    </div>
  );
}
