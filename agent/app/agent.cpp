/*
 * Keeps a host in line with the policy its server hands out and moves the host's access records
 * back through a disk queue. Policy answers from the periodic fetch and from the watch meet in
 * takeAnswer, which compares, parses, applies and saves them. The flags registered_, disabled_ and
 * applied_ steer the rest: a 401 clears the first, a 403 sets the second, a full apply sets the
 * third. Trouble goes through report and reportOnce into a bounded event list that is sent while
 * registered. Start has to come before RunOnce or Run, since it opens the queue both of them use.
 */
#include "agent/app/agent.h"

#include <malloc.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "agent/app/update.h"
#include "agent/sys/run.h"
#include "pkg/common/logging.h"
#include "pkg/common/times.h"

#ifndef QOR_VERSION
#define QOR_VERSION "1.0.0"
#endif

namespace qor::agent {

namespace {

constexpr size_t kBatch = 1000;
// Events wait in memory while the server is away; past this the oldest go.
constexpr size_t kMaxPendingEvents = 100;
// Batches sent in one go when a backlog drains, so the loop stays responsive.
constexpr int kBatchesPerRound = 50;
// Chunks a source that is behind hands over per collect step (each queued
// before the next is read), so a backlog neither stalls the loop nor sits in
// memory whole.
constexpr int kChunksPerCollect = 100;

// What a disabled agent enforces.
const Policy kNothing{};

std::string hostName() {
  // Zeroed and passed one byte short, so the name ends in a null even when gethostname cuts it.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Prefers the distribution's own name, then the kernel's name and release, then a fixed word, so
// the result is not empty when os-release cannot be read.
std::string osName() {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // The key and its equals sign take 12 characters. The value may be quoted: "Debian" in quotes
    // comes out as Debian.
    std::string v = line.substr(12);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    return v;
  }
  utsname u{};
  if (uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
  return "Linux";
}

// Clamped to 0..cap: a time 3 s ahead with a cap of 1 s gives 1000, one already past gives 0. Less
// than a millisecond left also truncates to 0, and Run then skips its poll and goes round again.
template <class D>
int millisUntil(std::chrono::steady_clock::time_point t, std::chrono::steady_clock::time_point now, D cap) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - now);
  auto c = std::chrono::duration_cast<std::chrono::milliseconds>(cap);
  if (d < std::chrono::milliseconds(0)) return 0;
  return static_cast<int>(std::min(d, c).count());
}

// Hexadecimal SHA-256 of the bytes.
std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, so the byte 0xaf is written as "af".
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

}  // namespace

std::string AgentVersion() { return QOR_VERSION; }

Agent::Agent(Config config, AgentParts parts, AgentTimings timings)
    : config_(std::move(config)),
      parts_(std::move(parts)),
      timings_(timings),
      server_({config_.server_url, config_.client_id, config_.token, config_.enroll_key}) {}

// Forced, because the one-second limit in saveOffsets could otherwise skip the last position.
Agent::~Agent() { saveOffsets(true); }

Status Agent::Start() {
  auto q = RecordQueue::Open(config_.state_dir + "/queue", static_cast<uint64_t>(config_.queue_max_bytes));
  if (!q) return std::unexpected(q.error());
  queue_.emplace(std::move(*q));
  // registered_ is still false here, so these wait in pending_events_ until a flush after
  // registration.
  for (const auto& n : parts_.notices) reportOnce("notice", n);
  // The position found at start counts as saved, so nothing is written until the follower moves
  // on.
  if (parts_.access_log) saved_offset_ = parts_.access_log->Position();
  if (auto text = LoadLastPolicy(config_.state_dir)) {
    auto policy = ParsePolicy(*text);
    if (!policy) {
      // An unreadable saved policy does not fail Start: applied_ stays false, so the first fetch
      // names no tag and asks for the whole document.
      reportOnce("error", "保存的策略无法读取: " + policy.error().message);
    } else if (auto s = apply(*policy); s) {
      // Named in the first fetch: a policy unchanged meanwhile is a 304.
      applied_etag_ = LoadPolicyTag(config_.state_dir);
      // applied() copies applied_etag_ into state_, so the tag must be set before it.
      // applied_digest_ stays empty: it covers a whole answer body, while the state folder holds
      // only the policy text, so a first 200 answer is applied again.
      applied(&*policy, "");
      log::Printf("已恢复上次应用的策略（{} 条封禁，{} 条规则）", policy->blocked_ips.size(), policy->rules.size());
    }
  }
  return {};
}

