#include "agent/enforce/iptables.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "agent/enforce/ipv4.h"
#include "agent/sys/run.h"
#include "pkg/common/chain.h"

namespace qor::agent {

namespace {

// ipset refuses timeouts above this many seconds (about 24.8 days).
constexpr int64_t kMaxTimeout = 2147483;
// An entry whose timeout was capped is written again this long before the
// capped timeout would let it go.
constexpr int64_t kRefreshMargin = 86400;
// NFLOG records per source and second, at most (burst the same).
constexpr int kLogPerSecond = 10;
// iptables' multiport takes at most 15 ports per rule.
constexpr size_t kMultiportMax = 15;
// A set is made to hold at least this many entries (ipset's default), and
// twice the entries it is filled with, so that it takes the difference of
// later applies until it doubles.
constexpr size_t kMinMaxelem = 65536;
// Notices list at most this many unusable entries by name.
constexpr size_t kNoticeExamples = 5;

int64_t secondsSinceEpoch(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Sorted entries, one per network: of duplicates the longest-lived wins
// (0, no end, outlives everything).
template <class Source>
std::vector<IptablesPlan::Entry> entries(const std::vector<Source>& list, std::string_view what,
                                         std::vector<std::string>& notices) {
  std::vector<IptablesPlan::Entry> out;
  out.reserve(list.size());
  std::vector<std::string_view> bad;
  size_t badCount = 0;
  for (const Source& s : list) {
    auto key = ParseNetKey(s.ip);
    if (!key) {
      if (bad.size() < kNoticeExamples) bad.push_back(s.ip);
      ++badCount;
      continue;
    }
    out.push_back({*key, s.expire_at ? std::max<int64_t>(1, secondsSinceEpoch(*s.expire_at)) : 0});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.key != b.key) return a.key < b.key;
    return (a.expires == 0 ? INT64_MAX : a.expires) > (b.expires == 0 ? INT64_MAX : b.expires);
  });
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key == b.key; }),
            out.end());
  if (badCount > 0) {
    std::string examples;
    for (std::string_view b : bad) examples += fmt::format("{}{}", examples.empty() ? "" : ", ", b);
    notices.push_back(fmt::format("{}中有 {} 个地址无法识别，已跳过: {}", what, badCount, examples));
  }
  return out;
}

std::optional<int> parsePort(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
    return std::nullopt;
  return port;
}

struct RateLimit {
  int port = 0;
  int count = 0;
  char unit = 's';  // 's', 'm' or 'h'
};

// "PORT:N/s", "PORT:N/m", "PORT:N/h" (also "/sec", "/min", "/hour").
std::optional<RateLimit> parseRateLimit(std::string_view text) {
  size_t colon = text.find(':');
  size_t slash = text.find('/');
  if (colon == std::string_view::npos || slash == std::string_view::npos || slash < colon) return std::nullopt;
  auto port = parsePort(text.substr(0, colon));
  auto count = parsePort(text.substr(colon + 1, slash - colon - 1));  // same digits rule, 1-65535
  std::string_view unit = text.substr(slash + 1);
  RateLimit r;
  if (unit == "s" || unit == "sec" || unit == "second") r.unit = 's';
  else if (unit == "m" || unit == "min" || unit == "minute") r.unit = 'm';
  else if (unit == "h" || unit == "hour") r.unit = 'h';
  else return std::nullopt;
  if (!port || !count) return std::nullopt;
  r.port = *port;
  r.count = *count;
  return r;
}

