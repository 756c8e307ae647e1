/*
 * Decides whether the update server offers something newer than the running tool. CheckUpdate
 * drives it: FetchManifest downloads version.json from under the base URL and parseManifest
 * decodes it, then IsUpdateAvailable weighs the remote version, build and digest against the
 * built-in ones and the hash of the running executable. Versions count first, builds break a tie,
 * and digests matter only when both are equal. Failures to fetch or decode come back as errors,
 * whereas a program that cannot hash itself merely loses the digest test.
 */
#include "pkg/qorcli/update.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "pkg/qorcli/http.h"
#include "pkg/qorcli/text.h"
#include "pkg/qorcli/version.h"

#ifndef QOR_DEFAULT_UPDATE_URL
#define QOR_DEFAULT_UPDATE_URL "https://update.qor.example"
#endif

namespace qor::cli {

namespace {

constexpr std::chrono::seconds kManifestLimit{30};
// A manifest is a few hundred bytes; anything this large is not one.
constexpr size_t kManifestMaxBytes = 4 << 20;

// The leading decimal integer of a dotted part (optional sign, digits);
// 0 when there is none.
long long leadingInt(std::string_view part) {
  size_t i = 0;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
  long long v = 0;
  size_t digits = 0;
  for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i, ++digits) {
    // Past 2^58 further digits are consumed but ignored; below it v * 10 + 9 stays under 2.9e18,
    // well within long long, so a long run of digits cannot overflow.
    if (v < (1LL << 58)) v = v * 10 + (part[i] - '0');
  }
  if (digits == 0) return 0;
  return negative ? -v : v;
}

// As text "dev" sorts above "202609010004", so placeholder builds must be kept out of the
// comparison.
bool usableBuild(const std::string& b) { return !b.empty() && b != "dev"; }

// The string member of obj whose key equals name without regard to case
// (the last such member wins); absent or null reads as "".
Result<std::string> member(const nlohmann::json& obj, std::string_view name) {
  std::string out;
  // Iteration follows the sorted keys, not the order in the text: given both "URL" and "url", the
  // lowercase one comes later and wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!EqualFoldASCII(it.key(), name)) continue;
    if (it->is_null()) out.clear();
    else if (it->is_string()) out = it->get<std::string>();
    else return Fail("字段 " + it.key() + " 不是字符串");
  }
  return out;
}

// Absent or null yields an empty URL and SHA256; applyUpdate later refuses the empty URL. A later
// match replaces the whole pair, so fields of two matches never mix.
Result<UpdateBinary> binary(const nlohmann::json& obj, std::string_view name) {
  UpdateBinary out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!EqualFoldASCII(it.key(), name)) continue;
    if (it->is_null()) {
      out = {};
      continue;
    }
    if (!it->is_object()) return Fail("字段 " + it.key() + " 不是对象");
    auto url = member(*it, "url");
    if (!url) return std::unexpected(url.error());
    auto sha = member(*it, "sha256");
    if (!sha) return std::unexpected(sha.error());
    out = {*url, *sha};
  }
  return out;
}

}  // namespace

std::string UpdateBaseURL() {
  const char* env = std::getenv("QOR_UPDATE_URL");
  // An empty variable counts as unset. Trailing slashes go so that appending "/version.json" gives
  // exactly one.
  std::string url = env && *env ? env : QOR_DEFAULT_UPDATE_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<UpdateManifest> parseManifest(const std::string& body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Fail("解析 version.json 失败: 不是有效的 JSON");
  if (doc.is_null()) return UpdateManifest{};
  if (!doc.is_object()) return Fail("解析 version.json 失败: 顶层不是对象");
  UpdateManifest m;
  auto wrap = [](const Error& e) { return std::unexpected(Wrap("解析 version.json 失败: ", e)); };
  auto version = member(doc, "version");
  if (!version) return wrap(version.error());
  auto build = member(doc, "build");
  if (!build) return wrap(build.error());
  auto server = binary(doc, "server");
  if (!server) return wrap(server.error());
  auto client = binary(doc, "client");
  if (!client) return wrap(client.error());
  auto qor = binary(doc, "qor");
  if (!qor) return wrap(qor.error());
  return UpdateManifest{*version, *build, *server, *client, *qor};
}

Result<UpdateManifest> FetchManifest() {
  std::string body;
  auto status = HttpGet(UpdateBaseURL() + "/version.json", kManifestLimit, [&](std::string_view piece) {
    // Checked before appending, so body never grows past the limit.
    if (body.size() + piece.size() > kManifestMaxBytes) return false;
    body.append(piece);
    return true;
  });
  if (!status) return std::unexpected(Wrap("获取版本信息失败: ", status.error()));
  if (*status != 200) return Fail("获取版本信息失败: HTTP " + std::to_string(*status));
  return parseManifest(body);
}

int CompareSemVer(const std::string& a, const std::string& b) {
  std::vector<std::string> pa = Split(a, '.'), pb = Split(b, '.');
  for (size_t i = 0; i < 3; ++i) {
    // A missing part counts as 0 and parts compare as numbers: 1.0.10 against 1.0.9 gives 10 > 9,
    // hence 1.
    long long x = i < pa.size() ? leadingInt(pa[i]) : 0;
    long long y = i < pb.size() ? leadingInt(pb[i]) : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

bool IsNewerVersion(const std::string& localBuild, const std::string& localVersion, const std::string& remoteBuild,
                    const std::string& remoteVersion) {
  int c = CompareSemVer(remoteVersion, localVersion);
  if (c != 0) return c > 0;
  // Builds compare as text, which matches numeric order only for equal lengths: "202609010004"
  // beats "202609010003", but "9" would beat "10".
  return usableBuild(localBuild) && usableBuild(remoteBuild) && remoteBuild > localBuild;
}

bool IsUpdateAvailable(const std::string& localBuild, const std::string& localVersion,
                       const std::string& remoteBuild, const std::string& remoteVersion,
                       const std::string& localDigest, const std::string& remoteDigest) {
  if (IsNewerVersion(localBuild, localVersion, remoteBuild, remoteVersion)) return true;
  // Catches a program republished under the same version and build. An empty digest on either side
  // means unknown and never triggers an update.
  return CompareSemVer(localVersion, remoteVersion) == 0 && usableBuild(localBuild) && localBuild == remoteBuild &&
         !localDigest.empty() && !remoteDigest.empty() && !EqualFoldASCII(localDigest, remoteDigest);
}

Result<std::string> fileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("无法读取 " + path);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Fail("SHA256 初始化失败");
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually sets eof and fail yet still delivers bytes, so gcount decides, not the
    // stream state.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(in.gcount()));
  }
  // Reaching the end also sets failbit; only badbit tells a read error from a normal end.
  if (in.bad()) return Fail("无法读取 " + path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string executableSHA256() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return {};
  auto digest = fileSHA256(exe.string());
  return digest ? *digest : std::string();
}

Result<UpdateCheck> CheckUpdate() {
  UpdateCheck check{false, Version, Build, {}};
  auto manifest = FetchManifest();
  if (!manifest) return std::unexpected(manifest.error());
  // Kept even when no update is offered, since RunUpdate prints the remote version either way.
  check.manifest = *manifest;
  check.available = IsUpdateAvailable(Build, Version, manifest->Build, manifest->Version, executableSHA256(),
                                      manifest->Qor.SHA256);
  return check;
}

}  // namespace qor::cli
