#include "agent/enforce/iptables.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>

#include "agent/testutil/netns.h"

namespace qor::agent {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

constexpr int kWeb = 80;        // a web port of the block page
constexpr int kOther = 8080;    // a port the block page leaves alone
constexpr int kService = 2222;  // the port of the port rules
constexpr int kPage = 19999;    // where the block page listens

Rule portRule(uint64_t id, std::string type, std::string pattern, std::string action = "drop") {
  return Rule{.id = id, .name = fmt::format("rule {}", id), .type = std::move(type), .pattern = std::move(pattern),
              .action = std::move(action)};
}

TEST(PlanIptables, EntriesAreCanonicalDedupedAndSizedWhole) {
  Policy p;
  auto soon = Clock::now() + 1h;
  auto later = Clock::now() + 2h;
  p.blocked_ips = {{.ip = "10.1.2.3/8", .expire_at = soon}, {.ip = "10.0.0.0/8", .expire_at = later},
                   {.ip = "1.2.3.4"},  {.ip = "1.2.3.4/32", .expire_at = soon},
                   {.ip = "::1"},      {.ip = "1.2.3.256"}, {.ip = "01.2.3.4"}, {.ip = "0.0.0.0/0"}, {.ip = "1.2.3.4/"},
                   // read as the server takes them: the same address again
                   {.ip = " 1.2.3.4 "}, {.ip = "::ffff:1.2.3.4"}};
  IptablesPlan plan = PlanIptables(p, {});
  ASSERT_EQ(plan.block.size(), 2u);
  EXPECT_EQ(plan.block[0].expires, 0);  // no end outlives every end
  EXPECT_EQ(plan.block[1].expires, std::chrono::duration_cast<std::chrono::seconds>(later.time_since_epoch()).count());
  ASSERT_EQ(plan.notices.size(), 1u);
  EXPECT_NE(plan.notices[0].find("5 个地址无法识别"), std::string::npos) << plan.notices[0];

  // Patterns of rules: what is not understood is a notice, not a rule.
  p = {};
  p.rules = {portRule(1, "port_deny", "22"), portRule(2, "port_deny", "ssh"), portRule(3, "rate_limit", "80:100/m"),
             portRule(4, "rate_limit", "80:100/d"), portRule(5, "rate_limit", "80/m"), portRule(6, "ua_block", "*x*")};
  plan = PlanIptables(p, {});
  EXPECT_NE(plan.filter_rules.find("--dport 22 -j DROP"), std::string::npos);
  EXPECT_NE(plan.filter_rules.find("--hashlimit-above 200/min --hashlimit-burst 200"), std::string::npos);
  EXPECT_EQ(plan.notices, (std::vector<std::string>{"规则 rule 2 的端口无法识别: ssh", "规则 rule 4 的限速格式无法识别: 80:100/d",
                                                    "规则 rule 5 的限速格式无法识别: 80/m"}));
  for (std::string_view bad : {"", "INPUT", "PREROUTING", "a b", "QOR;x", "ABCDEFGHIJKLMNOPQRSTUV"})
    EXPECT_FALSE(CheckChainName(bad)) << bad;
  EXPECT_TRUE(CheckChainName("QOR-2_x"));
}

// A host namespace with a web server on every port the tests use (the
// block page port answers 403 "blocked", standing in for the agent's block
// page server), a visitor with three addresses, and the enforcer acting
// inside the host namespace.
class IptablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = NetnsPair::Create();
    ASSERT_TRUE(pair) << pair.error().message;
    net = std::move(*pair);
    std::string servers;
    for (int port : {kWeb, kOther, kService})
      servers += fmt::format("server {{ listen {}; location / {{ return 200 \"web {}\"; }} }}\n", port, port);
    servers += fmt::format("server {{ listen {}; location / {{ return 403 \"blocked\"; }} }}\n", kPage);
    auto n = Nginx::Start(net->host(), dir.path() / "nginx", servers, kPage);
    ASSERT_TRUE(n) << n.error().message;
    nginx = std::move(*n);
    options.chain = PidName("Q");
    enforcer = std::make_unique<IptablesEnforcer>(options);
    page.enabled = true;
    page.listen_port = kPage;
    page.web_ports = {kWeb};
  }

  Result<ApplyOutcome> apply(const Policy& p, IptablesEnforcer* e = nullptr) {
    return InNamespace(net->host(), [&] { return (e ? e : enforcer.get())->Apply(p); });
  }
  Result<bool> repair() {
    return InNamespace(net->host(), [&] { return enforcer->Repair(); });
  }
  std::string save() {
    auto r = net->RunInHost({"iptables-save", "-c"});
    return r ? r->out : "iptables-save failed: " + r.error().message;
  }
  std::string sets() {
    auto r = net->RunInHost({"ipset", "list", "-n"});
    return r ? r->out : "ipset failed: " + r.error().message;
  }
  Reach reach(int from, int port) { return net->Connect(from, port, 300ms); }

  Policy policy(std::vector<BlockedEntry> blocked = {}, std::vector<Rule> rules = {}) {
    Policy p;
    p.block_page = page;
    p.blocked_ips = std::move(blocked);
    p.rules = std::move(rules);
    return p;
  }
  std::string ip(int n) { return net->VisitorIp(n); }

  ScratchDir dir{"iptables"};
  std::unique_ptr<NetnsPair> net;
  std::unique_ptr<Nginx> nginx;
  IptablesOptions options;
  std::unique_ptr<IptablesEnforcer> enforcer;
  BlockPage page;
};