uint64_t fnv1a(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// hashlimit tables are found by name alone (15 bytes at most), and a rule
// that names an existing table gets that table's rate: each rate gets a
// name of its own, derived from everything that sets it.
std::string hashlimitName(std::string_view tag, std::string_view what) {
  return fmt::format("q{}{:012x}", tag, fnv1a(what) & 0xffffffffffffull);
}

const char* unitName(char unit) { return unit == 's' ? "sec" : unit == 'm' ? "min" : "hour"; }

// "-A ..." lines of a table's section in iptables-save output.
struct Table {
  std::set<std::string> chains;
  std::map<std::string, std::vector<std::string>> rules;  // chain -> "-A chain ..." lines
};

std::map<std::string, Table> parseSave(std::string_view save) {
  std::map<std::string, Table> tables;
  Table* current = nullptr;
  while (!save.empty()) {
    size_t end = save.find('\n');
    std::string_view line = save.substr(0, end);
    save = end == std::string_view::npos ? std::string_view{} : save.substr(end + 1);
    if (line.starts_with('*')) {
      current = &tables[std::string(line.substr(1))];
    } else if (current && line.starts_with(':')) {
      current->chains.insert(std::string(line.substr(1, line.find(' ') - 1)));
    } else if (current && line.starts_with("-A ")) {
      std::string_view rest = line.substr(3);
      current->rules[std::string(rest.substr(0, rest.find(' ')))].emplace_back(line);
    }
  }
  return tables;
}

bool jumpsTo(std::string_view rule, std::string_view chain) {
  std::string needle = fmt::format(" -j {}", chain);
  size_t at = rule.find(needle);
  return at != std::string_view::npos && (at + needle.size() == rule.size() || rule[at + needle.size()] == ' ');
}

// Lines that leave exactly one jump from `hook` to `chain`, as its first
// rule; empty when that is already so.
std::string jumpFix(const Table& table, const std::string& hook, const std::string& chain) {
  auto it = table.rules.find(hook);
  static const std::vector<std::string> none;
  const std::vector<std::string>& rules = it == table.rules.end() ? none : it->second;
  const std::string first = fmt::format("-A {} -j {}", hook, chain);
  size_t jumps = std::count_if(rules.begin(), rules.end(), [&](const std::string& r) { return jumpsTo(r, chain); });
  if (!rules.empty() && rules.front() == first && jumps == 1) return {};
  std::string out;
  for (const std::string& r : rules)
    if (jumpsTo(r, chain)) out += "-D" + r.substr(2) + "\n";
  out += fmt::format("-I {} 1 -j {}\n", hook, chain);
  return out;
}

Result<std::set<std::string>> listSets() {
  auto r = sys::Run({"ipset", "list", "-n"});
  if (!r) return std::unexpected(r.error());
  std::set<std::string> names;
  std::string_view out = r->out;
  while (!out.empty()) {
    size_t end = out.find('\n');
    if (end > 0) names.emplace(out.substr(0, end));
    if (end == std::string_view::npos) break;
    out = out.substr(end + 1);
  }
  return names;
}

// With `exist`, adding what is there already (a new timeout) or deleting
// what is not is no error.
Status restoreSets(const std::string& text, bool exist = false) {
  if (text.empty()) return {};
  auto r = exist ? sys::Run({"ipset", "-exist", "restore"}, {.input = text}) : sys::Run({"ipset", "restore"}, {.input = text});
  if (!r) return std::unexpected(r.error());
  return {};
}


// The "add" line of an entry into `set`, or nothing when its time is over.
// A timeout beyond ipset's limit is capped, and `refreshAt` set to when the
// entry must be written again.
void appendAdd(std::string& out, const std::string& set, const IptablesPlan::Entry& e, int64_t now,
               int64_t& refreshAt) {
  if (e.expires != 0 && e.expires <= now) return;
  out += "add ";
  out += set;
  out += ' ';
  AppendNetKey(out, e.key);
  if (e.expires != 0) {
    int64_t timeout = e.expires - now;
    if (timeout > kMaxTimeout) {
      timeout = kMaxTimeout;
      int64_t due = now + kMaxTimeout - kRefreshMargin;
      refreshAt = refreshAt == 0 ? due : std::min(refreshAt, due);
    }
    fmt::format_to(std::back_inserter(out), " timeout {}", timeout);
  }
  out += '\n';
}

// The lines (for `ipset -exist restore`) that turn `set`, filled from
// `before`, into `after`: networks gone are deleted (one already expired
// is no error under -exist), new ones added, and one whose end moved added
// again, which sets its new timeout (none: for good).
void appendPatch(std::string& out, const std::string& set, const std::vector<IptablesPlan::Entry>& before,
                 const std::vector<IptablesPlan::Entry>& after, int64_t now, int64_t& refreshAt) {
  auto del = [&](const IptablesPlan::Entry& e) {
    out += "del ";
    out += set;
    out += ' ';
    AppendNetKey(out, e.key);
    out += '\n';
  };
  size_t i = 0, j = 0;
  while (i < before.size() || j < after.size()) {
    if (j == after.size() || (i < before.size() && before[i].key < after[j].key)) {
      del(before[i++]);
    } else if (i == before.size() || after[j].key < before[i].key) {
      appendAdd(out, set, after[j++], now, refreshAt);
    } else {
      const IptablesPlan::Entry &was = before[i++], &is = after[j++];
      if (was.expires == is.expires) continue;
      if (is.expires != 0 && is.expires <= now) del(is);
      else appendAdd(out, set, is, now, refreshAt);
    }
  }
}

// Our chains' rules in iptables-save's words, filter chain first.
std::vector<std::string> chainRules(const std::map<std::string, Table>& tables, const std::string& filter,
                                    const std::string& nat) {
  std::vector<std::string> out;
  auto take = [&](const char* table, const std::string& chain) {
    auto t = tables.find(table);
    if (t == tables.end()) return;
    auto it = t->second.rules.find(chain);
    if (it != t->second.rules.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    out.emplace_back();  // keeps one chain's last rule apart from the other's first
  };
  take("filter", filter);
  take("nat", nat);
  return out;
}

}  // namespace

Result<IptablesTools> ChooseIptablesTools(std::string_view backend) {
  if (backend == "nft") return IptablesTools{"iptables-nft-save", "iptables-nft-restore"};
  if (backend == "legacy") return IptablesTools{"iptables-legacy-save", "iptables-legacy-restore"};
  if (backend != "auto" && !backend.empty()) return Fail(fmt::format("未知的 iptables 后端: {}", backend));
  // Whether a backend's tables hold any rule; a backend not installed holds
  // none. iptables-legacy-save lists only the tables that exist, so looking
  // loads nothing into the kernel.
  auto holdsRules = [](const char* save) {
    if (sys::FindProgram(save).empty()) return false;
    auto r = sys::Run({save});
    return r && r->out.find("\n-A ") != std::string::npos;
  };
  const bool legacy = holdsRules("iptables-legacy-save");
  const bool nft = holdsRules("iptables-nft-save");
  if (legacy && !nft) return IptablesTools{"iptables-legacy-save", "iptables-legacy-restore"};
  if (nft && !legacy) return IptablesTools{"iptables-nft-save", "iptables-nft-restore"};
  return IptablesTools{"iptables-save", "iptables-restore"};
}

Status CheckChainName(std::string_view chain) {
  if (common::ValidChainName(chain)) return {};
  return Fail(fmt::format("链名 {} 无效 (只能包含字母、数字、_ 和 -，最多 {} 个字符，且不能是系统内置链)", chain,
                          common::kMaxChainName));
}

IptablesPlan PlanIptables(const Policy& policy, const IptablesOptions& options) {
  IptablesPlan plan;
  plan.block = entries(policy.blocked_ips, "封禁列表", plan.notices);
  plan.allow = entries(policy.allowed_ips, "白名单", plan.notices);

  const std::string& chain = options.chain;
  const std::string blockSet = chain + "_block", allowSet = chain + "_allow";
  const std::string logLimit = fmt::format("-m hashlimit --hashlimit-upto {0}/sec --hashlimit-burst {0} "
                                           "--hashlimit-mode srcip --hashlimit-name {1}",
                                           kLogPerSecond, hashlimitName("l", chain));
  auto nflog = [&](std::string_view prefix) {
    return fmt::format("{} -j NFLOG --nflog-group {} --nflog-prefix {}", logLimit, options.nflog_group, prefix);
  };
  std::string& f = plan.filter_rules;
  auto add = [&](std::string_view rule) { fmt::format_to(std::back_inserter(f), "-A {} {}\n", chain, rule); };

  add(fmt::format("-m set --match-set {} src -j ACCEPT", allowSet));
  const BlockPage& page = policy.block_page;
  const bool redirect = page.enabled && !page.web_ports.empty() && page.listen_port > 0 && page.listen_port <= 65535;
  if (redirect) add(fmt::format("-p tcp -m set --match-set {} src -m tcp --dport {} -j ACCEPT", blockSet, page.listen_port));
  add(fmt::format("-m set --match-set {} src {}", blockSet, nflog("qor:ip")));
  add(fmt::format("-m set --match-set {} src -j DROP", blockSet));

  for (const Rule& rule : policy.rules) {
    const bool observe = rule.action == "log";
    const std::string logPrefix = fmt::format("qor:{}:{}", observe ? "log" : "rule", rule.id);
    if (rule.type == "port_allow" || rule.type == "port_deny") {
      auto port = parsePort(rule.pattern);
      if (!port) {
        plan.notices.push_back(fmt::format("规则 {} 的端口无法识别: {}", rule.name, rule.pattern));
        continue;
      }
      const std::string match = fmt::format("-p tcp -m tcp --dport {}", *port);
      if (observe) {
        add(fmt::format("{} -m conntrack --ctstate NEW {}", match, nflog(logPrefix)));
      } else if (rule.type == "port_allow") {
        add(match + " -j ACCEPT");
      } else {
        add(fmt::format("{} {}", match, nflog(logPrefix)));
        add(match + " -j DROP");
      }
    } else if (rule.type == "rate_limit") {
      auto limit = parseRateLimit(rule.pattern);
      if (!limit) {
        plan.notices.push_back(fmt::format("规则 {} 的限速格式无法识别: {}", rule.name, rule.pattern));
        continue;
      }
      // Under the rate a packet passes each rule that tests the limit and
      // takes a token at each; the enforcing pair (log, then drop) tests it
      // twice, so its table holds twice the rate.
      const int per = observe ? 1 : 2;
      const std::string rate = fmt::format("{}/{}", limit->count * per, unitName(limit->unit));
      const std::string over = fmt::format(
          "-p tcp -m tcp --dport {} -m conntrack --ctstate NEW -m hashlimit --hashlimit-above {} "
          "--hashlimit-burst {} --hashlimit-mode srcip --hashlimit-name {}",
          limit->port, rate, limit->count * per,
          hashlimitName("r", fmt::format("{}|{}|{}|{}", chain, rule.id, limit->port, rate)));
      add(fmt::format("{} {}", over, nflog(logPrefix)));
      if (!observe) add(over + " -j DROP");
    }
  }

  if (redirect) {
    const std::string nat = chain + "_NAT";
    fmt::format_to(std::back_inserter(plan.nat_rules), "-A {} -m set --match-set {} src -j RETURN\n", nat, allowSet);
    for (size_t i = 0; i < page.web_ports.size(); i += kMultiportMax) {
      std::string ports;
      for (size_t j = i; j < std::min(page.web_ports.size(), i + kMultiportMax); ++j)
        ports += fmt::format("{}{}", ports.empty() ? "" : ",", page.web_ports[j]);
      fmt::format_to(std::back_inserter(plan.nat_rules),
                     "-A {} -p tcp -m multiport --dports {} -m set --match-set {} src -j REDIRECT --to-ports {}\n",
                     nat, ports, blockSet, page.listen_port);
    }
  }
  return plan;
}

IptablesEnforcer::IptablesEnforcer(IptablesOptions options) : options_(std::move(options)) {
  const std::string& c = options_.chain;
  names_ = {c, c + "_NAT", c + "_block", c + "_allow", c + "_block_new", c + "_allow_new"};
}

namespace {

// A digest of everything of a policy that this enforcer reads, so that the
// usual apply (nothing changed) costs one pass over the policy and nothing
// more.
uint64_t fingerprint(const Policy& p) {
  uint64_t h = 14695981039346656037ull;
  auto bytes = [&](std::string_view text) {
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;  // keeps "ab","c" apart from "a","bc"
  };
  auto number = [&](int64_t n) { bytes(std::string_view(reinterpret_cast<const char*>(&n), sizeof n)); };
  auto until = [](const std::optional<Clock::time_point>& t) { return t ? secondsSinceEpoch(*t) : -1; };
  number(static_cast<int64_t>(p.blocked_ips.size()));
  for (const BlockedEntry& e : p.blocked_ips) {
    bytes(e.ip);
    number(until(e.expire_at));
  }
  number(static_cast<int64_t>(p.allowed_ips.size()));
  for (const AllowedEntry& e : p.allowed_ips) {
    bytes(e.ip);
    number(until(e.expire_at));
  }
  for (const Rule& r : p.rules) {
    number(static_cast<int64_t>(r.id));
    bytes(r.name);
    bytes(r.type);
    bytes(r.pattern);
    bytes(r.action);
  }
  number(p.block_page.enabled);
  number(p.block_page.listen_port);
  for (int port : p.block_page.web_ports) number(port);
  return h;
}

}  // namespace

Status IptablesEnforcer::chooseTools() {
  if (tools_) return {};
  auto tools = ChooseIptablesTools(options_.backend);
  if (!tools) return std::unexpected(tools.error());
  tools_ = std::move(*tools);
  return {};
}

Result<sys::RunOutput> IptablesEnforcer::saveTables() const { return sys::Run({tools_->save}); }

Status IptablesEnforcer::restoreRules(const std::string& text) const {
  auto r = sys::Run({tools_->restore, "--noflush", "--wait"}, {.input = text});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<ApplyOutcome> IptablesEnforcer::Apply(const Policy& policy) {
  if (auto ok = CheckChainName(options_.chain); !ok) return std::unexpected(ok.error());
  const int64_t now = secondsSinceEpoch(Clock::now());
  const uint64_t print = fingerprint(policy);
  if (applied_ && print == fingerprint_ && (refresh_at_ == 0 || now < refresh_at_))
    return ApplyOutcome{.changed = false, .notices = last_.notices};
  if (auto ok = chooseTools(); !ok) return std::unexpected(ok.error());
  auto outcome = applyPlan(PlanIptables(policy, options_), now);
  if (outcome) fingerprint_ = print;
  return outcome;
}

Result<ApplyOutcome> IptablesEnforcer::applyPlan(IptablesPlan plan, int64_t now) {
  ApplyOutcome outcome{.changed = false, .notices = plan.notices};

  const bool refreshDue = refresh_at_ != 0 && now >= refresh_at_;
  const bool blockChanged = !applied_ || refreshDue || plan.block != last_.block;
  const bool allowChanged = !applied_ || refreshDue || plan.allow != last_.allow;
  const bool rulesChanged =
      !applied_ || plan.filter_rules != last_.filter_rules || plan.nat_rules != last_.nat_rules;
  if (!blockChanged && !allowChanged && !rulesChanged) return outcome;
  outcome.changed = true;

  // Until this apply completes, nothing is known to be in place.
  const bool wasApplied = applied_;
  applied_ = false;

  // 1. A changed set takes the difference when the host's set is the one
  // last written and the new entries fit it; otherwise a new set is filled
  // beside the enforcing one, to be swapped in. The sets' own names are
  // made (empty) when missing, so that the chains can refer to them.
  auto whole = [&](bool changed, const std::vector<IptablesPlan::Entry>& after,
                   const std::vector<IptablesPlan::Entry>& before, const std::string& name, size_t maxelem) {
    return changed && (!wasApplied || refreshDue || after.size() > maxelem || !setIntact(name, maxelem, before, now));
  };
  const bool blockWhole = whole(blockChanged, plan.block, last_.block, names_.block, block_maxelem_);
  const bool allowWhole = whole(allowChanged, plan.allow, last_.allow, names_.allow, allow_maxelem_);
  std::set<std::string> existing;
  if (blockWhole || allowWhole) {
    auto sets = listSets();
    if (!sets) return std::unexpected(sets.error());
    existing = std::move(*sets);
  }
  int64_t refreshAt = 0;
  std::string fill, swap, patch;
  size_t blockMaxelem = block_maxelem_, allowMaxelem = allow_maxelem_;
  auto fillSet = [&](const std::vector<IptablesPlan::Entry>& list, const std::string& name, const std::string& fresh,
                     size_t& maxelem) {
    const size_t n = list.size();
    size_t hashsize = 1024;
    while (hashsize < n) hashsize <<= 1;
    maxelem = std::max<size_t>(kMinMaxelem, 2 * n);
    if (existing.contains(fresh)) fmt::format_to(std::back_inserter(fill), "destroy {}\n", fresh);
    if (!existing.contains(name))
      fmt::format_to(std::back_inserter(fill), "create {} hash:net family inet hashsize 1024 maxelem {} timeout 0\n",
                     name, kMinMaxelem);
    fmt::format_to(std::back_inserter(fill), "create {} hash:net family inet hashsize {} maxelem {} timeout 0\n", fresh,
                   hashsize, maxelem);
    fill.reserve(fill.size() + n * (fresh.size() + 40));
    for (const IptablesPlan::Entry& e : list) appendAdd(fill, fresh, e, now, refreshAt);
    fmt::format_to(std::back_inserter(swap), "swap {} {}\ndestroy {}\n", fresh, name, fresh);
  };
  if (blockWhole) fillSet(plan.block, names_.block, names_.block_new, blockMaxelem);
  else if (blockChanged) appendPatch(patch, names_.block, last_.block, plan.block, now, refreshAt);
  if (allowWhole) fillSet(plan.allow, names_.allow, names_.allow_new, allowMaxelem);
  else if (allowChanged) appendPatch(patch, names_.allow, last_.allow, plan.allow, now, refreshAt);
  // A set not filled whole keeps the refresh time it had (0: none).
  if (!(blockWhole && allowWhole) && refresh_at_ != 0)
    refreshAt = refreshAt == 0 ? refresh_at_ : std::min(refreshAt, refresh_at_);

  auto dropFresh = [&] {
    std::string text;
    if (blockWhole) text += fmt::format("destroy {}\n", names_.block_new);
    if (allowWhole) text += fmt::format("destroy {}\n", names_.allow_new);
    (void)restoreSets(text);
  };
  if (auto ok = restoreSets(fill); !ok) {
    dropFresh();
    return std::unexpected(ok.error());
  }

  // 2. The chains, when their rules changed (or nothing is known of them),
  // and how iptables-save prints them now, for Repair.
  std::vector<std::string> written = written_rules_;
  if (rulesChanged) {
    auto saved = saveTables();
    if (!saved) {
      dropFresh();
      return std::unexpected(saved.error());
    }
    if (auto ok = writeChains(plan, saved->out); !ok) {
      dropFresh();
      return std::unexpected(ok.error());
    }
    auto after = saveTables();
    if (!after) {
      dropFresh();
      return std::unexpected(after.error());
    }
    written = chainRules(parseSave(after->out), names_.filter, names_.nat);
  }

  // 3. The new sets take over and the others take their difference. A
  // failure here leaves applied_ false: the next apply fills every set whole.
  if (auto ok = restoreSets(swap + patch, /*exist=*/true); !ok) {
    dropFresh();
    return std::unexpected(ok.error());
  }

  applied_ = true;
  last_ = std::move(plan);
  refresh_at_ = refreshAt;
  block_maxelem_ = blockMaxelem;
  allow_maxelem_ = allowMaxelem;
  written_rules_ = std::move(written);
  return outcome;
}

bool IptablesEnforcer::setIntact(const std::string& name, size_t maxelem,
                                 const std::vector<IptablesPlan::Entry>& written, int64_t now) const {
  auto r = sys::Run({"ipset", "list", "-t", name});
  if (!r) return false;
  auto number = [&](std::string_view label) -> std::optional<size_t> {
    size_t at = r->out.find(label);
    if (at == std::string::npos) return std::nullopt;
    const char* from = r->out.data() + at + label.size();
    size_t n = 0;
    auto [end, ec] = std::from_chars(from, r->out.data() + r->out.size(), n);
    if (ec != std::errc() || end == from) return std::nullopt;
    return n;
  };
  auto made = number(" maxelem ");
  auto count = number("Number of entries: ");
  if (!made || !count || *made != maxelem) return false;
  // Entries whose time is (nearly) over may or may not be gone yet.
  size_t live = std::count_if(written.begin(), written.end(),
                              [&](const IptablesPlan::Entry& e) { return e.expires == 0 || e.expires > now + 1; });
  return *count >= live && *count <= written.size();
}

// Writes both chains whole and puts each jump first in its hook. With
// iptables-nft each table commits on its own: when the nat table fails
// after the filter table went in, the chains are put back as `saved` (the
// iptables-save output read before) showed them.
Status IptablesEnforcer::writeChains(const IptablesPlan& plan, const std::string& saved) {
  auto tables = parseSave(saved);
  Table& filter = tables["filter"];
  Table& nat = tables["nat"];
  auto section = [](std::string_view table, const std::string& chain, std::string_view rules, std::string_view fix) {
    return fmt::format("*{}\n:{} - [0:0]\n{}{}COMMIT\n", table, chain, rules, fix);
  };
  std::string text = section("filter", names_.filter, plan.filter_rules, jumpFix(filter, "INPUT", names_.filter)) +
                     section("nat", names_.nat, plan.nat_rules, jumpFix(nat, "PREROUTING", names_.nat));
  auto ok = restoreRules(text);
  if (ok) return ok;

  auto join = [](const Table& t, const std::string& chain) {
    std::string out;
    if (auto it = t.rules.find(chain); it != t.rules.end())
      for (const std::string& r : it->second) out += r + "\n";
    return out;
  };
  std::string back = section("filter", names_.filter, join(filter, names_.filter), "") +
                     section("nat", names_.nat, join(nat, names_.nat), "");
  (void)restoreRules(back);
  return ok;
}

Status IptablesEnforcer::Clear() {
  applied_ = false;
  last_ = {};
  refresh_at_ = 0;
  written_rules_.clear();
  if (auto ok = chooseTools(); !ok) return ok;
  auto saved = saveTables();
  if (!saved) return std::unexpected(saved.error());
  auto tables = parseSave(saved->out);
  std::string text;
  auto clearTable = [&](std::string_view name, const std::string& hook, const std::string& chain) {
    const Table& t = tables[std::string(name)];
    std::string lines;
    if (auto it = t.rules.find(hook); it != t.rules.end())
      for (const std::string& r : it->second)
        if (jumpsTo(r, chain)) lines += "-D" + r.substr(2) + "\n";
    // Other chains that jump to ours would keep it from being deleted.
    for (const auto& [other, rules] : t.rules)
      if (other != hook && other != chain)
        for (const std::string& r : rules)
          if (jumpsTo(r, chain)) lines += "-D" + r.substr(2) + "\n";
    if (t.chains.contains(chain)) lines += fmt::format("-F {}\n-X {}\n", chain, chain);
    if (!lines.empty()) text += fmt::format("*{}\n{}COMMIT\n", name, lines);
  };
  clearTable("filter", "INPUT", names_.filter);
  clearTable("nat", "PREROUTING", names_.nat);
  if (!text.empty())
    if (auto ok = restoreRules(text); !ok) return ok;

  auto sets = listSets();
  if (!sets) return std::unexpected(sets.error());
  std::string destroy;
  for (const std::string* name : {&names_.block, &names_.allow, &names_.block_new, &names_.allow_new})
    if (sets->contains(*name)) destroy += fmt::format("destroy {}\n", *name);
  return restoreSets(destroy);
}

Result<bool> IptablesEnforcer::Repair() {
  if (!applied_) return false;
  auto saved = saveTables();
  if (!saved) return std::unexpected(saved.error());
  auto tables = parseSave(saved->out);
  Table& filter = tables["filter"];
  Table& nat = tables["nat"];
  // A chain flushed, deleted or any rule of it changed by hand, or a set
  // flushed or emptied: everything is written again.
  const int64_t now = secondsSinceEpoch(Clock::now());
  if (!filter.chains.contains(names_.filter) || !nat.chains.contains(names_.nat) ||
      chainRules(tables, names_.filter, names_.nat) != written_rules_ ||
      !setIntact(names_.block, block_maxelem_, last_.block, now) ||
      !setIntact(names_.allow, allow_maxelem_, last_.allow, now)) {
    applied_ = false;
    IptablesPlan plan = last_;
    auto ok = applyPlan(std::move(plan), now);
    if (!ok) return std::unexpected(ok.error());
    return true;
  }
  std::string fixFilter = jumpFix(filter, "INPUT", names_.filter);
  std::string fixNat = jumpFix(nat, "PREROUTING", names_.nat);
  if (fixFilter.empty() && fixNat.empty()) return false;
  std::string text;
  if (!fixFilter.empty()) text += "*filter\n" + fixFilter + "COMMIT\n";
  if (!fixNat.empty()) text += "*nat\n" + fixNat + "COMMIT\n";
  if (auto ok = restoreRules(text); !ok) return std::unexpected(ok.error());
  return true;
}

}  // namespace qor::agent
