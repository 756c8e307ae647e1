/*
 * Builds an HTTP handler that serves an embedded set of files below a URL prefix, with folder
 * listings, conditional requests and single byte ranges. ServeEmbedded calls BuildTree once at
 * setup to index the files and render every listing; the handler then only reads that shared,
 * constant tree. A request path is stripped of its prefix, decoded, checked, and looked up as a
 * listing if empty or ending in a slash, else as a file for ServeFile. Whatever does not resolve
 * goes to the caller's fallback. The tree points into the caller's file span, so those entries
 * must outlive the handler.
 */
#include "server/http/static_files.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "server/http/internal.h"

namespace qor::http {

namespace {

// Both tables are indexed by struct tm fields, where Sunday and January are 0, so their order must
// stay. ParseHttpDate also searches kMonths.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ASCII only and independent of the locale; other bytes pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsNoCase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    bool eq = true;
    for (size_t j = 0; j < needle.size() && eq; ++j) eq = Lower(hay[i + j]) == Lower(needle[j]);
    if (eq) return true;
  }
  return false;
}

// Strips spaces and tabs only. The result is a view into the argument and must not outlive its
// text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> ParseDigits(std::string_view s) {
  // The largest 19-digit number is below 2^64, so the loop cannot overflow and needs no check.
  // Leading zeros count towards the 19.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Escapes both kinds of quote as well, so the result also fits inside a quoted attribute value.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Escapes what a relative link must not carry raw.
