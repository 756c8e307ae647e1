// Agent management for the console: list, show, edit and delete agents, page
// through an agent's events and queue an update command.

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "pkg/common/json.h"
#include "server/api/audit.h"
#include "server/api/handlers.h"
#include "server/api/params.h"
#include "server/middleware/respond.h"
#include "server/models/json.h"

namespace qor::api {

namespace {

using middleware::Respond;

// The update server the release was built for, which publishes install.sh.
#ifndef QOR_DEFAULT_UPDATE_URL
#define QOR_DEFAULT_UPDATE_URL "https://update.qor.example"
#endif

// An agent not heard from for longer than this is listed "offline".
constexpr auto kOfflineAfter = std::chrono::seconds(120);

constexpr int64_t kDefaultEventPageSize = 50;
constexpr int64_t kMaxEventPageSize = 200;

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

std::string target(const models::Client& client) { return "client:" + std::to_string(client.ID); }

}  // namespace

Json ClientHandlers::withPolicyState(const models::Client& c) {
  Json out = models::ToJson(c);
  std::string_view state;
  if (!c.PolicyReportedAt) {
    state = "unknown";
  } else if (!c.PolicyError.empty()) {
    state = "error";
  } else if (c.Enabled ? !c.PolicyETag.empty() && c.PolicyETag == policy_->ETag(c.ClientID)
                       // A disabled agent is refused its document and is to
                       // enforce nothing: in step once it reports so.
                       : c.PolicyETag.empty()) {
    state = "synced";
  } else {
    state = "behind";
  }
  out["policy_state"] = state;
  out["policy_applied_at"] = c.PolicyAppliedAt ? Json(FormatRFC3339(*c.PolicyAppliedAt)) : Json(nullptr);
  out["policy_entries"] = c.PolicyEntries;
  out["policy_rules"] = c.PolicyRules;
  out["policy_error"] = c.PolicyError;
  return out;
}

std::optional<models::Client> ClientHandlers::findByPath(http::Context& ctx) {
  auto id = PathID(ctx);
  if (!id) return std::nullopt;
  auto client = agents_->FindByID(*id);
  if (!client) return std::nullopt;
  return std::move(*client);
}

void ClientHandlers::ListClients(http::Context& ctx) {
  auto clients = agents_->List();
  if (!clients) {
    Respond(ctx, 500, "获取客户端列表失败");
    return;
  }
  // Only the answer says "offline"; the stored status stays as the agent left it.
  Time now = Now();
  Json list = Json::array();
  for (auto& c : *clients) {
    if (c.LastSeen && now - *c.LastSeen > kOfflineAfter) c.Status = std::string(models::kClientStatusOffline);
    list.push_back(withPolicyState(c));
  }
  middleware::Success(ctx, std::move(list));
}

void ClientHandlers::GetClient(http::Context& ctx) {
  auto client = findByPath(ctx);
  if (!client) {
    Respond(ctx, 404, "客户端不存在");
    return;
  }
  middleware::Success(ctx, withPolicyState(*client));
}

void ClientHandlers::UpdateClient(http::Context& ctx) {
  auto client = findByPath(ctx);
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

  store::ClientChanges changes;
  if (!name.empty()) changes.name = name;
  if (!description.empty()) changes.description = description;
  if (body->Has("enabled")) changes.enabled = enabled;
  Json before = models::ToJson(*client);
  if (!agents_->Update(*client, changes)) {
    Respond(ctx, 500, "更新客户端失败");
    return;
  }
  Json after = models::ToJson(*client);
  Audit(ctx, UpdateAction("client", before, after), target(*client), before, after);
  middleware::Success(ctx, after);
}

// An agent that isn't there is answered as deleted.
void ClientHandlers::DeleteClient(http::Context& ctx) {
  auto id = PathID(ctx);
  if (!id) {
    Respond(ctx, 0, "删除成功");
    return;
  }
  auto client = agents_->FindByID(*id);
  // Events, commands, access logs and rules of the agent stay.
  if (!agents_->Delete(*id)) {
    Respond(ctx, 500, "删除客户端失败");
    return;
  }
  if (client) Audit(ctx, "client.delete", target(*client), models::ToJson(*client), nullptr);
  Respond(ctx, 0, "删除成功");
}

void ClientHandlers::ListClientEvents(http::Context& ctx) {
  auto client = findByPath(ctx);
  if (!client) {
    Respond(ctx, 404, "客户端不存在");
    return;
  }

  int64_t page = QueryInt(ctx.req, "page", 1, 0);
  if (page < 1) page = 1;
  int64_t size = QueryInt(ctx.req, "size", kDefaultEventPageSize, 0);
  if (size < 1 || size > kMaxEventPageSize) size = kDefaultEventPageSize;
  // A page far past the end saturates instead of overflowing; it is empty either way.
  int64_t offset = (page - 1) > std::numeric_limits<int64_t>::max() / size ? std::numeric_limits<int64_t>::max()
                                                                            : (page - 1) * size;

  auto events = agents_->Events(client->ID, size, offset);
  if (!events) {
    Respond(ctx, 500, "获取事件列表失败");
    return;
  }
  middleware::Success(
      ctx, Object({{"list", models::ToJson(events->events)}, {"page", page}, {"size", size}, {"total", events->total}}));
}

void ClientHandlers::TriggerClientUpdate(http::Context& ctx) {
  auto client = findByPath(ctx);
  if (!client) {
    Respond(ctx, 404, "客户端不存在");
    return;
  }

  std::string command_id = newCommandID();
  models::ClientCommand command{.ClientID = client->ID,
                                .CommandID = command_id,
                                .Action = "update",
                                .Status = std::string(models::kCommandStatusPending)};
  models::ClientEvent event{.ClientID = client->ID,
                            .Type = "info",
                            .Message = "服务端触发更新",
                            .Detail = Dump(Object({{"command_id", command_id}}))};
  if (!agents_->QueueCommand(std::move(command), std::move(event))) {
    Respond(ctx, 500, "下发更新指令失败");
    return;
  }
  Audit(ctx, "client.trigger_update", target(*client), nullptr, Object({{"command_id", command_id}}));
  middleware::Success(ctx, Object({{"command_id", command_id}, {"message", "更新指令已下发，等待客户端响应"}}));
}

void ClientHandlers::Enrollment(http::Context& ctx) {
  std::string_view update = QOR_DEFAULT_UPDATE_URL;
  while (update.ends_with('/')) update.remove_suffix(1);
  middleware::Success(ctx, Object({{"enroll_key", enroll_key_}, {"install_url", std::string(update) + "/install.sh"}}));
}

}  // namespace qor::api
