// The admin API operations the screens call, all through request().

import { request } from "./request";

export interface Rule {
  id: number;
  name: string;
  type: string;
  pattern: string;
  action: string;
  priority: number;
  enabled: boolean;
  global: boolean;
  client_id: string;
  description: string;
  created_at: string;
  updated_at: string;
}

export interface NewRule {
  name: string;
  type: string;
  pattern: string;
  action: string;
  priority: number;
  enabled: boolean;
  description: string;
}

export interface Client {
  id: number;
  client_id: string;
  name: string;
  hostname: string;
  ip: string;
  os: string;
  status: string;
  last_seen: string | null;
  version: string;
  description: string;
  enabled: boolean;
  created_at: string;
  updated_at: string;
  // What the agent last reported enforcing, against its current document.
  policy_state?: PolicyState;
  policy_applied_at?: string | null;
  policy_entries?: number;
  policy_rules?: number;
  policy_error?: string;
}

export type PolicyState = "synced" | "behind" | "error" | "unknown";

export interface ClientEvent {
  id: number;
  client_id: number;
  type: string;
  message: string;
  detail: string;
  created_at: string;
}

// What a new agent needs to join this server.
export interface Enrollment {
  enroll_key: string; // empty: registration open to anyone
  install_url: string; // the agent's install script on the update server
}

export interface Page<T> {
  list: T[];
  total: number;
  page: number;
  size: number;
}

export interface BlockedIP {
  id: number;
  ip: string;
  reason: string;
  auto_block: boolean;
  expire_at: string | null;
  created_at: string;
  created_by?: string;
}

export interface AllowedIP {
  id: number;
  ip: string;
  reason: string;
  global: boolean;
  client_id: string;
  expire_at: string | null;
  created_by: string;
  created_at: string;
}

export interface NewAllowedIP {
  ip: string;
  reason: string;
  global: boolean;
  client_id: string;
  expire_at?: string;
}

// One administrator write; `detail` is JSON text {before, after}.
export interface AuditLog {
  id: number;
  username: string;
  ip: string;
  action: string;
  target: string;
  detail: string;
  created_at: string;
}

export interface BlockPage {
  id?: number;
  enabled: boolean;
  mode: string;
  url: string;
  html: string;
  listen_port: number;
  web_ports: string;
  updated_at?: string;
}

export interface AutoBlock {
  id?: number;
  enabled: boolean;
  threshold: number;
  window_sec: number;
  block_min: number;
  only_block: boolean;
  updated_at?: string;
}

export interface AccessLog {
  id: number;
  client_id: string;
  source_ip: string;
  dest_port: number;
  protocol: string;
  user_agent: string;
  path: string;
  action: string;
  rule_id: number;
  rule_name: string;
  country: string;
  province: string;
  city: string;
  district: string;
  bytes: number;
  created_at: string;
}

export interface Dashboard {
  client_total: number;
  client_online: number;
  rule_total: number;
  log_today: number;
  block_today: number;
  top_ips: { source_ip: string; count: number }[] | null;
}

export interface HourCount {
  hour: string;
  allow: number;
  block: number;
  total: number;
}

export interface IPStatRow {
  source_ip: string;
  total: number;
  allow_count: number;
  block_count: number;
  is_blocked: boolean;
  last_seen: string;
}

export interface IPStats {
  unique_total: number;
  unique_today: number;
  blocked_count: number;
  list: IPStatRow[];
}

export interface AIStatus {
  enabled: boolean;
  configured: boolean;
  model: string;
  base_url: string;
  api_key_hint: string;
  api_key_set: boolean;
  message?: string;
}

export interface UASignature {
  pattern: string;
  name: string;
  category: string;
  risk: string;
  description: string;
}

export interface UAAnalysis {
  risk: string;
  source: string;
  ai_enabled: boolean;
  summary: string;
  ai_error?: string;
  ai_raw?: string;
  signatures: UASignature[] | null;
}

export interface GeoSuggestion {
  code: string;
  name: string;
  total: number;
}

export interface GeoAnalysis {
  source: string;
  ai_enabled: boolean;
  summary: string;
  ai_error?: string;
  ai_analysis?: string;
  suggestions: GeoSuggestion[] | null;
}

export interface RecentUA {
  user_agent: string;
  total: number;
  last_seen: string;
}

export interface RecentRegion {
  country: string;
  province: string;
  city: string;
  district: string;
  region: string;
  total: number;
  last_seen: string;
}

export interface RegionNode {
  name: string;
  children?: RegionNode[] | null;
}

export type LogFilters = Partial<
  Record<"ip" | "client_id" | "action" | "ua" | "rule" | "port" | "keyword" | "country" | "from" | "to", string>
>;

// A query string of the given parameters, leaving out empty values.
export function query(params: Record<string, string | number | undefined>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== "") q.set(k, String(v));
  }
  const s = q.toString();
  return s ? "?" + s : "";
}

