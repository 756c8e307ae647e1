#pragma once

// Geo patterns: the text form of region rules, and the built-in catalogues
// that go with them.
//
// A geo pattern is one or more single patterns joined by ",". A single pattern
// is a two-letter country code, optionally followed by up to three region parts
// (province, city, district) joined by ":", e.g. "CN", "CN:广东:深圳", "RU,IR".
// Region names are kept without their administrative suffix ("广东", not
// "广东省"). Parts beyond the district are kept in stored text but ignored.
//
// Every function here is pure and reads only its arguments and constant
// tables, so any number of requests may call them at once. None of them
// fails: unusable input yields the empty text, false or level 0.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/json.h"

namespace qor::common {

// One single pattern taken apart. level is the number of region parts that
// count: 0 country only, 1 province, 2 city, 3 district.
struct GeoPattern {
  std::string country;
  std::string province;
  std::string city;
  std::string district;
  int level = 0;
};

// The location of one access-log record.
struct GeoLocation {
  std::string country;
  std::string province;
  std::string city;
  std::string district;
};

// One node of the Chinese region tree offered by the console.
struct ChinaRegionNode {
  std::string name;
  std::vector<ChinaRegionNode> children;
};

// Removes leading and trailing Unicode white space (including U+3000 and
// U+00A0).
std::string_view TrimSpace(std::string_view text);

// Unicode simple upper-casing, character by character. Bytes that are not
// valid UTF-8 come out as U+FFFD, so the result is always valid UTF-8.
std::string ToUpper(std::string_view text);

// The name trimmed and stripped of its administrative suffix ("广东省" ->
// "广东", "新疆维吾尔自治区" -> "新疆", "南山区" -> "南山", but "东区" stays).
// Empty for the placeholders of an unknown ("0") or private-network
// ("内网IP") location.
std::string normalizeRegionName(std::string_view name);

// Takes one single pattern apart: country trimmed and upper-cased, region
// parts normalised. A "," has no meaning here.
GeoPattern ParseGeoPattern(std::string_view text);

// The normalised text of one single pattern; empty when the country is empty
// or any region part is blank.
std::string normalizeSingleGeoPattern(std::string_view text);

// The normalised geo pattern: each single pattern normalised, empty and
// repeated ones dropped (the first occurrence keeps its place), joined by ",".
std::string NormalizeGeoPattern(std::string_view text);

// True when the country is two letters A-Z and every region part up to the
// pattern's level is non-empty. The country table is not consulted.
bool validateSingleGeoPattern(std::string_view text);

// True when the normalised pattern is non-empty and every single pattern in
// it is valid.
bool ValidateGeoPattern(std::string_view text);

// A human label for one single pattern: "JP 日本", "中国 广东",
// "CN 广东 深圳", or the bare code when it has no known name.
std::string GeoPatternDisplayName(std::string_view text);

// The Chinese name of a country code, or the code trimmed and upper-cased
// when the table has no name for it.
std::string CountryName(std::string_view code);

// The location in single-pattern form: country, then province, city and
// district where present, with a city equal to its province and a district
// equal to its city left out ("CN:北京:朝阳"). Empty when the country is
// empty. Names are taken as they are.
std::string String(const GeoLocation& location);

// True when the trimmed text is a dotted-decimal IPv4 address (four fields
// 0-255, no leading zeros) or an IPv4-mapped IPv6 address ("::ffff:8.8.8.8").
// Zones, prefix lengths and any other decoration make it no address.
bool IsIPv4(std::string_view text);
// The address IsIPv4 accepts, as a number in host byte order ("1.2.3.4" is
// 0x01020304); nullopt for any other text.
std::optional<uint32_t> ParseIPv4(std::string_view text);

// The fixed region tree: 34 provinces with their cities and districts.
const std::vector<ChinaRegionNode>& ChinaRegions();

// The region tree as the API serves it: an array of nodes {"name", "children"},
// with "children" left out of nodes that have none.
Json ChinaRegionsJSON();

}  // namespace qor::common
