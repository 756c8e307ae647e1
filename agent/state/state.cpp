/*
 * Persists agent state as small files that are written aside, synced and renamed into place, and
 * keeps a record queue as numbered segment files plus a saved head position. Append writes to the
 * last segment, Peek reads from the first without changing the position, and Pop moves the head
 * forward, so a record stays queued until its batch is popped. Open rebuilds the in-memory
 * counters from the directory, and the other queue calls rely on those counters matching the
 * files.
 */
#include "agent/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/common/json.h"

namespace qor::agent {

namespace fs = std::filesystem;

namespace {

// A segment is closed for writing at this size; reading and deleting stay
// proportionate to what was sent.
constexpr uint64_t kSegmentBytes = 8ull << 20;

std::string joinPath(const std::string& dir, const char* name) { return (fs::path(dir) / name).string(); }

// A write may take fewer bytes than asked, so the loop drops the accepted part and goes on with
// the rest. On failure some of the text may already be in the file; both callers clean up, one by
// unlinking its temporary file, the other by truncating.
Status writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("写入失败: ") + strerror(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// The temporary file sits in the target's own directory because a rename can't cross file systems.
// An error from creating the directory isn't looked at here; it shows up as a failing open.
Status WriteFileAtomic(const std::string& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("无法写入 " + path + ": " + strerror(errno));
  Status s = writeAll(fd, text);
  // The data is synced before the rename; otherwise a power loss could leave the final name
  // pointing at an empty or partial file.
  if (s && fsync(fd) != 0) s = Fail("无法写入 " + path + ": " + strerror(errno));
  ::close(fd);
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = Fail("无法写入 " + path + ": " + strerror(errno));
  // Until the rename succeeds the old file is untouched, so on failure only the temporary one has
  // to go.
  if (!s) ::unlink(tmp.c_str());
  return s;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("无法读取 " + path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::optional<std::string> LoadLastPolicy(const std::string& state_dir) {
  auto text = ReadFile(joinPath(state_dir, "policy.json"));
  // An empty file counts as having no policy, just like a missing one.
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

std::string LoadPolicyTag(const std::string& state_dir) {
  auto text = ReadFile(joinPath(state_dir, "policy.etag"));
  return text ? *text : "";
}

Status SaveLastPolicy(const std::string& state_dir, const std::string& data_json, const std::string& etag) {
  std::string tag = joinPath(state_dir, "policy.etag");
  // A missing tag is normal on the first save. Any other error stops here, because going on would
  // put the new document beside the old tag.
  if (::unlink(tag.c_str()) != 0 && errno != ENOENT) return Fail("无法删除 " + tag + ": " + strerror(errno));
  if (auto s = WriteFileAtomic(joinPath(state_dir, "policy.json"), data_json); !s) return s;
  if (etag.empty()) return {};
  return WriteFileAtomic(tag, etag);
}

// A missing file or one that isn't a JSON object gives an empty map. Entries that aren't objects
// are skipped, and an absent field reads as 0.
LogOffsets LoadOffsets(const std::string& state_dir) {
  LogOffsets out;
  auto text = ReadFile(joinPath(state_dir, "offsets.json"));
  if (!text) return out;
  auto doc = ParseJson(*text);
  if (!doc || !doc->is_object()) return out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!it->is_object()) continue;
    LogOffset o;
    o.inode = it->value("inode", uint64_t{0});
    o.offset = it->value("offset", uint64_t{0});
    out[it.key()] = o;
  }
  return out;
}

// Replaces the whole file, so a log path absent from `offsets` is forgotten.
Status SaveOffsets(const std::string& state_dir, const LogOffsets& offsets) {
  Json doc = Json::object();
  for (const auto& [path, o] : offsets) doc[path] = Json{{"inode", o.inode}, {"offset", o.offset}};
  return WriteFileAtomic(joinPath(state_dir, "offsets.json"), Dump(doc));
}

// Append ends each record with a newline and Peek splits on it, so this text must stay on one
// line.
std::string RecordJSON(const AccessRecord& r) {
  Json j = Json::object();
  j["source_ip"] = r.source_ip;
  j["dest_port"] = r.dest_port;
  j["protocol"] = r.protocol;
  j["user_agent"] = r.user_agent;
  j["path"] = r.path;
  j["country"] = r.country;
  j["province"] = r.province;
  j["city"] = r.city;
  j["district"] = r.district;
  j["action"] = r.action;
  j["rule_id"] = r.rule_id;
  j["rule_name"] = r.rule_name;
  j["bytes"] = r.bytes;
  return Dump(j);
}

// Sixteen zero-padded digits and ".seg" make 20 characters, the length Open looks for: segment 7
// is 0000000000000007.seg.
std::string RecordQueue::segmentPath(uint64_t n) const {
  char name[32];
  snprintf(name, sizeof name, "%016llu.seg", static_cast<unsigned long long>(n));
  return (fs::path(dir_) / name).string();
}

Result<RecordQueue> RecordQueue::Open(const std::string& dir, uint64_t max_bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail("无法创建 " + dir + ": " + ec.message());
  RecordQueue q;
  q.dir_ = dir;
  q.max_bytes_ = max_bytes;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    // Passes over `head` and its temporary file, which live in the same directory.
    if (name.size() != 20 || !name.ends_with(".seg")) continue;
    q.segments_.push_back(std::stoull(name.substr(0, 16)));
  }
  if (ec) return Fail("无法读取 " + dir + ": " + ec.message());
  // Directory order is unspecified, while front() must be the oldest segment and back() the one
  // being written.
  std::sort(q.segments_.begin(), q.segments_.end());

  uint64_t head_segment = 0, head_offset = 0;
  if (auto text = ReadFile(joinPath(dir, "head")); text) {
    std::istringstream in(*text);
    in >> head_segment >> head_offset;
  }
  // Segments before the head were sent; a crash between the head's write and
  // their removal leaves them behind.
  while (!q.segments_.empty() && q.segments_.front() < head_segment) {
    fs::remove(q.segmentPath(q.segments_.front()), ec);
    q.segments_.erase(q.segments_.begin());
  }
  // Starts past the saved number, so the old head offset can't be applied to a new file. With a
  // head of "5 900" and no segments left, the tail becomes 6 and the next line sets the offset to
  // 0.
  if (q.segments_.empty()) q.segments_.push_back(head_segment + 1);
  q.head_offset_ = q.segments_.front() == head_segment ? head_offset : 0;

  // The tail may end in a line a crash cut short: cut it off.
  std::string tail = q.segmentPath(q.segments_.back());
  if (auto text = ReadFile(tail); text) {
    // Keeps everything through the last newline: if that is at index 79 of a 100-byte file, 80
    // bytes stay. With no newline nothing stays.
    size_t keep = text->rfind('\n');
    keep = keep == std::string::npos ? 0 : keep + 1;
    if (keep != text->size() && ::truncate(tail.c_str(), static_cast<off_t>(keep)) != 0)
      return Fail("无法截断 " + tail);
    q.tail_size_ = keep;
  }
  for (uint64_t n : q.segments_) {
    uint64_t size = fs::file_size(q.segmentPath(n), ec);
    if (ec) size = 0;
    q.bytes_ += size;
  }
  // bytes_ still holds the total size here; the clamp keeps the unsigned subtraction below from
  // wrapping.
  q.head_offset_ = std::min<uint64_t>(q.head_offset_, q.bytes_);
  q.bytes_ -= q.head_offset_;
  return q;
}

// Accepted records go out in one write, and tail_size_ and bytes_ advance only once it has fully
// succeeded.
Status RecordQueue::Append(const std::vector<AccessRecord>& records) {
  std::string text;
  for (const auto& r : records) {
    std::string line = RecordJSON(r);
    line += '\n';
    if (bytes_ + text.size() + line.size() > max_bytes_) {
      ++dropped_;
      // Goes on instead of stopping, since a later, shorter record may still fit. With 40 bytes
      // free, lines of 30, 20 and 10 bytes keep the first and the third.
      continue;
    }
    text += line;
  }
  if (text.empty()) return {};
  // The size is checked only before a write, so a batch is never split over two segments and a
  // segment can grow past the limit by one batch.
  if (tail_size_ >= kSegmentBytes) {
    segments_.push_back(segments_.back() + 1);
    tail_size_ = 0;
  }
  std::string path = segmentPath(segments_.back());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("无法写入 " + path + ": " + strerror(errno));
  Status s = writeAll(fd, text);
  ::close(fd);
  if (!s) {
    // Whatever part reached the file is cut off again, so the queue never
    // holds half a line in its middle.
    if (::truncate(path.c_str(), static_cast<off_t>(tail_size_)) != 0) {}
    return s;
  }
  tail_size_ += text.size();
  bytes_ += text.size();
  return {};
}

// The last segment stays even when used up, because Append needs a back() to write to. bytes_
// doesn't change, as read bytes were already taken off it. A segment whose size can't be read is
// dropped too.
void RecordQueue::skipExhausted() {
  std::error_code ec;
  while (segments_.size() > 1) {
    uint64_t size = fs::file_size(segmentPath(segments_.front()), ec);
    if (!ec && head_offset_ < size) return;
    fs::remove(segmentPath(segments_.front()), ec);
    segments_.erase(segments_.begin());
    head_offset_ = 0;
  }
}

// Reads from one segment only, so it may return fewer than max records while later segments hold
// more. Calling it again without Pop starts at the same place.
Result<RecordQueue::Batch> RecordQueue::Peek(size_t max) {
  Batch batch;
  if (bytes_ == 0 || max == 0) return batch;
  skipExhausted();
  batch.segment = segments_.front();
  std::string path = segmentPath(batch.segment);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("无法读取 " + path + ": " + strerror(errno));
  uint64_t offset = head_offset_;
  std::string pending;
  char buf[1 << 16];
  while (batch.lines.size() < max) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset += static_cast<uint64_t>(n);
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // Cuts complete lines out of the chunk and leaves the rest for the next read: "a\nb\nc" yields
    // a and b, and "c" waits in pending.
    for (size_t nl; batch.lines.size() < max && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      batch.lines.emplace_back(pending, start, nl - start);
    pending.erase(0, start);
    if (batch.lines.size() >= max) break;
  }
  ::close(fd);
  // Takes off what was read but not returned: from head 100, with 500 bytes read and 50 left in
  // pending, end is 550.
  batch.end = offset - pending.size();
  return batch;
}

Status RecordQueue::Pop(const Batch& batch) {
  // A batch from a segment that is no longer the front, or one ending before the head, changes
  // nothing. Popping the same batch twice within a segment subtracts zero.
  if (segments_.empty() || batch.segment != segments_.front() || batch.end < head_offset_) return {};
  bytes_ -= batch.end - head_offset_;
  head_offset_ = batch.end;
  std::error_code ec;
  uint64_t size = fs::file_size(segmentPath(segments_.front()), ec);
  if (!ec && head_offset_ >= size) {
    // The front segment is used up: remove it; the next one (or a fresh
    // tail) becomes the front.
    uint64_t done = segments_.front();
    segments_.erase(segments_.begin());
    if (segments_.empty()) {
      // segments_ must never be empty, and a higher number keeps the new tail distinct from the
      // file about to be removed.
      segments_.push_back(done + 1);
      tail_size_ = 0;
    }
    head_offset_ = 0;
    // saveHead writes front() and head_offset_, so both are updated first. Once it is on disk, a
    // crash before the removal can't bring the used-up records back.
    if (auto s = saveHead(); !s) return s;
    fs::remove(segmentPath(done), ec);
    return {};
  }
  return saveHead();
}

// Writes, for example, "12 4096", which Open reads back as two numbers.
Status RecordQueue::saveHead() {
  return WriteFileAtomic(joinPath(dir_, "head"),
                         std::to_string(segments_.front()) + " " + std::to_string(head_offset_) + "\n");
}

}  // namespace qor::agent