Status Agent::registerNow() {
  // The registration reports the address this host reaches the server
  // from, known once a connection was made.
  std::vector<Command> ignored;
  // Made only for the connection; the result is dropped because Register right after it meets and
  // returns the same kind of failure.
  if (server_.LocalAddress().empty()) (void)server_.Heartbeat(ignored);
  std::string host = hostName();
  RegisterInfo info{config_.client_name.empty() ? host : config_.client_name, host, server_.LocalAddress(),
                    osName(), AgentVersion()};
  auto r = server_.Register(info);
  if (!r) return std::unexpected(r.error());
  if (r->code != 0) return Fail("注册失败: " + r->message);
  if (!registered_) log::Printf("已向 {} 注册，客户端 ID {}", config_.server_url, config_.client_id);
  registered_ = true;
  return {};
}

Status Agent::fetchAndApply(bool after_register) {
  // A tag is named only while its document is enforced. After a disable or before a first apply
  // none is sent, since a 304 would leave the agent with nothing to apply.
  auto answer = server_.FetchPolicyBody(applied_ && !disabled_ ? applied_etag_ : "");
  if (!answer) return std::unexpected(answer.error());
  return takeAnswer(std::move(*answer), after_register);
}

Status Agent::takeAnswer(PolicyFetch answer, bool after_register) {
  // The watch waits for the document after this one, whatever becomes of it.
  if (watch_) watch_->Hold(answer.etag);
  if (answer.status == 304) return {};
  // A server without ETags answers the same bytes while the policy stands:
  // those applied already cost a digest, not a parse (a large block list
  // takes far longer to read than to compare).
  std::string digest = Sha256(answer.body);
  // The digest changes only after a successful apply, so a document that failed to apply does not
  // stop here and is tried again when it next arrives.
  if (applied_ && !disabled_ && digest == applied_digest_) return {};
  auto r = ParseReply(answer.body, answer.status);
  // Frees the raw text before the parsed data is written out as text again, which keeps the peak
  // memory of a large policy down.
  answer.body = std::string();
  if (!r) return std::unexpected(r.error());
  // The second round passes true, so the recursion is at most one level deep: 401, register,
  // fetch, and a further 401 ends as an error.
  if (r->code == 401) {
    registered_ = false;
    if (after_register) return Fail("获取策略失败: " + r->message);
    if (auto s = registerNow(); !s) return s;
    return fetchAndApply(true);
  }
  if (r->code == 403) {
    disable();
    return {};
  }
  if (r->code != 0) return Fail("获取策略失败: " + r->message);
  // disable() emptied the digest and the tag, so the document below is applied in full even if it
  // equals the one enforced before.
  if (disabled_) {
    disabled_ = false;
    log::Print("客户端已重新启用");
    report({"notice", "客户端已重新启用，恢复执行策略", "", ""});
  }
  Status s = applyDocument(r->data, digest, answer.etag);
  // Reading the document took many small blocks, all free again now.
  malloc_trim(0);
  return s;
}

// The answer's data is turned back into text because that same text is both parsed here and saved
// for the next start. A failure at parsing or applying leaves the digest, the tag and the saved
// policy as they were. A failure to save is only reported, since the policy is already enforced by
// then.
Status Agent::applyDocument(Json& data, const std::string& digest, const std::string& etag) {
  std::string text = Dump(data);
  // Drops the tree before ParsePolicy builds its own structures from the text.
  data = nullptr;
  auto policy = ParsePolicy(text);
  if (!policy) {
    std::string message = "策略无法解析: " + policy.error().message;
    reportOnce("error", message);
    applied(nullptr, message);
    return std::unexpected(policy.error());
  }
  Status s = apply(*policy);
  if (!s) {
    applied(nullptr, s.error().message);
    return s;
  }
  // Digest and tag are set before applied(), which copies the tag into what heartbeats report.
  applied_digest_ = digest;
  applied_etag_ = etag;
  applied(&*policy, "");
  if (auto saved = SaveLastPolicy(config_.state_dir, text, etag); !saved)
    reportOnce("error", "无法保存策略: " + saved.error().message);
  return s;
}

// With a null policy only the error changes: tag, time and counts still describe the last policy
// that was applied in full. Setting state_changed_ makes Run bring the next heartbeat forward.
void Agent::applied(const Policy* policy, const std::string& error) {
  if (policy) {
    state_.etag = applied_etag_;
    state_.applied_at = FormatRFC3339(Now());
    state_.entries = static_cast<int64_t>(policy->blocked_ips.size());
    state_.rules = static_cast<int64_t>(policy->rules.size());
  }
  state_.error = error;
  has_state_ = true;
  state_changed_ = true;
}

