#pragma once

// The server's database: opening and preparing the file at start, and the
// readers of the two settings rows.

#include <expected>
#include <memory>
#include <string>

#include "server/config/config.h"
#include "server/store/records.h"
#include "server/store/sqlite/driver.h"
#include "server/models/models.h"

namespace qor::db {

// Creates the database folder (mode 0755, with parents), opens the file,
// brings every table up to date (tables in a fixed order; missing tables,
// columns and indexes are added, nothing is dropped), creates the first
// administrator when there is no user (failing, naming admin.password, when
// the configured password is empty or longer than 72 bytes) and seeds the two
// settings rows when their tables are empty.
Result<std::shared_ptr<Database>> Init(const config::Config& cfg);

// The first administrator of an empty database, from the configuration, its
// password hashed; fails naming admin.password when the password is empty or
// longer than 72 bytes.
Result<models::User> FirstAdmin(const config::AdminConfig& admin);

// Brings every table up to date, in the order Init uses.
Result<void> MigrateAll(Conn& conn);

// The settings row with id 1. When it can't be read it is inserted with the
// defaults; when that fails too, the defaults are returned all the same.
models::BlockPageConfig GetBlockPageConfig(Conn& conn);
models::AutoBlockConfig GetAutoBlockConfig(Conn& conn);

}  // namespace qor::db
