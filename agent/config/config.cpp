/*
 * Turns YAML text into a checked Config, and edits that same text when the client has no id or
 * token. LoadConfig parses it with yaml-cpp and pulls values through Reader, which leaves defaults
 * alone and remembers the first failure, so type errors and then bad values are tested in two
 * batches. Missing identity is generated, patched into the raw lines by setNested and stored by
 * writeBack; the parsed tree is not emitted again, since that would lose comments and layout.
 * FindAccessLog stands apart and only looks at the file system.
 */
#include "agent/config/config.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "pkg/common/chain.h"

namespace qor::agent {

namespace fs = std::filesystem;

namespace {

std::string hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Gives two digits per byte, or an empty string when OpenSSL cannot supply randomness; LoadConfig
// tests the token for that.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) return "";
  return hex(buf.data(), bytes);
}

// A stable identifier from the machine id: the id itself is never sent
// (systemd asks that it not leak), only a keyed digest of it. Without a
// machine id the identifier is random; either way it is written back once.
std::string deriveClientID(const std::string& machine_id_path) {
  // A file that cannot be opened leaves machine_id empty, as an empty file does, and both take the
  // random branch below.
  std::ifstream in(machine_id_path);
  std::string machine_id;
  std::getline(in, machine_id);
  while (!machine_id.empty() && isspace(static_cast<unsigned char>(machine_id.back()))) machine_id.pop_back();
  if (machine_id.empty()) return "qor-" + randomHex(8);
  std::string input = "qor-client:" + machine_id;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr);
  // Only the first 8 of the 32 digest bytes are used: "qor-" and 16 digits, 20 characters in all.
  return "qor-" + hex(md, 8);
}

// The text in double quotes, for YAML.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    // A bare quote would end the YAML string early, so a"b is written as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

size_t indentOf(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  return i;
}

bool blankOrComment(const std::string& line) {
  size_t i = indentOf(line);
  return i == line.size() || line[i] == '#';
}

// Sets `section.key: "value"` in the file's lines, keeping everything else:
// the key's line is replaced (its trailing comment kept), a missing key is
// added under the section, a missing section at the end.
void setNested(std::vector<std::string>& lines, const std::string& section, const std::string& key,
               const std::string& value) {
  size_t start = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (indentOf(l) == 0 && l.rfind(section + ":", 0) == 0) {
      start = i;
      break;
    }
  }
  if (start == lines.size()) {
    lines.push_back(section + ":");
    lines.push_back("  " + key + ": " + quoted(value));
    return;
  }
  // 0 means no child seen yet. The first child sets the section's indent; deeper lines belong to
  // nested values and are passed over.
  size_t childIndent = 0;
  for (size_t i = start + 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (blankOrComment(l)) continue;
    size_t ind = indentOf(l);
    if (ind == 0) break;
    if (childIndent == 0) childIndent = ind;
    // The colon is part of the comparison, so the key "id" does not match a line "idle: 1".
    if (ind != childIndent || l.compare(ind, key.size() + 1, key + ":") != 0) continue;
    std::string comment;
    // The search starts after the key's colon. In `id: ""   # x` only spaces and quotes precede
    // the hash, so the new line ends in `  # x`; after a value such as `abc` the comment is
    // dropped.
    if (size_t hash = l.find(" #", ind + key.size() + 1); hash != std::string::npos) {
      // Keep a comment only after an empty or simple value (no quotes that
      // could hold " #" themselves).
      std::string before = l.substr(ind + key.size() + 1, hash - ind - key.size() - 1);
      if (before.find_first_not_of(" \"'") == std::string::npos) comment = "  " + l.substr(hash + 1);
    }
    lines[i] = std::string(ind, ' ') + key + ": " + quoted(value) + comment;
    return;
  }
  // The key goes directly under the section line, at the indent its children already use, because
  // siblings in a YAML block map must line up.
  lines.insert(lines.begin() + static_cast<long>(start) + 1,
               std::string(childIndent ? childIndent : 2, ' ') + key + ": " + quoted(value));
}

