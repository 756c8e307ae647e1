#pragma once

// Runs external programs with separate argument words, never through a
// shell. The program is looked up on PATH; each standard stream is
// inherited, captured or discarded as the caller asks. Buffered output of
// the tool is flushed before the program starts so screens keep their order.

#include <string>
#include <vector>

#include "pkg/qorcli/error.h"

namespace qor::cli {

enum class Stream {
  Inherit,  // the tool's own stream
  Capture,  // read into the result
  Discard,  // /dev/null
};

struct ProcessOptions {
  Stream in = Stream::Discard;  // Capture is not meaningful for input
  Stream out = Stream::Inherit;
  Stream err = Stream::Inherit;
  // With out and err both Capture: one buffer in the order written.
  bool combine = false;
  // When >= 0, the program reads its standard input from this descriptor.
  int inFd = -1;
  // "NAME=value" entries added to (or replacing in) the tool's environment.
  std::vector<std::string> env;
};

struct ProcessResult {
  int exitCode = 0;    // -1 when ended by a signal
  int signal = 0;      // the signal that ended it, or 0
  std::string output;  // captured standard output (and error when combined)
  std::string errors;  // captured standard error when not combined

  bool ok() const { return exitCode == 0; }
  // "exit status N" or "signal N"; empty for success.
  std::string FailureText() const;
};

// Starts args[0] with args[1..] and waits for it. An error only when the
// program could not be started (not found, not executable, empty args).
Result<ProcessResult> RunProcess(const std::vector<std::string>& args, const ProcessOptions& opts = {});

// RunProcess that also fails on a non-zero exit, with FailureText as message.
Result<ProcessResult> RunChecked(const std::vector<std::string>& args, const ProcessOptions& opts = {});

}  // namespace qor::cli
