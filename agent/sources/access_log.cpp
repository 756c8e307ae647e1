#include "agent/sources/access_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "pkg/common/ipnet.h"

namespace qor::agent {

namespace {

// A line longer than this is not an access-log line; it is skipped whole.
constexpr size_t kMaxLine = 64 << 10;
// Reads are this large; a line never is (kMaxLine), so one always fits.
constexpr size_t kBufferBytes = 1 << 20;
// Lines per Collect: about one send batch, so a backlog passes through
// memory a chunk at a time on its way to the disk queue.
constexpr size_t kCollectLines = 1000;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes a value in double quotes off the front of s (nginx escapes '"' in
// values, but "\"" is honoured too); false when s does not start with one.
bool takeQuoted(std::string_view& s, std::string_view& value) {
  if (s.empty() || s[0] != '"') return false;
  for (size_t from = 1;;) {
    const char* q = static_cast<const char*>(memchr(s.data() + from, '"', s.size() - from));
    if (!q) return false;
    size_t at = q - s.data();
    // Escaped when an odd number of backslashes precede it.
    size_t slashes = 0;
    while (at - slashes > 1 && s[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) {
      value = s.substr(1, at - 1);
      s.remove_prefix(at + 1);
      return true;
    }
    from = at + 1;
  }
}

bool takeChar(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// Digits up to the next blank (or the end); "-" reads as 0.
bool takeNumber(std::string_view& s, int64_t& out) {
  size_t end = s.find(' ');
  std::string_view word = s.substr(0, end);
  s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  if (word == "-") {
    out = 0;
    return true;
  }
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  return !word.empty() && ec == std::errc() && p == word.data() + word.size();
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

}  // namespace

std::string UnescapeNginx(std::string_view v) {
  if (v.find('\\') == std::string_view::npos) return std::string(v);
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char n = v[i + 1];
    if (n == 'x' && i + 3 < v.size() && hexDigit(v[i + 2]) >= 0 && hexDigit(v[i + 3]) >= 0) {
      out += static_cast<char>(hexDigit(v[i + 2]) * 16 + hexDigit(v[i + 3]));
      i += 3;
    } else if (n == '"' || n == '\\') {
      out += n;
      ++i;
    } else {
      out += v[i];
    }
  }
  return out;
}

LineResult ParseAccessLine(std::string_view line, AccessRecord& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return LineResult::kInvalid;
  std::string_view addr = line.substr(0, sp);
  std::string_view s = line.substr(sp + 1);
  // "- $remote_user [$time_local] " up to the request's quote: nginx escapes
  // '"' inside values, so the first one opens the request.
  const void* quote = memchr(s.data(), '"', s.size());
  if (!quote) return LineResult::kInvalid;
  size_t q = static_cast<const char*>(quote) - s.data();
  if (q < 4 || s[q - 1] != ' ' || s[q - 2] != ']' || s.substr(0, q).find(" [") == std::string_view::npos)
    return LineResult::kInvalid;
  s.remove_prefix(q);
  std::string_view request, referer, agent;
  int64_t status = 0, bytes = 0;
  if (!takeQuoted(s, request) || !takeChar(s, ' ') || !takeNumber(s, status) || !takeChar(s, ' ') ||
      !takeNumber(s, bytes) || !takeChar(s, ' ') || !takeQuoted(s, referer) || !takeChar(s, ' ') ||
      !takeQuoted(s, agent))
    return LineResult::kInvalid;

  // The agent's own fields; anything else after the user agent (another
  // format's extras) is ignored.
  std::string_view rule, port;
  s = trimLeft(s);
  if (s.starts_with("qor_rule=")) {
    s.remove_prefix(9);
    size_t end = s.find(' ');
    rule = s.substr(0, end);
    s = trimLeft(s.substr(end == std::string_view::npos ? s.size() : end));
    if (s.starts_with("qor_port=")) port = s.substr(9, s.find(' ', 9) - 9);
  }
  if (!common::ParseDottedIPv4(addr)) return LineResult::kSkipped;

  out.source_ip.assign(addr);
  // The request line is "METHOD TARGET PROTOCOL"; the target is the path.
  size_t a = request.find(' ');
  size_t b = request.rfind(' ');
  if (a != std::string_view::npos && b > a) out.path = UnescapeNginx(request.substr(a + 1, b - a - 1));
  out.user_agent = agent == "-" ? std::string() : UnescapeNginx(agent);
  out.bytes = bytes;
  out.protocol.assign("http", 4);
  out.dest_port = 80;
  if (int p = 0; !port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec == std::errc() && end == port.data() + port.size() && p > 0 && p < 65536) out.dest_port = p;
  }
  out.action.assign("allow", 5);
  bool observe = rule.starts_with("log:");
  if (observe) rule.remove_prefix(4);
  if (uint64_t id = 0; !rule.empty() && rule != "-") {
    auto [end, ec] = std::from_chars(rule.data(), rule.data() + rule.size(), id);
    if (ec == std::errc() && end == rule.data() + rule.size()) {
      out.rule_id = id;
      if (!observe) out.action.assign("block", 5);
    }
  }
  return LineResult::kRecord;
}

AccessLogFollower::AccessLogFollower(std::string path, std::optional<LogOffset> start)
    : path_(std::move(path)), start_(start) {}

AccessLogFollower::~AccessLogFollower() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens the file now under the name. The file found at start resumes from
// the saved position when that names its inode (from its end when there is
// none); any other is a new file (rotated in, or created since), read from
// its start.
bool AccessLogFollower::reopen(bool at_start) {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  inode_ = st.st_ino;
  offset_ = 0;
  if (at_start) {
    if (!start_) offset_ = static_cast<uint64_t>(st.st_size);
    else if (start_->inode == inode_ && start_->offset <= static_cast<uint64_t>(st.st_size)) offset_ = start_->offset;
  }
  have_ = 0;
  return true;
}

Status AccessLogFollower::Collect(std::vector<AccessRecord>& out) { return CollectUpTo(out, kCollectLines); }

Status AccessLogFollower::CollectUpTo(std::vector<AccessRecord>& out, size_t max_lines) {
  behind_ = false;
  if (fd_ < 0) {
    bool at_start = !tried_;
    tried_ = true;
    if (!reopen(at_start)) return {};  // no log yet: nothing to read
  }
  size_t done = readLines(out, max_lines);
  if (done >= max_lines) {
    behind_ = true;
    return {};
  }
  // At the end of what we have: has the name moved to another file
  // (rotation), or the file shrunk under us (truncation)?
  struct stat named{}, ours{};
  bool rotated = ::stat(path_.c_str(), &named) == 0 && static_cast<uint64_t>(named.st_ino) != inode_;
  if (fstat(fd_, &ours) == 0 && static_cast<uint64_t>(ours.st_size) < offset_) {
    offset_ = 0;
    have_ = 0;
    done += readLines(out, max_lines - done);
  }
  behind_ = done >= max_lines;
  if (rotated && done < max_lines) {
    // The old file was read to its end above; what it may still get (nginx
    // writes to it until it reopens) after this point is lost, as with any
    // follower that lets go of a rotated file.
    if (reopen(false)) behind_ = readLines(out, max_lines - done) >= max_lines - done;
  }
  return {};
}

size_t AccessLogFollower::readLines(std::vector<AccessRecord>& out, size_t max_lines) {
  // buf_[0, have_) holds what was read from offset_ on and not yet taken as
  // lines.
  if (!buf_) buf_ = std::make_unique<char[]>(kBufferBytes);
  size_t lines = 0;
  while (true) {
    size_t start = 0;
    while (lines < max_lines) {
      const void* nl = memchr(buf_.get() + start, '\n', have_ - start);
      if (!nl) break;
      size_t end = static_cast<const char*>(nl) - buf_.get();
      AccessRecord& r = out.emplace_back();
      LineResult result = ParseAccessLine(std::string_view(buf_.get() + start, end - start), r);
      if (result != LineResult::kRecord) {
        out.pop_back();
        if (result == LineResult::kInvalid && end > start) ++invalid_;
      }
      ++lines;
      start = end + 1;
    }
    offset_ += start;
    have_ -= start;
    memmove(buf_.get(), buf_.get() + start, have_);
    if (lines >= max_lines) break;
    if (have_ > kMaxLine) {
      // No newline in sight: skip this overlong line up to its end.
      ++invalid_;
      offset_ += have_;
      have_ = 0;
    }
    ssize_t n = ::pread(fd_, buf_.get() + have_, kBufferBytes - have_, static_cast<off_t>(offset_ + have_));
    if (n <= 0) break;
    have_ += static_cast<size_t>(n);
  }
  return lines;
}

}  // namespace qor::agent
