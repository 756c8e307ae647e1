/*
 * Wires up the services that requests share, looks up the calling agent by its headers, and parses
 * integers strictly. Both parsers accept a number only when it fills the whole text.
 */
#include "server/api/handler.h"

#include <charconv>

#include "server/api/autoblock.h"
#include "server/api/logwriter.h"
#include "server/api/policy.h"
#include "server/database/records.h"
#include "server/middleware/auth.h"
#include "server/middleware/respond.h"

namespace qor::api {

// Members are initialised in the order the class declares them. The services take the member DB,
// because the database parameter has already been moved from, and AutoBlock needs Policy to exist
// first.
Handler::Handler(std::shared_ptr<db::Database> database, std::shared_ptr<config::SharedConfig> cfg,
                 std::string config_path)
    : DB(std::move(database)),
      Cfg(std::move(cfg)),
      ConfigPath(std::move(config_path)),
      Policy(std::make_shared<PolicyCache>(DB)),
      Logs(std::make_shared<LogWriter>(DB)),
      AutoBlock(std::make_shared<AutoBlocker>(DB, Policy)) {}

Handler::~Handler() = default;

std::optional<models::Client> Handler::clientFromHeaders(http::Context& ctx, db::Conn& conn) {
  // Id and token are matched in one query, so an unknown id and a wrong token get the same 401.
  auto client = db::First<models::Client>(conn, "WHERE client_id = ? AND token = ?",
                                          {middleware::ContextString(ctx, middleware::kClientID),
                                           middleware::ContextString(ctx, middleware::kClientToken)});
  if (!client) {
    middleware::Respond(ctx, 401, "客户端未注册");
    return std::nullopt;
  }
  return std::move(*client);
}

std::optional<uint64_t> ParseID(std::string_view text) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // "12a" stops at the "a" and is refused; 18446744073709551616, one past the largest value, is
  // refused through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> Atoi(std::string_view text) {
  // from_chars reads a minus but not a plus, so one leading plus is dropped first: "+5" gives 5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace qor::api
