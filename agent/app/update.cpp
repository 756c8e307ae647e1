/*
 * Updates run as a fixed sequence: ApplyUpdate fetches the manifest into memory, compares its
 * digest with the program on disk and, when they differ, streams the new program into a temporary
 * file that is hashed before cli::replaceBinary swaps it in. Both downloads go through get, which
 * calls CheckUpdateURL before libcurl touches the network and passes each chunk to a sink,
 * toString for the manifest and toFile for the program. A sink enforces its size cap by returning
 * 0, which makes libcurl abort the transfer.
 */
#include "agent/app/update.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "pkg/qorcli/text.h"
#include "pkg/qorcli/update.h"
#include "pkg/qorcli/updater.h"

namespace qor::agent {

namespace {

constexpr long kManifestSeconds = 30;
constexpr long kProgramSeconds = 300;
constexpr size_t kManifestMaxBytes = 4 << 20;

bool loopbackHost(std::string host) {
  if (host == "localhost") return true;
  // libcurl returns an IPv6 host in brackets, which inet_pton does not accept: "[::1]" becomes
  // "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

using Sink = size_t (*)(char*, size_t, size_t, void*);

// GET url into `sink` with the update server's rules; the final status.
Result<long> get(const std::string& url, long seconds, curl_off_t max_bytes, Sink sink, void* target) {
  if (auto s = CheckUpdateURL(url); !s) return std::unexpected(s.error());
  std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return Fail("无法初始化 HTTP 客户端");
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 5L);
  // CheckUpdateURL sees only the first URL, so redirects are restricted here. Even a loopback HTTP
  // mirror may redirect only to HTTPS.
  curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, seconds);
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  // Lets libcurl refuse a body whose announced length is too big. The sinks count the bytes that
  // arrive, so a body without an announced length is capped too.
  curl_easy_setopt(c.get(), CURLOPT_MAXFILESIZE_LARGE, max_bytes);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, target);
  CURLcode rc = curl_easy_perform(c.get());
  // A sink that returns less than it was given surfaces as CURLE_WRITE_ERROR, so an exceeded cap
  // and a failed disk write share this message.
  if (rc == CURLE_FILESIZE_EXCEEDED || rc == CURLE_WRITE_ERROR)
    return Fail("下载 " + url + " 失败: 超过 " + std::to_string(max_bytes >> 20) + " MiB 或无法写入");
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) return Fail("下载 " + url + " 失败: 重定向离开了 HTTPS");
  if (rc != CURLE_OK) return Fail("下载 " + url + " 失败: " + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  // HTTP errors are not transfer errors here: a 404 returns as an ordinary value with its body
  // already in the sink, so callers must compare the status with 200.
  return status;
}

struct Capped {
  std::string body;
};

size_t toString(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Capped*>(user);
  if (c->body.size() + size * n > kManifestMaxBytes) return 0;
  c->body.append(data, size * n);
  return size * n;
}

struct FileSink {
  int fd;
  uint64_t written = 0;
  uint64_t max;
};

size_t toFile(char* data, size_t size, size_t n, void* user) {
  auto* f = static_cast<FileSink*>(user);
  size_t len = size * n;
  // The cap is tested before writing, so the file never grows past max, and a body of exactly max
  // bytes is accepted.
  if (f->written + len > f->max) return 0;
  size_t done = 0;
  // write may take only part of the chunk or be interrupted by a signal, so it repeats from done
  // until the chunk is out.
  while (done < len) {
    ssize_t w = ::write(f->fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    done += static_cast<size_t>(w);
  }
  f->written += len;
  return len;
}

}  // namespace

Status CheckUpdateURL(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  char* scheme = nullptr;
  char* host = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return Fail("更新地址无效: " + url);
  // The strings from curl_url_get must be released with curl_free, so they are copied first.
  std::string s = scheme, h = host;
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return {};
  if (s == "http" && loopbackHost(h)) return {};
  return Fail("拒绝不安全的更新地址（只接受 HTTPS，或本机回环地址上的 HTTP）: " + url);
}

std::string UpdateServer(const std::string& configured) {
  std::string url = configured.empty() ? cli::UpdateBaseURL() : configured;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string ProgramPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A failed read gives "", which ApplyUpdate refuses as a missing program.
  return ec ? "" : p.string();
}

Result<UpdateOutcome> ApplyUpdate(const UpdateOptions& options) {
  if (options.program.empty()) return Fail("找不到正在运行的程序文件");
  Capped manifest;
  auto status = get(options.base_url + "/version.json", kManifestSeconds, kManifestMaxBytes, toString, &manifest);
  if (!status) return Fail("获取版本信息失败: " + status.error().message);
  if (*status != 200) return Fail("获取版本信息失败: HTTP " + std::to_string(*status));
  auto m = cli::parseManifest(manifest.body);
  if (!m) return Fail(m.error().message);
  if (m->Client.URL.empty()) return Fail("version.json 中没有客户端程序的下载地址");
  if (m->Client.SHA256.empty()) return Fail("version.json 中没有客户端程序的 SHA-256");
  const std::string& raw = m->Client.URL;
  // A URL without an http or https prefix is taken as a path on the update server:
  // "/files/qor-client" is appended to base_url.
  std::string url = raw.rfind("http://", 0) == 0 || raw.rfind("https://", 0) == 0 ? raw : options.base_url + raw;

  UpdateOutcome outcome{m->Version, false};
  // If the current program cannot be hashed, the update goes ahead instead of failing.
  if (auto own = cli::fileSHA256(options.program); own && cli::EqualFoldASCII(*own, m->Client.SHA256))
    return outcome;

  // The new program is written beside the old one so that the final rename
  // stays within one file system.
  std::string tmp = options.program + ".new.XXXXXX";
  // mkstemp replaces the XXXXXX inside tmp, so from here on tmp holds the real file name that
  // discard unlinks.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail("无法创建临时文件 " + tmp + ": " + strerror(errno));
  auto discard = [&](Error e) -> Result<UpdateOutcome> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  FileSink sink{fd, 0, options.max_bytes};
  auto got = get(url, kProgramSeconds, static_cast<curl_off_t>(options.max_bytes), toFile, &sink);
  // Sync and close come before any result is examined, so the descriptor is closed on every path
  // and the data is flushed before the rename.
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!got) return discard(got.error());
  if (*got != 200) return discard({"下载 " + url + " 失败: HTTP " + std::to_string(*got)});
  if (!synced) return discard({"无法写入 " + tmp});
  // The digest is computed from the finished file, not from the stream, so it covers what was
  // actually stored.
  auto digest = cli::fileSHA256(tmp);
  if (!digest) return discard({digest.error().message});
  if (!cli::EqualFoldASCII(*digest, m->Client.SHA256))
    return discard({"SHA-256 校验失败: 期望 " + m->Client.SHA256 + "，实际 " + *digest});
  if (auto r = cli::replaceBinary(tmp, options.program); !r) return discard({r.error().message});
  outcome.replaced = true;
  return outcome;
}

}  // namespace qor::agent