std::string HrefEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the table indexes within 0 to 15: byte 0xC3 gives 12 and 3, hence "%C3". A
  // signed char could go negative.
  for (unsigned char c : s) {
    // A colon is not kept, so a name such as "a:b" cannot be read as a link with a scheme. The
    // slash stays because folder entries end in one.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// An If-None-Match list matches when one of its tags is "*" or names the
// same tag, weak prefixes ignored (weak comparison, as for GET).
bool EtagListMatches(std::string_view list, std::string_view etag) {
  // A file without a tag matches nothing, not even "*".
  if (etag.empty()) return false;
  auto strip = [](std::string_view t) {
    t = Trim(t);
    if (t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  std::string_view own = strip(etag);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view tag = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (tag == "*" || (!tag.empty() && strip(tag) == own)) return true;
  }
  return false;
}

// Zero-based offset and byte count; when ParseRange returns Partial the range lies within the file
// and length is at least 1.
struct ByteRange {
  uint64_t first;
  uint64_t length;
};

// ServeFile answers these with 200, 206 and 416 in turn. ParseRange fills its output only for
// Partial.
enum class RangeKind { Whole, Partial, Unsatisfiable };

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range. Anything else (several
// ranges, another unit, bad syntax) is ignored and the whole file is sent.
RangeKind ParseRange(std::string_view header, uint64_t size, ByteRange& out) {
  header = Trim(header);
  if (!header.starts_with("bytes=")) return RangeKind::Whole;
  std::string_view spec = Trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeKind::Whole;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::Whole;
  std::string_view a = Trim(spec.substr(0, dash));
  std::string_view b = Trim(spec.substr(dash + 1));
  if (a.empty()) {
    std::optional<uint64_t> n = ParseDigits(b);
    if (!n) return RangeKind::Whole;
    if (*n == 0 || size == 0) return RangeKind::Unsatisfiable;
    // A suffix longer than the file means all of it. For size 100, "bytes=-30" gives offset 70,
    // length 30, and "bytes=-500" gives offset 0, length 100.
    uint64_t len = std::min(*n, size);
    out = {size - len, len};
    return RangeKind::Partial;
  }
  std::optional<uint64_t> first = ParseDigits(a);
  if (!first) return RangeKind::Whole;
  uint64_t last = 0;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else {
    std::optional<uint64_t> l = ParseDigits(b);
    if (!l || *l < *first) return RangeKind::Whole;
    // An end past the file is cut to its last byte: "bytes=900-5000" of 1000 bytes gives last =
    // 999 and length 100.
    last = std::min(*l, size == 0 ? 0 : size - 1);
  }
  // Must come before the subtraction below: with size 3 and "bytes=5-", last is 2 and the unsigned
  // length would wrap. It also catches every start in an empty file.
  if (*first >= size) return RangeKind::Unsatisfiable;
  out = {*first, last - *first + 1};
  return RangeKind::Partial;
}

// If-Range holding an entity tag must match strongly; holding a date it must
// equal the modification time.
bool IfRangeAllows(std::string_view if_range, const EmbeddedFile& f) {
  if_range = Trim(if_range);
  if (if_range.empty()) return true;
  if (if_range.starts_with("W/")) return false;
  // The text is compared with its quotes, so a stored tag with a "W/" prefix cannot match here
  // either.
  if (if_range.front() == '"') return !f.etag.empty() && if_range == f.etag;
  std::optional<int64_t> t = ParseHttpDate(if_range);
  return t && f.mtime > 0 && *t == f.mtime;
}

// A request path part that could name something outside the tree, or that
// hides dots behind escapes, is never looked up.
bool SafeRelative(std::string_view raw, std::string_view decoded) {
  // Needs the raw text, since decoding turns "%2e" into a plain dot. The checks below use the
  // decoded text, so an escaped slash separates segments too.
  if (ContainsNoCase(raw, "%2e")) return false;
  if (decoded.find('\0') != std::string_view::npos) return false;
  if (decoded.find('\\') != std::string_view::npos) return false;
  if (decoded.find("//") != std::string_view::npos) return false;
  if (!decoded.empty() && decoded.front() == '/') return false;
  size_t pos = 0;
  // The bound is inclusive so that a trailing slash ends in one empty segment, which is accepted:
  // "x/" yields "x" and "".
  while (pos <= decoded.size()) {
    size_t slash = decoded.find('/', pos);
    std::string_view seg = decoded.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return true;
}

// Not changed once BuildTree returns, so concurrent requests can read it without a lock.
struct Tree {
  std::unordered_map<std::string, const EmbeddedFile*> files;  // by path below the subdir
  std::unordered_map<std::string, std::shared_ptr<const std::string>> listings;  // by folder ("" or "x/")
};

std::shared_ptr<const Tree> BuildTree(std::span<const EmbeddedFile> all, std::string_view subdir) {
  auto tree = std::make_shared<Tree>();
  std::string base(subdir);
  while (!base.empty() && base.back() == '/') base.pop_back();
  while (!base.empty() && base.front() == '/') base.erase(0, 1);
  // The closing slash keeps a subdir "dist" from also taking in "dist2/a.js".
  if (!base.empty()) base += '/';

  std::map<std::string, std::set<std::string>> folders;  // folder -> entries, sorted
  // The root gets a listing even when no file matches.
  folders[""];
  for (const EmbeddedFile& f : all) {
    if (!f.path.starts_with(base) || f.path.size() == base.size()) continue;
    std::string rel(f.path.substr(base.size()));
    // If two entries share a path, the first one is kept.
    tree->files.emplace(rel, &f);
    size_t start = 0;
    // Enters each folder in its parent, then the file in the last one. "a/b/c.js" adds "a/" to "",
    // "b/" to "a/" and "c.js" to "a/b/"; the set drops repeats from sibling files.
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      folders[rel.substr(0, start)].insert(rel.substr(start, slash + 1 - start));
      start = slash + 1;
    }
    folders[rel.substr(0, start)].insert(rel.substr(start));
  }
  for (const auto& [folder, entries] : folders) {
    std::string html = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const std::string& e : entries) {
      html += "<a href=\"" + HtmlEscape(HrefEscape(e)) + "\">" + HtmlEscape(e) + "</a>\n";
    }
    html += "</pre>\n";
    tree->listings.emplace(folder, std::make_shared<const std::string>(std::move(html)));
  }
  return tree;
}

// The validators are set first so that a 304 carries them too. Range is looked at only once a 304
// is ruled out.
void ServeFile(Context& c, const EmbeddedFile& f, std::string_view name) {
  Response& res = c.res;
  const Request& req = c.req;
  if (!f.etag.empty()) res.SetHeader("ETag", f.etag);
  if (f.mtime > 0) res.SetHeader("Last-Modified", FormatHttpDate(f.mtime));

  std::string_view inm = req.GetHeader("If-None-Match");
  bool not_modified = false;
  // The presence of If-None-Match decides, not its value: even when no tag matches,
  // If-Modified-Since is ignored.
  if (req.HasHeader("If-None-Match")) {
    not_modified = EtagListMatches(inm, f.etag);
  } else if (f.mtime > 0) {
    std::optional<int64_t> since = ParseHttpDate(req.GetHeader("If-Modified-Since"));
    // A missing or unreadable date gives no value, and the file is sent in full.
    not_modified = since && f.mtime <= *since;
  }
  if (not_modified) {
    res.status = 304;
    return;
  }

  res.SetHeader("Content-Type", ContentTypeFor(name));
  res.SetHeader("Accept-Ranges", "bytes");
  res.status = 200;
  // Drops any body set earlier, leaving static_body as the only source.
  res.body.clear();
  res.shared_body.reset();
  res.static_body = f.data;

  std::string_view range = req.GetHeader("Range");
  if (range.empty() || !IfRangeAllows(req.GetHeader("If-Range"), f)) return;
  ByteRange r{};
  switch (ParseRange(range, f.data.size(), r)) {
    case RangeKind::Whole:
      return;
    case RangeKind::Unsatisfiable:
      res.status = 416;
      res.static_body.reset();
      res.SetHeader("Content-Range", "bytes */" + std::to_string(f.data.size()));
      return;
    case RangeKind::Partial:
      res.status = 206;
      res.static_body = f.data.substr(r.first, r.length);
      // The end in Content-Range is inclusive: offset 0 with length 100 of 1000 bytes reads "bytes
      // 0-99/1000".
      res.SetHeader("Content-Range", "bytes " + std::to_string(r.first) + "-" +
                                         std::to_string(r.first + r.length - 1) + "/" +
                                         std::to_string(f.data.size()));
      return;
  }
}

}  // namespace

std::string FormatHttpDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> ParseHttpDate(std::string_view s) {
  s = Trim(s);
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto num = [&](size_t pos, size_t len) { return ParseDigits(s.substr(pos, len)); };
  auto day = num(5, 2), year = num(12, 4), hour = num(17, 2), min = num(20, 2), sec = num(23, 2);
  if (!day || !year || !hour || !min || !sec) return std::nullopt;
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(8, 3) == kMonths[i]) mon = i;
  }
  if (mon < 0 || *day < 1 || *day > 31 || *hour > 23 || *min > 59 || *sec > 60) return std::nullopt;
  struct tm tm {};
  tm.tm_year = static_cast<int>(*year) - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = static_cast<int>(*day);
  tm.tm_hour = static_cast<int>(*hour);
  tm.tm_min = static_cast<int>(*min);
  tm.tm_sec = static_cast<int>(*sec);
  return static_cast<int64_t>(timegm(&tm));
}

