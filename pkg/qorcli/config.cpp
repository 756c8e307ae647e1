/*
 * Loads the server and client settings from YAML files and rewrites the admin password in the
 * server's file. Loading reads the text, parses it and copies single keys into a struct, whose
 * defaults stay where a key is absent. Saving prefers an edit of one line, compares it with the
 * intended document and falls back to emitting the whole tree; either result replaces the file by
 * a rename. YAML exceptions raised by parsing or conversion are turned into error results.
 */
#include "pkg/qorcli/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/common/fileio.h"
#include "pkg/common/yamledit.h"
#include "pkg/qorcli/process.h"
#include "pkg/qorcli/text.h"

namespace qor::cli {

namespace {

void emitNode(YAML::Emitter& out, const YAML::Node& n);

// Empty text is no error here: it parses to a null node, which the callers handle.
Result<YAML::Node> parseText(const std::string& text, const std::string& path) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Fail("解析 " + path + " 失败: " + e.what());
  }
}

Result<YAML::Node> parseYAML(const std::string& path) {
  auto text = ReadConfigFile(path);
  if (!text) return std::unexpected(text.error());
  return parseText(*text, path);
}

// Gives a tree one uniform text, so that two documents can be compared without regard to comments
// and layout. Key order and quoting still count.
std::string emitted(const YAML::Node& doc) {
  YAML::Emitter out;
  emitNode(out, doc);
  return out.c_str();
}

