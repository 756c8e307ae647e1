#include "server/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>

namespace qor::config {

namespace {

namespace fs = std::filesystem;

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

std::expected<std::string, std::string> ReadFile(const std::string& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return std::unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::string ResolveConfigPath(const std::string& path, const std::string& name) {
  if (!path.empty()) return path;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path candidate = exe.parent_path() / name;
    if (fs::exists(fs::symlink_status(candidate, ec))) return candidate.string();
  }
  return (fs::path("/qor") / name).string();
}

std::expected<Config, std::string> Load(const std::string& path) {
  Config cfg;
  bool missing = false;
  auto text = ReadFile(path, missing);
  if (!text) return std::unexpected(text.error());

  if (!missing) {
    try {
      YAML::Node root = YAML::Load(*text);
      if (root && !root.IsNull() && !root.IsMap())
        throw YAML::Exception(root.Mark(), "the document must be a mapping");
      if (root.IsMap()) {
        YAML::Node server = Section(root, "server");
        Decode(server, "host", cfg.Server.Host);
        Decode(server, "port", cfg.Server.Port);
        Decode(server, "mode", cfg.Server.Mode);
        YAML::Node database = Section(root, "database");
        Decode(database, "path", cfg.Database.Path);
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
      }
    } catch (const YAML::Exception& e) {
      return std::unexpected(fmt::format("parse {}: {}", path, e.what()));
    }

    if (cfg.AI.BaseURL.empty()) cfg.AI.BaseURL = kDefaultAIBaseURL;
    if (cfg.AI.Model.empty()) cfg.AI.Model = kDefaultAIModel;
    cfg.AI.APIKey = Trim(cfg.AI.APIKey);
    if (cfg.AI.APIKey.empty()) {
      const char* env = std::getenv("DEEPSEEK_API_KEY");
      cfg.AI.APIKey = Trim(env ? env : "");
    }
  }

  if (cfg.JWT.Secret.empty())
    return std::unexpected(fmt::format("jwt.secret 未配置: 请在 {} 中设置 jwt.secret", path));
  return cfg;
}

std::expected<void, std::string> Save(const std::string& path, const Config& cfg) {
  YAML::Emitter out;
  out.SetIndent(4);
  out << YAML::BeginMap;
  out << YAML::Key << "server" << YAML::Value << YAML::BeginMap
      << YAML::Key << "host" << YAML::Value << cfg.Server.Host
      << YAML::Key << "port" << YAML::Value << cfg.Server.Port
      << YAML::Key << "mode" << YAML::Value << cfg.Server.Mode << YAML::EndMap;
  out << YAML::Key << "database" << YAML::Value << YAML::BeginMap
      << YAML::Key << "path" << YAML::Value << cfg.Database.Path << YAML::EndMap;
  out << YAML::Key << "jwt" << YAML::Value << YAML::BeginMap
      << YAML::Key << "secret" << YAML::Value << cfg.JWT.Secret
      << YAML::Key << "expire_hour" << YAML::Value << cfg.JWT.ExpireHour << YAML::EndMap;
  out << YAML::Key << "admin" << YAML::Value << YAML::BeginMap
      << YAML::Key << "username" << YAML::Value << cfg.Admin.Username
      << YAML::Key << "password" << YAML::Value << cfg.Admin.Password << YAML::EndMap;
  out << YAML::Key << "ai" << YAML::Value << YAML::BeginMap
      << YAML::Key << "enabled" << YAML::Value << cfg.AI.Enabled
      << YAML::Key << "api_key" << YAML::Value << cfg.AI.APIKey
      << YAML::Key << "base_url" << YAML::Value << cfg.AI.BaseURL
      << YAML::Key << "model" << YAML::Value << cfg.AI.Model << YAML::EndMap;
  out << YAML::EndMap;
  if (!out.good()) return std::unexpected(fmt::format("encode config: {}", out.GetLastError()));
  std::string text = std::string(out.c_str()) + "\n";

  // Written beside the target and renamed over it, so a reader never sees a
  // half-written file and the result carries 0600 whatever the old file had.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("{} {}: {}", what, tmp, std::strerror(err)));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("close {}: {}", tmp, std::strerror(errno)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("rename {}: {}", path, std::strerror(err)));
  }
  return {};
}

}  // namespace qor::config
