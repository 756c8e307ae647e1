#pragma once

// nginx access-log lines and the follower that reads them as nginx writes
// them. Lines are nginx's `combined` format, optionally followed by the
// agent's own two fields "qor_rule=<rule> qor_port=<port>".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/record.h"
#include "agent/sources/source.h"
#include "agent/state/state.h"

namespace qor::agent {

enum class LineResult { kRecord, kSkipped, kInvalid };

// Reads one line (without its newline) into `out`, a fresh record: source_ip, path, user_agent
// (nginx's \xHH escapes undone), bytes, dest_port (qor_port, else 80),
// protocol "http", action and rule_id from qor_rule ("block" for a rule id,
// "allow" with the id for "log:<id>", "allow" for none). kSkipped for a
// well-formed line whose source is not IPv4; kInvalid for anything else.
LineResult ParseAccessLine(std::string_view line, AccessRecord& out);

// Undoes nginx's escaping in a logged value ("\xHH", and "\"" / "\\").
std::string UnescapeNginx(std::string_view value);

// Follows one log file by name across rotation (a new file under the name:
// the old one is read to its end first) and truncation (read again from the
// start). The position is an inode and a byte offset, kept by the caller in
// the state folder, so a restart neither loses nor repeats lines. Without a
// saved position the follower starts at the file's current end: history
// written before the agent came is not reported.
class AccessLogFollower : public RecordSource {
 public:
  AccessLogFollower(std::string path, std::optional<LogOffset> start);
  ~AccessLogFollower() override;
  AccessLogFollower(const AccessLogFollower&) = delete;
  AccessLogFollower& operator=(const AccessLogFollower&) = delete;

  std::string Name() const override { return "nginx"; }
  // Reads at most max_lines complete lines per call (Collect: about one send
  // batch); the rest waits, and Behind() is true until it is read.
  Status Collect(std::vector<AccessRecord>& out) override;
  Status CollectUpTo(std::vector<AccessRecord>& out, size_t max_lines);
  bool Behind() const override { return behind_; }

  const std::string& Path() const { return path_; }
  // Where the next line starts (what to save).
  LogOffset Position() const { return {inode_, offset_}; }
  // Lines that were not in a known format (and overlong lines).
  uint64_t Invalid() const { return invalid_; }

 private:
  bool reopen(bool at_start);
  // Reads complete lines from fd_ at offset_; returns lines consumed.
  size_t readLines(std::vector<AccessRecord>& out, size_t max_lines);

  std::string path_;
  std::optional<LogOffset> start_;
  int fd_ = -1;
  bool tried_ = false;
  uint64_t inode_ = 0;
  uint64_t offset_ = 0;
  uint64_t invalid_ = 0;
  bool behind_ = false;
  std::unique_ptr<char[]> buf_;
  size_t have_ = 0;
};

}  // namespace qor::agent