// Writes the file anew beside itself and renames it over the old one, so
// that a crash leaves either file whole.
Status writeBack(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("配置文件 " + path + ": 无法写入 client.id/client.token");
  // The mode given to open counts only when it creates the file, so a leftover .tmp could still
  // have wider bits.
  fchmod(fd, 0600);
  // Synced before the rename, so that the final name does not come to point at data not yet on
  // disk.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Fail("配置文件 " + path + ": 无法写入 client.id/client.token");
  }
  return {};
}

// One scalar member; `name` is the dotted key for messages.
struct Reader {
  const YAML::Node& root;
  const std::string& path;
  std::string failed;

  // Splits at the first dot. A missing or non-map section gives a null node, which the readers
  // below treat like an absent key.
  YAML::Node node(const std::string& name) const {
    size_t dot = name.find('.');
    if (dot == std::string::npos) return root[name];
    YAML::Node section = root[name.substr(0, dot)];
    if (!section || section.IsNull() || !section.IsMap()) return YAML::Node();
    return section[name.substr(dot + 1)];
  }
  // An absent or null key leaves `out` as it was, which is how Config's defaults survive; an
  // explicit "" does replace them.
  void str(const std::string& name, std::string& out) {
    YAML::Node n = node(name);
    if (!n || n.IsNull()) return;
    if (!n.IsScalar()) return fail(name, "应为文本");
    out = n.as<std::string>();
  }
  void integer(const std::string& name, int64_t& out) {
    YAML::Node n = node(name);
    if (!n || n.IsNull()) return;
    try {
      if (!n.IsScalar()) throw YAML::Exception(YAML::Mark(), "");
      out = n.as<int64_t>();
    } catch (const YAML::Exception&) {
      fail(name, "应为整数");
    }
  }
  // Needed because node() hides a section of the wrong type: without this check `server: [1, 2]`
  // would read as if its keys were absent.
  void section(const std::string& name) {
    YAML::Node n = root[name];
    if (n && !n.IsNull() && !n.IsMap()) fail(name, "应为映射");
  }
  // Later failures are dropped, so callers can go on checking and the message still names one key.
  void fail(const std::string& name, const std::string& why) {
    if (failed.empty()) failed = "配置文件 " + path + ": " + name + " " + why;
  }
};

}  // namespace