// One enforcer's failure does not keep the policy from the others or from the sources. With three
// enforcers of which the first and third fail, the second still applies and the caller gets the
// first one's message. applied_ is left alone on failure, so after an earlier success repair()
// goes on.
Status Agent::apply(const Policy& policy) {
  Status result;
  for (auto& e : parts_.enforcers) {
    auto out = e->Apply(policy);
    if (!out) {
      std::string message = e->Name() + " 应用策略失败: " + out.error().message;
      log::Print(message);
      reportOnce("error", message);
      if (result) result = Fail(message);
      continue;
    }
    for (const auto& n : out->notices) reportOnce("notice", n);
  }
  for (auto& s : parts_.sources) s->OnPolicy(policy);
  // Rebuilt even when an enforcer failed; fill() takes rule names from here.
  rule_names_.clear();
  for (const auto& r : policy.rules) rule_names_[r.id] = r.name;
  if (!result) return result;
  // Errors of earlier applies are reported again should they come back.
  std::erase_if(reported_, [](const std::string& t) { return t.rfind("error\n", 0) == 0; });
  applied_ = true;
  return {};
}

// Each fetch of a disabled client can bring another 403, so the early return makes the clearing
// and the notice happen once. Emptying the digest and the tag keeps a later answer from passing as
// already applied.
void Agent::disable() {
  if (disabled_) return;
  disabled_ = true;
  applied_ = false;
  applied_digest_.clear();
  applied_etag_.clear();
  for (auto& e : parts_.enforcers)
    if (auto s = e->Clear(); !s) reportOnce("error", e->Name() + " 清除规则失败: " + s.error().message);
  // Without a saved policy a restart while disabled enforces nothing either.
  (void)SaveLastPolicy(config_.state_dir, "");
  // Runs after the tag was emptied, so heartbeats report no tag, 0 entries and 0 rules.
  applied(&kNothing, "");
  log::Print("客户端已被禁用，已清除全部规则");
  report({"notice", "客户端已被禁用，已清除全部规则", "", ""});
}

Status Agent::heartbeat() {
  std::vector<Command> commands;
  // Cleared before sending. If the call fails the state is not lost, as each heartbeat carries
  // state_ whole once has_state_ is set.
  state_changed_ = false;
  auto r = server_.Heartbeat(commands, has_state_ ? &state_ : nullptr);
  if (!r) return std::unexpected(r.error());
  // Only registers again; the state goes out with the next heartbeat.
  if (r->code == 401) {
    registered_ = false;
    return registerNow();
  }
  if (r->code != 0) return Fail("心跳失败: " + r->message);
  for (const auto& c : commands) runCommand(c);
  return {};
}

// Knows the one action "update" and answers anything else with an error event. The events on the
// update's outcome carry the command's id.
void Agent::runCommand(const Command& command) {
  if (command.action != "update") {
    report({"error", "未知命令: " + command.action, "", command.id});
    return;
  }
  log::Print("收到更新命令，开始更新");
  auto outcome = ApplyUpdate({UpdateServer(config_.update_url), ProgramPath()});
  if (!outcome) {
    log::Print("客户端更新失败: " + outcome.error().message);
    report({"error", "客户端更新失败: " + outcome.error().message, "", command.id});
    return;
  }
  if (!outcome->replaced) {
    report({"update", "客户端已是最新版本 " + outcome->version, "", command.id});
    return;
  }
  log::Print("客户端已更新到 " + outcome->version + "，正在重启");
  // Both the event and the log position go out before the restart is asked for, because systemd
  // may stop this process at any moment after that.
  report({"update", "客户端已更新到 " + outcome->version + "，正在重启", "", command.id});
  saveOffsets(true);
  // --no-block: systemd stops this process as part of the restart; waiting
  // for that here would wait for ourselves.
  if (auto r = sys::Run({"systemctl", "restart", "--no-block", "qor-client"}); !r)
    report({"error", "客户端已更新，但重启失败: " + r.error().message, "", ""});
}

// Leaves a country the source already set. "-" stands for a lookup without a result, which keeps
// the field from being empty. Rule id 0 means no rule, and an id the current policy does not have
// leaves the name empty.
void Agent::fill(AccessRecord& r) const {
  if (r.country.empty()) {
    if (parts_.geo) {
      common::GeoLocation loc = parts_.geo->Lookup(r.source_ip);
      r.country = loc.country.empty() ? "-" : loc.country;
      r.province = loc.province;
      r.city = loc.city;
      r.district = loc.district;
    } else {
      r.country = "-";
    }
  }
  if (r.rule_id != 0 && r.rule_name.empty())
    if (auto it = rule_names_.find(r.rule_id); it != rule_names_.end()) r.rule_name = it->second;
}

