#pragma once

// Where access records come from, behind one interface: the web server's
// access log, the packet filter's log (NFLOG) and connection events
// (conntrack). The agent's loop owns every source and calls it from its one
// thread; Collect never blocks.

#include <string>
#include <vector>

#include "agent/base/error.h"
#include "agent/base/policy.h"
#include "agent/base/record.h"

namespace qor::agent {

class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // Short name for logs: "nginx", "nflog", "conntrack".
  virtual std::string Name() const = 0;
  // A descriptor that becomes readable when records wait; -1 for a source
  // that is looked at on the loop's clock.
  virtual int Fd() const { return -1; }
  // Appends what arrived since the last call (location and rule names are
  // filled in by the caller). Never blocks. A source may stop short of a
  // large backlog to bound the records held in memory; it then says so with
  // Behind() and the caller queues what it got and calls again.
  virtual Status Collect(std::vector<AccessRecord>& out) = 0;
  virtual bool Behind() const { return false; }
  // The policy now enforced (which ports nginx answers, say).
  virtual void OnPolicy(const Policy&) {}
};

}  // namespace qor::agent
