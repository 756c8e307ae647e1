/*
 * Runs one table of texts through ParseNumber in both forms, signed with NumberForm::Integer and
 * unsigned with NumberForm::Digits, and expects either the value of the whole text or nothing at
 * all.
 */
#include "server/api/params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace qor::api {
namespace {

TEST(ParseNumber, WholeForms) {
  struct Case {
    const char* text;
    std::optional<int64_t> integer;
    // Digits takes no sign, so "+7" gives 7 as an Integer but nullopt here.
    std::optional<uint64_t> digits;
  } cases[] = {
      {"42", 42, 42u},
      {"+7", 7, std::nullopt},
      {"-3", -3, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5x", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNumber<int64_t>(c.text, NumberForm::Integer), c.integer) << c.text;
    EXPECT_EQ(ParseNumber<uint64_t>(c.text, NumberForm::Digits), c.digits) << c.text;
  }
}

}  // namespace
}  // namespace qor::api
