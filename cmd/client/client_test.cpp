// The real qor-client program end to end: a real qor-server, iptables,
// ipset and nginx inside a private "host" network namespace, traffic from a
// "visitor" namespace over a veth pair. The server and the agent both run in
// the host namespace and meet on its loopback; nothing touches the
// machine's own network namespace.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/app/testing/fake_update_server.h"
#include "agent/geo/testing/mmdb_writer.h"
#include "agent/testutil/netns.h"
#include "pkg/qorcli/qortest/host.h"
#include "pkg/common/json.h"
#include "server/testutil/testutil.h"

namespace qor::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::NetnsPair;
using testutil::Reach;
using testutil::WaitFor;

// A port nothing listens on in the host namespace: an allowed connection is
// refused (RST), a dropped one goes unanswered.
constexpr int kClosedPort = 2222;

// A file that can't be opened gives an empty string rather than an error, so failure messages can
// include a log that may not exist yet.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A thread that lives inside a namespace and runs what it is handed.
// Programs it starts live as long as it does (a qor-server dies with the
// thread that started it), and sockets it opens belong to its namespace.
class NamespaceThread {
 public:
  // The worker enters the namespace once, before its first job, because on Linux a network
  // namespace belongs to the thread, not to the process. The name is captured by copy, as the
  // constructor can return before the thread has read it.
  explicit NamespaceThread(std::string ns) {
    thread_ = std::thread([this, ns] {
      testutil::EnterNamespace(ns);
      std::unique_lock lock(mu_);
      while (true) {
        // The predicate is checked under the lock before sleeping, so a job queued or a stop set
        // before the worker gets here is noticed at once.
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        // Woken with an empty queue, the worker can only have been told to stop; jobs still queued
        // at that moment are run first.
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // The lock is dropped while the job runs, so other threads can queue work or ask for the
        // stop meanwhile.
        lock.unlock();
        job();
        lock.lock();
      }
    });
  }
  // Ends the worker after the jobs already queued. The flag is set under the mutex, so the change
  // can't fall between the worker's check and its sleep, which would leave join() waiting forever.
  ~NamespaceThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Queues f and blocks until the worker has run it, then hands back its result or rethrows its
  // exception. A job must not call Do on its own NamespaceThread: the worker would wait for
  // itself.
  template <class F>
  auto Do(F&& f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      // A packaged_task can only be moved while std::function needs something copyable, so the
      // queue holds a small lambda that refers to the task on the caller's stack.
      jobs_.push_back([&task] { task(); });
    }
    cv_.notify_all();
    return result.get();
  }

 private:
  // Declared first but started only in the constructor's body, when the mutex, the condition
  // variable, the queue and the flag it uses exist.
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
};

// The fixture shared by the tests: SetUp brings up the namespaces and the server, while each test
// picks nginx, the configuration and the agent itself. The order is StartNginx, WriteConfig,
// StartAgent, since the configuration takes its reload command from the running nginx and the
// agent reads the configuration when it starts.
class ClientTest : public ::testing::Test {
 protected:
  // Each step needs the one before: the thread needs the host namespace, the server needs the
  // thread. When an ASSERT fails here, gtest skips the test body but still calls TearDown, so
  // later members may be null there.
  void SetUp() override {
    auto pair = NetnsPair::Create();
    ASSERT_TRUE(pair) << pair.error().message;
    pair_ = std::move(*pair);
    scratch_ = std::make_unique<testutil::ScratchDir>("client-e2e");
    dir_ = scratch_->path();
    host_ = std::make_unique<NamespaceThread>(pair_->host());
    server_ = host_->Do([] { return std::make_unique<::qor::testutil::ServerProcess>(); });
    ASSERT_TRUE(host_->Do([&] { return server_->Start(); })) << server_->Stderr();
    // This one name goes into the agent's configuration and into the tests' own iptables commands,
    // so both speak of the same chain.
    chain_ = testutil::PidName("Q");
  }

  // Takes things down in the reverse order of their use: the agent and nginx first, then the
  // server on the thread that started it, then that thread, and the namespaces after everything
  // that ran in them.
  void TearDown() override {
    agent_.reset();
    nginx_.reset();
    if (host_) host_->Do([&] { server_.reset(); });
    host_.reset();
    pair_.reset();
    // The logs are printed once the programs have been released and before the scratch folder is,
    // so they hold the last output and can still be read.
    if (HasFailure() && scratch_) {
      std::cerr << "--- agent output ---\n" << readFile(dir_ / "agent.log") << "\n";
      if (fs::exists(dir_ / "nginx" / "logs"))
        std::cerr << "--- nginx error log ---\n" << readFile(dir_ / "nginx" / "logs" / "error.log") << "\n"
                  << "--- nginx access log ---\n" << readFile(dir_ / "nginx" / "logs" / "qor.log") << "\n";
    }
    scratch_.reset();
  }

