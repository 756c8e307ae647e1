import { useEffect, useState } from "react";
import { Save } from "lucide-react";
import { api, type AutoBlock } from "../api";
import { errorText } from "../request";
import { Card, Field, PageHeader } from "../shared";

const DEFAULTS: AutoBlock = { enabled: false, threshold: 50, window_sec: 60, block_min: 60, only_block: false };

// A number field's value; an empty field counts as 0.
export function numberOf(text: string): number {
  const n = Number(text);
  return text.trim() === "" || Number.isNaN(n) ? 0 : n;
}

export function AutoBlockPage() {
  const [cfg, setCfg] = useState<AutoBlock>(DEFAULTS);
  useEffect(() => {
    api.autoBlock().then(setCfg, (err) => console.error(err));
  }, []);

  const save = async () => {
    try {
      await api.updateAutoBlock(cfg);
      window.alert("保存成功");
    } catch (err) {
      window.alert(errorText(err, "保存失败"));
    }
  };

  const num = (key: "threshold" | "window_sec" | "block_min", label: string) => (
    <Field label={label}>
      <input type="number" value={cfg[key]} onChange={(e) => setCfg({ ...cfg, [key]: numberOf(e.target.value) })} />
    </Field>
  );

  return (
    <div>
      <PageHeader title="自动封禁" />
      <Card title="自动封禁配置" className="form-card">
        <label className="check">
          <input type="checkbox" checked={cfg.enabled} onChange={(e) => setCfg({ ...cfg, enabled: e.target.checked })} />
          启用自动封禁
        </label>
        {num("threshold", "访问阈值（次）")}
        {num("window_sec", "时间窗口（秒）")}
        {num("block_min", "封禁时长（分钟，0=永久）")}
        <label className="check">
          <input
            type="checkbox"
            checked={cfg.only_block}
            onChange={(e) => setCfg({ ...cfg, only_block: e.target.checked })}
          />
          仅统计拦截日志
        </label>
        <div className="button-row">
          <button className="btn btn-primary" onClick={save}>
            <Save size={16} />
            保存配置
          </button>
        </div>
      </Card>
    </div>
  );
}
