// The agent protocol: registration, heartbeat with the command queue, and
// event reports.

#include "pkg/common/json.h"
#include "server/api/handler.h"
#include "server/database/records.h"
#include "server/middleware/auth.h"
#include "server/middleware/respond.h"

namespace qor::api {

namespace {

using middleware::Respond;

struct ClientRegisterRequest {
  std::string name;
  std::string hostname;
  std::string ip;
  std::string os;
  std::string version;
};

struct ClientEventRequest {
  std::string type;
  std::string message;
  std::string detail;
  std::string command_id;
};

// Hands the agent's pending commands out, oldest first, marking each one
// delivered. A command is listed only when this call is the one that moved it
// out of "pending", so two overlapping heartbeats of one agent never carry
// the same command.
Json fetchPendingCommands(db::Conn& conn, uint64_t client_row_id) {
  Json list = Json::array();
  auto pending = db::Select<models::ClientCommand>(conn, "WHERE client_id = ? AND status = ? ORDER BY id ASC",
                                                   {client_row_id, models::kCommandStatusPending});
  if (!pending) return list;
  for (const auto& cmd : *pending) {
    auto changed = db::Exec(conn,
                            "UPDATE client_commands SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
                            {models::kCommandStatusDelivered, Now(), cmd.ID, models::kCommandStatusPending});
    if (!changed || *changed != 1) continue;
    list.push_back(Object({{"action", cmd.Action}, {"id", cmd.CommandID}}));
  }
  return list;
}

}  // namespace

void Handler::ClientRegister(http::Context& ctx) {
  std::string client_id = middleware::ContextString(ctx, middleware::kClientID);
  std::string token = middleware::ContextString(ctx, middleware::kClientToken);

  // An unreadable body doesn't stop a registration: what can't be read stays empty.
  ClientRegisterRequest req;
  if (auto body = BodyReader::Parse(ctx.req.body)) {
    body->Str("name", req.name);
    body->Str("hostname", req.hostname);
    body->Str("ip", req.ip);
    body->Str("os", req.os);
    body->Str("version", req.version);
  }

  Time now = Now();
  auto conn = DB->Acquire();
  auto existing = db::First<models::Client>(conn, "WHERE client_id = ?", {client_id});
  if (!existing) {
    models::Client client;
    client.ClientID = client_id;
    client.Token = token;
    client.Name = req.name.empty() ? req.hostname : req.name;
    client.Hostname = req.hostname;
    client.IP = req.ip;
    client.OS = req.os;
    client.Version = req.version;
    client.Status = std::string(models::kClientStatusOnline);
    client.LastSeen = now;
    client.Enabled = true;
    // A simultaneous first registration with the same identifier loses on the
    // unique index; it gets the same answer but there is no row to attach
    // an event to.
    if (db::Insert(conn, client)) {
      models::ClientEvent event{.ClientID = client.ID, .Type = "register", .Message = "客户端注册成功",
                                .Detail = req.version};
      (void)db::Insert(conn, event);
    }
  } else {
    if (existing->Token != token) {
      Respond(ctx, 401, "客户端未注册");
      return;
    }
    db::Sets sets = {{"hostname", req.hostname},
                     {"ip", req.ip},
                     {"os", req.os},
                     {"version", req.version},
                     {"status", models::kClientStatusOnline},
                     {"last_seen", now}};
    if (!req.name.empty()) sets.emplace_back("name", req.name);
    (void)db::Update(conn, *existing, sets);
    models::ClientEvent event{.ClientID = existing->ID, .Type = "register", .Message = "客户端重新上线",
                              .Detail = req.version};
    (void)db::Insert(conn, event);
  }
  middleware::Success(ctx, Object({{"client_id", client_id}, {"status", "registered"}}));
}

void Handler::ClientHeartbeat(http::Context& ctx) {
  auto conn = DB->Acquire();
  auto client = clientFromHeaders(ctx, conn);
  if (!client) return;
  (void)db::Update(conn, *client, {{"status", models::kClientStatusOnline}, {"last_seen", Now()}});
  Json commands = fetchPendingCommands(conn, client->ID);
  middleware::Success(ctx, Object({{"commands", std::move(commands)}, {"status", "ok"}}));
}

void Handler::ClientReportEvent(http::Context& ctx) {
  auto conn = DB->Acquire();
  auto client = clientFromHeaders(ctx, conn);
  if (!client) return;

  ClientEventRequest req;
  auto body = BodyReader::Parse(ctx.req.body);
  if (body) {
    body->Str("type", req.type);
    body->Str("message", req.message);
    body->Str("detail", req.detail);
    body->Str("command_id", req.command_id);
  }
  if (!body || body->Invalid()) {
    Respond(ctx, 400, "参数错误");
    return;
  }
  if (req.type.empty() || req.message.empty()) {
    Respond(ctx, 400, "类型和消息不能为空");
    return;
  }

  if (!req.command_id.empty()) {
    if (req.detail.empty()) req.detail = Dump(Object({{"command_id", req.command_id}}));
    std::string_view state =
        req.type == "error" ? models::kCommandStatusFailed : models::kCommandStatusCompleted;
    // Any state may be finished this way, "pending" included; an unknown
    // command changes nothing and the event is stored all the same.
    (void)db::Exec(conn,
                   "UPDATE client_commands SET status = ?, updated_at = ? WHERE command_id = ? AND client_id = ?",
                   {state, Now(), req.command_id, client->ID});
  }

  models::ClientEvent event{.ClientID = client->ID, .Type = req.type, .Message = req.message, .Detail = req.detail};
  (void)db::Insert(conn, event);
  Respond(ctx, 0, "ok");
}

}  // namespace qor::api