void Agent::collect() {
  std::vector<AccessRecord> batch;
  for (auto& s : parts_.sources) {
    // A source that has caught up stops after its first chunk; one that is behind gives way to the
    // next source after 100.
    for (int chunk = 0; chunk < kChunksPerCollect; ++chunk) {
      batch.clear();
      if (auto st = s->Collect(batch); !st) {
        reportOnce("error", s->Name() + " 读取记录失败: " + st.error().message);
        break;
      }
      if (!batch.empty()) {
        for (auto& r : batch) fill(r);
        if (auto st = queue_->Append(batch); !st) reportOnce("error", "无法写入记录队列: " + st.error().message);
      }
      if (!s->Behind()) break;
    }
  }
  // Comes after the appends: with the position saved first, a stop in between would skip records
  // that never reached the queue.
  saveOffsets(false);
}

// A batch is peeked, sent and popped only once the server has answered, so a failure on the way
// leaves it in the queue to be sent again.
Status Agent::sendRecords(bool everything) {
  // The shift turns the limit in bytes into MB for the message: 104857600 gives 100.
  if (uint64_t dropped = queue_->TakeDropped()) {
    report({"error",
            fmt::format("访问记录队列已满（上限 {} MB），已丢弃 {} 条记录", config_.queue_max_bytes >> 20, dropped), "",
            ""});
  }
  // Without `everything` a call ends after 50 batches, at most 50,000 records; the rest waits for
  // the next send.
  for (int round = 0; everything || round < kBatchesPerRound; ++round) {
    auto batch = queue_->Peek(kBatch);
    if (!batch) return std::unexpected(batch.error());
    if (batch->lines.empty()) return {};
    auto r = server_.SendLogs(batch->lines);
    if (!r) return std::unexpected(r.error());
    // The batch stays queued. In Run the next periodic fetch registers again, and sending resumes
    // after that.
    if (r->code == 401) {
      registered_ = false;
      return Fail("发送记录失败: " + r->message);
    }
    if (r->code == 400) {
      // The server will never take this batch: keeping it would stop every
      // later one.
      reportOnce("error", "服务端拒绝了一批访问记录: " + r->message);
    } else if (r->code != 0) {
      return Fail("发送记录失败: " + r->message);
    }
    if (auto s = queue_->Pop(*batch); !s) return s;
  }
  return {};
}

// Without an enforced policy there is nothing to put back. Restored rules go through report(), not
// reportOnce(), so each removal is told.
void Agent::repair() {
  if (disabled_ || !applied_) return;
  for (auto& e : parts_.enforcers) {
    auto r = e->Repair();
    if (!r) {
      reportOnce("error", e->Name() + " 修复失败: " + r.error().message);
    } else if (*r) {
      log::Print(e->Name() + " 的规则被外部移除，已恢复");
      report({"notice", e->Name() + " 的规则被外部移除，已恢复", "", ""});
    }
  }
}

void Agent::report(Event event) {
  // With 100 events waiting the oldest makes room, so the newest 100 are kept.
  if (pending_events_.size() >= kMaxPendingEvents) pending_events_.pop_front();
  pending_events_.push_back(std::move(event));
  if (registered_) flushEvents();
}

// The key joins type and text, so the same text may go out once as an error and once as a notice.
// apply() finds the error keys by their "error\n" prefix and forgets them after a success; notice
// keys stay, so the two places must agree on the form.
void Agent::reportOnce(const std::string& type, const std::string& message) {
  if (!reported_.insert(type + "\n" + message).second) return;
  if (type == "error") log::Print(message);
  report({type, message, "", ""});
}

// Sends from the front, in order, and stops at the first event that gets no answer or a 401; that
// event stays first in line for the next flush.
void Agent::flushEvents() {
  while (!pending_events_.empty()) {
    auto r = server_.SendEvent(pending_events_.front());
    if (!r) return;
    if (r->code == 401) {
      registered_ = false;
      return;
    }
    // Sent, or refused for good (an empty text, say): either way done.
    pending_events_.pop_front();
  }
}

void Agent::saveOffsets(bool force) {
  if (!parts_.access_log) return;
  LogOffset now = parts_.access_log->Position();
  // The inode counts too: after a rotation the new file can stand at the same offset as the old
  // one.
  if (now.inode == saved_offset_.inode && now.offset == saved_offset_.offset) return;
  auto t = Clock::now();
  // A save skipped here is not lost, as saved_offset_ still differs and a later call writes it.
  // The same holds after a failed save.
  if (!force && t - offsets_saved_at_ < std::chrono::seconds(1)) return;
  if (auto s = SaveOffsets(config_.state_dir, {{parts_.access_log->Path(), now}}); !s) {
    reportOnce("error", "无法保存日志位置: " + s.error().message);
    return;
  }
  saved_offset_ = now;
  offsets_saved_at_ = t;
}

