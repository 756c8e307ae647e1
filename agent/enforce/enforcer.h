#pragma once

// Enforcement behind one interface per kind of mechanism (packet filter,
// web server). The agent's loop owns every enforcer and calls it from its
// one thread; an enforcer need not be thread-safe.
//
// Contract of Apply: the host ends up enforcing exactly `policy` for this
// mechanism, or keeps what it enforced before and the call fails with the
// reason. Applying a policy equal to the last one applied makes no system
// call. Notices are things the operator should hear once (a rule kind this
// host cannot enforce, a pattern not understood); the caller reports each
// distinct text once.

#include <memory>
#include <string>
#include <vector>

#include "agent/base/error.h"
#include "agent/base/policy.h"

namespace qor::agent {

struct ApplyOutcome {
  bool changed = false;              // false when the policy equalled the last one applied
  std::vector<std::string> notices;  // one line each, for an event
};

class Enforcer {
 public:
  virtual ~Enforcer() = default;
  // Short name for logs and events: "iptables", "nginx".
  virtual std::string Name() const = 0;
  virtual Result<ApplyOutcome> Apply(const Policy& policy) = 0;
  // Removes all enforcement of this mechanism (agent disabled, uninstall);
  // the next Apply starts from nothing.
  virtual Status Clear() = 0;
  // Called every 30 s: puts back what something else changed since the
  // last apply: a removed hook (the INPUT jump, say), a rule replaced in
  // place, or a set flushed or emptied. True when something had to be put
  // back.
  virtual Result<bool> Repair() = 0;
};

}  // namespace qor::agent
