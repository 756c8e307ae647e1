/*
 * Turns YAML text into a checked Config and a Config back into YAML text, and masks passwords in
 * connection strings. Load and the public Decode both run DecodeDocument, which lays the keys it
 * finds over a Config holding the defaults; Load alone goes on to fill empty AI values and check
 * ranges. Save passes its own output through DecodeDocument before anything reaches the disk, so
 * reading and writing must name the same keys. YAML exceptions are caught here and leave as an
 * error Result. MaskDSN stands apart and picks one of two text scanners by the scheme.
 */
#include "server/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>

#include "pkg/common/fileio.h"

namespace qor::config {

namespace {

namespace fs = std::filesystem;

// Cuts between the first and last character that is no blank: "  env-key \t" gives b = 2 and e =
// 8, so 7 characters are kept. Text of blanks alone yields an empty string.
std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Decodes `node[key]` over `out`. An absent or null key keeps `out`; a value
// of the wrong type throws YAML::Exception (caught by Load).
template <typename T>
void Decode(const YAML::Node& section, const char* key, T& out) {
  // A section left out of the file arrives as an undefined node, and asking such a node for its
  // type throws, so it is tested before IsMap. A null section ("ai:" with nothing below it) also
  // ends here and its fields keep their values.
  if (!section || !section.IsMap()) return;
  YAML::Node v = section[key];
  if (!v || v.IsNull()) return;
  if (!v.IsScalar()) throw YAML::TypedBadConversion<T>(v.Mark());
  out = v.as<T>();
}

// A section must be a mapping when it is given at all.
YAML::Node Section(const YAML::Node& root, const char* key) {
  YAML::Node s = root[key];
  if (s && !s.IsNull() && !s.IsMap())
    throw YAML::Exception(s.Mark(), fmt::format("'{}' must be a mapping", key));
  return s;
}

// A key given twice in one mapping, at any depth, throws YAML::Exception at
// the second: the reader would silently keep only the first. `where` is the
// dotted path of `node`.
void RefuseDuplicateKeys(const YAML::Node& node, const std::string& where = "") {
  if (node.IsSequence()) {
    // List items add nothing to the path: for "extra: [{a: 1, a: 2}]" the error names extra.a.
    for (const YAML::Node& item : node) RefuseDuplicateKeys(item, where);
    return;
  }
  if (!node.IsMap()) return;
  // A new list for each mapping, so one name in two sections is no duplicate.
  std::vector<std::pair<std::string, int>> seen;  // scalar keys and their lines
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    std::string path = where.empty() ? key : where + "." + key;
    for (const auto& [name, line] : seen) {
      if (name == key)
        throw YAML::Exception(kv.first.Mark(), fmt::format("duplicate key {} (first given on line {})", path, line));
    }
    // Mark counts lines from 0, hence the 1 added for the message.
    seen.emplace_back(key, kv.first.Mark().line + 1);
    RefuseDuplicateKeys(kv.second, path);
  }
}

// Decodes the document over `cfg`: keys present replace its values, absent
// or null keys keep them. Throws YAML::Exception.
void DecodeDocument(const YAML::Node& root, Config& cfg) {
  if (root && !root.IsNull() && !root.IsMap()) throw YAML::Exception(root.Mark(), "the document must be a mapping");
  // An empty file parses to a null root: it holds no keys, so cfg stays as it was.
  if (!root.IsMap()) return;
  // Runs over the whole tree before the first value is stored, so a repeated key fails the read
  // even where no field uses it.
  RefuseDuplicateKeys(root);
  YAML::Node server = Section(root, "server");
  Decode(server, "host", cfg.Server.Host);
  Decode(server, "port", cfg.Server.Port);
  Decode(server, "mode", cfg.Server.Mode);
  Decode(server, "log_body_limit_mb", cfg.Server.LogBodyLimitMB);
  YAML::Node database = Section(root, "database");
  Decode(database, "driver", cfg.Database.Driver);
  Decode(database, "path", cfg.Database.Path);
  Decode(database, "dsn", cfg.Database.DSN);
  YAML::Node jwt = Section(root, "jwt");
  Decode(jwt, "secret", cfg.JWT.Secret);
  Decode(jwt, "expire_hour", cfg.JWT.ExpireHour);
  YAML::Node admin = Section(root, "admin");
  Decode(admin, "username", cfg.Admin.Username);
  Decode(admin, "password", cfg.Admin.Password);
  YAML::Node ai = Section(root, "ai");
  Decode(ai, "enabled", cfg.AI.Enabled);
  Decode(ai, "api_key", cfg.AI.APIKey);
  Decode(ai, "base_url", cfg.AI.BaseURL);
  Decode(ai, "model", cfg.AI.Model);
  YAML::Node agent = Section(root, "agent");
  Decode(agent, "enroll_key", cfg.Agent.EnrollKey);
  YAML::Node audit = Section(root, "audit");
  Decode(audit, "keep_days", cfg.Audit.KeepDays);
}

// Whether a string must be written as a double-quoted scalar with escapes:
// control characters (a trailing carriage return written plainly is dropped
// by the reader) and the line breaks of YAML 1.1 (NEL, LS, PS), which other
// readers of this file may fold.
bool NeedsEscapes(std::string_view s) {
  // Looks at UTF-8 bytes: NEL is c2 85, LS is e2 80 a8, PS is e2 80 a9. The length is tested
  // before each look ahead.
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, the bytes of non-ASCII text are negative: without the cast they would
    // count as below 0x20 and never equal 0xc2.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9))
      return true;
  }
  return false;
}

