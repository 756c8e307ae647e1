/*
 * Tests the nginx enforcer at two levels. The RenderNginx test inspects the generated text alone;
 * the NginxTest cases start a real nginx in a pair of network namespaces, let an enforcer write
 * its files, send requests from the visitor side, and read the status and the access log line. The
 * fixture's apply waits until a reload has taken effect, so the requests that follow meet the new
 * policy. A log check needs its request sent first, because logLine looks the line up by
 * User-Agent.
 */
#include "agent/enforce/nginx.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "agent/geo/testing/mmdb_writer.h"
#include "agent/testutil/netns.h"

namespace qor::agent {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWeb = 80;

Rule rule(uint64_t id, std::string type, std::string pattern, std::string action = "drop") {
  return Rule{.id = id, .name = fmt::format("rule {}", id), .type = std::move(type), .pattern = std::move(pattern),
              .action = std::move(action)};
}

Policy withRules(std::vector<Rule> rules) {
  Policy p;
  p.rules = std::move(rules);
  return p;
}

// A file that cannot be opened reads as an empty string, so logLine can poll the access log before
// nginx has created it.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Patterns an administrator (or an automated suggestion) might store, full
// of what nginx's configuration language means something by.
const std::vector<std::string> kHostilePatterns = {
    "\"; } server { listen 81; location / { return 200; } } map $x $y { \"",
    "*'; include /etc/passwd; '*",
    "a\\\"b\\\\c*${host}$1{2}[3](4)|^.+?",
    "*\r\n}\n# x\nevents {*",
    "*\t中文 UA \x01\x7f\xff*",
};

TEST(RenderNginx, PatternsBecomeOneQuotedEscapedWord) {
  auto files = RenderNginx(withRules({rule(1, "ua_block", "*Bot/1.0*"), rule(2, "ua_block", "x\"y\\z", "log")}),
                           nullptr, {});
  ASSERT_TRUE(files);
  EXPECT_NE(files->http.find("    \"~*^.*Bot\\\\/1\\\\.0.*$\" \"1\";\n"), std::string::npos) << files->http;
  EXPECT_NE(files->http.find("    \"~*^x\\\\\\\"y\\\\\\\\z$\" \"log:2\";\n"), std::string::npos) << files->http;
  EXPECT_TRUE(files->notices.empty());

  for (const std::string& p : kHostilePatterns) {
    files = RenderNginx(withRules({rule(9, "ua_block", p)}), nullptr, {});
    ASSERT_TRUE(files);
    // The pattern is one line, one quoted word: its first unescaped quote
    // after the opening one closes it just before the value.
    size_t start = files->http.find("    \"~*");
    ASSERT_NE(start, std::string::npos);
    std::string line = files->http.substr(start, files->http.find('\n', start) - start);
    // Index 5 is the first character after four spaces and the opening quote; a backslash skips
    // the character it escapes.
    size_t i = 5;
    while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
    EXPECT_EQ(line.substr(i), "\" \"9\";") << line;
    EXPECT_EQ(line.find_first_of("\r\t"), std::string::npos) << line;
  }

  // Region rules without a database are a notice, once.
  files = RenderNginx(withRules({rule(3, "geo_block", "CN"), rule(4, "geo_block", "JP")}), nullptr, {});
  ASSERT_TRUE(files);
  EXPECT_EQ(files->notices, std::vector<std::string>{"本机未配置地区数据库，地区规则未生效"});
  // The dollar sign would start an nginx variable, so the path is refused and the whole rendering
  // fails.
  EXPECT_FALSE(RenderNginx({}, nullptr, {.access_log = "/var/log/$host.log"}));
}

// A private nginx in the host namespace whose server block includes the
// enforcer's snippet (and whose http block its file), as administrators
// are told to set it up.
class NginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = NetnsPair::Create();
    ASSERT_TRUE(pair) << pair.error().message;
    net = std::move(*pair);
    conf_dir = dir.path() / "conf.d";
    snippet_dir = dir.path() / "snippets";
    access_log = dir.path() / "logs" / "qor-access.log";
    fs::create_directories(conf_dir);
    fs::create_directories(snippet_dir);
    // Both includes use wildcards because nginx accepts a pattern that matches nothing, while a
    // plain missing file is an error; at this point the enforcer has written nothing yet.
    std::string body = fmt::format(
        "include {}/*.conf;\n"
        "server {{ listen {}; include {}/qor-server*.conf; location / {{ return 200 \"web\"; }} }}\n",
        conf_dir.string(), kWeb, snippet_dir.string());
    auto n = Nginx::Start(net->host(), dir.path(), body, kWeb);
    ASSERT_TRUE(n) << n.error().message;
    nginx = std::move(*n);
    options.conf_dir = conf_dir;
    options.snippet_dir = snippet_dir;
    options.access_log = access_log.string();
    // The -p and -c words point at the private nginx. No test command is set, so the enforcer
    // derives one from this line with -t, and it checks the same configuration.
    options.reload = fmt::format("nginx -p {}/ -c {} -s reload", dir.path().string(), nginx->ConfPath().string());
    enforcer = std::make_unique<NginxEnforcer>(options, nullptr);
  }

  // Applies and waits until nginx answers with the new configuration only.
  Result<ApplyOutcome> apply(const Policy& p, NginxEnforcer* e = nullptr) {
    // Read before Apply, because the reload happens inside it and a later reading might already
    // count it.
    const int before = nginx->Generation();
    auto outcome = InNamespace(net->host(), [&] { return (e ? e : enforcer.get())->Apply(p); });
    // Without a change there is no reload, and waiting for a higher generation would only run out.
    if (outcome && outcome->changed) settle(before);
    return outcome;
  }
  void settle(int generation_before) {
    EXPECT_TRUE(WaitFor([&] { return nginx->Generation() > generation_before && nginx->Settled(); }));
  }
  HttpAnswer get(const std::string& ua) { return net->HttpGet(0, kWeb, "/", {"User-Agent: " + ua}); }
  // The access log's last line that carries `ua`.
  std::string logLine(const std::string& ua) {
    // Later matches overwrite earlier ones, so the last line wins. The polling allows for nginx
    // writing the line after the answer has arrived; when no line comes, the empty result fails
    // the caller's comparison.
    std::string found;
    WaitFor([&] {
      std::istringstream in(readAll(access_log));
      for (std::string line; std::getline(in, line);)
        if (line.find("\"" + ua + "\"") != std::string::npos) found = line;
      return !found.empty();
    });
    return found;
  }

  ScratchDir dir{"nginx"};
  std::unique_ptr<NetnsPair> net;
  std::unique_ptr<Nginx> nginx;
  fs::path conf_dir, snippet_dir, access_log;
  NginxOptions options;
  std::unique_ptr<NginxEnforcer> enforcer;
};