// A list operation: the server answers null for an empty list.
async function list<T>(path: string): Promise<T[]> {
  return (await request<T[] | null>(path)) ?? [];
}

const LOG_FILTER_KEYS = ["ip", "client_id", "action", "ua", "rule", "port", "keyword", "country", "from", "to"] as const;

export const api = {
  login: (username: string, password: string) =>
    request<{ token: string; username: string; role: string }>("/auth/login", {
      method: "POST",
      body: { username, password },
    }),
  dashboard: () => request<Dashboard>("/admin/dashboard"),
  hourlyStats: (hours = 24) => list<HourCount>("/admin/stats/hourly" + query({ hours })),
  clients: () => list<Client>("/admin/clients"),
  enrollment: () => request<Enrollment>("/admin/enrollment"),
  deleteClient: (id: number) => request("/admin/clients/" + id, { method: "DELETE" }),
  clientEvents: (id: number, page = 1, size = 50) =>
    request<Page<ClientEvent>>("/admin/clients/" + id + "/events" + query({ page, size })),
  triggerClientUpdate: (id: number) =>
    request<{ message?: string }>("/admin/clients/" + id + "/trigger-update", { method: "POST" }),
  rules: (module?: string) => list<Rule>("/admin/rules" + query({ module })),
  createRule: (rule: NewRule) => request<Rule>("/admin/rules", { method: "POST", body: rule }),
  updateRule: (id: number, fields: Partial<Rule>) =>
    request<Rule>("/admin/rules/" + id, { method: "PUT", body: fields }),
  deleteRule: (id: number) => request("/admin/rules/" + id, { method: "DELETE" }),
  blockedIPs: () => list<BlockedIP>("/admin/blocked-ips?detail=1"),
  createBlockedIP: (ip: string, reason: string) =>
    request<BlockedIP>("/admin/blocked-ips", { method: "POST", body: { ip, reason } }),
  deleteBlockedIP: (id: number) => request("/admin/blocked-ips/" + id, { method: "DELETE" }),
  allowedIPs: () => list<AllowedIP>("/admin/allowed-ips"),
  createAllowedIP: (entry: NewAllowedIP) =>
    request<AllowedIP & { removed_blocks: number }>("/admin/allowed-ips", { method: "POST", body: entry }),
  deleteAllowedIP: (id: number) => request("/admin/allowed-ips/" + id, { method: "DELETE" }),
  blockPage: () => request<BlockPage>("/admin/block-page"),
  updateBlockPage: (page: BlockPage) => request<BlockPage>("/admin/block-page", { method: "PUT", body: page }),
  autoBlock: () => request<AutoBlock>("/admin/auto-block"),
  updateAutoBlock: (cfg: AutoBlock) => request<AutoBlock>("/admin/auto-block", { method: "PUT", body: cfg }),
  ipStats: (days = 7) => request<IPStats>("/admin/ip-stats" + query({ days })),
  logs: (page = 1, size = 50, filters: LogFilters = {}) => {
    const params: Record<string, string | number | undefined> = { page, size };
    for (const k of LOG_FILTER_KEYS) params[k] = filters[k];
    return request<Page<AccessLog>>("/admin/logs" + query(params));
  },
  audit: (page = 1, size = 50, filters: { username?: string; action?: string } = {}) =>
    request<Page<AuditLog>>("/admin/audit" + query({ page, size, ...filters })),
  clearLogs: (days = 0) => request("/admin/logs?days=" + days, { method: "DELETE" }),
  changePassword: (old_password: string, new_password: string) =>
    request("/admin/profile/password", { method: "PUT", body: { old_password, new_password } }),
  aiStatus: () => request<AIStatus>("/admin/ai/status"),
  updateAIConfig: (fields: Partial<Record<"enabled" | "base_url" | "model" | "api_key", string | boolean>>) =>
    request<AIStatus>("/admin/ai/config", { method: "PUT", body: fields }),
  aiChat: (message: string) => request<{ reply: string }>("/admin/ai/chat", { method: "POST", body: { message } }),
  aiAnalyzeLogs: () => request<{ analysis?: string }>("/admin/ai/analyze-logs", { method: "POST" }),
  aiAnalyzeIP: (ip: string) =>
    request<{ analysis?: string }>("/admin/ai/analyze-ip", { method: "POST", body: { ip } }),
  aiSuggestRules: () => request<{ suggestions?: string }>("/admin/ai/suggest-rules", { method: "POST" }),
  aiAnalyzeUA: (ua: string, use_ai = true) =>
    request<UAAnalysis>("/admin/ai/analyze-ua", { method: "POST", body: { ua, use_ai } }),
  recentUAs: () => list<RecentUA>("/admin/ua/recent"),
  recentCountries: () => list<RecentRegion>("/admin/geo/recent"),
  chinaRegions: () => list<RegionNode>("/admin/geo/regions"),
  aiAnalyzeGeo: (pattern: string, use_ai = true) =>
    request<GeoAnalysis>("/admin/ai/analyze-geo", { method: "POST", body: { pattern, use_ai } }),
};
