// Access-log ingestion: POST /api/client/logs.

#include <optional>
#include <string>
#include <vector>

#include "pkg/common/geo.h"
#include "pkg/common/json.h"
#include "server/api/handlers.h"
#include "server/middleware/respond.h"

namespace qor::api {

namespace {

struct Report {
  // False when `logs` is missing, null or an empty list.
  bool any = false;
  // The entries with an IPv4 source, in the order sent.
  std::vector<models::AccessLog> kept;
};

// nullopt when the body is not a readable report.
std::optional<Report> ReadReport(std::string_view body, const std::string& client_id) {
  auto doc = ParseJson(body);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  Report rep;
  if (doc->is_null()) return rep;
  auto it = doc->find("logs");
  if (it == doc->end() || it->is_null()) return rep;
  if (!it->is_array()) return std::nullopt;
  rep.any = !it->empty();
  rep.kept.reserve(it->size());
  for (const auto& entry : *it) {
    if (entry.is_null()) continue;  // reads as an entry without source address
    if (!entry.is_object()) return std::nullopt;
    auto r = BodyReader::Over(entry);
    models::AccessLog rec;
    r.Str("source_ip", rec.SourceIP);
    r.Int("dest_port", rec.DestPort);
    r.Str("protocol", rec.Protocol);
    r.Str("user_agent", rec.UserAgent);
    r.Str("path", rec.Path);
    r.Str("country", rec.Country);
    r.Str("province", rec.Province);
    r.Str("city", rec.City);
    r.Str("district", rec.District);
    r.Str("action", rec.Action);
    r.Uint("rule_id", rec.RuleID);
    r.Str("rule_name", rec.RuleName);
    r.Int("bytes", rec.Bytes);
    if (r.Invalid()) return std::nullopt;
    if (!common::IsIPv4(rec.SourceIP)) continue;
    rec.ClientID = client_id;
    rep.kept.push_back(std::move(rec));
  }
  return rep;
}

}  // namespace

void AgentHandlers::ClientReportLogs(http::Context& ctx) {
  auto client = clientFromHeaders(ctx);
  if (!client) return;
  std::optional<Report> report = ReadReport(ctx.req.body, client->ClientID);
  if (!report) {
    middleware::Respond(ctx, 400, "参数错误");
    return;
  }
  if (!report->any) {
    middleware::Respond(ctx, 0, "ok");
    return;
  }
  auto& rows = report->kept;
  // A failure stores none of the batch; the agent is told so that it can
  // send the batch again, and no check runs over records that aren't there.
  if (!services_.logs->Store(rows)) {
    middleware::Respond(ctx, 500, "日志写入失败，记录未保存，请重新发送");
    return;
  }
  services_.autoblock->Submit(rows);
  middleware::Respond(ctx, 0, "ok");
}

}  // namespace qor::api
