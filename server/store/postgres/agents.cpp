// Agents: tables clients, client_events and client_commands.

#include <algorithm>
#include <span>
#include <utility>

#include "server/store/postgres/parts.h"
#include "server/store/postgres/records.h"
#include "server/store/statements.h"

namespace qor::store::postgres {

namespace {

using models::Client;
using models::ClientCommand;
using models::ClientEvent;

// Moves the agent's pending commands to "delivered" and returns them. Rows
// another process is handing out at the same moment are skipped, not waited
// for: each command leaves "pending" in exactly one statement.
const std::string kHandOutSQL =
    "UPDATE client_commands SET status = ?, updated_at = ? WHERE id IN ("
    "SELECT id FROM client_commands WHERE client_id = ? AND status = ? ORDER BY id FOR UPDATE SKIP LOCKED) "
    "RETURNING " + db::ColumnList<ClientCommand>();

// Keeps agents, their events and their queued commands, each call taking one pooled connection for
// its whole length. Registration, seen marks, events and command queueing run the shared
// statements of the store namespace on that connection; the rest is PostgreSQL's own SQL. Commands
// queued as pending leave through Heartbeat, which marks them delivered as it returns them. Update
// and Delete call AgentsChanged once their write has succeeded.
class Agents final : public AgentStore {
 public:
  explicit Agents(Shared s) : s_(std::move(s)) {}

  Result<Client> FindByCredentials(const std::string& client_id, const std::string& token) override {
    auto conn = s_.pool->Acquire();
    return First<Client>(conn, "WHERE client_id = ? AND token = ?", {client_id, token});
  }

  Result<Client> FindByID(uint64_t id) override {
    auto conn = s_.pool->Acquire();
    return postgres::FindByID<Client>(conn, id);
  }

  Result<std::vector<Client>> List() override {
    auto conn = s_.pool->Acquire();
    return Select<Client>(conn, "ORDER BY created_at DESC, id DESC");
  }

  Result<ClientCounts> Count() override {
    auto conn = s_.pool->Acquire();
    ClientCounts counts;
    // One statement gives both figures, so they describe the same moment: five agents with two
    // online give total 5 and online 2. An aggregate without GROUP BY yields a row even for an
    // empty table, with both counts 0.
    auto r = Query(conn, "SELECT count(*), count(*) FILTER (WHERE status = ?) FROM clients",
                   {std::string(models::kClientStatusOnline)}, [&](const Row& row) {
                     counts.total = row.Int(0);
                     counts.online = row.Int(1);
                   });
    if (!r) return std::unexpected(r.error());
    return counts;
  }

  Result<std::vector<std::string>> DisabledClientIDs() override {
    auto conn = s_.pool->Acquire();
    return store::DisabledClientIDs(conn);
  }

  Result<RegisterOutcome> Register(const Registration& reg) override {
    auto conn = s_.pool->Acquire();
    // Two first registrations of one identifier, on any processes, queue
    // here: the second sees the row the first stored.
    return store::Register(conn, reg, [&]() -> Result<void> {
      // The lock lasts until the surrounding transaction ends, so this must run inside the one
      // that looks for the row and stores it; on its own it would be released with the statement.
      // Two identifiers with the same hash merely wait for each other.
      auto r = Exec(conn, "SELECT pg_advisory_xact_lock(hashtext(?))", {"client:" + reg.client_id});
      if (!r) return std::unexpected(r.error());
      return {};
    });
  }

  // The online mark and the hand-out share one transaction, and the commands are returned only
  // after it commits, so an agent never gets a command whose delivery wasn't recorded.
  Result<std::vector<ClientCommand>> Heartbeat(const Client& client) override {
    auto conn = s_.pool->Acquire();
    auto tx = Transaction::Begin(conn);
    if (!tx) return std::unexpected(tx.error());
    // The update takes a record it may change; the copy leaves the caller's const one alone.
    Client seen = client;
    if (auto r = postgres::Update(conn, seen, {{"status", models::kClientStatusOnline}, {"last_seen", Now()}}); !r) {
      return std::unexpected(r.error());
    }
    std::vector<ClientCommand> handed;
    auto r = Query(conn, kHandOutSQL,
                   {models::kCommandStatusDelivered, Now(), client.ID, models::kCommandStatusPending},
                   [&](const Row& row) { handed.push_back(ReadRecord<ClientCommand>(row)); });
    if (!r) return std::unexpected(r.error());
    if (auto c = tx->Commit(); !c) return std::unexpected(c.error());
    // RETURNING gives no order: oldest first, as queued.
    std::sort(handed.begin(), handed.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    return handed;
  }

  // Only reads: the commands stay pending, so a later Heartbeat still hands them out. The id is
  // the numeric row id, not the agent's text identifier.
  Result<std::vector<ClientCommand>> PendingCommands(uint64_t client_row_id) override {
    auto conn = s_.pool->Acquire();
    return Select<ClientCommand>(conn, "WHERE client_id = ? AND status = ? ORDER BY id ASC",
                                 {client_row_id, models::kCommandStatusPending});
  }

  Result<void> MarkSeen(std::span<const Seen> seen) override {
    auto conn = s_.pool->Acquire();
    return store::MarkSeen(conn, seen);
  }

  Result<void> RecordEvent(const Client& client, const std::string& command_id, ClientEvent event) override {
    auto conn = s_.pool->Acquire();
    return store::RecordEvent(conn, client, command_id, std::move(event));
  }

  Result<void> Update(Client& client, const ClientChanges& changes) override {
    auto conn = s_.pool->Acquire();
    if (auto r = store::UpdateClient(conn, client, changes); !r) return r;
    // Reached only after a successful write, and on the same connection; a failed one returns
    // above without announcing anything.
    s_.AgentsChanged(conn);
    return {};
  }

  Result<void> Delete(uint64_t id) override {
    auto conn = s_.pool->Acquire();
    auto r = postgres::Delete<Client>(conn, id);
    if (!r) return std::unexpected(r.error());
    s_.AgentsChanged(conn);
    return {};
  }

  Result<EventPage> Events(uint64_t client_row_id, int64_t limit, int64_t offset) override {
    auto conn = s_.pool->Acquire();
    // The total covers all the agent's events, whatever the page: with 45 events, limit 20 and
    // offset 40 give 5 events and a total of 45. The two statements share no transaction, so an
    // event stored between them can appear in the page but not in the total.
    auto total = postgres::Count<ClientEvent>(conn, "WHERE client_id = ?", {client_row_id});
    if (!total) return std::unexpected(total.error());
    // A negative limit means no limit, as on SQLite.
    auto events = Select<ClientEvent>(conn, "WHERE client_id = ? ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                                      {client_row_id, limit < 0 ? Value() : Value(limit), std::max<int64_t>(offset, 0)});
    if (!events) return std::unexpected(events.error());
    return EventPage{*total, std::move(*events)};
  }

  Result<void> QueueCommand(ClientCommand command, ClientEvent event) override {
    auto conn = s_.pool->Acquire();
    return store::QueueCommand(conn, std::move(command), std::move(event));
  }

 private:
  Shared s_;
};

}  // namespace

std::shared_ptr<AgentStore> NewAgentStore(Shared s) { return std::make_shared<Agents>(std::move(s)); }

}  // namespace qor::store::postgres
