#pragma once

// Runs a system program as an argument vector, never through a shell: the
// program is an absolute path or looked up on PATH. Standard input is the
// given text (or nothing), standard output and error are captured, and the
// program is killed when it outlives its time limit. Any failure (cannot
// start, non-zero exit, signal, time-out) is a returned Error whose message
// names the program and carries the first lines of its error output.
// Safe to call from any thread; the child inherits the calling thread's
// network namespace.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/error.h"

namespace qor::agent::sys {

struct RunOptions {
  std::string input;  // written to standard input, which is then closed
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  std::vector<std::string> env;  // "NAME=value" added to (or replacing in) the environment
};

struct RunOutput {
  std::string out;
  std::string err;
};

Result<RunOutput> Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The program a Run of `name` would start: `name` itself when it holds a
// "/", else the first executable of that name on PATH; empty when none.
std::string FindProgram(std::string_view name);

// Splits a configured command line ("nginx -s reload") at white space. No
// quoting, no expansion: the words are taken as they stand.
std::vector<std::string> SplitWords(std::string_view text);

}  // namespace qor::agent::sys