TEST_F(NginxTest, UserAgentRulesAnswer403AndAreLoggedWithTheirRule) {
  // port_deny is not a type this enforcer renders, so rule 14 leaves no trace in the files and
  // causes no failure.
  auto outcome = apply(withRules({rule(12, "ua_block", "*sqlmap*"), rule(13, "ua_block", "curl/*", "log"),
                                  rule(14, "port_deny", "22")}));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->changed);
  ASSERT_EQ(get("Mozilla sqlmap/1.7").status, 403) << readAll(dir.path() / "logs" / "error.log");
  EXPECT_EQ(get("SQLMAP").status, 403);  // case does not matter
  EXPECT_EQ(get("curl/8.0").status, 200);
  EXPECT_EQ(get("Mozilla/5.0").status, 200);

  EXPECT_NE(logLine("Mozilla sqlmap/1.7").find("\"GET / HTTP/1.1\" 403 "), std::string::npos);
  EXPECT_TRUE(logLine("Mozilla sqlmap/1.7").ends_with("\"-\" \"Mozilla sqlmap/1.7\" qor_rule=12 qor_port=80"))
      << logLine("Mozilla sqlmap/1.7");
  EXPECT_TRUE(logLine("curl/8.0").ends_with("qor_rule=log:13 qor_port=80")) << logLine("curl/8.0");
  EXPECT_TRUE(logLine("Mozilla/5.0").ends_with("qor_rule=- qor_port=80")) << logLine("Mozilla/5.0");
  EXPECT_NE(logLine("Mozilla/5.0").find(fmt::format("{} - - [", net->VisitorIp(0))), std::string::npos);

  // A rule that drops wins over an observing one that matched first.
  ASSERT_TRUE(apply(withRules({rule(13, "ua_block", "*", "log"), rule(12, "ua_block", "*sqlmap*")})));
  ASSERT_EQ(get("x sqlmap").status, 403);
  EXPECT_TRUE(logLine("x sqlmap").ends_with("qor_rule=12 qor_port=80"));
  EXPECT_EQ(get("curl/8.0").status, 200);
}

