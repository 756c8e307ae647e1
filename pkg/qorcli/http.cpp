/*
 * Fetches a URL with libcurl while deciding on each redirect itself. HttpGet checks the first
 * address with CheckFetchURL, then loops: one request per hop, with the next address put through
 * the same check before it is contacted. One Transfer lives for the whole loop and links the body
 * callback to the caller's sink. One deadline, fixed before the first request, covers all hops.
 */
#include "pkg/qorcli/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "pkg/qorcli/text.h"

namespace qor::cli {

namespace {

constexpr long kMaxRedirects = 10;

// Handed to onBody through CURLOPT_WRITEDATA. The sink stays the caller's. aborted lets HttpGet
// tell a refusal by the sink from a network error.
struct Transfer {
  CURL* handle;
  const BodySink* sink;
  bool aborted = false;
};

// The body of a redirect is dropped: only the final answer reaches the sink.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // Returning n reports the piece as consumed; a smaller number would make libcurl fail the
  // transfer.
  if (status >= 300 && status < 400) return n;
  if (!(*t->sink)(std::string_view(data, n))) {
    t->aborted = true;
    return 0;
  }
  return n;
}

bool loopbackHost(std::string host) {
  if (EqualFoldASCII(host, "localhost")) return true;
  if (host == "[::1]") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

Status CheckFetchURL(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  // The flag lets URLs with schemes libcurl doesn't support parse too, so they reach the scheme
  // test below and get its message.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return Fail("地址无效: " + url);
  // libcurl allocates the string it returns, so it is copied and then freed with curl_free. A part
  // that can't be read comes back empty and matches none of the accepted values.
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &value, 0) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
  };
  const std::string scheme = ToLower(part(CURLUPART_SCHEME));
  if (scheme == "https") return {};
  if (scheme == "http" && loopbackHost(part(CURLUPART_HOST))) return {};
  return Fail("拒绝不安全的地址 " + url + " (只允许 HTTPS，或指向本机的 HTTP)");
}

Result<long> HttpGet(const std::string& url, std::chrono::seconds limit, const BodySink& sink) {
  // Runs once per process, on the first call; the outcome is kept, so a failure here fails later
  // calls as well.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return Fail("libcurl 初始化失败");
  if (auto ok = CheckFetchURL(url); !ok) return std::unexpected(ok.error());
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("libcurl 初始化失败");

  using Clock = std::chrono::steady_clock;
  // With a limit of 30 s and a first hop that took 12 s, the second request gets about 18000 ms.
  // The steady clock is unaffected by changes to the system time.
  const auto deadline = Clock::now() + limit;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  Transfer transfer{h, &sink};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed here, one by one, so that each target is checked.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "qor");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  std::string current = url;
  for (long hop = 0;; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // This must come before the timeout is set, because libcurl takes a timeout of 0 as no limit.
    if (left.count() <= 0) return Fail("GET " + current + ": 超时");
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Cleared for each hop; if libcurl leaves it empty, the general text for the code is used.
    errbuf[0] = 0;
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      if (transfer.aborted) return Fail("响应过大或写入失败");
      std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      return Fail("GET " + current + ": " + msg);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // With automatic following off, libcurl gives here the absolute address it would have gone to,
    // so a relative Location header is already resolved.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (status < 300 || status >= 400 || !location) return status;
    // hop counts from 0: the tenth redirect arrives at hop 9 and is followed, the eleventh at hop
    // 10 fails. At most 11 requests are made.
    if (hop + 1 > kMaxRedirects) return Fail("GET " + url + ": 重定向次数过多");
    // The string belongs to the handle, so it is copied before the handle is used again.
    std::string next = location;
    if (auto ok = CheckFetchURL(next); !ok)
      return Fail("GET " + current + ": 拒绝重定向: " + ok.error().message);
    current = std::move(next);
  }
}

}  // namespace qor::cli
