// Agents: tables clients, client_events and client_commands.

#include "server/database/records.h"
#include "server/store/sqlite/sqlite.h"

namespace qor::store::sqlite {

namespace {

using models::Client;
using models::ClientCommand;
using models::ClientEvent;

class Agents final : public AgentStore {
 public:
  explicit Agents(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Result<Client> FindByCredentials(const std::string& client_id, const std::string& token) override {
    auto conn = db_->Acquire();
    return db::First<Client>(conn, "WHERE client_id = ? AND token = ?", {client_id, token});
  }

  Result<Client> FindByID(uint64_t id) override {
    auto conn = db_->Acquire();
    return db::FindByID<Client>(conn, id);
  }

  Result<std::vector<Client>> List() override {
    auto conn = db_->Acquire();
    return db::Select<Client>(conn, "ORDER BY created_at DESC, id DESC");
  }

  Result<ClientCounts> Count() override {
    auto conn = db_->Acquire();
    auto total = db::Count<Client>(conn);
    if (!total) return std::unexpected(total.error());
    auto online = db::Count<Client>(conn, "WHERE status = ?", {std::string(models::kClientStatusOnline)});
    if (!online) return std::unexpected(online.error());
    return ClientCounts{*total, *online};
  }

  Result<RegisterOutcome> Register(const Registration& reg) override {
    Time now = Now();
    auto conn = db_->Acquire();
    auto tx = db::Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    auto existing = db::First<Client>(conn, "WHERE client_id = ?", {reg.client_id});
    if (!existing && !existing.error().not_found) return std::unexpected(existing.error());
    ClientEvent event{.Type = "register", .Detail = reg.version};
    if (!existing) {
      Client client;
      client.ClientID = reg.client_id;
      client.Token = reg.token;
      client.Name = reg.name.empty() ? reg.hostname : reg.name;
      client.Hostname = reg.hostname;
      client.IP = reg.ip;
      client.OS = reg.os;
      client.Version = reg.version;
      client.Status = std::string(models::kClientStatusOnline);
      client.LastSeen = now;
      client.Enabled = true;
      // The write lock taken at the start of the transaction keeps a
      // simultaneous first registration out until this one is stored.
      if (auto r = db::Insert(conn, client); !r) return std::unexpected(r.error());
      event.ClientID = client.ID;
      event.Message = "客户端注册成功";
    } else {
      if (existing->Token != reg.token) return RegisterOutcome::TokenMismatch;
      db::Sets sets = {{"hostname", reg.hostname},
                       {"ip", reg.ip},
                       {"os", reg.os},
                       {"version", reg.version},
                       {"status", models::kClientStatusOnline},
                       {"last_seen", now}};
      if (!reg.name.empty()) sets.emplace_back("name", reg.name);
      if (auto r = db::Update(conn, *existing, sets); !r) return std::unexpected(r.error());
      event.ClientID = existing->ID;
      event.Message = "客户端重新上线";
    }
    if (auto r = db::Insert(conn, event); !r) return std::unexpected(r.error());
    if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
    return RegisterOutcome::Registered;
  }

  Result<std::vector<ClientCommand>> Heartbeat(const Client& client) override {
    auto conn = db_->Acquire();
    // The write lock taken at the start keeps an overlapping heartbeat of
    // the same agent from listing the commands this one moves.
    auto tx = db::Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    Client seen = client;
    if (auto r = db::Update(conn, seen, {{"status", models::kClientStatusOnline}, {"last_seen", Now()}}); !r) {
      return std::unexpected(r.error());
    }
    auto pending = db::Select<ClientCommand>(conn, "WHERE client_id = ? AND status = ? ORDER BY id ASC",
                                             {client.ID, models::kCommandStatusPending});
    if (!pending) return std::unexpected(pending.error());
    for (auto& cmd : *pending) {
      auto changed = db::Exec(conn, "UPDATE client_commands SET status = ?, updated_at = ? WHERE id = ?",
                              {models::kCommandStatusDelivered, Now(), cmd.ID});
      if (!changed) return std::unexpected(changed.error());
    }
    if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
    return std::move(*pending);
  }

  Result<std::vector<ClientCommand>> PendingCommands(uint64_t client_row_id) override {
    auto conn = db_->Acquire();
    return db::Select<ClientCommand>(conn, "WHERE client_id = ? AND status = ? ORDER BY id ASC",
                                     {client_row_id, models::kCommandStatusPending});
  }

  Result<void> MarkSeen(std::span<const std::pair<uint64_t, Time>> seen) override {
    auto conn = db_->Acquire();
    auto tx = db::Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    for (const auto& [id, at] : seen) {
      Client client;
      client.ID = id;
      if (auto r = db::Update(conn, client, {{"status", models::kClientStatusOnline}, {"last_seen", at}}); !r) {
        return std::unexpected(r.error());
      }
    }
    return tx->Commit();
  }

  Result<void> RecordEvent(const Client& client, const std::string& command_id, ClientEvent event) override {
    auto conn = db_->Acquire();
    std::optional<db::Transaction> tx;
    if (!command_id.empty()) {
      auto begun = db::Transaction::Begin(conn);
      if (!begun) return std::unexpected(begun.error());
      tx.emplace(std::move(*begun));
      std::string_view state =
          event.Type == "error" ? models::kCommandStatusFailed : models::kCommandStatusCompleted;
      auto r = db::Exec(conn,
                        "UPDATE client_commands SET status = ?, updated_at = ? WHERE command_id = ? AND client_id = ?",
                        {state, Now(), command_id, client.ID});
      if (!r) return std::unexpected(r.error());
    }
    event.ClientID = client.ID;
    if (auto r = db::Insert(conn, event); !r) return r;
    if (tx) return tx->Commit();
    return {};
  }

  Result<void> Update(Client& client, const ClientChanges& changes) override {
    db::Sets sets = {{"updated_at", Now()}};
    if (changes.name) {
      sets.emplace_back("name", *changes.name);
      client.Name = *changes.name;
    }
    if (changes.description) {
      sets.emplace_back("description", *changes.description);
      client.Description = *changes.description;
    }
    if (changes.enabled) {
      sets.emplace_back("enabled", *changes.enabled);
      client.Enabled = *changes.enabled;
    }
    auto conn = db_->Acquire();
    auto r = db::Update(conn, client, sets);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<void> Delete(uint64_t id) override {
    auto conn = db_->Acquire();
    auto r = db::Delete<Client>(conn, id);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Result<EventPage> Events(uint64_t client_row_id, int64_t limit, int64_t offset) override {
    auto conn = db_->Acquire();
    auto total = db::Count<ClientEvent>(conn, "WHERE client_id = ?", {client_row_id});
    if (!total) return std::unexpected(total.error());
    auto events = db::Select<ClientEvent>(
        conn, "WHERE client_id = ? ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?", {client_row_id, limit, offset});
    if (!events) return std::unexpected(events.error());
    return EventPage{*total, std::move(*events)};
  }

  Result<void> QueueCommand(ClientCommand command, ClientEvent event) override {
    auto conn = db_->Acquire();
    auto tx = db::Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = db::Insert(conn, command); !r) return r;
    if (auto r = db::Insert(conn, event); !r) return r;
    return tx->Commit();
  }

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace

std::shared_ptr<AgentStore> NewAgentStore(std::shared_ptr<db::Database> db) {
  return std::make_shared<Agents>(std::move(db));
}

}  // namespace qor::store::sqlite
