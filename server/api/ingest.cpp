// Access-log ingestion: POST /api/client/logs.

#include <malloc.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/common/geo.h"
#include "pkg/common/json.h"
#include "server/api/handlers.h"
#include "server/api/params.h"
#include "server/middleware/respond.h"

namespace qor::api {

namespace {

// A body at least this large is a large batch (see TrimAfter).
constexpr size_t kLargeBody = 1 << 20;

// What one batch may make, whatever its size in bytes: at most this many
// entries (the largest batch of entries shaped like real ones that the
// default body limit of 16 MiB takes holds about 50,000), each text cut to
// its column's size. A batch with more entries is refused whole.
constexpr size_t kMaxBatchEntries = 50'000;
// The sizes of the access_logs columns. A source address longer than its
// column is no address and the entry is dropped like any other non-IPv4 one.
constexpr size_t kSourceIPBytes = 64;
constexpr size_t kProtocolBytes = 16;
constexpr size_t kUserAgentBytes = 512;
constexpr size_t kPathBytes = 256;
constexpr size_t kActionBytes = 16;
constexpr size_t kRuleNameBytes = 128;
constexpr size_t kPlaceBytes = 64;  // country, province, city, district

struct Report {
  // False when `logs` is missing, null or an empty list.
  bool any = false;
  // The entries with an IPv4 source, in the order sent.
  std::vector<models::AccessLog> kept;
};

// Reads one entry of the list into `rec`; false when a member has the wrong type.
bool ReadEntry(const Json& entry, models::AccessLog& rec) {
  auto r = BodyReader::Over(entry);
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
  Cut(rec.Protocol, kProtocolBytes);
  Cut(rec.UserAgent, kUserAgentBytes);
  Cut(rec.Path, kPathBytes);
  Cut(rec.Action, kActionBytes);
  Cut(rec.RuleName, kRuleNameBytes);
  for (std::string* place : {&rec.Country, &rec.Province, &rec.City, &rec.District}) Cut(*place, kPlaceBytes);
  return !r.Invalid();
}

// nullopt when the body is not a readable report or holds more than
// kMaxBatchEntries entries. Reads what the whole
// document says (a repeated key counts with its last value), but turns each
// entry into its record as soon as the entry is parsed and drops it, so the
// tree of a large batch, several times the size of its text, is never built.
std::optional<Report> ReadReport(std::string_view body, const std::string& client_id) {
  using Event = Json::parse_event_t;
  Report rep;
  size_t read = 0;       // objects of the current list read into records
  bool logs_key = false;  // the body's member being parsed is `logs`
  bool in_list = false;   // inside the list of that member
  bool bad_entry = false;
  auto take = [&](int depth, Event event, Json& parsed) {
    if (depth == 1 && event == Event::key) {
      logs_key = parsed == "logs";
    } else if (depth == 1 && event == Event::array_start && logs_key) {
      rep.kept.clear();  // a repeated `logs` starts over
      read = 0;
      bad_entry = false;
      in_list = true;
    } else if (depth == 1 && event == Event::array_end) {
      in_list = false;
    } else if (depth == 2 && event == Event::object_end && in_list) {
      // Past the bound nothing more is made of the list.
      if (++read > kMaxBatchEntries) return false;
      models::AccessLog rec;
      if (!ReadEntry(parsed, rec)) {
        bad_entry = true;
      } else if (rec.SourceIP.size() <= kSourceIPBytes && common::IsIPv4(rec.SourceIP)) {
        rec.ClientID = client_id;
        rep.kept.push_back(std::move(rec));
      }
      return false;  // not kept in the tree
    }
    return true;
  };
  Json doc = Json::parse(body.begin(), body.end(), take, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return std::nullopt;
  if (doc.is_null()) return Report{};
  auto it = doc.find("logs");
  if (it == doc.end() || it->is_null()) return Report{};
  if (!it->is_array() || bad_entry || read + it->size() > kMaxBatchEntries) return std::nullopt;
  // What the tree kept of the list: its entries that are not objects, of
  // which only null (an entry without source address) is readable.
  for (const auto& entry : *it) {
    if (!entry.is_null()) return std::nullopt;
  }
  rep.any = read + it->size() > 0;
  return rep;
}

// Gives the memory freed after a large batch back to the system when it goes
// out of scope; the allocator would otherwise keep most of it.
struct TrimAfter {
  bool large;
  ~TrimAfter() {
    if (large) ::malloc_trim(0);
  }
};

}  // namespace

void AgentHandlers::ClientReportLogs(http::Context& ctx) {
  auto client = clientFromHeaders(ctx);
  if (!client) return;
  TrimAfter trim{ctx.req.body.size() >= kLargeBody};
  std::optional<Report> report = ReadReport(ctx.req.body, client->ClientID);
  std::string().swap(ctx.req.body);  // read: its memory goes now, not after the answer
  if (!report) {
    middleware::Respond(ctx, 400, "参数错误");
    return;
  }
  if (!report->any) {
    middleware::Respond(ctx, 0, "ok");
    return;
  }
  // The answer waits for the transaction, without a thread: the writer
  // finishes it. A failure stores none of the batch; the agent is told so
  // that it can send the batch again, and no check runs over records that
  // aren't there.
  auto held = ctx.Hold();
  services_.logs->Submit(
      std::move(report->kept), [held, autoblock = services_.autoblock, check = client->Enabled, large = trim.large](
                                   const Result<void>& stored, std::vector<models::AccessLog>& rows) {
        // A disabled agent's records are kept but never make a block.
        if (stored && check) autoblock->Submit(rows);
        if (large) {
          std::vector<models::AccessLog>().swap(rows);
          ::malloc_trim(0);
        }
        held->Finish([ok = stored.has_value()](http::Response& res) {
          if (ok) {
            middleware::Respond(res, 0, "ok");
          } else {
            middleware::Respond(res, 500, "日志写入失败，记录未保存，请重新发送");
          }
        });
      });
}

}  // namespace qor::api
