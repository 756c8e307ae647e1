#pragma once

// The server's one error type. Failures travel as values: Result<T> holds
// either the value or an Error.

#include <expected>
#include <string>
#include <string_view>

namespace qor {

struct Error {
  // A lookup of one record that found none (message "record not found");
  // every other failure leaves it false.
  bool not_found = false;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline constexpr std::string_view kNotFoundMessage = "record not found";

inline Error NotFound() { return Error{true, std::string(kNotFoundMessage)}; }

inline bool IsNotFound(const Result<void>& r) { return !r && r.error().not_found; }
template <class T>
bool IsNotFound(const Result<T>& r) {
  return !r && r.error().not_found;
}

}  // namespace qor
