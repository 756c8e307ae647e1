// The block page settings: table block_page_configs.

#include "server/store/postgres/parts.h"
#include "server/store/postgres/records.h"

namespace qor::store::postgres {

namespace {

// Reads and saves settings that live in a single row under a fixed id. Reading never reports an
// error: if the row isn't found, the defaults are stamped with the current time, offered to the
// table and returned. The block page and the automatic blocking settings share this path, each
// with its own defaults.
template <class T>
T readSettings(Conn& conn, T defaults) {
  auto row = FindByID<T>(conn, models::kSettingsRowID);
  if (row) return *row;
  defaults.UpdatedAt = Now();
  // A failure (another process recreated it meanwhile) leaves the same row.
  (void)Insert(conn, defaults);
  return defaults;
}

class BlockPage final : public BlockPageStore {
 public:
  explicit BlockPage(Shared s) : s_(std::move(s)) {}

  models::BlockPageConfig Get() override {
    auto conn = s_.pool->Acquire();
    return ReadBlockPage(conn);
  }

  Result<void> Save(models::BlockPageConfig& page) override {
    auto conn = s_.pool->Acquire();
    // A failed save returns here, so PolicyChanged follows only a stored page.
    if (auto r = postgres::Save(conn, page); !r) return r;
    s_.PolicyChanged(conn);
    return {};
  }

 private:
  Shared s_;
};

}  // namespace

models::BlockPageConfig ReadBlockPage(Conn& conn) { return readSettings(conn, models::DefaultBlockPageConfig()); }
models::AutoBlockConfig ReadAutoBlock(Conn& conn) { return readSettings(conn, models::DefaultAutoBlockConfig()); }

std::shared_ptr<BlockPageStore> NewBlockPageStore(Shared s) { return std::make_shared<BlockPage>(std::move(s)); }

}  // namespace qor::store::postgres