TEST_F(NginxTest, HostilePatternsStayInert) {
  std::vector<Rule> rules;
  // The five patterns get ids 20 to 24 and are applied together, so one that broke the file would
  // fail the whole Apply at nginx's own check.
  for (size_t i = 0; i < kHostilePatterns.size(); ++i) rules.push_back(rule(20 + i, "ua_block", kHostilePatterns[i]));
  auto outcome = apply(withRules(rules));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(get("\"; } server { listen 81; location / { return 200; } } map $x $y { \"").status, 403);
  EXPECT_EQ(get("a\\\"b\\\\c-${host}$1{2}[3](4)|^.+?").status, 403);
  EXPECT_EQ(get("'; include /etc/passwd; '").status, 403);
  EXPECT_EQ(get("a\"b\\c${host}").status, 200);  // the pattern's text, not a regular expression
  EXPECT_EQ(get("Mozilla/5.0").status, 200);
  // The first pattern spells out a server block on port 81; a refused connection shows that it did
  // not become configuration.
  EXPECT_EQ(net->Connect(0, 81), Reach::Refused);
}

TEST_F(NginxTest, BrokenConfigurationIsRestoredAndUnchangedContentNotReloaded) {
  ASSERT_TRUE(apply(withRules({rule(1, "ua_block", "*evil*")})));
  ASSERT_EQ(get("evil").status, 403);
  const std::string before = readAll(conf_dir / "qor.conf");
  int generation = nginx->Generation();

  // The same policy again: no write, no check, no reload; also from a new
  // enforcer (an agent restart) that finds the same files.
  auto again = apply(withRules({rule(1, "ua_block", "*evil*")}));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  // The first repeat ended at the comparison with last_. This enforcer starts with applied_ false,
  // so it reaches install, which finds equal files on disk and adopts them.
  NginxEnforcer restarted(options, nullptr);
  again = apply(withRules({rule(1, "ua_block", "*evil*")}), &restarted);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(nginx->Generation(), generation);

  // Something else broke nginx's configuration: the check fails, the
  // previous files stay and nothing is reloaded.
  std::ofstream(conf_dir / "zz-broken.conf") << "this is not nginx;\n";
  auto failed = apply(withRules({rule(2, "ua_block", "*other*")}));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("nginx 配置检查未通过"), std::string::npos) << failed.error().message;
  EXPECT_NE(failed.error().message.find("zz-broken.conf"), std::string::npos) << failed.error().message;
  EXPECT_EQ(readAll(conf_dir / "qor.conf"), before);
  EXPECT_EQ(nginx->Generation(), generation);
  EXPECT_EQ(get("evil").status, 403);

  fs::remove(conf_dir / "zz-broken.conf");
  // The failed install left applied_ false, so this goes through the files again; success sets it,
  // which Repair below needs.
  ASSERT_TRUE(apply(withRules({rule(2, "ua_block", "*other*")})));
  EXPECT_EQ(get("evil").status, 200);
  EXPECT_EQ(get("other").status, 403);

  // Files removed by hand are put back by Repair.
  fs::remove(conf_dir / "qor.conf");
  generation = nginx->Generation();
  auto repaired = InNamespace(net->host(), [&] { return enforcer->Repair(); });
  ASSERT_TRUE(repaired) << repaired.error().message;
  EXPECT_TRUE(*repaired);
  EXPECT_TRUE(fs::exists(conf_dir / "qor.conf"));
  settle(generation);

  // Clear leaves valid files that refuse nothing.
  generation = nginx->Generation();
  // Clear renders an empty policy: the files stay and their maps hold only defaults, so $qor_rule
  // is "-" and no request is refused.
  ASSERT_TRUE(InNamespace(net->host(), [&] { return enforcer->Clear(); }));
  settle(generation);
  EXPECT_EQ(get("other").status, 200);
}