// A string value: plain where the emitter finds that safe, quoted where it
// doesn't, escaped where plain or single quotes can't hold it.
struct Str {
  // Refers to the caller's string, so a Str must not outlive it; Save builds each one inside the
  // emitting expression.
  const std::string& value;
};
YAML::Emitter& operator<<(YAML::Emitter& out, Str s) {
  if (NeedsEscapes(s.value)) out << YAML::DoubleQuoted;
  return out << s.value;
}

std::unexpected<Error> configError(std::string message) { return std::unexpected(Error{false, std::move(message)}); }

}  // namespace

std::string ResolveConfigPath(const std::string& path, const std::string& name) {
  if (!path.empty()) return path;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path candidate = exe.parent_path() / name;
    // symlink_status does not follow a link, so a link whose target is gone still counts as
    // present and its path is returned instead of the one under /qor.
    if (fs::exists(fs::symlink_status(candidate, ec))) return candidate.string();
  }
  return (fs::path("/qor") / name).string();
}

Result<Config> Load(const std::string& path) {
  Config cfg;
  auto text = common::ReadFileText(path);
  // A missing file goes on with the defaults. Their jwt.secret is empty, so the check further down
  // ends the load with a message naming the key to set. Other read errors return at once with the
  // system's own text.
  const bool missing = !text && text.error() == ENOENT;
  if (missing) text = std::string();
  if (!text) return configError(fmt::format("read {}: {}", path, std::strerror(text.error())));

  if (!missing) {
    try {
      DecodeDocument(YAML::Load(*text), cfg);
    } catch (const YAML::Exception& e) {
      return configError(fmt::format("parse {}: {}", path, e.what()));
    }

    if (cfg.AI.BaseURL.empty()) cfg.AI.BaseURL = kDefaultAIBaseURL;
    if (cfg.AI.Model.empty()) cfg.AI.Model = kDefaultAIModel;
    // Trimmed before the test, so a key of blanks gives way to the environment variable, while a
    // key with text in it wins.
    cfg.AI.APIKey = Trim(cfg.AI.APIKey);
    if (cfg.AI.APIKey.empty()) {
      const char* env = std::getenv("DEEPSEEK_API_KEY");
      cfg.AI.APIKey = Trim(env ? env : "");
    }
  }

  if (cfg.JWT.Secret.empty())
    return configError(fmt::format("jwt.secret 未配置: 请在 {} 中设置 jwt.secret", path));
  // Both ends of the range are allowed: 8760 hours (24 * 365) pass, 8761 fail. Of several bad
  // values, the first one checked is reported.
  if (cfg.JWT.ExpireHour < 0 || cfg.JWT.ExpireHour > kMaxExpireHour)
    return configError(fmt::format("jwt.expire_hour 超出范围: {}（应为 0 到 {} 小时）", cfg.JWT.ExpireHour,
                                   kMaxExpireHour));
  if (cfg.Server.LogBodyLimitMB < 1 || cfg.Server.LogBodyLimitMB > kMaxLogBodyLimitMB)
    return configError(fmt::format("server.log_body_limit_mb 超出范围: {}（应为 1 到 {}）",
                                   cfg.Server.LogBodyLimitMB, kMaxLogBodyLimitMB));
  if (cfg.Audit.KeepDays < 0 || cfg.Audit.KeepDays > kMaxAuditKeepDays)
    return configError(fmt::format("audit.keep_days 超出范围: {}（应为 0 到 {}，0 表示永久保留）",
                                   cfg.Audit.KeepDays, kMaxAuditKeepDays));
  if (cfg.Database.Driver != kDriverSQLite && cfg.Database.Driver != kDriverPostgres)
    return configError(fmt::format("未知的数据库类型 database.driver: {} (可选: sqlite postgres)",
                                   cfg.Database.Driver));
  if (cfg.Database.Driver == kDriverPostgres && cfg.Database.DSN.empty())
    return configError("database.driver 为 postgres 时必须设置 database.dsn");
  return cfg;
}