  // Goes through the host thread because the server is reached on the loopback of the host
  // namespace, which the test's own thread can't see.
  Json Admin(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return host_->Do([&] { return server_->Admin(method, path, body); });
  }

  // nginx with one site on port 80 that includes the agent's files.
  void StartNginx() {
    // The agent's files are included at two levels: conf.d beside the server block, snippets
    // inside it. Both are wildcards, which nginx accepts with no match, so it starts before the
    // agent has written anything.
    fs::path ndir = dir_ / "nginx";
    fs::create_directories(ndir / "conf.d");
    fs::create_directories(ndir / "snippets");
    std::string body = "  include " + (ndir / "conf.d").string() + "/*.conf;\n" +
                       "  server {\n    listen 80;\n    include " + (ndir / "snippets").string() +
                       "/*.conf;\n    location / { return 200 \"site\\n\"; }\n  }\n";
    auto nginx = testutil::Nginx::Start(pair_->host(), ndir, body, 80);
    ASSERT_TRUE(nginx) << nginx.error().message;
    nginx_ = std::move(*nginx);
  }

  // `server_keys`: more lines of the server section, each "  key: value\n".
  void WriteConfig(const std::string& extra = "", const std::string& server_keys = "") {
    fs::path ndir = dir_ / "nginx";
    std::string reload;
    // Joins the words of nginx's own command line with spaces, for the one quoted string the
    // configuration expects. Without nginx the command is "true", which succeeds and does nothing.
    if (nginx_)
      for (const auto& w : nginx_->Command({"-s", "reload"})) reload += (reload.empty() ? "" : " ") + w;
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before an agent can read it. `server_keys` lands inside the server section and must be
    // indented; `extra` comes last and starts at the top level.
    std::ofstream(dir_ / "client.yaml")
        << "server:\n  url: http://127.0.0.1:" << server_->port() << "\n"
        << server_keys
        << "chain_name: " << chain_ << "\n"
        << "state_dir: " << (dir_ / "state").string() << "\n"
        << "log_collector:\n  nginx_access_log: " << (ndir / "logs" / "qor.log").string() << "\n"
        << "nginx:\n  conf_dir: " << (ndir / "conf.d").string() << "\n"
        << "  snippet_dir: " << (ndir / "snippets").string() << "\n"
        << "  reload: \"" << (reload.empty() ? "true" : reload) << "\"\n"
        << extra;
  }

  // Starts the program (the given copy, or the build's) in the host namespace.
  void StartAgent(const std::string& program = QOR_CLIENT_BIN, const std::string& path_env = "") {
    // Starting through env lets a test replace PATH for the agent alone; with no PATH given, env
    // simply runs the program.
    std::vector<std::string> argv = {"/usr/bin/env"};
    if (!path_env.empty()) argv.push_back("PATH=" + path_env);
    argv.insert(argv.end(), {program, "-config", (dir_ / "client.yaml").string()});
    auto p = testutil::Process::Start(pair_->host(), argv, dir_ / "agent.log");
    ASSERT_TRUE(p) << p.error().message;
    agent_ = std::move(*p);
    // Returns only once the agent shows up in the server's list, so a test can use its row id
    // right away. It therefore needs a running server.
    ASSERT_TRUE(WaitFor([&] { return AgentRow() != 0; }, 20s)) << readFile(dir_ / "agent.log");
  }

  // The server's row id of our agent (0 until it registered).
  int64_t AgentRow() {
    // Takes the first row, which is enough as a test has one agent.
    Json list = Admin("GET", "/api/admin/clients")["data"];
    if (!list.is_array() || list.empty()) return 0;
    return list[0].value("id", int64_t{0});
  }

