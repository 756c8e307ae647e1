#pragma once

// JSON form of the records: an object with the column names as keys in field
// order, times in RFC 3339, an absent optional time as null, and "never"
// columns left out.

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/models/models.h"

namespace qor::models {

template <Record T>
nlohmann::ordered_json ToJson(const T& rec) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& col : ColumnsOf<T>()) {
    if (col.flags & kNever) continue;
    auto& slot = out[std::string(col.name)];
    std::visit(
        [&](auto member) {
          using V = std::remove_cvref_t<decltype(rec.*member)>;
          const V& v = rec.*member;
          if constexpr (std::is_same_v<V, Time>) {
            slot = FormatRFC3339(v);
          } else if constexpr (std::is_same_v<V, std::optional<Time>>) {
            slot = v ? nlohmann::ordered_json(FormatRFC3339(*v)) : nlohmann::ordered_json(nullptr);
          } else {
            slot = v;
          }
        },
        col.field);
  }
  return out;
}

template <Record T>
nlohmann::ordered_json ToJson(const std::vector<T>& recs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : recs) out.push_back(ToJson(r));
  return out;
}

// Decodes the members present in `in` onto `rec`, leaving the others as they
// are; unknown keys and "never" columns are ignored and null leaves a member
// unchanged (an optional time becomes absent). A value of the wrong kind
// (text for a number, a fraction or a negative number for an unsigned
// member, a time that isn't RFC 3339) fails with the offending key; `rec`
// may then be partly written.
template <Record T, class Json>
std::expected<void, std::string> FromJson(const Json& in, T& rec) {
  if (!in.is_object()) return std::unexpected("expected a JSON object");
  for (const auto& col : ColumnsOf<T>()) {
    if (col.flags & kNever) continue;
    auto it = in.find(std::string(col.name));
    if (it == in.end()) continue;
    const auto& v = *it;
    bool ok = std::visit(
        [&](auto member) {
          using V = std::remove_cvref_t<decltype(rec.*member)>;
          V& dst = rec.*member;
          if constexpr (std::is_same_v<V, std::optional<Time>>) {
            if (v.is_null()) {
              dst.reset();
              return true;
            }
          }
          if (v.is_null()) return true;
          if constexpr (std::is_same_v<V, std::string>) {
            if (!v.is_string()) return false;
            dst = v.template get<std::string>();
          } else if constexpr (std::is_same_v<V, bool>) {
            if (!v.is_boolean()) return false;
            dst = v.template get<bool>();
          } else if constexpr (std::is_same_v<V, uint64_t>) {
            if (!v.is_number_unsigned()) return false;
            dst = v.template get<uint64_t>();
          } else if constexpr (std::is_same_v<V, int64_t>) {
            if (v.is_number_unsigned()) {
              if (v.template get<uint64_t>() > uint64_t(INT64_MAX)) return false;
            } else if (!v.is_number_integer()) {
              return false;
            }
            dst = v.template get<int64_t>();
          } else {
            if (!v.is_string()) return false;
            auto t = ParseRFC3339(v.template get<std::string>());
            if (!t) return false;
            dst = *t;
          }
          return true;
        },
        col.field);
    if (!ok) return std::unexpected("invalid value for " + std::string(col.name));
  }
  return {};
}

}  // namespace qor::models
