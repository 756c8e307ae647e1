#pragma once

// Answers to the tool's questions. The prompt goes to standard error; the
// answer comes from /dev/tty when there is one, otherwise from standard
// input, so answers reach the tool even when its input is redirected.

#include <string>
#include <string_view>

namespace qor::cli {

// One line, trimmed of surrounding white space. End of input or a read error
// yields what was read so far (often ""); *ended, when given, tells whether
// the input ended before a line end.
std::string ReadLine(std::string_view prompt, bool* ended = nullptr);

// ReadLine with the terminal's echo off while the line is typed, followed by
// a line end on standard error. Echo is restored on every way out, including
// SIGINT, SIGTERM, SIGHUP and SIGQUIT, which then take their usual effect.
std::string ReadSecretLine(std::string_view prompt);

}  // namespace qor::cli
