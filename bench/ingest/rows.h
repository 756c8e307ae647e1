#pragma once

// What both raw-insert baselines of the ingestion benchmark share: records
// shaped like the ones qor-agentsim sends, the INSERT they go in with, and
// the line they print.

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace qor::bench {

struct Row {
  std::string ip, ua, path, action, rule_name;
  int port = 80, rule_id = 0, bytes = 0;
};

// The constant fields of every row.
inline constexpr const char* kClientID = "sim-0";
inline constexpr const char* kProtocol = "tcp";
inline constexpr const char* kPlace[] = {"中国", "广东", "深圳", "南山"};

inline Row Make(std::mt19937& rng) {
  static const char* kAgents[] = {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0",
                                  "curl/8.5.0", "python-requests/2.31", "Go-http-client/1.1",
                                  "Mozilla/5.0 (compatible; Googlebot/2.1)"};
  static const char* kPaths[] = {"/", "/index.html", "/api/login", "/wp-login.php", "/static/app.js"};
  std::uniform_int_distribution<int> pick(0, 4999), hot(0, 19), pct(0, 99);
  bool is_hot = pct(rng) < 20;
  int n = is_hot ? hot(rng) : pick(rng);
  bool block = is_hot ? pct(rng) < 90 : pct(rng) < 10;
  Row r;
  r.ip = "198.18." + std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff);
  r.port = pct(rng) < 70 ? 80 : 443;
  r.ua = kAgents[pct(rng) % 5];
  r.path = kPaths[pct(rng) % 5];
  r.action = block ? "block" : "allow";
  r.rule_id = block ? 3 : 0;
  r.rule_name = block ? "ua-bots" : "";
  r.bytes = 200 + pct(rng) * 37;
  return r;
}

// The multi-row INSERT of `batch` rows of 15 columns; `param(n)` writes the
// n-th placeholder (1-based).
template <class Param>
std::string InsertSQL(int batch, Param param) {
  std::string sql =
      "INSERT INTO access_logs (client_id, source_ip, dest_port, protocol, user_agent, path, action, rule_id, "
      "rule_name, country, province, city, district, bytes, created_at) VALUES ";
  int p = 1;
  for (int i = 0; i < batch; ++i) {
    sql += i ? ", (" : "(";
    for (int k = 0; k < 15; ++k) sql += (k ? ", " : "") + param(p++);
    sql += ")";
  }
  return sql;
}

inline void PrintRate(long stored, std::chrono::steady_clock::time_point start) {
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("raw insert: %ld rows in %.2f s, %.0f rows/s\n", stored, secs, stored / secs);
}

}  // namespace qor::bench
