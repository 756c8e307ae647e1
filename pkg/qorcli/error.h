#pragma once

// Failures of the tool's library travel as values: an Error carries the text
// shown to the administrator and a kind that callers may test for.

#include <expected>
#include <string>
#include <string_view>

namespace qor::cli {

enum class ErrorKind {
  Failure,
  Cancelled,  // the administrator refused a confirmation
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Failure;
};

// prefix + cause's message, keeping the cause's kind so a caller can still
// recognise it after wrapping.
inline Error Wrap(std::string_view prefix, const Error& cause) {
  return Error{std::string(prefix) + cause.message, cause.kind};
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace qor::cli
