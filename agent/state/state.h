#pragma once

// What the agent keeps in state_dir so that a restart, with or without the
// server, picks up where it stopped:
//   policy.json     the last policy applied (the policy document's `data`)
//   policy.etag     its ETag, as the server gave it
//   offsets.json    per followed log: inode and byte offset read up to
//   queue/          access records not yet accepted by the server
// Every file is replaced by rename, so a crash leaves the old or the new one.
// One thread (the agent's loop) owns all of it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/base/error.h"
#include "agent/base/record.h"

namespace qor::agent {

// Writes text to path through a new file beside it and a rename (mode 0600).
Status WriteFileAtomic(const std::string& path, const std::string& text);
// The whole file; an error when it can't be read.
Result<std::string> ReadFile(const std::string& path);

// The policy document last applied, or nullopt when there is none.
std::optional<std::string> LoadLastPolicy(const std::string& state_dir);
// Its ETag; empty when none is known.
std::string LoadPolicyTag(const std::string& state_dir);
// Saves the document and its ETag (empty: none known). The old tag goes
// first and the new one is written last, so a crash in between leaves no tag
// (the next fetch is a whole one), never the tag of another document.
Status SaveLastPolicy(const std::string& state_dir, const std::string& data_json, const std::string& etag = "");

struct LogOffset {
  uint64_t inode = 0;
  uint64_t offset = 0;
};
using LogOffsets = std::map<std::string, LogOffset>;  // by the log's path
LogOffsets LoadOffsets(const std::string& state_dir);
Status SaveOffsets(const std::string& state_dir, const LogOffsets& offsets);

// One record as the server's log batch takes it (one JSON object).
std::string RecordJSON(const AccessRecord& r);

// A first-in first-out queue of records on disk, bounded in bytes. Records
// are kept as JSON lines in numbered segment files; `head` holds the segment
// and offset up to which the server has accepted them. When a record would
// pass the bound it is dropped and counted; nothing already queued is lost.
class RecordQueue {
 public:
  // Opens (creating when missing) dir; a line cut short by a crash is cut off.
  static Result<RecordQueue> Open(const std::string& dir, uint64_t max_bytes);

  // Appends in order; records past the bound are counted in Dropped().
  Status Append(const std::vector<AccessRecord>& records);

  // Up to max records from the front, as JSON objects, without removing them.
  struct Batch {
    std::vector<std::string> lines;
    uint64_t segment = 0;
    uint64_t end = 0;  // offset in segment just past the last line
  };
  Result<Batch> Peek(size_t max);
  // Removes what Peek returned (after the server accepted it).
  Status Pop(const Batch& batch);

  uint64_t Bytes() const { return bytes_; }
  bool Empty() const { return bytes_ == 0; }
  // Records dropped at the bound since the last TakeDropped.
  uint64_t Dropped() const { return dropped_; }
  uint64_t TakeDropped() { return std::exchange(dropped_, 0); }

 private:
  RecordQueue() = default;
  std::string segmentPath(uint64_t n) const;
  Status saveHead();
  // Drops front segments read to their end (a crash between reading and
  // removing them leaves such).
  void skipExhausted();

  std::string dir_;
  uint64_t max_bytes_ = 0;
  std::vector<uint64_t> segments_;  // numbers, ascending; the last one is written
  uint64_t head_offset_ = 0;       // in segments_.front()
  uint64_t tail_size_ = 0;         // size of segments_.back()
  uint64_t bytes_ = 0;             // unread bytes in all segments
  uint64_t dropped_ = 0;
};

}  // namespace qor::agent
