#pragma once

#include <cstdint>
#include <string>

#include "pkg/common/error.h"
#include "server/models/models.h"

namespace qor::store {

// Administrators of the console.
class AdminStore {
 public:
  virtual ~AdminStore() = default;

  // not_found when there is no such administrator.
  virtual Result<models::User> FindByName(const std::string& username) = 0;
  virtual Result<models::User> FindByID(uint64_t id) = 0;
  // Replaces the stored password hash of `user` (and its updated_at).
  virtual Result<void> SetPassword(models::User& user, const std::string& hash) = 0;
};

}  // namespace qor::store