Status Agent::RunOnce() {
  if (auto s = registerNow(); !s) return s;
  if (auto s = fetchAndApply(); !s) return s;
  collect();
  if (auto s = sendRecords(true); !s) return s;
  flushEvents();
  // flushEvents returns nothing, so events left in the list are the sign that sending failed.
  if (!pending_events_.empty()) return Fail("事件未能发送到服务端");
  return {};
}

void Agent::Run(const std::atomic<bool>& stop) {
  std::mt19937 rng(std::random_device{}());
  auto jittered = [&] {
    // A base of 30000 ms gives intervals from 27000 to 33000 ms.
    auto base = timings_.heartbeat.count();
    std::uniform_int_distribution<long> d(base * 9 / 10, base * 11 / 10);
    return std::chrono::milliseconds(d(rng));
  };
  auto now = Clock::now();
  // Fetching and collecting are due in the first turn; the other tasks wait out their interval
  // first.
  Clock::time_point next_fetch = now, next_heartbeat = now + jittered(), next_send = now + timings_.send,
                    next_repair = now + timings_.repair, next_collect = now;
  if (auto s = registerNow(); !s) log::Print("注册失败，稍后重试: " + s.error().message);
  std::string last_failure;
  // Three failures with the same text give one line, and the success after them gives one line
  // about the recovery.
  auto note = [&](const Status& s) {
    // One line per change of the server's condition, not one per attempt.
    std::string text = s ? "" : s.error().message;
    if (text != last_failure && !text.empty()) log::Print(text);
    if (text.empty() && !last_failure.empty()) log::Print("与服务端的连接已恢复");
    last_failure = text;
  };

  if (config_.policy_wait > 0) {
    watch_ = std::make_unique<PolicyWatch>(
        ServerIdentity{config_.server_url, config_.client_id, config_.token, config_.enroll_key},
        std::chrono::seconds(config_.policy_wait), timings_.fetch);
  }
  std::vector<pollfd> fds;
  // Sources without a descriptor cannot wake the poll; they are read when next_collect comes
  // round.
  for (auto& s : parts_.sources)
    if (s->Fd() >= 0) fds.push_back({s->Fd(), POLLIN, 0});
  if (watch_) fds.push_back({watch_->Fd(), POLLIN, 0});
  Clock::time_point last_heartbeat{};

  while (!stop.load()) {
    now = Clock::now();
    if (watch_) {
      // Taken before the periodic fetch, so a fetch in the same turn already names this document
      // and can be answered with a 304.
      if (auto answer = watch_->Take()) note(takeAnswer(std::move(*answer), false));
    }
    if (now >= next_fetch) {
      // Registration lost to a 401 is regained here, so it is retried once per fetch interval.
      Status s = registered_ ? Status{} : registerNow();
      if (s) s = fetchAndApply();
      note(s);
      next_fetch = now + timings_.fetch;
    }
    // What the host enforces reaches the console soon after it changed.
    if (state_changed_) next_heartbeat = std::min(next_heartbeat, std::max(now, last_heartbeat + timings_.report_gap));
    if (now >= next_heartbeat) {
      if (registered_) note(heartbeat());
      last_heartbeat = now;
      next_heartbeat = now + jittered();
    }
    if (now >= next_repair) {
      repair();
      next_repair = now + timings_.repair;
    }
    collect();
    next_collect = now + timings_.collect;
    // 512 * 1000 is 512,000 bytes: a queue that full is sent ahead of its interval. While
    // unregistered, records simply stay queued and the timer moves on.
    if (now >= next_send || queue_->Bytes() >= 512 * kBatch) {
      if (registered_) {
        note(sendRecords(false));
        flushEvents();
      }
      next_send = now + timings_.send;
    }

    // Read again because the work above may have taken long; the old value would make the wait too
    // long.
    now = Clock::now();
    auto wake = std::min({next_fetch, next_heartbeat, next_repair, next_collect, next_send});
    int timeout = millisUntil(wake, now, std::chrono::seconds(1));
    // Which descriptor woke the poll is not looked at, since each turn collects from all sources
    // and asks the watch anyway.
    for (auto& p : fds) p.revents = 0;
    if (timeout > 0) ::poll(fds.data(), fds.size(), timeout);
  }
  // Joins the watch's thread before Run returns; a document not yet taken goes with it.
  watch_.reset();
  saveOffsets(true);
}

}  // namespace qor::agent
