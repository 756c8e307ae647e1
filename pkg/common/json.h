#pragma once

// JSON as the system writes it. Records keep their field order, so one
// insertion-ordered type serves everywhere; objects built ad hoc in answers go
// through Object(), which puts their keys in ascending byte order.

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace qor {

using Json = nlohmann::ordered_json;

// An ad hoc object with its members sorted by key (byte order).
Json Object(std::initializer_list<std::pair<std::string, Json>> members);

// Compact text; invalid UTF-8 in strings is replaced by U+FFFD instead of failing.
std::string Dump(const Json& value);

// Parses text; nullopt for anything that isn't one valid JSON document.
std::optional<Json> ParseJson(std::string_view text);

// Reads a JSON request body into a request record the way the API expects:
// the body must be one JSON object (or null); unknown keys are ignored; a key
// that is absent or null leaves the target unchanged; a value of the wrong
// type (text for a number, 1.5 for an integer, a number out of range) marks
// the whole body as invalid. Keys match exactly.
class BodyReader {
 public:
  // nullopt when the body isn't a JSON object or null.
  static std::optional<BodyReader> Parse(std::string_view body);
  // Reads the members of an already parsed object (one entry of a list, say);
  // `object` must outlive the reader.
  static BodyReader Over(const Json& object) { return BodyReader(&object); }

  void Str(std::string_view key, std::string& out);
  void Int(std::string_view key, int64_t& out);
  void Uint(std::string_view key, uint64_t& out);
  void Bool(std::string_view key, bool& out);
  void Float(std::string_view key, double& out);
  // True when the key is present with a non-null value.
  bool Has(std::string_view key) const;
  // The raw member, nullptr when absent.
  const Json* Raw(std::string_view key) const;

  // True when any read met a value of the wrong type.
  bool Invalid() const { return invalid_; }

 private:
  explicit BodyReader(Json doc) : owned_(std::make_shared<Json>(std::move(doc))), doc_(owned_.get()) {}
  explicit BodyReader(const Json* doc) : doc_(doc) {}
  const Json* Member(std::string_view key) const;

  std::shared_ptr<const Json> owned_;  // the parsed body, when Parse made it
  const Json* doc_;
  bool invalid_ = false;
};

}  // namespace qor