TEST_F(IptablesTest, ListedSourceIsDroppedAndShownTheBlockPageOnWebPorts) {
  ASSERT_TRUE(apply(policy({{.id = 1, .ip = ip(0)}})));
  EXPECT_EQ(reach(0, kOther), Reach::Dropped);
  HttpAnswer a = net->HttpGet(0, kWeb);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "blocked");
  EXPECT_EQ(net->HttpGet(1, kWeb).body, "web 80");
  EXPECT_EQ(reach(1, kOther), Reach::Answered);
  // The drop is logged for the packet source, and the jumps come first.
  std::string rules = save();
  EXPECT_NE(rules.find(fmt::format("-A INPUT -j {}", options.chain)), std::string::npos) << rules;
  EXPECT_NE(rules.find(fmt::format("-A PREROUTING -j {}_NAT", options.chain)), std::string::npos) << rules;
  EXPECT_NE(rules.find("--nflog-prefix \"qor:ip\""), std::string::npos) << rules;

  // A network entry covers its addresses; the page off drops web ports too.
  page.enabled = false;
  ASSERT_TRUE(apply(policy({{.id = 1, .ip = net->VisitorIp(0) + "/30"}})));
  EXPECT_EQ(net->HttpGet(0, kWeb, "/", {}, 300ms).reach, Reach::Dropped);
  EXPECT_EQ(reach(1, kOther), Reach::Dropped);

  // Removed from the list: reachable again.
  ASSERT_TRUE(apply(policy()));
  EXPECT_EQ(reach(0, kOther), Reach::Answered);
  EXPECT_EQ(net->HttpGet(0, kWeb).status, 200);
}

TEST_F(IptablesTest, EntriesExpireAndLargeListsAreWhole) {
  std::vector<BlockedEntry> list;
  list.push_back({.id = 1, .ip = ip(0)});
  list.push_back({.id = 2, .ip = ip(1), .expire_at = Clock::now() - 1s});  // over already
  // More entries than ipset's default set holds (65536).
  for (uint32_t i = 0; i < 70000; ++i)
    list.push_back({.id = 3 + i, .ip = fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 0xff, i & 0xff)});
  auto outcome = apply(policy(list));
  ASSERT_TRUE(outcome) << outcome.error().message;
  auto count = net->RunInHost({"ipset", "list", "-t", options.chain + "_block"});
  ASSERT_TRUE(count);
  EXPECT_NE(count->out.find("Number of entries: 70001"), std::string::npos) << count->out;
  EXPECT_EQ(reach(0, kOther), Reach::Dropped);
  EXPECT_EQ(reach(1, kOther), Reach::Answered);

  // An entry ends at its expiry without another apply.
  ASSERT_TRUE(apply(policy({{.id = 1, .ip = ip(0), .expire_at = Clock::now() + 3s}})));
  EXPECT_EQ(reach(0, kOther), Reach::Dropped);
  EXPECT_TRUE(WaitFor([&] { return reach(0, kOther) == Reach::Answered; }, 8s));
}

