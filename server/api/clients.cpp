// Agent management for the console: list, show, edit and delete agents, page
// through an agent's events and queue an update command.

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "pkg/common/json.h"
#include "server/api/handler.h"
#include "server/database/records.h"
#include "server/middleware/respond.h"
#include "server/models/json.h"

namespace qor::api {

namespace {

using middleware::Respond;

// An agent not heard from for longer than this is listed "offline".
constexpr auto kOfflineAfter = std::chrono::seconds(120);

constexpr int64_t kDefaultEventPageSize = 50;
constexpr int64_t kMaxEventPageSize = 200;

// The agent named by the path's `id`; nullopt when there is none (including a
// segment that isn't a record id).
std::optional<models::Client> findClientByPath(http::Context& ctx, db::Conn& conn) {
  auto id = ParseID(ctx.Param("id"));
  if (!id) return std::nullopt;
  auto client = db::FindByID<models::Client>(conn, *id);
  if (!client) return std::nullopt;
  return std::move(*client);
}

// As findClientByPath, but answers {404, "客户端不存在"} itself when there is
// no such agent; the caller then stops.
std::optional<models::Client> getClientByIDParam(http::Context& ctx, db::Conn& conn) {
  auto client = findClientByPath(ctx, conn);
  if (!client) Respond(ctx, 404, "客户端不存在");
  return client;
}

// A numeric query parameter: the default text when absent, 0 when not a
// whole number.
int64_t queryNumber(const http::Context& ctx, std::string_view key, std::string_view fallback) {
  std::string text = ctx.req.Query(key).value_or(std::string(fallback));
  return Atoi(text).value_or(0);
}

// "cmd-" and eight random lower-case hex digits: the head of a random
// version-4 UUID, whose first four bytes are all random. Throws when the
// system has no random bytes to give; the failure recovery answers 500.
std::string newCommandID() {
  unsigned char bytes[4];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for a command id");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "cmd-";
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0F];
  }
  return id;
}

}  // namespace

void Handler::ListClients(http::Context& ctx) {
  auto conn = DB->Acquire();
  auto clients = db::Select<models::Client>(conn, "ORDER BY created_at DESC, id DESC");
  if (!clients) {
    Respond(ctx, 500, "获取客户端列表失败");
    return;
  }
  // Only the answer says "offline"; the stored status stays as the agent left it.
  Time now = Now();
  for (auto& c : *clients) {
    if (c.LastSeen && now - *c.LastSeen > kOfflineAfter) c.Status = std::string(models::kClientStatusOffline);
  }
  middleware::Success(ctx, models::ToJson(*clients));
}

void Handler::GetClient(http::Context& ctx) {
  auto conn = DB->Acquire();
  auto client = findClientByPath(ctx, conn);
  if (!client) {
    Respond(ctx, 404, "客户端不存在");
    return;
  }
  middleware::Success(ctx, models::ToJson(*client));
}

void Handler::UpdateClient(http::Context& ctx) {
  auto conn = DB->Acquire();
  auto client = findClientByPath(ctx, conn);
  if (!client) {
    Respond(ctx, 404, "客户端不存在");
    return;
  }

  std::string name, description;
  bool enabled = false;
  auto body = BodyReader::Parse(ctx.req.body);
  if (body) {
    body->Str("name", name);
    body->Str("description", description);
    body->Bool("enabled", enabled);
  }
  if (!body || body->Invalid()) {
    Respond(ctx, 400, "参数错误");
    return;
  }

  // updated_at is written even when nothing else changes.
  db::Sets sets = {{"updated_at", Now()}};
  if (!name.empty()) {
    sets.emplace_back("name", name);
    client->Name = name;
  }
  if (!description.empty()) {
    sets.emplace_back("description", description);
    client->Description = description;
  }
  if (body->Has("enabled")) {
    sets.emplace_back("enabled", enabled);
    client->Enabled = enabled;
  }
  // A failed write isn't reported: the answer shows the requested values.
  (void)db::Update(conn, *client, sets);
  middleware::Success(ctx, models::ToJson(*client));
}

void Handler::DeleteClient(http::Context& ctx) {
  // Events, commands, access logs and rules of the agent stay.
  if (auto id = ParseID(ctx.Param("id"))) {
    auto conn = DB->Acquire();
    (void)db::Delete<models::Client>(conn, *id);
  }
  Respond(ctx, 0, "删除成功");
}

void Handler::ListClientEvents(http::Context& ctx) {
  auto conn = DB->Acquire();
  auto client = getClientByIDParam(ctx, conn);
  if (!client) return;

  int64_t page = queryNumber(ctx, "page", "1");
  if (page < 1) page = 1;
  int64_t size = queryNumber(ctx, "size", "50");
  if (size < 1 || size > kMaxEventPageSize) size = kDefaultEventPageSize;
  // A page far past the end saturates instead of overflowing; it is empty either way.
  int64_t offset = (page - 1) > std::numeric_limits<int64_t>::max() / size ? std::numeric_limits<int64_t>::max()
                                                                            : (page - 1) * size;

  auto total = db::Count<models::ClientEvent>(conn, "WHERE client_id = ?", {client->ID});
  auto events = db::Select<models::ClientEvent>(
      conn, "WHERE client_id = ? ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?", {client->ID, size, offset});
  if (!total || !events) {
    Respond(ctx, 500, "获取事件列表失败");
    return;
  }
  middleware::Success(ctx, Object({{"list", models::ToJson(*events)}, {"page", page}, {"size", size}, {"total", *total}}));
}

void Handler::TriggerClientUpdate(http::Context& ctx) {
  auto conn = DB->Acquire();
  auto client = getClientByIDParam(ctx, conn);
  if (!client) return;

  std::string command_id = newCommandID();
  models::ClientCommand command{.ClientID = client->ID,
                                .CommandID = command_id,
                                .Action = "update",
                                .Status = std::string(models::kCommandStatusPending)};
  (void)db::Insert(conn, command);
  models::ClientEvent event{.ClientID = client->ID,
                            .Type = "info",
                            .Message = "服务端触发更新",
                            .Detail = Dump(Object({{"command_id", command_id}}))};
  (void)db::Insert(conn, event);
  middleware::Success(ctx, Object({{"command_id", command_id}, {"message", "更新指令已下发，等待客户端响应"}}));
}

}  // namespace qor::api
