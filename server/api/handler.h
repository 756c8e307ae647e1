#pragma once

// The API handlers. One Handler is made at start and shared by every request
// for the life of the process; each API route is one of its operations.

#include <memory>
#include <string>

#include "server/config/config.h"
#include "server/database/database.h"
#include "server/http/http.h"

namespace qor::api {

class Handler {
 public:
  Handler(std::shared_ptr<db::Database> database, std::shared_ptr<config::SharedConfig> cfg, std::string config_path)
      : DB(std::move(database)), Cfg(std::move(cfg)), ConfigPath(std::move(config_path)) {}

  std::shared_ptr<db::Database> DB;
  std::shared_ptr<config::SharedConfig> Cfg;
  std::string ConfigPath;

  // Administrator account.
  void Login(http::Context& ctx);
  void GetProfile(http::Context& ctx);
  void ChangePassword(http::Context& ctx);
};

// Registers every API route on the router with its guard.
void RegisterRoutes(http::Router& router, const std::shared_ptr<Handler>& h);

}  // namespace qor::api