// A set once in place takes the difference of a changed list: the set is
// not made anew (its random initval stays), entries come and go, and a moved
// end is the entry's new timeout. A set that is not what was last written
// (flushed by hand) is filled whole again.
TEST_F(IptablesTest, ChangedListsApplyTheirDifference) {
  const std::string set = options.chain + "_block";
  auto header = [&] {
    auto r = net->RunInHost({"ipset", "list", "-t", set});
    if (!r) return std::string("ipset failed");
    size_t at = r->out.find("initval ");
    return at == std::string::npos ? r->out : r->out.substr(at, r->out.find('\n', at) - at);
  };
  auto members = [&] {
    auto r = net->RunInHost({"ipset", "list", set});
    return r ? r->out.substr(r->out.find("Members:")) : "ipset failed";
  };
  std::vector<BlockedEntry> list = {{.id = 1, .ip = ip(0)}, {.id = 2, .ip = ip(1), .expire_at = Clock::now() + 1h}};
  for (uint32_t i = 0; i < 1000; ++i) list.push_back({.id = 10 + i, .ip = fmt::format("10.9.{}.{}", i >> 8, i & 0xff)});
  ASSERT_TRUE(apply(policy(list)));
  const std::string made = header();
  Policy p = policy(list);
  p.allowed_ips = {{.ip = "10.9.0.1"}};
  ASSERT_TRUE(apply(p));  // the allowlist changes alone

  // ip(0): for good -> ends in 2 s; ip(1): ends in an hour -> for good;
  // ip(2) added; one of the thousand removed.
  list[0].expire_at = Clock::now() + 2s;
  list[1].expire_at.reset();
  list.push_back({.id = 3, .ip = ip(2)});
  list.erase(list.begin() + 2);
  ASSERT_TRUE(apply(policy(list)));
  EXPECT_EQ(header(), made);
  std::string now = members();
  EXPECT_NE(now.find(ip(1) + " timeout 0\n"), std::string::npos) << now;
  EXPECT_EQ(now.find("10.9.0.0 "), std::string::npos) << now;
  EXPECT_NE(now.find("10.9.3.231 "), std::string::npos) << now;
  EXPECT_EQ(reach(2, kOther), Reach::Dropped);
  EXPECT_EQ(reach(1, kOther), Reach::Dropped);
  EXPECT_TRUE(WaitFor([&] { return reach(0, kOther) == Reach::Answered; }, 8s));

  // Flushed by hand: the next change fills it whole, every entry back.
  ASSERT_TRUE(net->RunInHost({"ipset", "flush", set}));
  list.push_back({.id = 4, .ip = "10.10.0.1"});
  ASSERT_TRUE(apply(policy(list)));
  EXPECT_NE(header(), made);
  auto count = net->RunInHost({"ipset", "list", "-t", set});
  ASSERT_TRUE(count);
  EXPECT_NE(count->out.find(fmt::format("Number of entries: {}", list.size() - 1)), std::string::npos)
      << count->out;  // all but ip(0), whose time is over
  EXPECT_EQ(reach(1, kOther), Reach::Dropped);
}

TEST_F(IptablesTest, PortRulesApplyInDeliveredOrderAfterTheAllowlist) {
  ASSERT_TRUE(apply(policy({}, {portRule(1, "port_allow", "2222"), portRule(2, "port_deny", "2222"),
                                portRule(3, "port_deny", "8080")})));
  EXPECT_EQ(reach(0, kService), Reach::Answered);
  EXPECT_EQ(reach(0, kOther), Reach::Dropped);
  EXPECT_EQ(reach(0, kWeb), Reach::Answered);

  ASSERT_TRUE(apply(policy({}, {portRule(2, "port_deny", "2222"), portRule(1, "port_allow", "2222")})));
  EXPECT_EQ(reach(0, kService), Reach::Dropped);
  EXPECT_EQ(reach(0, kOther), Reach::Answered);
  EXPECT_NE(save().find("--nflog-prefix \"qor:rule:2\""), std::string::npos);

  // The allowlist comes ahead of every block, the block page's included.
  Policy p = policy({{.id = 1, .ip = ip(0)}}, {portRule(2, "port_deny", "2222")});
  p.allowed_ips = {{.ip = ip(0)}};
  ASSERT_TRUE(apply(p));
  EXPECT_EQ(reach(0, kService), Reach::Answered);
  EXPECT_EQ(net->HttpGet(0, kWeb).body, "web 80");
  EXPECT_EQ(reach(1, kService), Reach::Dropped);

  // Observe only: logged, not dropped.
  ASSERT_TRUE(apply(policy({}, {portRule(7, "port_deny", "2222", "log")})));
  EXPECT_EQ(reach(0, kService), Reach::Answered);
  std::string rules = save();
  size_t at = rules.find("--nflog-prefix \"qor:log:7\"");
  ASSERT_NE(at, std::string::npos) << rules;
  EXPECT_EQ(rules.substr(rules.rfind('\n', at) + 1, 3), "[1:") << "the one SYN logged: " << rules;
}

