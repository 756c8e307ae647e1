#pragma once

// The packet-filter enforcer: the block list and the allowlist as ipsets
// (hash:net, timeouts from expire_at), filled whole with `ipset restore` and
// swapped in atomically; the port rules and the block page redirect as one
// filter chain jumped first from INPUT and one nat chain jumped first from
// PREROUTING, written with `iptables-restore --noflush`. Once a set is in
// place, a change of its entries is applied as the difference (`ipset
// -exist restore` of add/del lines); a set is filled whole again when it
// would outgrow its size or the host's set is not what was last written.
//
// What it writes is named after the chain (`QOR`): chains QOR and QOR_NAT,
// sets QOR_block and QOR_allow, and QOR_block_new / QOR_allow_new only while
// an apply runs. Dropped packets are logged through NFLOG with the prefixes
// "qor:ip", "qor:rule:<id>" and "qor:log:<id>", at most about 10 a second
// per source. An apply either completes or leaves the previous rules and
// sets enforcing; the sets are swapped only once the chains were written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/enforce/enforcer.h"
#include "agent/sys/run.h"

namespace qor::agent {

struct IptablesOptions {
  std::string chain = "QOR";
  int nflog_group = 5;
  // The iptables backend: "nft", "legacy", or "auto" for the one whose
  // tables already hold rules when only one does, else the one `iptables`
  // is on this host (Debian's alternatives).
  std::string backend = "auto";
};

// The programs of one iptables backend.
struct IptablesTools {
  std::string save, restore;
};
// The programs for `backend` (as IptablesOptions::backend), looked at in the
// calling thread's network namespace.
Result<IptablesTools> ChooseIptablesTools(std::string_view backend);

// Whether `chain` can name everything above (common::ValidChainName), with
// the reason when it cannot.
Status CheckChainName(std::string_view chain);

// The texts an apply feeds to the tools, built from a policy without
// touching the host (tests and the benchmark read them).
struct IptablesPlan {
  // Canonical block and allow entries ("10.0.0.0/8", "1.2.3.4") with their
  // end as seconds since the epoch, 0 for none; sorted, one per network.
  struct Entry {
    uint64_t key = 0;      // address << 8 | prefix length
    int64_t expires = 0;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> block, allow;
  std::string filter_rules;  // the "-A <chain> ..." lines
  std::string nat_rules;     // the "-A <chain>_NAT ..." lines
  std::vector<std::string> notices;
};
IptablesPlan PlanIptables(const Policy& policy, const IptablesOptions& options);

class IptablesEnforcer : public Enforcer {
 public:
  explicit IptablesEnforcer(IptablesOptions options = {});
  std::string Name() const override { return "iptables"; }
  Result<ApplyOutcome> Apply(const Policy& policy) override;
  Status Clear() override;
  Result<bool> Repair() override;

 private:
  struct Names {
    std::string filter, nat, block, allow, block_new, allow_new;
  };
  // The backend's programs, chosen at the first call that needs them.
  Status chooseTools();
  Result<sys::RunOutput> saveTables() const;
  Status restoreRules(const std::string& text) const;
  Result<ApplyOutcome> applyPlan(IptablesPlan plan, int64_t now);
  Status writeChains(const IptablesPlan& plan, const std::string& saved);
  // Whether set `name` on the host can be what the last apply wrote there
  // from `written`: made with `maxelem`, holding every entry still in force
  // and no more than were written. A cheap header read, not a listing.
  bool setIntact(const std::string& name, size_t maxelem, const std::vector<IptablesPlan::Entry>& written,
                 int64_t now) const;

  IptablesOptions options_;
  Names names_;
  std::optional<IptablesTools> tools_;
  // What this process last applied completely; `applied_` is false before
  // the first apply, after Clear and after a failed apply, and then the
  // next apply writes everything again.
  bool applied_ = false;
  IptablesPlan last_;
  uint64_t fingerprint_ = 0;  // of the policy last applied
  int64_t refresh_at_ = 0;    // an entry's timeout was capped: apply again then
  // The size limit each set was made with at its last whole fill.
  size_t block_maxelem_ = 0, allow_maxelem_ = 0;
  // Our chains' rules and the jumps to them as iptables-save printed them
  // right after they were written, for Repair to compare.
  std::vector<std::string> written_rules_;
};

}  // namespace qor::agent
