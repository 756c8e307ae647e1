import { useEffect, useState } from "react";
import { KeyRound, Save } from "lucide-react";
import { api, type BlockPage } from "../api";
import { errorText } from "../request";
import { Card, Field, PageHeader } from "../shared";
import { numberOf } from "./AutoBlock";

const DEFAULT_PAGE: BlockPage = { enabled: false, mode: "html", url: "", html: "", listen_port: 19999, web_ports: "80" };

export function Settings() {
  const [oldPassword, setOld] = useState("");
  const [newPassword, setNew] = useState("");
  const [page, setPage] = useState<BlockPage>(DEFAULT_PAGE);
  // The block page form waits for the stored settings, which would replace
  // whatever was typed before they arrived.
  const [loaded, setLoaded] = useState(false);
  useEffect(() => {
    api
      .blockPage()
      .then(setPage, (err) => console.error(err))
      .finally(() => setLoaded(true));
  }, []);

  const changePassword = async () => {
    try {
      await api.changePassword(oldPassword, newPassword);
    } catch (err) {
      window.alert(errorText(err, "修改失败"));
      return;
    }
    window.alert("密码修改成功");
    setOld("");
    setNew("");
  };

  const savePage = async () => {
    try {
      await api.updateBlockPage(page);
      window.alert("封禁页配置已保存");
    } catch (err) {
      window.alert(errorText(err, "保存失败"));
    }
  };

  return (
    <div>
      <PageHeader title="系统设置" />
      <div className="two-col">
        <Card title="修改密码">
          <Field label="当前密码">
            <input type="password" value={oldPassword} placeholder="当前密码" onChange={(e) => setOld(e.target.value)} />
          </Field>
          <Field label="新密码">
            <input type="password" value={newPassword} placeholder="新密码" onChange={(e) => setNew(e.target.value)} />
          </Field>
          <div className="button-row">
            <button className="btn btn-primary" onClick={changePassword}>
              <KeyRound size={16} />
              修改密码
            </button>
          </div>
        </Card>
        <Card title="封禁页面配置">
          <label className="check">
            <input
              type="checkbox"
              disabled={!loaded}
              checked={page.enabled}
              onChange={(e) => setPage({ ...page, enabled: e.target.checked })}
            />
            启用自定义封禁页
          </label>
          <Field label="模式">
            <select disabled={!loaded} value={page.mode} onChange={(e) => setPage({ ...page, mode: e.target.value })}>
              <option value="html">HTML 页面</option>
              <option value="redirect">重定向</option>
            </select>
          </Field>
          <Field label="重定向 URL（可选）">
            <input disabled={!loaded} value={page.url} onChange={(e) => setPage({ ...page, url: e.target.value })} />
          </Field>
          <Field label="监听端口">
            <input
              type="number"
              disabled={!loaded}
              value={page.listen_port}
              onChange={(e) => setPage({ ...page, listen_port: numberOf(e.target.value) })}
            />
          </Field>
          <Field label="生效 Web 端口（逗号分隔）">
            <input disabled={!loaded} value={page.web_ports} onChange={(e) => setPage({ ...page, web_ports: e.target.value })} />
          </Field>
          <Field label="自定义 HTML（可选）">
            <textarea rows={6} disabled={!loaded} value={page.html} onChange={(e) => setPage({ ...page, html: e.target.value })} />
          </Field>
          <div className="button-row">
            <button className="btn btn-primary" disabled={!loaded} onClick={savePage}>
              <Save size={16} />
              保存封禁页
            </button>
          </div>
        </Card>
      </div>
    </div>
  );
}
