import { useState, type FormEvent } from "react";
import { useNavigate } from "react-router";
import { Shield } from "lucide-react";
import { api } from "../api";
import { errorText } from "../request";
import { storeSession } from "../session";

export function Login() {
  const navigate = useNavigate();
  const [username, setUsername] = useState("admin");
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError("");
    setBusy(true);
    try {
      const res = await api.login(username, password);
      storeSession(res.token, res.username);
      navigate("/");
    } catch (err) {
      setError(errorText(err, "登录失败"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="login-page">
      <form className="login-card" onSubmit={submit}>
        <div className="login-icon">
          <Shield size={40} />
        </div>
        <h1>QOR 防火墙管理</h1>
        <p className="subtitle">请输入管理员账号登录</p>
        <label className="field">
          <span className="field-label">用户名</span>
          <input name="username" value={username} placeholder="admin" onChange={(e) => setUsername(e.target.value)} />
        </label>
        <label className="field">
          <span className="field-label">密码</span>
          <input
            name="password"
            type="password"
            value={password}
            placeholder="请输入密码"
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        <div className="login-error" role="alert">
          {error}
        </div>
        <button className="btn btn-primary btn-block" type="submit" disabled={busy}>
          {busy ? "登录中..." : "登 录"}
        </button>
      </form>
    </div>
  );
}
