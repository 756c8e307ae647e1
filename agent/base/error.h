#pragma once

// The agent's one error type. Failures travel as values: Result<T> holds
// either the value or an Error whose message is fit for an event or a log
// line (it names what failed and why, never a secret).

#include <expected>
#include <string>

namespace qor::agent {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

}  // namespace qor::agent