TEST_F(IptablesTest, RateLimitDropsASourceBeyondItsRate) {
  auto outcome = apply(policy({}, {portRule(4, "rate_limit", "2222:3/m"), portRule(5, "rate_limit", "2222-3/m")}));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->notices, std::vector<std::string>{"规则 rule 5 的限速格式无法识别: 2222-3/m"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reach(0, kService), Reach::Answered) << i;
  EXPECT_EQ(reach(0, kService), Reach::Dropped);
  EXPECT_EQ(reach(1, kService), Reach::Answered);  // per source
  EXPECT_EQ(reach(0, kOther), Reach::Answered);    // per port
}

TEST_F(IptablesTest, RepairPutsBackWhatOthersRemoved) {
  ASSERT_TRUE(apply(policy({{.id = 1, .ip = ip(0)}})));
  auto r = repair();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  ASSERT_TRUE(net->RunInHost({"iptables", "-D", "INPUT", "-j", options.chain}));
  EXPECT_EQ(reach(0, kOther), Reach::Answered);
  r = repair();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r);
  EXPECT_EQ(reach(0, kOther), Reach::Dropped);

  // Changes of every kind, each put right by one repair.
  const std::string& c = options.chain;
  const std::string set = c + "_block";
  const std::vector<std::vector<std::vector<std::string>>> changes = {
      // a rule put ahead of the jump, and a flushed chain
      {{"iptables", "-I", "INPUT", "1", "-j", "ACCEPT"}, {"iptables", "-t", "nat", "-F", c + "_NAT"}},
      // the jump replaced in place by a narrower one
      {{"iptables", "-R", "INPUT", "1", "-s", "192.0.2.1", "-j", c}},
      // the drop of listed sources replaced in place (same rule count)
      {{"iptables", "-R", c, "4", "-j", "RETURN"}},
      // the redirect to the block page replaced in place
      {{"iptables", "-t", "nat", "-R", c + "_NAT", "2", "-p", "tcp", "-j", "RETURN"}},
      // the block list emptied
      {{"ipset", "flush", set}},
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    for (const auto& argv : changes[i]) ASSERT_TRUE(net->RunInHost(argv)) << i;
    r = repair();
    ASSERT_TRUE(r) << i << ": " << r.error().message;
    EXPECT_TRUE(*r) << i;
    EXPECT_EQ(reach(0, kOther), Reach::Dropped) << i;
    EXPECT_EQ(net->HttpGet(0, kWeb).body, "blocked") << i;
    r = repair();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << i;
  }
  std::string rules = save();
  EXPECT_NE(rules.find(fmt::format("-A INPUT -j {}\n", options.chain)), std::string::npos);
}

// Either iptables backend enforces, repairs and clears alike, touching only
// its own tables; "auto" finds the backend whose tables hold the rules (an
// agent restarted on a host that uses that one).
TEST_F(IptablesTest, BothBackends) {
  const std::string& c = options.chain;
  auto saveOf = [&](const std::string& backend) {
    auto r = net->RunInHost({"iptables-" + backend + "-save"});
    return r ? r->out : "iptables-save failed: " + r.error().message;
  };
  Policy p = policy({{.id = 1, .ip = ip(0)}}, {portRule(1, "port_deny", "2222")});
  for (const std::string backend : {"legacy", "nft"}) {
    SCOPED_TRACE(backend);
    const std::string other = backend == "nft" ? "legacy" : "nft";
    IptablesEnforcer e({.chain = c, .backend = backend});
    auto applied = apply(p, &e);
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(reach(0, kOther), Reach::Dropped);
    EXPECT_EQ(net->HttpGet(0, kWeb).body, "blocked");
    EXPECT_EQ(reach(1, kService), Reach::Dropped);
    EXPECT_EQ(reach(1, kOther), Reach::Answered);
    EXPECT_NE(saveOf(backend).find("-A INPUT -j " + c + "\n"), std::string::npos) << saveOf(backend);
    EXPECT_EQ(saveOf(other).find(c), std::string::npos) << saveOf(other);

    ASSERT_TRUE(net->RunInHost({"iptables-" + backend, "-R", c, "4", "-j", "RETURN"}));
    auto repaired = InNamespace(net->host(), [&] { return e.Repair(); });
    ASSERT_TRUE(repaired) << repaired.error().message;
    EXPECT_TRUE(*repaired);
    EXPECT_EQ(reach(0, kOther), Reach::Dropped);

    IptablesEnforcer restarted({.chain = c});
    ASSERT_TRUE(InNamespace(net->host(), [&] { return restarted.Clear(); }));
    EXPECT_EQ(saveOf(backend).find(c), std::string::npos) << saveOf(backend);
    EXPECT_EQ(reach(0, kOther), Reach::Answered);
    EXPECT_EQ(sets(), "");
  }
  IptablesEnforcer unknown({.chain = c, .backend = "nftables"});
  EXPECT_FALSE(apply(p, &unknown));
}

