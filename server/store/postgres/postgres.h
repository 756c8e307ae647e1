#pragma once

// The PostgreSQL backend of the store: the same tables, statements of the
// same meaning and the same answers as the SQLite backend, on a database
// that several qor-server processes may share. Across processes, a pending
// command is handed out once, an address is listed once by automatic
// blocking, and a policy write made by one process advances the policy
// version of every other within a second (LISTEN/NOTIFY on a connection of
// its own). Access records live in a table partitioned by local day.

#include <expected>
#include <string>

#include "server/config/config.h"
#include "server/store/store.h"

namespace qor::store::postgres {

// Connects to database.dsn, brings the schema up to date, creates the first
// administrator and the settings rows when missing, and builds every part of
// the store. Fails with the start-up message (the password masked).
std::expected<Store, std::string> Open(const config::Config& cfg);

}  // namespace qor::store::postgres
