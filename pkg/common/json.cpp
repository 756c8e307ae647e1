/*
 * Wraps the JSON library so that bad input is reported through return values or a flag, not by
 * exceptions. A request body goes through ParseJson into a BodyReader, whose typed reads share one
 * lookup and one invalid flag. The flag is never cleared, so a caller can do all its reads and ask
 * Invalid() once at the end.
 */
#include "pkg/common/json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace qor {

Json Object(std::initializer_list<std::pair<std::string, Json>> members) {
  // Pointers are sorted because the elements of an initializer_list are const and can't be moved
  // about.
  std::vector<const std::pair<std::string, Json>*> sorted;
  sorted.reserve(members.size());
  for (const auto& m : members) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  Json obj = Json::object();
  // The sort is stable, so when a key is given twice the later value overwrites the earlier one.
  for (const auto* m : sorted) obj[m->first] = m->second;
  return obj;
}

std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> ParseJson(std::string_view text) {
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::optional<BodyReader> BodyReader::Parse(std::string_view body) {
  auto doc = ParseJson(body);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  return BodyReader(std::move(*doc));
}

// Treats a null member as absent, which is why the typed reads leave their target alone for both.
const Json* BodyReader::Member(std::string_view key) const {
  const Json* v = Raw(key);
  return v && !v->is_null() ? v : nullptr;
}

const Json* BodyReader::Raw(std::string_view key) const {
  // A null body is accepted by Parse, and every lookup in it then finds nothing.
  if (!doc_->is_object()) return nullptr;
  auto it = doc_->find(key);
  return it == doc_->end() ? nullptr : &*it;
}

bool BodyReader::Has(std::string_view key) const { return Member(key) != nullptr; }

// On a wrong type the target keeps its old value and only the flag changes, as in the other typed
// reads.
void BodyReader::Str(std::string_view key, std::string& out) {
  if (const Json* v = Member(key)) {
    if (v->is_string()) out = v->get_ref<const std::string&>();
    else invalid_ = true;
  }
}

void BodyReader::Int(std::string_view key, int64_t& out) {
  if (const Json* v = Member(key)) {
    // The library stores parsed non-negative integers as unsigned, so 9223372036854775808 (2^63)
    // arrives intact and would wrap to a negative number without the range check. A value such as
    // 1.0 is stored as floating point and is refused.
    if (v->is_number_integer() &&
        (v->is_number_unsigned() ? v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()) : true))
      out = v->get<int64_t>();
    else invalid_ = true;
  }
}

void BodyReader::Uint(std::string_view key, uint64_t& out) {
  if (const Json* v = Member(key)) {
    // A parsed number with a minus sign is stored as signed, so -1 fails here without a separate
    // range check.
    if (v->is_number_unsigned()) out = v->get<uint64_t>();
    else invalid_ = true;
  }
}

void BodyReader::Bool(std::string_view key, bool& out) {
  if (const Json* v = Member(key)) {
    if (v->is_boolean()) out = v->get<bool>();
    else invalid_ = true;
  }
}

void BodyReader::Float(std::string_view key, double& out) {
  if (const Json* v = Member(key)) {
    // Integers are accepted too, so 3 reads as 3.0.
    if (v->is_number()) out = v->get<double>();
    else invalid_ = true;
  }
}

}  // namespace qor
