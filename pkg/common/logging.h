#pragma once

// The server's two log streams. Standard error carries start-up and failure
// lines in the "2006/01/02 15:04:05 message" form; standard output carries the
// request log and the database diagnostics, one line at a time.

#include <string>
#include <string_view>

#include <fmt/core.h>

namespace qor::log {

// Writes "<local date> <local time> <line>\n" to standard error at once.
void Print(std::string_view line);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// Print, then end the process with status 1.
[[noreturn]] void Fatal(std::string_view line);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// Appends one line (a newline is added) to standard output. Lines from many
// threads never interleave; they are buffered and written by a background
// flusher within ~100 ms, so a busy server doesn't pay a system call per line.
void Stdout(std::string_view line);

// Writes everything buffered for standard output now.
void FlushStdout();

// Current local time as "2006/01/02 15:04:05".
std::string Timestamp();

}  // namespace qor::log
