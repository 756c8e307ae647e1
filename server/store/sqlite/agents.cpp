// Agents: tables clients, client_events and client_commands.

#include "server/store/records.h"
#include "server/store/sqlite/sqlite.h"
#include "server/store/statements.h"

namespace qor::store::sqlite {

namespace {

using models::Client;
using models::ClientCommand;
using models::ClientEvent;

// Keeps the agents with their events and queued commands, borrowing one connection from the shared
// database per call. Plain lookups and lists are queried here, while registration, bulk last-seen
// marks, events, changes and queueing pass the connection on to functions of the store namespace.
// Commands are queued as pending by one path and picked up by Heartbeat, which marks them
// delivered in the same transaction that lists them.
class Agents final : public AgentStore {
 public:
  explicit Agents(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Result<Client> FindByCredentials(const std::string& client_id, const std::string& token) override {
    auto conn = db_->Acquire();
    // Both values are matched in one query, so an unknown id and a wrong token give the caller the
    // same answer.
    return db::First<Client>(conn, "WHERE client_id = ? AND token = ?", {client_id, token});
  }

  Result<Client> FindByID(uint64_t id) override {
    auto conn = db_->Acquire();
    return db::FindByID<Client>(conn, id);
  }

  Result<std::vector<Client>> List() override {
    auto conn = db_->Acquire();
    // The id settles the order of agents created at the same moment, so the list doesn't shuffle
    // between calls.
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

  Result<std::vector<std::string>> DisabledClientIDs() override {
    auto conn = db_->Acquire();
    return store::DisabledClientIDs(conn);
  }

  Result<RegisterOutcome> Register(const Registration& reg) override {
    auto conn = db_->Acquire();
    // The write lock taken at the start of the transaction keeps a
    // simultaneous first registration out until this one is stored.
    return store::Register(conn, reg, [] { return Result<void>{}; });
  }

  // Marks the agent online and hands over its pending commands, oldest first. An error on the way
  // returns before Commit, which undoes the status change and leaves the commands pending for the
  // next heartbeat.
  Result<std::vector<ClientCommand>> Heartbeat(const Client& client) override {
    auto conn = db_->Acquire();
    // The write lock taken at the start keeps an overlapping heartbeat of
    // the same agent from listing the commands this one moves.
    auto tx = db::Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    // db::Update writes the new values into the object it is given, and the caller's client is
    // const, so a copy takes them.
    Client seen = client;
    if (auto r = db::Update(conn, seen, {{"status", models::kClientStatusOnline}, {"last_seen", Now()}}); !r) {
      return std::unexpected(r.error());
    }
    // In client_commands the client_id column holds the agent's numeric row id, not the text id it
    // signs in with.
    auto pending = db::Select<ClientCommand>(conn, "WHERE client_id = ? AND status = ? ORDER BY id ASC",
                                             {client.ID, models::kCommandStatusPending});
    if (!pending) return std::unexpected(pending.error());
    // Only the table rows change: the returned commands keep the pending status they were read
    // with.
    for (auto& cmd : *pending) {
      auto changed = db::Exec(conn, "UPDATE client_commands SET status = ?, updated_at = ? WHERE id = ?",
                              {models::kCommandStatusDelivered, Now(), cmd.ID});
      if (!changed) return std::unexpected(changed.error());
    }
    if (auto r = tx->Commit(); !r) return std::unexpected(r.error());
    return std::move(*pending);
  }

  // Reads the same commands in the same order as Heartbeat but moves none of them, so a repeated
  // call lists them again.
  Result<std::vector<ClientCommand>> PendingCommands(uint64_t client_row_id) override {
    auto conn = db_->Acquire();
    return db::Select<ClientCommand>(conn, "WHERE client_id = ? AND status = ? ORDER BY id ASC",
                                     {client_row_id, models::kCommandStatusPending});
  }

  Result<void> MarkSeen(std::span<const Seen> seen) override {
    auto conn = db_->Acquire();
    return store::MarkSeen(conn, seen);
  }

  Result<void> RecordEvent(const Client& client, const std::string& command_id, ClientEvent event) override {
    auto conn = db_->Acquire();
    return store::RecordEvent(conn, client, command_id, std::move(event));
  }

  Result<void> Update(Client& client, const ClientChanges& changes) override {
    auto conn = db_->Acquire();
    return store::UpdateClient(conn, client, changes);
  }

  Result<void> Delete(uint64_t id) override {
    auto conn = db_->Acquire();
    // The number of deleted rows is dropped, so an id without a row counts as success.
    auto r = db::Delete<Client>(conn, id);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // The total covers all of the agent's events, not just the page: with 45 events, limit 20 and
  // offset 40 the result is a total of 45 and 5 events.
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
    return store::QueueCommand(conn, std::move(command), std::move(event));
  }

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace

std::shared_ptr<AgentStore> NewAgentStore(std::shared_ptr<db::Database> db) {
  return std::make_shared<Agents>(std::move(db));
}

}  // namespace qor::store::sqlite
