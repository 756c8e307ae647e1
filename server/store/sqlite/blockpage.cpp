// The block page settings: table block_page_configs.

#include "server/store/sqlite/database.h"
#include "server/store/records.h"
#include "server/store/sqlite/sqlite.h"

namespace qor::store::sqlite {

namespace {

// Reads and saves the block page settings, a single row. Get has no error to report: when the row
// can't be read it tries to insert the defaults and returns them either way. Save writes the whole
// row and advances the shared policy version only after that succeeded, so a failed save leaves
// the version alone.
class BlockPage final : public BlockPageStore {
 public:
  BlockPage(std::shared_ptr<db::Database> db, std::shared_ptr<PolicyVersion> policy)
      : db_(std::move(db)), policy_(std::move(policy)) {}

  models::BlockPageConfig Get() override {
    auto conn = db_->Acquire();
    return db::GetBlockPageConfig(conn);
  }

  Result<void> Save(models::BlockPageConfig& page) override {
    auto conn = db_->Acquire();
    if (auto r = db::Save(conn, page); !r) return r;
    policy_->Advance();
    return {};
  }

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<PolicyVersion> policy_;
};

}  // namespace

std::shared_ptr<BlockPageStore> NewBlockPageStore(std::shared_ptr<db::Database> db,
                                                  std::shared_ptr<PolicyVersion> policy) {
  return std::make_shared<BlockPage>(std::move(db), std::move(policy));
}

}  // namespace qor::store::sqlite