TEST_F(IptablesTest, ClearLeavesNothing) {
  Policy p = policy({{.id = 1, .ip = ip(0)}}, {portRule(1, "rate_limit", "2222:5/s")});
  p.allowed_ips = {{.ip = ip(2)}};
  ASSERT_TRUE(apply(p));
  ASSERT_TRUE(InNamespace(net->host(), [&] { return enforcer->Clear(); }));
  EXPECT_EQ(save().find(options.chain), std::string::npos) << save();
  EXPECT_EQ(sets(), "");
  EXPECT_EQ(reach(0, kOther), Reach::Answered);
  // Clearing nothing succeeds; the next apply starts from nothing.
  ASSERT_TRUE(InNamespace(net->host(), [&] { return enforcer->Clear(); }));
  ASSERT_TRUE(apply(p));
  EXPECT_EQ(reach(0, kOther), Reach::Dropped);
}

TEST_F(IptablesTest, FailedApplyKeepsThePreviousRules) {
  Policy before = policy({{.id = 1, .ip = ip(0)}}, {portRule(1, "port_deny", "2222")});
  ASSERT_TRUE(apply(before));
  const std::string rulesBefore = save();

  // Rules the kernel refuses (NFLOG groups end at 65535), by an enforcer
  // that finds the rules above in the nft tables.
  IptablesEnforcer broken({.chain = options.chain, .nflog_group = 70000});
  auto failed = apply(policy({{.id = 2, .ip = ip(1)}}), &broken);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("iptables-nft-restore"), std::string::npos) << failed.error().message;
  EXPECT_EQ(reach(0, kOther), Reach::Dropped);
  EXPECT_EQ(reach(1, kOther), Reach::Answered);
  EXPECT_EQ(reach(2, kService), Reach::Dropped);
  EXPECT_EQ(sets(), fmt::format("{0}_block\n{0}_allow\n", options.chain));

  // No ipset program on PATH.
  ScratchDir bin("iptables-bin");
  for (const char* tool : {"iptables-restore", "iptables-save"})
    std::filesystem::create_symlink(sys::FindProgram(tool), bin.path() / tool);
  std::string path = std::getenv("PATH");
  setenv("PATH", bin.path().c_str(), 1);
  failed = apply(policy({{.id = 2, .ip = ip(1)}}));
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("ipset"), std::string::npos) << failed.error().message;
  EXPECT_EQ(reach(0, kOther), Reach::Dropped);
  EXPECT_EQ(reach(1, kOther), Reach::Answered);

  // And the next good apply goes through whole.
  ASSERT_TRUE(apply(policy({{.id = 2, .ip = ip(1)}})));
  EXPECT_EQ(reach(0, kOther), Reach::Answered);
  EXPECT_EQ(reach(1, kOther), Reach::Dropped);
}

TEST_F(IptablesTest, UnchangedPolicyMakesNoSystemCall) {
  Policy p = policy({{.id = 1, .ip = ip(0), .expire_at = Clock::now() + 1h}}, {portRule(1, "port_deny", "2222")});
  auto first = apply(p);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->changed);
  // With nothing on PATH any system call would fail.
  ScratchDir empty("iptables-empty");
  std::string path = std::getenv("PATH");
  setenv("PATH", empty.path().c_str(), 1);
  auto second = apply(p);
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->changed);

  // A change of the list alone refills the set and leaves the chains be.
  p.blocked_ips.push_back({.id = 2, .ip = ip(1)});
  auto third = apply(p);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->changed);
  EXPECT_EQ(reach(1, kOther), Reach::Dropped);
}

}  // namespace
}  // namespace qor::agent
