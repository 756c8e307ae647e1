#pragma once

#include "pkg/common/error.h"
#include "server/models/models.h"

namespace qor::store {

// The one settings row of the block page. A successful save advances the
// policy version.
class BlockPageStore {
 public:
  virtual ~BlockPageStore() = default;

  // When the row can't be read it is stored with the defaults; when that
  // fails too, the defaults are returned all the same.
  virtual models::BlockPageConfig Get() = 0;
  virtual Result<void> Save(models::BlockPageConfig& page) = 0;
};

}  // namespace qor::store
