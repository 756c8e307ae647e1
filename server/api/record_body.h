#pragma once

// Request bodies that carry a whole record (rules, block-list entries, the
// settings rows).

#include <string_view>

#include "pkg/common/json.h"
#include "server/models/json.h"

namespace qor::api {

// Decodes a JSON body onto `rec` with models::FromJson: members present
// replace fields, absent ones (and null) keep them. A body of `null` changes
// nothing; an empty body, text that isn't JSON, a document other than an
// object, or a member of the wrong kind fails, and `rec` may then be partly
// written. On success the parsed document goes to `doc` when given, for
// callers that must tell a key stated in the body from an absent one.
template <models::Record T>
bool DecodeRecordBody(std::string_view body, T& rec, Json* doc = nullptr) {
  auto parsed = ParseJson(body);
  if (!parsed) return false;
  if (parsed->is_null()) *parsed = Json::object();
  if (!models::FromJson(*parsed, rec)) return false;
  if (doc) *doc = std::move(*parsed);
  return true;
}

}  // namespace qor::api