Result<Config> Decode(std::string_view text, const std::string& path) {
  Config cfg;
  try {
    DecodeDocument(YAML::Load(std::string(text)), cfg);
  } catch (const YAML::Exception& e) {
    return configError(fmt::format("parse {}: {}", path, e.what()));
  }
  return cfg;
}

Result<void> Save(const std::string& path, const Config& cfg) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap;
  out << YAML::Key << "server" << YAML::Value << YAML::BeginMap
      << YAML::Key << "host" << YAML::Value << Str{cfg.Server.Host}
      << YAML::Key << "port" << YAML::Value << cfg.Server.Port
      << YAML::Key << "mode" << YAML::Value << Str{cfg.Server.Mode}
      << YAML::Key << "log_body_limit_mb" << YAML::Value << cfg.Server.LogBodyLimitMB << YAML::EndMap;
  out << YAML::Key << "database" << YAML::Value << YAML::BeginMap
      << YAML::Key << "driver" << YAML::Value << Str{cfg.Database.Driver}
      << YAML::Key << "path" << YAML::Value << Str{cfg.Database.Path}
      << YAML::Key << "dsn" << YAML::Value << Str{cfg.Database.DSN} << YAML::EndMap;
  out << YAML::Key << "jwt" << YAML::Value << YAML::BeginMap
      << YAML::Key << "secret" << YAML::Value << Str{cfg.JWT.Secret}
      << YAML::Key << "expire_hour" << YAML::Value << cfg.JWT.ExpireHour << YAML::EndMap;
  out << YAML::Key << "admin" << YAML::Value << YAML::BeginMap
      << YAML::Key << "username" << YAML::Value << Str{cfg.Admin.Username}
      << YAML::Key << "password" << YAML::Value << Str{cfg.Admin.Password} << YAML::EndMap;
  out << YAML::Key << "ai" << YAML::Value << YAML::BeginMap
      << YAML::Key << "enabled" << YAML::Value << cfg.AI.Enabled
      << YAML::Key << "api_key" << YAML::Value << Str{cfg.AI.APIKey}
      << YAML::Key << "base_url" << YAML::Value << Str{cfg.AI.BaseURL}
      << YAML::Key << "model" << YAML::Value << Str{cfg.AI.Model} << YAML::EndMap;
  out << YAML::Key << "agent" << YAML::Value << YAML::BeginMap
      << YAML::Key << "enroll_key" << YAML::Value << Str{cfg.Agent.EnrollKey} << YAML::EndMap;
  out << YAML::Key << "audit" << YAML::Value << YAML::BeginMap
      << YAML::Key << "keep_days" << YAML::Value << cfg.Audit.KeepDays << YAML::EndMap;
  out << YAML::EndMap;
  // The emitter records an error instead of throwing it, so one test after the last key covers the
  // whole chain.
  if (!out.good()) return configError(fmt::format("encode config: {}", out.GetLastError()));
  std::string text = std::string(out.c_str()) + "\n";

  // A value the file can't hold (text that isn't UTF-8 next to characters
  // that need escapes) would come back changed at the next start: refuse it.
  try {
    Config back;
    // DecodeDocument and not Load, because Load trims the API key and fills empty AI values, which
    // would show up as changes. back starts from the defaults, so a field that is missing from the
    // map above or from DecodeDocument makes the save fail once it differs from its default: add a
    // new setting in both places.
    DecodeDocument(YAML::Load(text), back);
    if (!(back == cfg)) return configError(std::string("encode config: a value would not read back unchanged"));
  } catch (const YAML::Exception& e) {
    return configError(fmt::format("encode config: {}", e.what()));
  }

  return WriteConfigFile(path, text);
}

