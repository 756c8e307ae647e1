import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createBrowserRouter, Navigate, RouterProvider } from "react-router";
import "./styles.css";
import { Frame } from "./Frame";
import { getToken } from "./session";
import { Login } from "./pages/Login";
import { Dashboard } from "./pages/Dashboard";
import { Clients } from "./pages/Clients";
import { IPAllow } from "./pages/IPAllow";
import { IPBlock } from "./pages/IPBlock";
import { UABlock } from "./pages/UABlock";
import { GeoBlock } from "./pages/GeoBlock";
import { PortRules } from "./pages/PortRules";
import { AutoBlockPage } from "./pages/AutoBlock";
import { IPStatsPage } from "./pages/IPStats";
import { Logs } from "./pages/Logs";
import { Audit } from "./pages/Audit";
import { AIAssistant } from "./pages/AIAssistant";
import { Help } from "./pages/Help";
import { Settings } from "./pages/Settings";

// Guarded screens render only with a stored token; the server judges it at
// the first call.
function Guard() {
  return getToken() ? <Frame /> : <Navigate to="/login" replace />;
}

// The dashboard has one address, /admin/: the server also answers /admin
// with the console, which moves there before the first render.
if (window.location.pathname === "/admin") {
  window.history.replaceState(window.history.state, "", "/admin/" + window.location.search + window.location.hash);
}

const router = createBrowserRouter(
  [
    { path: "/login", element: <Login /> },
    {
      element: <Guard />,
      children: [
        { path: "/", element: <Dashboard /> },
        { path: "/clients", element: <Clients /> },
        { path: "/ip-block", element: <IPBlock /> },
        { path: "/ip-allow", element: <IPAllow /> },
        { path: "/ua", element: <UABlock /> },
        { path: "/geo", element: <GeoBlock /> },
        { path: "/port", element: <PortRules /> },
        { path: "/auto-block", element: <AutoBlockPage /> },
        { path: "/ip-stats", element: <IPStatsPage /> },
        { path: "/logs", element: <Logs /> },
        { path: "/ai", element: <AIAssistant /> },
        { path: "/help", element: <Help /> },
        { path: "/audit", element: <Audit /> },
        { path: "/settings", element: <Settings /> },
      ],
    },
    // Any other address under /admin shows an empty page.
    { path: "*", element: null },
  ],
  // With the trailing slash a link to "/" is /admin/, not /admin.
  { basename: "/admin/" },
);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <RouterProvider router={router} />
  </StrictMode>,
);
