/*
 * Turns the User-Agent and region rules of a policy into two nginx files and puts them in service.
 * RenderNginx only builds text and notices; install replaces the files, runs the check and the
 * reload, and restores the old files on failure. Apply, Clear and Repair go through install and
 * share applied_ and last_, which say whether the last rendered files are known to be in place and
 * what they hold. The server file uses the variable and log format that the http file defines, so
 * the two are written and restored as a pair.
 */
#include "agent/enforce/nginx.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "agent/enforce/ipv4.h"
#include "agent/sys/run.h"

namespace qor::agent {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHttpFile = "qor.conf";
constexpr const char* kServerFile = "qor-server.conf";
constexpr const char* kDefaultAccessLog = "/var/log/nginx/access.log";
// nginx reads one configuration word into a 4 KiB buffer; a longer quoted
// pattern would break the whole file.
constexpr size_t kMaxQuoted = 3000;

constexpr const char* kNoNginx = "本机未安装 nginx，UA 和地区规则未生效";
constexpr const char* kNoGeo = "本机未配置地区数据库，地区规则未生效";

// A User-Agent pattern ("*" any run) as a case-insensitive nginx map key:
// an anchored PCRE in which every byte but letters and digits is escaped
// ("\." or "\xHH"), then quoted for nginx's parser ("\" and '"' escaped).
// The result is one quoted word whatever the pattern holds.
std::string uaKey(std::string_view pattern) {
  std::string regex = "~*^";
  for (unsigned char c : pattern) {
    if (c == '*') regex += ".*";
    else if (std::isalnum(c)) regex += static_cast<char>(c);
    else if (c >= 0x21 && c < 0x7f) regex += {'\\', static_cast<char>(c)};
    else regex += fmt::format("\\x{:02x}", c);
  }
  regex += '$';
  // nginx's parser removes one level of backslashes from a quoted word, so each one the regex
  // needs is doubled: a dot is \. in the regex and \\. in the file.
  std::string quoted = "\"";
  for (char c : regex) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// A file path as one quoted nginx word; nullopt when nginx could not take
// it literally (variables, quotes, control bytes).
std::optional<std::string> quotedPath(std::string_view path) {
  // An absolute path is required, which also refuses the special values of access_log such as off
  // or syslog:.
  if (path.empty() || path.front() != '/') return std::nullopt;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '$' || c == '\'') return std::nullopt;
  return fmt::format("\"{}\"", path);
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nullopt and an empty one gives an empty string; restoreFile
  // deletes in the first case and rewrites in the second.
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status writeFile(const fs::path& path, const std::string& content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  // The temporary file lies in the target's own directory, so the rename stays on one file system
  // and replaces the target in one step. Its name ends in .tmp, which an include of *.conf does
  // not match.
  tmp += fmt::format(".qor-{}.tmp", ::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    out.flush();
    if (!out) return Fail(fmt::format("无法写入 {}", tmp.string()));
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Fail(fmt::format("无法写入 {}: {}", path.string(), ec.message()));
  }
  return {};
}

// Puts a file back as it was: its old content, or no file.
void restoreFile(const fs::path& path, const std::optional<std::string>& old) {
  if (old) {
    (void)writeFile(path, *old);
  } else {
    std::error_code ec;
    fs::remove(path, ec);
  }
}

}  // namespace

Result<NginxFiles> RenderNginx(const Policy& policy, const GeoDatabase* geo, const NginxOptions& options) {
  NginxFiles files;
  auto note = [&](std::string text) {
    if (std::find(files.notices.begin(), files.notices.end(), text) == files.notices.end())
      files.notices.push_back(std::move(text));
  };

  // Drop rules and observe-only ("log") rules go to separate variables, so
  // that an observed match never hides a refusal.
  std::string uaDrop, uaLog, geoDrop, geoLog;
  // One set for each variable: a network named by both a dropping and an observing rule must
  // appear in both geo blocks.
  std::set<uint64_t> seenDrop, seenLog;
  for (const Rule& rule : policy.rules) {
    const bool observe = rule.action == "log";
    const std::string value = observe ? fmt::format("\"log:{}\"", rule.id) : fmt::format("\"{}\"", rule.id);
    if (rule.type == "ua_block") {
      files.has_rules = true;
      std::string key = uaKey(rule.pattern);
      // The limit applies to the escaped form. A byte outside printable ASCII grows to five
      // characters and the frame takes six, so 598 such bytes give 2996 and pass, while 599 give
      // 3001 and are left out.
      if (key.size() > kMaxQuoted) {
        note(fmt::format("规则 {} 的 UA 模式过长，未生效", rule.name));
        continue;
      }
      fmt::format_to(std::back_inserter(observe ? uaLog : uaDrop), "    {} {};\n", key, value);
    } else if (rule.type == "geo_block") {
      files.has_rules = true;
      if (!geo) {
        note(kNoGeo);
        continue;
      }
      if (!geo->HasRegions() && rule.pattern.find(':') != std::string::npos)
        note(fmt::format("地区数据库只含国家，规则 {} 只按国家生效", rule.name));
      std::string& out = observe ? geoLog : geoDrop;
      std::set<uint64_t>& seen = observe ? seenLog : seenDrop;
      // Of a network in several rules, the first rule answers.
      for (const std::string& net : geo->Networks(rule.pattern)) {
        auto key = ParseNetKey(net);
        if (!key || !seen.insert(*key).second) continue;
        out += "    ";
        AppendNetKey(out, *key);
        fmt::format_to(std::back_inserter(out), " {};\n", value);
      }
    }
  }

  std::string log = options.access_log.empty() ? kDefaultAccessLog : options.access_log;
  auto logPath = quotedPath(log);
  if (!logPath) return Fail(fmt::format("nginx 访问日志路径无法写入配置: {}", log));

  // nginx tries the regexes of a map in order. With observing User-Agent rule 13 alone the joined
  // string is ||log:13| and the third regex yields log:13; if rule 12 also drops, it is
  // 12||log:13| and the first yields 12.
  files.http = fmt::format(
      "# Written by qor-client, the QOR firewall agent, on every policy change:\n"
      "# edits here are lost. Server blocks include {snippet}.\n"
      "log_format qor_access '$remote_addr - $remote_user [$time_local] \"$request\" $status $body_bytes_sent "
      "\"$http_referer\" \"$http_user_agent\" qor_rule=$qor_rule qor_port=$server_port';\n"
      "\n"
      "map $http_user_agent $qor_ua_drop {{\n    default \"\";\n{uaDrop}}}\n"
      "map $http_user_agent $qor_ua_log {{\n    default \"\";\n{uaLog}}}\n"
      "geo $qor_geo_drop {{\n    default \"\";\n{geoDrop}}}\n"
      "geo $qor_geo_log {{\n    default \"\";\n{geoLog}}}\n"
      "\n"
      "# The rule that answers: a dropping rule before an observing one; \"-\"\n"
      "# for none, as the access log shows it.\n"
      "map \"$qor_ua_drop|$qor_geo_drop|$qor_ua_log|$qor_geo_log\" $qor_rule {{\n"
      "    default \"-\";\n"
      "    \"~^([0-9]+)[|]\" \"$1\";\n"
      "    \"~^[|]([0-9]+)[|]\" \"$1\";\n"
      "    \"~^[|][|](log:[0-9]+)[|]\" \"$1\";\n"
      "    \"~^[|][|][|](log:[0-9]+)$\" \"$1\";\n"
      "}}\n",
      fmt::arg("snippet", (options.snippet_dir / kServerFile).string()), fmt::arg("uaDrop", uaDrop),
      fmt::arg("uaLog", uaLog), fmt::arg("geoDrop", geoDrop), fmt::arg("geoLog", geoLog));
  files.server = fmt::format(
      "# Written by qor-client, the QOR firewall agent: include it in each server block.\n"
      "if ($qor_rule ~ \"^[0-9]+$\") {{\n"
      "    return 403;\n"
      "}}\n"
      "access_log {} qor_access;\n",
      *logPath);
  return files;
}

NginxEnforcer::NginxEnforcer(NginxOptions options, const GeoDatabase* geo)
    : options_(std::move(options)), geo_(geo) {
  reload_ = sys::SplitWords(options_.reload);
  test_ = sys::SplitWords(options_.test);
  if (test_.empty()) {
    // For nginx -p /x/ -s reload this gives nginx -p /x/ -t. The bound is written as i + 1 < size
    // because size - 1 would wrap around for an empty command.
    for (size_t i = 0; i + 1 < reload_.size(); ++i) {
      if (reload_[i] == "-s" && reload_[i + 1] == "reload") {
        test_ = reload_;
        test_.erase(test_.begin() + static_cast<long>(i), test_.begin() + static_cast<long>(i) + 2);
        test_.insert(test_.begin() + static_cast<long>(i), "-t");
        break;
      }
    }
    // test_ is never empty after this, which Apply and Clear rely on when they call front().
    if (test_.empty()) test_ = {"nginx", "-t"};
  }
}

Result<ApplyOutcome> NginxEnforcer::Apply(const Policy& policy) {
  auto files = RenderNginx(policy, geo_, options_);
  if (!files) return std::unexpected(files.error());
  ApplyOutcome outcome{.changed = false, .notices = files->notices};
  // This compares with memory, not with the disk; files changed by something else are found by
  // Repair.
  if (applied_ && files->http == last_.http && files->server == last_.server) return outcome;
  if (sys::FindProgram(test_.front()).empty()) {
    if (files->has_rules) outcome.notices.push_back(kNoNginx);
    return outcome;
  }
  auto changed = install(*files);
  if (!changed) return std::unexpected(changed.error());
  outcome.changed = *changed;
  return outcome;
}

Status NginxEnforcer::Clear() {
  applied_ = false;
  if (sys::FindProgram(test_.front()).empty()) return {};
  auto files = RenderNginx(Policy{}, nullptr, options_);
  if (!files) return std::unexpected(files.error());
  auto changed = install(*files);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

Result<bool> NginxEnforcer::Repair() {
  if (!applied_) return false;
  // A copy is passed because install assigns to last_ while it still holds its argument by
  // reference.
  NginxFiles files = last_;
  return install(files);
}

// Writes both files, checks them and reloads; true when anything changed.
// On any failure the files are as they were and nothing was reloaded.
Result<bool> NginxEnforcer::install(const NginxFiles& files) {
  const fs::path httpPath = options_.conf_dir / kHttpFile;
  const fs::path serverPath = options_.snippet_dir / kServerFile;
  const auto oldHttp = readFile(httpPath);
  const auto oldServer = readFile(serverPath);
  // A missing file reads as nullopt and never equals the new content. When both match, as after an
  // agent restart, they are adopted without a check or reload.
  if (oldHttp == files.http && oldServer == files.server) {
    applied_ = true;
    last_ = files;
    return false;
  }
  // Stays false until check and reload succeed, so that after a failure Apply does not take its
  // shortcut and Repair does nothing.
  applied_ = false;
  auto undo = [&] {
    restoreFile(httpPath, oldHttp);
    restoreFile(serverPath, oldServer);
  };
  for (auto [path, content] : {std::pair{&httpPath, &files.http}, std::pair{&serverPath, &files.server}}) {
    if (auto ok = writeFile(*path, *content); !ok) {
      undo();
      return std::unexpected(ok.error());
    }
  }
  if (auto ok = sys::Run(test_); !ok) {
    undo();
    return Fail(fmt::format("nginx 配置检查未通过，已恢复原配置: {}", ok.error().message));
  }
  if (auto ok = sys::Run(reload_); !ok) {
    undo();
    return Fail(fmt::format("nginx 重新加载失败，已恢复原配置: {}", ok.error().message));
  }
  applied_ = true;
  last_ = files;
  return true;
}

}  // namespace qor::agent