Result<Config> LoadConfig(const std::string& path, const LoadOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("配置文件 " + path + ": 无法读取");
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();

  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Fail("配置文件 " + path + ": 第 " + std::to_string(e.mark.line + 1) + " 行 YAML 格式错误: " + e.msg);
  }
  // A file that is empty or holds only comments parses as null; taken as an empty map, it goes on
  // to fail at server.url.
  if (root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) return Fail("配置文件 " + path + ": 顶层应为映射");

  Config c;
  c.path = path;
  Reader r{root, path, ""};
  for (const char* s : {"server", "client", "log_collector", "nginx", "geo"}) r.section(s);
  // These 64-bit copies start from the defaults and take what the file says, so that a number too
  // large for int meets the range checks before it is narrowed.
  int64_t nflog = c.nflog_group, queue_mb = c.queue_max_bytes >> 20;
  int64_t interval = c.policy_interval, wait = c.policy_wait;
  r.str("server.url", c.server_url);
  r.str("server.enroll_key", c.enroll_key);
  r.integer("server.policy_interval", interval);
  r.integer("server.policy_wait", wait);
  r.str("client.id", c.client_id);
  r.str("client.name", c.client_name);
  r.str("client.token", c.token);
  r.str("chain_name", c.chain_name);
  r.str("iptables_backend", c.iptables_backend);
  r.str("state_dir", c.state_dir);
  r.str("update_url", c.update_url);
  r.str("log_collector.nginx_access_log", c.nginx_access_log);
  r.integer("log_collector.nflog_group", nflog);
  r.integer("log_collector.queue_max_mb", queue_mb);
  r.str("nginx.conf_dir", c.nginx_conf_dir);
  r.str("nginx.snippet_dir", c.nginx_snippet_dir);
  r.str("nginx.reload", c.nginx_reload);
  r.str("geo.database", c.geo_database);
  if (!r.failed.empty()) return Fail(r.failed);

  while (!c.server_url.empty() && c.server_url.back() == '/') c.server_url.pop_back();
  while (!c.update_url.empty() && c.update_url.back() == '/') c.update_url.pop_back();
  auto httpURL = [](const std::string& u) { return u.rfind("http://", 0) == 0 || u.rfind("https://", 0) == 0; };
  if (c.server_url.empty()) r.fail("server.url", "不能为空");
  else if (!httpURL(c.server_url)) r.fail("server.url", "应以 http:// 或 https:// 开头: " + c.server_url);
  if (!c.update_url.empty() && !httpURL(c.update_url))
    r.fail("update_url", "应以 http:// 或 https:// 开头: " + c.update_url);
  if (!common::ValidChainName(c.chain_name))
    r.fail("chain_name", "无效: " + c.chain_name + "（仅字母、数字、_、-，最长 " +
                             std::to_string(common::kMaxChainName) + " 个字符，且不能是内置链）");
  if (c.iptables_backend != "auto" && c.iptables_backend != "nft" && c.iptables_backend != "legacy")
    r.fail("iptables_backend", "应为 auto、nft 或 legacy: " + c.iptables_backend);
  if (c.state_dir.empty() || c.state_dir.front() != '/') r.fail("state_dir", "应为绝对路径: " + c.state_dir);
  if (interval < 1 || interval > 3600) r.fail("server.policy_interval", "应在 1 到 3600 之间");
  if (wait < 0 || wait > 60) r.fail("server.policy_wait", "应在 0 到 60 之间");
  if (nflog < 0 || nflog > 65535) r.fail("log_collector.nflog_group", "应在 0 到 65535 之间");
  if (queue_mb < 1 || queue_mb > (1 << 20)) r.fail("log_collector.queue_max_mb", "应在 1 到 1048576 之间");
  if (c.nginx_reload.find_first_not_of(' ') == std::string::npos) r.fail("nginx.reload", "不能为空");
  if (!r.failed.empty()) return Fail(r.failed);
  c.policy_interval = static_cast<int>(interval);
  c.policy_wait = static_cast<int>(wait);
  c.nflog_group = static_cast<int>(nflog);
  // The limit of 1048576 MiB keeps this at 2^40 or less, well within int64_t.
  c.queue_max_bytes = queue_mb << 20;

  // Each half is filled on its own: an id already set stays when only the token is missing.
  if (c.client_id.empty() || c.token.empty()) {
    std::vector<std::string> lines;
    std::istringstream split(text);
    for (std::string line; std::getline(split, line);) lines.push_back(line);
    if (c.client_id.empty()) {
      c.client_id = deriveClientID(options.machine_id_path);
      setNested(lines, "client", "id", c.client_id);
    }
    if (c.token.empty()) {
      c.token = randomHex(32);
      if (c.token.empty()) return Fail("配置文件 " + path + ": client.token 无法生成随机数");
      setNested(lines, "client", "token", c.token);
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    // The identity is returned only once it is stored; otherwise the next start would generate a
    // different token.
    if (auto s = writeBack(path, out); !s) return std::unexpected(s.error());
  } else {
    // The token is a secret: the file should be readable by root only.
    struct stat st{};
    // Drops the group and other bits and keeps the owner's: 0644 becomes 0600.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077)) ::chmod(path.c_str(), st.st_mode & 0700);
  }
  return c;
}

// A configured path is returned without a look at whether it exists.
std::string FindAccessLog(const std::string& configured) {
  if (!configured.empty()) return configured;
  for (const char* p : {"/var/log/nginx/access.log", "/www/server/nginx/logs/access.log"})
    if (fs::exists(p)) return p;
  // With an error_code, a missing directory gives an empty loop instead of an exception.
  std::error_code ec;
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator("/www/wwwlogs", ec))
    if (e.path().extension() == ".log" && e.is_regular_file(ec)) logs.push_back(e.path());
  // Directory order is unspecified; sorting makes the pick repeatable.
  std::sort(logs.begin(), logs.end());
  // None yet: nginx's own place, where the snippet will have it written.
  return logs.empty() ? "/var/log/nginx/access.log" : logs.front().string();
}

}  // namespace qor::agent