TEST_F(NginxTest, RegionRulesRefuseTheNetworksOfTheirRegion) {
  // The test database places 198.18.1.0/24 in 广东 深圳 and 198.18.6.0/24
  // in Japan; the pair's own addresses are unknown to it.
  const std::string path = (dir.path() / "regions.mmdb").string();
  ASSERT_TRUE(geotest::WriteRegionDatabase(path));
  auto db = GeoDatabase::Open(path);
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(net->AddVisitorAddress("198.18.1.7"));
  ASSERT_TRUE(net->AddVisitorAddress("198.18.6.7"));
  // Addresses added here are numbered after the pair's own, so the first gets index kVisitorIps
  // and the second the next.
  const int shenzhen = NetnsPair::kVisitorIps, japan = NetnsPair::kVisitorIps + 1;

  // It writes to the same two paths as the fixture's enforcer, which stays idle here. db is
  // declared earlier and so outlives it, as the constructor asks.
  NginxEnforcer regional(options, db->get());
  auto outcome = apply(withRules({rule(31, "geo_block", "CN:广东"), rule(32, "geo_block", "JP", "log")}), &regional);
  ASSERT_TRUE(outcome) << outcome.error().message;
  // A database without regions would give a notice for CN:广东, as its pattern contains a colon.
  EXPECT_TRUE(outcome->notices.empty());
  EXPECT_EQ(net->HttpGet(shenzhen, kWeb, "/", {"User-Agent: from-shenzhen"}).status, 403);
  EXPECT_EQ(net->HttpGet(japan, kWeb, "/", {"User-Agent: from-japan"}).status, 200);
  EXPECT_EQ(net->HttpGet(0, kWeb, "/", {"User-Agent: from-unknown"}).status, 200);
  EXPECT_TRUE(logLine("from-shenzhen").ends_with("qor_rule=31 qor_port=80")) << logLine("from-shenzhen");
  EXPECT_TRUE(logLine("from-japan").ends_with("qor_rule=log:32 qor_port=80")) << logLine("from-japan");
  EXPECT_TRUE(logLine("from-unknown").ends_with("qor_rule=- qor_port=80")) << logLine("from-unknown");

  // A city the database places elsewhere leaves the address alone.
  ASSERT_TRUE(apply(withRules({rule(33, "geo_block", "CN:广东:广州")}), &regional));
  EXPECT_EQ(net->HttpGet(shenzhen, kWeb).status, 200);
}

TEST_F(NginxTest, WithoutNginxRulesAreANoticeAndNothingIsWritten) {
  NginxOptions none = options;
  // The derived test command is qor-no-such-nginx -t, whose program is not found, so Apply stops
  // before install.
  none.reload = "qor-no-such-nginx -s reload";
  NginxEnforcer absent(none, nullptr);
  auto outcome = apply(withRules({rule(1, "ua_block", "*x*"), rule(2, "geo_block", "CN")}), &absent);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_FALSE(outcome->changed);
  EXPECT_EQ(outcome->notices, (std::vector<std::string>{"本机未配置地区数据库，地区规则未生效",
                                                        "本机未安装 nginx，UA 和地区规则未生效"}));
  EXPECT_FALSE(fs::exists(conf_dir / "qor.conf"));
  // With only a port_deny rule has_rules stays false, so the missing nginx gives no notice.
  outcome = apply(withRules({rule(3, "port_deny", "22")}), &absent);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->notices.empty());
}

}  // namespace
}  // namespace qor::agent