std::string_view ContentTypeFor(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext;
  for (char c : base.substr(dot + 1)) ext += Lower(c);
  static const std::unordered_map<std::string_view, std::string_view> kTypes = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

// Other methods than GET and HEAD are passed to `not_found`, as the routes
// that use this handler are registered for those two only.
HandlerFunc ServeEmbedded(std::span<const EmbeddedFile> files, std::string_view prefix,
                          std::string_view subdir, HandlerFunc not_found) {
  std::shared_ptr<const Tree> tree = BuildTree(files, subdir);
  std::string pfx(prefix);
  if (pfx.empty() || pfx.back() != '/') pfx += '/';
  return [tree, pfx, not_found = std::move(not_found)](Context& c) {
    auto missing = [&] {
      if (not_found) not_found(c);
    };
    const std::string& method = c.req.method;
    std::string_view path = c.req.path;
    if ((method != "GET" && method != "HEAD") || !path.starts_with(pfx)) return missing();
    std::string_view raw = path.substr(pfx.size());
    std::optional<std::string> rel = PercentDecode(raw, false);
    if (!rel || !SafeRelative(raw, *rel)) return missing();

    if (rel->empty() || rel->back() == '/') {
      auto it = tree->listings.find(*rel);
      if (it == tree->listings.end()) return missing();
      c.res.status = 200;
      c.res.SetHeader("Content-Type", "text/html; charset=utf-8");
      c.res.body.clear();
      c.res.static_body.reset();
      c.res.shared_body = it->second;
      return;
    }
    auto it = tree->files.find(*rel);
    if (it == tree->files.end()) return missing();
    ServeFile(c, *it->second, *rel);
  };
}

}  // namespace qor::http