namespace {

// Masks the value of every "password" key of a keyword/value connection
// string ("host=h password='a b' user=u"): quoted values run to the closing
// quote (backslash escapes), others to the next blank.
std::string maskKeywordPassword(std::string_view dsn) {
  std::string out;
  size_t i = 0;
  while (i < dsn.size()) {
    size_t start = i;
    while (i < dsn.size() && dsn[i] != '=' && dsn[i] != ' ' && dsn[i] != '\t') ++i;
    std::string_view key = dsn.substr(start, i - start);
    out.append(key);
    // Blanks may stand before '='. j looks past them; when no '=' follows, the word was no key, so
    // the blanks are copied and the scan starts again at the next word.
    size_t j = i;
    while (j < dsn.size() && (dsn[j] == ' ' || dsn[j] == '\t')) ++j;
    if (j >= dsn.size() || dsn[j] != '=') {
      for (; i < j; ++i) out += dsn[i];
      if (i < dsn.size() && i == start) out += dsn[i++];
      continue;
    }
    // In "password = 'x'" the key ends at 8 and '=' is at 9, so " =" is copied here, the loop
    // below copies the blank at 10, and the value starts at 11.
    out.append(dsn.substr(i, j + 1 - i));
    i = j + 1;
    while (i < dsn.size() && (dsn[i] == ' ' || dsn[i] == '\t')) out += dsn[i++];
    size_t vstart = i;
    if (i < dsn.size() && dsn[i] == '\'') {
      ++i;
      while (i < dsn.size() && dsn[i] != '\'') i += dsn[i] == '\\' ? 2 : 1;
      // Steps over the closing quote. When the quote is never closed, or a backslash comes last, i
      // would pass the end; the limit brings it back.
      i = std::min(i + 1, dsn.size());
    } else {
      while (i < dsn.size() && dsn[i] != ' ' && dsn[i] != '\t') ++i;
    }
    if (key == "password") {
      out += "****";
    } else {
      out.append(dsn.substr(vstart, i - vstart));
    }
  }
  return out;
}

// The same for a URI: the password of the user information and any
// "password" query parameter.
std::string maskURIPassword(std::string_view uri, size_t scheme_end) {
  std::string out(uri.substr(0, scheme_end));
  std::string_view rest = uri.substr(scheme_end);
  size_t auth_end = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, auth_end);
  // Split at the last '@', then at the first ':' before it, so a password holding either character
  // is masked whole: "u:a@b:c@db" gives "u:****@db".
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view user = auth.substr(0, at);
    if (size_t colon = user.find(':'); colon != std::string_view::npos) {
      out.append(user.substr(0, colon + 1)).append("****");
    } else {
      out.append(user);
    }
    out.append(auth.substr(at));
  } else {
    out.append(auth);
  }
  if (auth_end == std::string_view::npos) return out;
  std::string_view tail = rest.substr(auth_end);
  size_t q = tail.find('?');
  out.append(tail.substr(0, q));
  if (q == std::string_view::npos) return out;
  out += '?';
  std::string_view query = tail.substr(q + 1);
  bool first = true;
  // Takes the parameters between '&' signs one by one, empty ones included, so all but a password
  // value comes out as it went in.
  while (true) {
    size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    if (param.starts_with("password=")) {
      out += "password=****";
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

}  // namespace

std::string MaskDSN(std::string_view dsn) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    // Neither scheme is the beginning of the other, so their order doesn't matter. Text with any
    // other beginning is read as keyword/value pairs.
    if (dsn.starts_with(scheme)) return maskURIPassword(dsn, scheme.size());
  }
  return maskKeywordPassword(dsn);
}

}  // namespace qor::config