// The value at a.b when both levels are mappings; an undefined node else.
YAML::Node lookup(const YAML::Node& root, const char* section, const char* key) {
  // A missing key gives a node that may only be asked IsDefined.
  if (!root.IsDefined() || !root.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  YAML::Node sec = root[section];
  // A section that is null or a plain value counts as absent, so its keys keep their defaults and
  // no error is raised.
  if (!sec.IsDefined() || !sec.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  YAML::Node value = sec[key];
  return value.IsDefined() ? value : YAML::Node(YAML::NodeType::Undefined);
}

// Reads a.b into out when it is present and not null; a value of the wrong
// kind is a parse error of the file.
template <class T>
Status readKey(const YAML::Node& root, const char* section, const char* key, T& out, const std::string& path) {
  // A null root, as from an empty file, is accepted and leaves out unchanged; a list or scalar at
  // the top is an error.
  if (!root.IsMap() && !root.IsNull()) return Fail("解析 " + path + " 失败: 顶层不是映射");
  YAML::Node n = lookup(root, section, key);
  if (!n.IsDefined() || n.IsNull()) return {};
  try {
    // Thrown here so that the catch below words this error like a failed conversion. In both cases
    // out keeps its former value.
    if (!n.IsScalar()) throw YAML::Exception(n.Mark(), "不是标量");
    out = n.as<T>();
  } catch (const YAML::Exception& e) {
    return Fail("解析 " + path + " 失败: " + section + "." + key + ": " + e.what());
  }
  return {};
}

// Emits a node tree. Scalars that were quoted or tagged !!str in the file
// are written quoted, so a text such as "8080" keeps reading as text.
void emitNode(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        emitNode(out, kv.first);
        out << YAML::Value;
        emitNode(out, kv.second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : n) emitNode(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      // yaml-cpp marks a scalar that was quoted in the file with the tag "!".
      if (n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str") out << YAML::DoubleQuoted << n.Scalar();
      else out << n.Scalar();
      break;
    default:
      out << YAML::Null;
      break;
  }
}

// write may take only part of the data, so the loop goes on from what is done and retries after a
// signal.
Status writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Replaces path with data through a temporary file in the same directory.
Status replaceFile(const std::string& path, const std::string& data, const struct stat* old) {
  // Staying in the same directory keeps the rename within one file system, where it swaps the file
  // in a single step. mkstemp fills in the X's, so tmpl then holds the real name for the later
  // calls.
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail("写入 " + path + " 失败: " + std::strerror(errno));
  // The reason arrives as a finished string, so close and unlink cannot change the errno it was
  // made from.
  auto failWith = [&](const std::string& why) -> Status {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail("写入 " + path + " 失败: " + why);
  };
  if (auto w = writeAll(fd, data); !w) return failWith(w.error().message);
  if (::fchmod(fd, 0600) != 0) return failWith(std::strerror(errno));
  // The rename brings in a new file owned by this process, so the former owner and group are
  // carried over. The attempt is optional: if it is refused, saving continues.
  if (old && (old->st_uid != ::geteuid() || old->st_gid != ::getegid()))
    (void)::fchown(fd, old->st_uid, old->st_gid);
  // The data must reach the disk before the rename, or a crash could leave the name pointing at
  // incomplete content.
  if (::fsync(fd) != 0) return failWith(std::strerror(errno));
  // failWith is not used from here on because it would close the descriptor a second time. errno
  // is saved since unlink may overwrite it.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail("写入 " + path + " 失败: " + std::strerror(e));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail("写入 " + path + " 失败: " + std::strerror(e));
  }
  return {};
}

}  // namespace

Result<ServerConfig> LoadServerConfig(const std::string& path) {
  auto root = parseYAML(path);
  if (!root) return std::unexpected(root.error());
  ServerConfig c;
  // All the reads run before the loop looks at them, and the first error in list order is the one
  // returned.
  for (auto st : {readKey(*root, "server", "host", c.Host, path), readKey(*root, "server", "port", c.Port, path),
                  readKey(*root, "admin", "username", c.AdminUser, path),
                  readKey(*root, "admin", "password", c.AdminPassword, path),
                  readKey(*root, "database", "path", c.DatabasePath, path)})
    if (!st) return std::unexpected(st.error());
  return c;
}

Result<ClientConfig> LoadClientConfig(const std::string& path) {
  auto root = parseYAML(path);
  if (!root) return std::unexpected(root.error());
  ClientConfig c;
  for (auto st : {readKey(*root, "server", "url", c.ServerURL, path), readKey(*root, "client", "id", c.ClientID, path),
                  readKey(*root, "client", "name", c.ClientName, path)})
    if (!st) return std::unexpected(st.error());
  return c;
}

Result<std::string> ReadConfigFile(const std::string& path) {
  auto text = common::ReadFileText(path, O_NOFOLLOW);
  if (text) return *text;
  // With O_NOFOLLOW, opening a path whose last component is a symbolic link fails with ELOOP,
  // which gets its own message.
  if (text.error() == ELOOP) return Fail("读取 " + path + " 失败: 是符号链接，拒绝打开");
  return Fail("读取 " + path + " 失败: " + std::strerror(text.error()));
}

Status SaveServerPassword(const std::string& path, const std::string& password) {
  // Held until the function returns, so reading, editing and replacing happen under one lock.
  common::FolderLock lock(path);
  auto text = ReadConfigFile(path);
  if (!text) return std::unexpected(text.error());
  auto root = parseText(*text, path);
  if (!root) return std::unexpected(root.error());
  YAML::Node doc = *root;
  if (!doc.IsDefined() || doc.IsNull()) doc = YAML::Node(YAML::NodeType::Map);
  if (!doc.IsMap()) return Fail("解析 " + path + " 失败: 顶层不是映射");
  // A missing or null admin section, or one that is not a mapping, is replaced by an empty
  // mapping.
  if (!doc["admin"].IsMap()) doc["admin"] = YAML::Node(YAML::NodeType::Map);
  YAML::Node value(password);
  // The tag makes emitNode quote the password, so "8080" stays text and does not become a number.
  value.SetTag("!");
  doc["admin"]["password"] = value;

  // The password line changed in place, everything else of the file kept,
  // when the result reads as the intended document; else the document
  // written anew.
  std::string out;
  if (auto edited = common::SetYAMLKeys(*text, "admin", {{"password", common::YAMLScalar(password)}})) {
    auto back = parseText(*edited, path);
    if (back && back->IsMap() && back->operator[]("admin")["password"].IsScalar() &&
        back->operator[]("admin")["password"].Scalar() == password) {
      YAML::Node check = *back;
      // YAMLScalar may have written the password plain, while doc holds it tagged as quoted.
      // Without the same tag here, a simple password such as "abc" would make the two texts differ
      // and a good edit would be thrown away.
      YAML::Node tagged(password);
      tagged.SetTag("!");
      check["admin"]["password"] = tagged;
      if (emitted(check) == emitted(doc)) out = *edited;
    }
  }
  // Still empty means that the edit was refused or did not match. Writing the tree anew loses the
  // file's comments and layout.
  if (out.empty()) {
    YAML::Emitter emitter;
    emitNode(emitter, doc);
    if (!emitter.good()) return Fail("生成 " + path + " 失败: " + emitter.GetLastError());
    out = std::string(emitter.c_str()) + "\n";
  }

  struct stat st;
  // lstat does not follow links, and only a regular file passes its owner on to replaceFile.
  bool haveOld = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return replaceFile(path, out, haveOld ? &st : nullptr);
}

// Takes the first address that hostname prints, and the loopback address when the command fails or
// prints none.
std::string GetLocalIP() {
  auto r = RunProcess({"hostname", "-I"}, {.in = Stream::Discard, .out = Stream::Capture, .err = Stream::Discard});
  if (r && r->ok()) {
    std::vector<std::string> fields = Fields(r->output);
    if (!fields.empty()) return fields.front();
  }
  return "127.0.0.1";
}

}  // namespace qor::cli
