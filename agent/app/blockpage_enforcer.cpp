/*
 * Starts, reconfigures or stops the block page server to match the policy. wanted_ holds the page
 * last put in place, and Repair starts a stopped server again from it.
 */
#include "agent/app/blockpage_enforcer.h"

namespace qor::agent {

namespace {

bool samePage(const BlockPage& a, const BlockPage& b) {
  return a.enabled == b.enabled && a.mode == b.mode && a.url == b.url && a.html == b.html &&
         a.listen_port == b.listen_port && a.web_ports == b.web_ports;
}

}  // namespace

Result<ApplyOutcome> BlockPageEnforcer::Apply(const Policy& policy) {
  ApplyOutcome out;
  const BlockPage& page = policy.block_page;
  if (!page.enabled) {
    out.changed = wanted_.has_value();
    server_.Stop();
    wanted_.reset();
    return out;
  }
  // The running check matters: an unchanged page whose server has stopped must still be started.
  if (wanted_ && samePage(*wanted_, page) && server_.running()) return out;
  auto r = server_.running() ? server_.Reconfigure(page) : server_.Start(page);
  // wanted_ keeps the earlier page on failure, so Repair works from that one.
  if (!r) return Fail("拦截页无法在端口 " + std::to_string(page.listen_port) + " 提供: " + r.error().message);
  if (!r->empty()) out.notices.push_back(*r);
  out.changed = true;
  wanted_ = page;
  return out;
}

Status BlockPageEnforcer::Clear() {
  server_.Stop();
  wanted_.reset();
  return {};
}

Result<bool> BlockPageEnforcer::Repair() {
  if (!wanted_ || server_.running()) return false;
  auto r = server_.Start(*wanted_);
  if (!r) return Fail(r.error().message);
  return true;
}

}  // namespace qor::agent
