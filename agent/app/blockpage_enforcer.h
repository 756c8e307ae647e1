#pragma once

// The block page as one more enforcer: while the policy's block page is
// enabled the page server runs on its listen_port with the configured page;
// otherwise (and when the agent is disabled) it is stopped.

#include <optional>

#include "agent/blockpage/blockpage.h"
#include "agent/enforce/enforcer.h"

namespace qor::agent {

class BlockPageEnforcer : public Enforcer {
 public:
  std::string Name() const override { return "blockpage"; }
  Result<ApplyOutcome> Apply(const Policy& policy) override;
  Status Clear() override;
  // Starts the server again should it have stopped.
  Result<bool> Repair() override;

 private:
  BlockPageServer server_;
  std::optional<BlockPage> wanted_;  // the page to serve; none: stopped
};

}  // namespace qor::agent
