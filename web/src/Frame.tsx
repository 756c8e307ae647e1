import { NavLink, Outlet, useNavigate } from "react-router";
import {
  Activity,
  BarChart3,
  Bot,
  CircleHelp,
  ClipboardList,
  Globe,
  LayoutDashboard,
  LogOut,
  Monitor,
  Network,
  Settings,
  Shield,
  ShieldBan,
  ShieldCheck,
  ScrollText,
  UserX,
  type LucideIcon,
} from "lucide-react";
import { clearSession } from "./session";

export const NAV: { label: string; to: string; icon: LucideIcon }[] = [
  { label: "仪表盘", to: "/", icon: LayoutDashboard },
  { label: "客户端", to: "/clients", icon: Monitor },
  { label: "IP 封禁", to: "/ip-block", icon: ShieldBan },
  { label: "IP 白名单", to: "/ip-allow", icon: ShieldCheck },
  { label: "UA 拦截", to: "/ua", icon: UserX },
  { label: "地区拦截", to: "/geo", icon: Globe },
  { label: "端口管理", to: "/port", icon: Network },
  { label: "自动封禁", to: "/auto-block", icon: Activity },
  { label: "IP 统计", to: "/ip-stats", icon: BarChart3 },
  { label: "访问日志", to: "/logs", icon: ScrollText },
  { label: "AI 助手", to: "/ai", icon: Bot },
  { label: "帮助", to: "/help", icon: CircleHelp },
  { label: "操作日志", to: "/audit", icon: ClipboardList },
  { label: "系统设置", to: "/settings", icon: Settings },
];

export function Frame() {
  const navigate = useNavigate();
  const logout = () => {
    clearSession();
    navigate("/login");
  };
  return (
    <div className="frame">
      <aside className="sidebar">
        <div className="brand">
          <Shield size={30} />
          <div>
            <div className="brand-name">QOR 防火墙</div>
            <div className="brand-sub">统一管理平台</div>
          </div>
        </div>
        <nav>
          {NAV.map(({ label, to, icon: Icon }) => (
            <NavLink key={to} to={to} end={to === "/"} className={({ isActive }) => "nav-item" + (isActive ? " active" : "")}>
              <Icon size={18} />
              <span>{label}</span>
            </NavLink>
          ))}
        </nav>
        <button className="logout" onClick={logout}>
          <LogOut size={18} />
          <span>退出登录</span>
        </button>
      </aside>
      <main className="content">
        <Outlet />
      </main>
    </div>
  );
}