  // The stored records (newest first) matching the query.
  Json Logs(const std::string& query = "") {
    // The query is appended to an existing parameter, so it must begin with "&". At most the
    // newest 100 records are seen.
    Json page = Admin("GET", "/api/admin/logs?size=100" + query)["data"];
    return page.is_object() ? page["list"] : Json::array();
  }
  // The first stored record satisfying pred, waited for.
  Json WaitForLog(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 20s) {
    // Stays null when the limit passes without a match, which is what callers check. As Logs()
    // gives the newest first, the newest of several matches is returned.
    Json found;
    WaitFor(
        [&] {
          for (const Json& r : Logs())
            if (pred(r)) {
              found = r;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }

  // Returns the entry's id, needed to delete it later, or 0 when the answer carries none.
  int64_t Block(const std::string& ip) {
    Json r = Admin("POST", "/api/admin/blocked-ips", Json{{"ip", ip}, {"reason", "测试"}});
    EXPECT_EQ(r["code"], 0) << Dump(r);
    return r["data"].value("id", int64_t{0});
  }
  // Lower priority numbers are tried first: an allow at 1 wins over a deny at 2 for the same port.
  // The rule is global, so it needs no link to the agent's row.
  int64_t AddRule(const std::string& name, const std::string& type, const std::string& pattern,
                  int priority = 100, const std::string& action = "drop") {
    Json r = Admin("POST", "/api/admin/rules",
                   Json{{"name", name}, {"type", type}, {"pattern", pattern}, {"action", action},
                        {"priority", priority}, {"enabled", true}, {"global", true}});
    EXPECT_EQ(r["code"], 0) << Dump(r);
    return r["data"].value("id", int64_t{0});
  }

  // Waits until nginx answers 403 to the source once the workers of before
  // the reload are gone: until then old and new workers both take
  // connections, and an old one answers without the rule.
  bool Refused403(int from, const std::vector<std::string>& headers = {}) {
    return WaitFor(
        [&] {
          if (!nginx_->Settled()) return false;
          // Five refusals in a row are asked for; a single other answer starts the wait again. The
          // requests use /probe, so tests can find their own records by a different path.
          for (int i = 0; i < 5; ++i)
            if (pair_->HttpGet(from, 80, "/probe", headers).status != 403) return false;
          return true;
        },
        20s);
  }

  // Polls until the outcome is the wanted one. Each attempt gets 500 ms, so a dropped connection,
  // which is known only by its silence, costs half a second and not the whole limit.
  bool Reaches(int from, int port, Reach want, std::chrono::milliseconds limit = 20s) {
    return WaitFor([&] { return pair_->Connect(from, port, 500ms) == want; }, limit);
  }
  // The result is false also when the program ran but reported failure, which the -once test
  // relies on.
  Result<sys::RunOutput> InHost(const std::vector<std::string>& argv) { return pair_->RunInHost(argv); }

  // Declared from the outermost resource inwards. Members are destroyed in reverse order, so the
  // namespaces outlive whatever still uses them even without TearDown.
  std::unique_ptr<NetnsPair> pair_;
  std::unique_ptr<testutil::ScratchDir> scratch_;
  fs::path dir_;
  std::unique_ptr<NamespaceThread> host_;
  std::unique_ptr<::qor::testutil::ServerProcess> server_;
  std::unique_ptr<testutil::Nginx> nginx_;
  std::unique_ptr<testutil::Process> agent_;
  std::string chain_;
};

TEST_F(ClientTest, ListedAddressDroppedShownTheBlockPageAndReleased) {
  StartNginx();
  WriteConfig();
  StartAgent();
  // Proves the port answers with a refusal before the block, so that the later silence can only
  // come from the policy.
  ASSERT_TRUE(Reaches(0, kClosedPort, Reach::Refused));
  int64_t id = Block(pair_->VisitorIp(0));

  EXPECT_TRUE(Reaches(0, kClosedPort, Reach::Dropped)) << readFile(dir_ / "agent.log");
  EXPECT_EQ(pair_->Connect(1, kClosedPort), Reach::Refused) << "another source is untouched";
  // Port 80 is still answered for the listed address: the visitor gets nginx's block page where
  // other ports stay silent.
  auto page = pair_->HttpGet(0, 80);
  EXPECT_EQ(page.status, 403);
  EXPECT_NE(page.body.find("访问被拒绝"), std::string::npos) << page.body;
  EXPECT_EQ(pair_->HttpGet(1, 80).status, 200);

  // The drop is recorded as the block list's.
  Json dropped = WaitForLog([&](const Json& r) {
    // The visitor's requests to nginx are recorded too, so the closed port and the action are
    // needed to pick out the firewall's record.
    return r["source_ip"] == pair_->VisitorIp(0) && r["dest_port"] == kClosedPort && r["action"] == "block";
  });
  ASSERT_FALSE(dropped.is_null()) << Dump(Logs());
  EXPECT_EQ(dropped["action"], "block");
  EXPECT_EQ(dropped["protocol"], "tcp");
  EXPECT_EQ(dropped["rule_name"], "IP封禁");
  // No region database is configured in this test, so the location is unknown and stored as "-".
  EXPECT_EQ(dropped["country"], "-");

  // Removed: reachable again within one fetch interval (10 s).
  ASSERT_EQ(Admin("DELETE", "/api/admin/blocked-ips/" + std::to_string(id))["code"], 0);
  auto removed = std::chrono::steady_clock::now();
  // The wait may last 15 s while the next line allows 12 s, the 10 s interval plus 2 s of slack: a
  // late release is then told apart from one that never comes.
  EXPECT_TRUE(Reaches(0, kClosedPort, Reach::Refused, 15s));
  EXPECT_LT(std::chrono::steady_clock::now() - removed, 12s);
  EXPECT_EQ(pair_->HttpGet(0, 80).status, 200);
}

TEST_F(ClientTest, ChangesArriveWhileTheAgentWaitsAndItReportsWhatItEnforces) {
  // A periodic fetch once a minute: only the waiting fetch can bring the
  // entry within seconds.
  WriteConfig("", "  policy_interval: 60\n  policy_wait: 30\n");
  auto started = std::chrono::steady_clock::now();
  StartAgent();
  Json entry;
  // Keeps the last row it saw in `entry`, for the failure messages and the later checks. The
  // defaults "" and -1 match no wanted value, so an agent not yet listed just keeps the wait
  // going.
  auto listed = [&](const std::string& state, int entries) {
    return WaitFor(
        [&] {
          Json list = Admin("GET", "/api/admin/clients")["data"];
          entry = list.is_array() && !list.empty() ? list[0] : Json();
          return entry.value("policy_state", "") == state && entry.value("policy_entries", -1) == entries;
        },
        20s);
  };
  ASSERT_TRUE(listed("synced", 0)) << Dump(entry) << readFile(dir_ / "agent.log");
  ASSERT_EQ(pair_->Connect(0, kClosedPort), Reach::Refused);

  auto blocked = std::chrono::steady_clock::now();
  // With a fetch every 60 s, a block made before 45 s and awaited for 10 s is settled by 55 s at
  // the latest, before the next periodic fetch could explain it.
  ASSERT_LT(blocked - started, 45s) << "the periodic fetch could have brought it";
  Block(pair_->VisitorIp(0));
  EXPECT_TRUE(Reaches(0, kClosedPort, Reach::Dropped, 10s)) << readFile(dir_ / "agent.log");
  EXPECT_LT(std::chrono::steady_clock::now() - blocked, 5s);

  // The console learns it soon after, without waiting for the next
  // regular heartbeat.
  EXPECT_TRUE(listed("synced", 1)) << Dump(entry);
  EXPECT_EQ(entry["policy_error"], "");
  EXPECT_FALSE(entry["policy_applied_at"].is_null());
}

TEST_F(ClientTest, PortRulesInOrderAndRecorded) {
  WriteConfig();
  StartAgent();
  AddRule("放行 2223", "port_allow", "2223", 1);
  AddRule("禁止 2223", "port_deny", "2223", 2);
  AddRule("禁止 2224", "port_deny", "2224", 3);
  // The rule for 2224 was added last, so once it is enforced the two before it have arrived as
  // well, and the next two checks need no waiting.
  EXPECT_TRUE(Reaches(0, 2224, Reach::Dropped));
  EXPECT_EQ(pair_->Connect(0, 2223), Reach::Refused) << "the earlier allow wins";
  // A port that no rule names is left as it was.
  EXPECT_EQ(pair_->Connect(0, kClosedPort), Reach::Refused);

  Json r = WaitForLog([&](const Json& r) { return r["dest_port"] == 2224 && r["action"] == "block"; });
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["action"], "block");
  EXPECT_EQ(r["rule_name"], "禁止 2224");
  EXPECT_EQ(r["source_ip"], pair_->VisitorIp(0));
}

TEST_F(ClientTest, UserAgentRuleAnsweredByNginxAndRecorded) {
  StartNginx();
  WriteConfig();
  StartAgent();
  AddRule("坏爬虫", "ua_block", "*BadBot*");
  // Waits with a matching User-Agent until the rule is live; the single requests that follow can
  // then be checked without retries.
  ASSERT_TRUE(Refused403(0, {"User-Agent: BadBot"})) << readFile(dir_ / "agent.log");
  EXPECT_EQ(pair_->HttpGet(0, 80, "/x", {"User-Agent: Mozilla BadBot/1.0"}).status, 403);
  // The quotes must survive nginx's log line, the agent's parsing and the JSON to the server; the
  // stored value is compared further down.
  EXPECT_EQ(pair_->HttpGet(0, 80, "/ok?q=1", {"User-Agent: Mozilla/5.0 \"quoted\""}).status, 200);

  Json blocked = WaitForLog([](const Json& r) { return r["path"] == "/x"; });
  ASSERT_FALSE(blocked.is_null()) << Dump(Logs());
  EXPECT_EQ(blocked["action"], "block");
  EXPECT_EQ(blocked["rule_name"], "坏爬虫");
  EXPECT_EQ(blocked["protocol"], "http");
  EXPECT_EQ(blocked["dest_port"], 80);
  EXPECT_EQ(blocked["user_agent"], "Mozilla BadBot/1.0");
  Json allowed = WaitForLog([](const Json& r) { return r["path"] == "/ok?q=1"; });
  ASSERT_FALSE(allowed.is_null());
  EXPECT_EQ(allowed["action"], "allow");
  EXPECT_EQ(allowed["user_agent"], "Mozilla/5.0 \"quoted\"");
  EXPECT_EQ(allowed["rule_name"], "");
}

TEST_F(ClientTest, RegionRuleWithATestDatabase) {
  // Visitor 0 is in a Chinese province, visitor 1 in Japan, and visitor 2 is left out on purpose
  // to stand for an address with no entry.
  std::vector<geotest::GeoNetwork> nets = {
      {pair_->VisitorIp(0) + "/32", "CN", {"广东省", "Guangdong"}, {"深圳市", "Shenzhen"}, {}},
      {pair_->VisitorIp(1) + "/32", "JP", {}, {}, {}},
  };
  auto written = geotest::WriteDatabase((dir_ / "geo.mmdb").string(), nets);
  ASSERT_TRUE(written) << written.error().message;
  StartNginx();
  WriteConfig("geo:\n  database: " + (dir_ / "geo.mmdb").string() + "\n");
  StartAgent();
  // The rule says 广东 while the database says 广东省, so the match has to work without the suffix. The
  // records show the same short form: 广东, and 深圳 for 深圳市.
  AddRule("广东", "geo_block", "CN:广东");
  ASSERT_TRUE(Refused403(0)) << readFile(dir_ / "agent.log");
  EXPECT_EQ(pair_->HttpGet(0, 80, "/g").status, 403);
  EXPECT_EQ(pair_->HttpGet(1, 80, "/j").status, 200);
  EXPECT_EQ(pair_->HttpGet(2, 80, "/u").status, 200) << "an address the database does not know never matches";

  Json g = WaitForLog([](const Json& r) { return r["path"] == "/g"; });
  ASSERT_FALSE(g.is_null()) << Dump(Logs());
  EXPECT_EQ(g["action"], "block");
  EXPECT_EQ(g["rule_name"], "广东");
  EXPECT_EQ(g["country"], "CN");
  EXPECT_EQ(g["province"], "广东");
  EXPECT_EQ(g["city"], "深圳");
  Json j = WaitForLog([](const Json& r) { return r["path"] == "/j"; });
  EXPECT_EQ(j["country"], "JP");
  Json u = WaitForLog([](const Json& r) { return r["path"] == "/u"; });
  EXPECT_EQ(u["country"], "-");
}

TEST_F(ClientTest, AutomaticBlockingEndToEnd) {
  StartNginx();
  WriteConfig();
  StartAgent();
  // The flood of 30 requests within the 60 s window passes the threshold of 20. These requests are
  // answered normally, so only_block must be false for them to count.
  ASSERT_EQ(Admin("PUT", "/api/admin/auto-block",
                  Json{{"enabled", true}, {"threshold", 20}, {"window_sec", 60}, {"block_min", 60}, {"only_block", false}})["code"],
            0);
  for (int i = 0; i < 30; ++i) pair_->HttpGet(0, 80, "/flood");
  // The limit is longer than usual because the records must first reach the server, which then
  // makes the entry, and the agent must fetch it.
  EXPECT_TRUE(Reaches(0, kClosedPort, Reach::Dropped, 30s)) << Dump(Admin("GET", "/api/admin/blocked-ips"));
  EXPECT_EQ(pair_->Connect(1, kClosedPort), Reach::Refused);
}

TEST_F(ClientTest, JumpRemovedByHandIsPutBack) {
  WriteConfig();
  StartAgent();
  Block(pair_->VisitorIp(0));
  ASSERT_TRUE(Reaches(0, kClosedPort, Reach::Dropped));
  // Removes only the jump from INPUT; the chain and its rules stay, but no packet enters them. The
  // -w makes iptables wait for the lock the agent may be holding.
  ASSERT_TRUE(InHost({"iptables", "-w", "-D", "INPUT", "-j", chain_}));
  // A single attempt straight after the removal, without polling, shows that the dropping really
  // depended on the jump.
  ASSERT_EQ(pair_->Connect(0, kClosedPort), Reach::Refused);
  EXPECT_TRUE(Reaches(0, kClosedPort, Reach::Dropped, 40s)) << readFile(dir_ / "agent.log");
  auto rules = InHost({"iptables", "-w", "-S", "INPUT"});
  ASSERT_TRUE(rules);
  EXPECT_NE(rules->out.find("-A INPUT -j " + chain_), std::string::npos) << rules->out;
}

TEST_F(ClientTest, ServerDownEnforcementGoesOnAndRecordsArriveLater) {
  StartNginx();
  WriteConfig();
  StartAgent();
  Block(pair_->VisitorIp(0));
  ASSERT_TRUE(Reaches(0, kClosedPort, Reach::Dropped));

  // From here the agent can't deliver records, so the next request is one it has to keep.
  host_->Do([&] { server_->Stop(); });
  EXPECT_EQ(pair_->HttpGet(1, 80, "/while-down-1").status, 200);
  // A restart without the server: what was enforced is enforced again from
  // the state folder (the host's rules are wiped first to prove it).
  agent_->Stop();
  ASSERT_TRUE(InHost({"iptables", "-w", "-D", "INPUT", "-j", chain_}));
  ASSERT_TRUE(InHost({"iptables", "-w", "-F", chain_}));
  ASSERT_EQ(pair_->Connect(0, kClosedPort), Reach::Refused);
  // Started directly and not through StartAgent, which waits for the server to list the agent and
  // would fail while the server is down.
  auto p = testutil::Process::Start(pair_->host(), {QOR_CLIENT_BIN, "-config", (dir_ / "client.yaml").string()},
                                    dir_ / "agent.log");
  ASSERT_TRUE(p);
  agent_ = std::move(*p);
  EXPECT_TRUE(Reaches(0, kClosedPort, Reach::Dropped)) << readFile(dir_ / "agent.log");
  EXPECT_EQ(pair_->HttpGet(1, 80, "/while-down-2").status, 200);

  // The same server object is started again, and the agent still uses the address written in
  // client.yaml before the stop.
  ASSERT_TRUE(host_->Do([&] { return server_->Start(); }));
  for (const char* path : {"/while-down-1", "/while-down-2"}) {
    // Covers both a request made before the agent's restart and one made after it, so neither the
    // restart nor the outage may lose a record.
    Json r = WaitForLog([&](const Json& r) { return r["path"] == path; }, 30s);
    EXPECT_FALSE(r.is_null()) << path << " " << readFile(dir_ / "agent.log");
  }
}

TEST_F(ClientTest, DisabledClearsEverythingAndEnabledAppliesAgain) {
  WriteConfig();
  StartAgent();
  Block(pair_->VisitorIp(0));
  ASSERT_TRUE(Reaches(0, kClosedPort, Reach::Dropped));
  // The id is read while the agent is enabled and used for both switches, so the two changes
  // concern the same row.
  std::string row = std::to_string(AgentRow());
  ASSERT_EQ(Admin("PUT", "/api/admin/clients/" + row, Json{{"enabled", false}})["code"], 0);
  EXPECT_TRUE(Reaches(0, kClosedPort, Reach::Refused)) << readFile(dir_ / "agent.log");
  auto rules = InHost({"iptables", "-w", "-S", "INPUT"});
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->out.find(chain_), std::string::npos) << rules->out;
  // Heartbeats go on: the console still sees it online.
  Json client = Admin("GET", "/api/admin/clients/" + row)["data"];
  EXPECT_EQ(client["status"], "online");

  ASSERT_EQ(Admin("PUT", "/api/admin/clients/" + row, Json{{"enabled", true}})["code"], 0);
  // The agent was never restarted: the running process has to notice both changes and rebuild what
  // it cleared.
  EXPECT_TRUE(Reaches(0, kClosedPort, Reach::Dropped)) << readFile(dir_ / "agent.log");
}

// `qor uninstall client` on a host whose agent enforces a policy, with
// either iptables backend: the host tool (in a scratch root, driving the
// real iptables, ipset and nginx of the host namespace) leaves no chain, set
// or nginx file, checks and reloads nginx, and everyone is answered again.
TEST_F(ClientTest, UninstallLeavesNoChainSetOrNginxFile) {
  StartNginx();
  // The entry and the rule are made once and stay on the server, so the agent of each turn of the
  // loop finds the same policy.
  Block(pair_->VisitorIp(0));
  AddRule("坏爬虫", "ua_block", "*BadBot*");
  auto save = [&](const std::string& backend) {
    auto r = InHost({"iptables-" + backend + "-save"});
    return r ? r->out : "iptables-save failed: " + r.error().message;
  };
  for (const std::string backend : {"nft", "legacy"}) {
    SCOPED_TRACE(backend);
    WriteConfig("iptables_backend: " + backend + "\n");
    StartAgent();
    ASSERT_TRUE(Reaches(0, kClosedPort, Reach::Dropped)) << readFile(dir_ / "agent.log");
    ASSERT_TRUE(Refused403(1, {"User-Agent: BadBot/1.0"}));
    // The save format declares a chain as a colon, its name and a space, so this finds the chain
    // itself and not just a rule that jumps to it.
    EXPECT_NE(save(backend).find(":" + chain_ + " "), std::string::npos);
    agent_.reset();  // what `systemctl stop qor-client` does

    qortest::TestHost host;
    // The tool gets the very configuration the agent ran with, and so learns the chain name and
    // the nginx folders from it.
    host.AddClient("/qor", readFile(dir_ / "client.yaml"));
    for (const char* program :
         {"iptables-nft", "iptables-nft-save", "iptables-legacy", "iptables-legacy-save", "ipset", "pidof", "nginx"})
      host.AddProgram(program, "exec " + sys::FindProgram(program) + " \"$@\"\n");
    // Taken before the uninstall, so that a higher value afterwards proves a reload happened.
    const int generation = nginx_->Generation();
    // Run on the host thread so that the wrapped programs act on the namespace the agent had
    // changed.
    auto removed = host_->Do([&] { return host.Run({"uninstall", "client", "-y"}); });
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_NE(removed.out.find("🔄 已重载 nginx\n"), std::string::npos) << removed.out;

    // Both backends are looked at in each turn, so a chain left in the one not in use would show
    // up too.
    for (const std::string& b : {"nft", "legacy"}) EXPECT_EQ(save(b).find(chain_), std::string::npos) << save(b);
    auto sets = InHost({"ipset", "list", "-n"});
    ASSERT_TRUE(sets);
    EXPECT_EQ(sets->out, "");
    for (const char* file : {"conf.d/qor.conf", "snippets/qor-server.conf"})
      EXPECT_FALSE(fs::exists(dir_ / "nginx" / file)) << file;
    // Waits for the old workers to go as well, since one of them could still answer 403 to the
    // request below.
    EXPECT_TRUE(WaitFor([&] { return nginx_->Generation() > generation && nginx_->Settled(); }, 20s));
    EXPECT_EQ(pair_->HttpGet(1, 80, "/", {"User-Agent: BadBot/1.0"}).status, 200);
    EXPECT_EQ(pair_->Connect(0, kClosedPort), Reach::Refused);
  }
}

TEST_F(ClientTest, OnceRunsOneCycleAndTellsWhetherItSucceeded) {
  WriteConfig();
  // The entry exists before the agent has ever run, so a single cycle has to register, fetch and
  // apply.
  Block(pair_->VisitorIp(0));
  std::vector<std::string> once = {QOR_CLIENT_BIN, "-config", (dir_ / "client.yaml").string(), "-once"};
  auto ok = InHost(once);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_NE(AgentRow(), 0) << "registered";
  // InHost returns after the program has ended, so no waiting is needed; the rules outlive the
  // process that made them.
  EXPECT_EQ(pair_->Connect(0, kClosedPort), Reach::Dropped) << "the policy was applied";

  host_->Do([&] { server_->Stop(); });
  auto down = InHost(once);
  EXPECT_FALSE(down) << "no server: the cycle failed";
  EXPECT_EQ(pair_->Connect(0, kClosedPort), Reach::Dropped) << "enforcement stays";
}

class ClientUpdateTest : public ClientTest {
 protected:
  // The agent runs from a copy of the program, with a fake systemctl first
  // on PATH that records how it was called.
  void StartWithUpdater() {
    // Created on the host thread so that its socket belongs to the namespace the agent runs in.
    updates_ = host_->Do([] { return std::make_unique<apptest::FakeUpdateServer>(); });
    fs::create_directories(dir_ / "bin");
    program_ = (dir_ / "bin" / "qor-client").string();
    // An update overwrites the file the agent was started from, so the build's own binary must not
    // be the one in use.
    fs::copy_file(QOR_CLIENT_BIN, program_);
    std::ofstream(dir_ / "bin" / "systemctl") << "#!/bin/sh\necho \"$@\" >> " << (dir_ / "systemctl.log").string()
                                              << "\n";
    fs::permissions(dir_ / "bin" / "systemctl", fs::perms::owner_all);
    WriteConfig("update_url: " + updates_->URL() + "\n");
    // The folder with the fake systemctl comes first, so the agent finds it before the real one;
    // the system folders stay for iptables and the rest.
    StartAgent(program_, (dir_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin");
  }
  // Triggers an update and returns the event that answered it.
  Json TriggerAndWait() {
    std::string row = std::to_string(AgentRow());
    Json t = Admin("POST", "/api/admin/clients/" + row + "/trigger-update");
    EXPECT_EQ(t["code"], 0) << Dump(t);
    Json answer;
    WaitFor(
        [&] {
          Json events = Admin("GET", "/api/admin/clients/" + row + "/events");
          for (const Json& e : events["data"]["list"])
            if (e.value("type", "") == "update" || e.value("type", "") == "error") {
              // Errors about other matters can be in the list too; only a message that mentions
              // the update counts as the answer.
              if (e.value("message", "").find("更新") == std::string::npos) continue;
              answer = e;
              return true;
            }
          return false;
        },
        45s);
    // Null when no answer came within the limit; the tests check for that first.
    return answer;
  }
  // The agent, its client, is stopped by the base class before the update server goes away.
  void TearDown() override {
    ClientTest::TearDown();
    if (updates_) updates_.reset();
  }

  std::unique_ptr<apptest::FakeUpdateServer> updates_;
  std::string program_;
};

TEST_F(ClientUpdateTest, WrongDigestLeavesTheProgramAlone) {
  StartWithUpdater();
  std::string before = readFile(program_);
  updates_->Set("/qor-client", {"200 OK", "", "#!/bin/sh\necho new\n"});
  // A SHA-256 digest is 64 hex digits, so this one has the right form and is refused for its
  // value, not its length.
  updates_->Manifest("/qor-client", std::string(64, '0'));
  Json e = TriggerAndWait();
  ASSERT_FALSE(e.is_null()) << readFile(dir_ / "agent.log");
  EXPECT_EQ(e["type"], "error");
  EXPECT_NE(e.value("message", "").find("SHA-256"), std::string::npos) << Dump(e);
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both whole binaries on a failure.
  EXPECT_TRUE(readFile(program_) == before);
  EXPECT_FALSE(fs::exists(program_ + ".bak"));
  // No partly installed download may remain beside the program either.
  for (const auto& f : fs::directory_iterator(dir_ / "bin"))
    EXPECT_EQ(f.path().filename().string().find(".new"), std::string::npos) << f.path();
  // The fake systemctl creates this file on its first call, so its absence means no restart was
  // asked for.
  EXPECT_FALSE(fs::exists(dir_ / "systemctl.log"));
}

TEST_F(ClientUpdateTest, GoodDigestReplacesKeepsABackupAndRestarts) {
  StartWithUpdater();
  std::string before = readFile(program_);
  std::string next = "#!/bin/sh\necho new\n";
  updates_->Set("/qor-client", {"200 OK", "", next});
  updates_->Manifest("/qor-client", apptest::Sha256Hex(next), "9.9.9");
  Json e = TriggerAndWait();
  ASSERT_FALSE(e.is_null()) << readFile(dir_ / "agent.log");
  EXPECT_EQ(e["type"], "update") << Dump(e);
  EXPECT_NE(e.value("message", "").find("9.9.9"), std::string::npos) << Dump(e);
  EXPECT_EQ(readFile(program_), next);
  EXPECT_TRUE(readFile(program_ + ".bak") == before);
  // The restart may be asked for after the event is reported, so the file is waited for.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(dir_ / "systemctl.log"); }));
  // Each call adds one line, so comparing the whole file also rules out a second call.
  EXPECT_EQ(readFile(dir_ / "systemctl.log"), "restart --no-block qor-client\n");
}

}  // namespace
}  // namespace qor::agent
