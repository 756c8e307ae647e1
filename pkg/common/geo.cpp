/*
 * Brings region patterns such as "cn:广东省:深圳市" to one spelling, validates them, splits them into
 * levels and renders them for display. A small UTF-8 decoder underneath drives trimming,
 * upper-casing and character counts, so malformed bytes cannot stall a scan. Comma lists are
 * normalised part by part and validated in that form, while parsing takes a single pattern and
 * normalises its names itself. IPv4 text is read here too, dotted or as an IPv4-mapped IPv6
 * address. Nothing is kept between calls.
 */
#include "pkg/common/geo.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pkg/common/ipnet.h"

namespace qor::common {
namespace {

// ---- UTF-8 ----------------------------------------------------------------

struct Rune {
  char32_t cp;
  // Bytes consumed, at least 1 even for malformed input, so loops that advance by it always end.
  size_t width;
  // Tells a malformed byte from a real U+FFFD in the text: both have that code point, but the real
  // one is valid and three bytes wide.
  bool valid;
};

// Decodes the character at s[i] (i < s.size()). Malformed input (overlong
// forms, surrogates, truncated sequences, stray continuation bytes) yields an
// invalid rune one byte wide, so a valid sequence that follows is never
// swallowed.
Rune DecodeAt(std::string_view s, size_t i) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative
  // numbers.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  size_t width = 0;
  // Limits for the second byte only. Some lead bytes narrow them below, which rules out bad code
  // points before they are assembled.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    cp = b0 & 0x0F;
    // A smaller second byte would encode a value below 0x800, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // A larger second byte would give a surrogate, U+D800 to U+DFFF.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    cp = b0 & 0x07;
    // A smaller second byte would encode a value below 0x10000, which fits in three bytes.
    if (b0 == 0xF0) lo = 0x90;
    // A larger second byte would go past U+10FFFF, the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  // Must come before the loop, which reads up to s[i + width - 1].
  if (i + width > s.size()) return {0xFFFD, 1, false};
  for (size_t k = 1; k < width; ++k) {
    const unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {0xFFFD, 1, false};
    // Each continuation byte adds six bits. "省" is E7 9C 81: 0x07, then 0x1DC, then 0x7701.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, width, true};
}

// Does not check its argument: the caller must pass a real code point, neither a surrogate nor a
// value above 0x10FFFF. ToUpper passes decoded, mapped or replacement characters.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Characters, not bytes; each malformed byte counts as one.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeAt(s, i).width) ++n;
  return n;
}

// The Unicode White_Space property.
bool IsSpace(char32_t c) {
  // These are code points, not raw bytes: a lone 0xA0 byte decodes as invalid, and TrimSpace does
  // not count it as space.
  if (c <= 0xFF) return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0;
  return c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Simple (one-to-one) upper-case mapping of Unicode. Each entry maps the
// characters lo, lo+stride, ... hi by adding delta; entries are sorted and
// disjoint.
struct CaseRange {
  char32_t lo;
  char32_t hi;
  // Divisor in UpperRune, so never 0. A stride of 2 covers runs where upper and lower case
  // alternate.
  uint8_t stride;
  int32_t delta;
};

// UpperRune searches this table by halves, so an entry out of order can make characters silently
// lose their mapping.
constexpr CaseRange kUpperRanges[] = {
    {0x0061, 0x007A, 1, -32}, {0x00B5, 0x00B5, 1, 743}, {0x00E0, 0x00F6, 1, -32},
    {0x00F8, 0x00FE, 1, -32}, {0x00FF, 0x00FF, 1, 121}, {0x0101, 0x012F, 2, -1},
    {0x0131, 0x0131, 1, -232}, {0x0133, 0x0137, 2, -1}, {0x013A, 0x0148, 2, -1},
    {0x014B, 0x0177, 2, -1}, {0x017A, 0x017E, 2, -1}, {0x017F, 0x017F, 1, -300},
    {0x0180, 0x0180, 1, 195}, {0x0183, 0x0185, 2, -1}, {0x0188, 0x0188, 1, -1},
    {0x018C, 0x018C, 1, -1}, {0x0192, 0x0192, 1, -1}, {0x0195, 0x0195, 1, 97},
    {0x0199, 0x0199, 1, -1}, {0x019A, 0x019A, 1, 163}, {0x019E, 0x019E, 1, 130},
    {0x01A1, 0x01A5, 2, -1}, {0x01A8, 0x01A8, 1, -1}, {0x01AD, 0x01AD, 1, -1},
    {0x01B0, 0x01B0, 1, -1}, {0x01B4, 0x01B6, 2, -1}, {0x01B9, 0x01B9, 1, -1},
    {0x01BD, 0x01BD, 1, -1}, {0x01BF, 0x01BF, 1, 56}, {0x01C5, 0x01C5, 1, -1},
    {0x01C6, 0x01C6, 1, -2}, {0x01C8, 0x01C8, 1, -1}, {0x01C9, 0x01C9, 1, -2},
    {0x01CB, 0x01CB, 1, -1}, {0x01CC, 0x01CC, 1, -2}, {0x01CE, 0x01DC, 2, -1},
    {0x01DD, 0x01DD, 1, -79}, {0x01DF, 0x01EF, 2, -1}, {0x01F2, 0x01F2, 1, -1},
    {0x01F3, 0x01F3, 1, -2}, {0x01F5, 0x01F5, 1, -1}, {0x01F9, 0x021F, 2, -1},
    {0x0223, 0x0233, 2, -1}, {0x023C, 0x023C, 1, -1}, {0x023F, 0x0240, 1, 10815},
    {0x0242, 0x0242, 1, -1}, {0x0247, 0x024F, 2, -1}, {0x0250, 0x0250, 1, 10783},
    {0x0251, 0x0251, 1, 10780}, {0x0252, 0x0252, 1, 10782}, {0x0253, 0x0253, 1, -210},
    {0x0254, 0x0254, 1, -206}, {0x0256, 0x0257, 1, -205}, {0x0259, 0x0259, 1, -202},
    {0x025B, 0x025B, 1, -203}, {0x025C, 0x025C, 1, 42319}, {0x0260, 0x0260, 1, -205},
    {0x0261, 0x0261, 1, 42315}, {0x0263, 0x0263, 1, -207}, {0x0265, 0x0265, 1, 42280},
    {0x0266, 0x0266, 1, 42308}, {0x0268, 0x0268, 1, -209}, {0x0269, 0x0269, 1, -211},
    {0x026A, 0x026A, 1, 42308}, {0x026B, 0x026B, 1, 10743}, {0x026C, 0x026C, 1, 42305},
    {0x026F, 0x026F, 1, -211}, {0x0271, 0x0271, 1, 10749}, {0x0272, 0x0272, 1, -213},
    {0x0275, 0x0275, 1, -214}, {0x027D, 0x027D, 1, 10727}, {0x0280, 0x0280, 1, -218},
    {0x0282, 0x0282, 1, 42307}, {0x0283, 0x0283, 1, -218}, {0x0287, 0x0287, 1, 42282},
    {0x0288, 0x0288, 1, -218}, {0x0289, 0x0289, 1, -69}, {0x028A, 0x028B, 1, -217},
    {0x028C, 0x028C, 1, -71}, {0x0292, 0x0292, 1, -219}, {0x029D, 0x029D, 1, 42261},
    {0x029E, 0x029E, 1, 42258}, {0x0345, 0x0345, 1, 84}, {0x0371, 0x0373, 2, -1},
    {0x0377, 0x0377, 1, -1}, {0x037B, 0x037D, 1, 130}, {0x03AC, 0x03AC, 1, -38},
    {0x03AD, 0x03AF, 1, -37}, {0x03B1, 0x03C1, 1, -32}, {0x03C2, 0x03C2, 1, -31},
    {0x03C3, 0x03CB, 1, -32}, {0x03CC, 0x03CC, 1, -64}, {0x03CD, 0x03CE, 1, -63},
    {0x03D0, 0x03D0, 1, -62}, {0x03D1, 0x03D1, 1, -57}, {0x03D5, 0x03D5, 1, -47},
    {0x03D6, 0x03D6, 1, -54}, {0x03D7, 0x03D7, 1, -8}, {0x03D9, 0x03EF, 2, -1},
    {0x03F0, 0x03F0, 1, -86}, {0x03F1, 0x03F1, 1, -80}, {0x03F2, 0x03F2, 1, 7},
    {0x03F3, 0x03F3, 1, -116}, {0x03F5, 0x03F5, 1, -96}, {0x03F8, 0x03F8, 1, -1},
    {0x03FB, 0x03FB, 1, -1}, {0x0430, 0x044F, 1, -32}, {0x0450, 0x045F, 1, -80},
    {0x0461, 0x0481, 2, -1}, {0x048B, 0x04BF, 2, -1}, {0x04C2, 0x04CE, 2, -1},
    {0x04CF, 0x04CF, 1, -15}, {0x04D1, 0x052F, 2, -1}, {0x0561, 0x0586, 1, -48},
    {0x10D0, 0x10FA, 1, 3008}, {0x10FD, 0x10FF, 1, 3008}, {0x13F8, 0x13FD, 1, -8},
    {0x1C80, 0x1C80, 1, -6254}, {0x1C81, 0x1C81, 1, -6253}, {0x1C82, 0x1C82, 1, -6244},
    {0x1C83, 0x1C84, 1, -6242}, {0x1C85, 0x1C85, 1, -6243}, {0x1C86, 0x1C86, 1, -6236},
    {0x1C87, 0x1C87, 1, -6181}, {0x1C88, 0x1C88, 1, 35266}, {0x1D79, 0x1D79, 1, 35332},
    {0x1D7D, 0x1D7D, 1, 3814}, {0x1D8E, 0x1D8E, 1, 35384}, {0x1E01, 0x1E95, 2, -1},
    {0x1E9B, 0x1E9B, 1, -59}, {0x1EA1, 0x1EFF, 2, -1}, {0x1F00, 0x1F07, 1, 8},
    {0x1F10, 0x1F15, 1, 8}, {0x1F20, 0x1F27, 1, 8}, {0x1F30, 0x1F37, 1, 8},
    {0x1F40, 0x1F45, 1, 8}, {0x1F51, 0x1F57, 2, 8}, {0x1F60, 0x1F67, 1, 8},
    {0x1F70, 0x1F71, 1, 74}, {0x1F72, 0x1F75, 1, 86}, {0x1F76, 0x1F77, 1, 100},
    {0x1F78, 0x1F79, 1, 128}, {0x1F7A, 0x1F7B, 1, 112}, {0x1F7C, 0x1F7D, 1, 126},
    {0x1F80, 0x1F87, 1, 8}, {0x1F90, 0x1F97, 1, 8}, {0x1FA0, 0x1FA7, 1, 8},
    {0x1FB0, 0x1FB1, 1, 8}, {0x1FB3, 0x1FB3, 1, 9}, {0x1FBE, 0x1FBE, 1, -7205},
    {0x1FC3, 0x1FC3, 1, 9}, {0x1FD0, 0x1FD1, 1, 8}, {0x1FE0, 0x1FE1, 1, 8},
    {0x1FE5, 0x1FE5, 1, 7}, {0x1FF3, 0x1FF3, 1, 9}, {0x214E, 0x214E, 1, -28},
    {0x2170, 0x217F, 1, -16}, {0x2184, 0x2184, 1, -1}, {0x24D0, 0x24E9, 1, -26},
    {0x2C30, 0x2C5F, 1, -48}, {0x2C61, 0x2C61, 1, -1}, {0x2C65, 0x2C65, 1, -10795},
    {0x2C66, 0x2C66, 1, -10792}, {0x2C68, 0x2C6C, 2, -1}, {0x2C73, 0x2C73, 1, -1},
    {0x2C76, 0x2C76, 1, -1}, {0x2C81, 0x2CE3, 2, -1}, {0x2CEC, 0x2CEE, 2, -1},
    {0x2CF3, 0x2CF3, 1, -1}, {0x2D00, 0x2D25, 1, -7264}, {0x2D27, 0x2D27, 1, -7264},
    {0x2D2D, 0x2D2D, 1, -7264}, {0xA641, 0xA66D, 2, -1}, {0xA681, 0xA69B, 2, -1},
    {0xA723, 0xA72F, 2, -1}, {0xA733, 0xA76F, 2, -1}, {0xA77A, 0xA77C, 2, -1},
    {0xA77F, 0xA787, 2, -1}, {0xA78C, 0xA78C, 1, -1}, {0xA791, 0xA793, 2, -1},
    {0xA794, 0xA794, 1, 48}, {0xA797, 0xA7A9, 2, -1}, {0xA7B5, 0xA7C3, 2, -1},
    {0xA7C8, 0xA7CA, 2, -1}, {0xA7D1, 0xA7D1, 1, -1}, {0xA7D7, 0xA7D9, 2, -1},
    {0xA7F6, 0xA7F6, 1, -1}, {0xAB53, 0xAB53, 1, -928}, {0xAB70, 0xABBF, 1, -38864},
    {0xFF41, 0xFF5A, 1, -32}, {0x10428, 0x1044F, 1, -40}, {0x104D8, 0x104FB, 1, -40},
    {0x10597, 0x105A1, 1, -39}, {0x105A3, 0x105B1, 1, -39}, {0x105B3, 0x105B9, 1, -39},
    {0x105BB, 0x105BC, 1, -39}, {0x10CC0, 0x10CF2, 1, -64}, {0x118C0, 0x118DF, 1, -32},
    {0x16E60, 0x16E7F, 1, -32}, {0x1E922, 0x1E943, 1, -34},
};

char32_t UpperRune(char32_t c) {
  const auto* end = std::end(kUpperRanges);
  // Finds the first range that ends at or after c. As the ranges are sorted and disjoint, no other
  // range can contain it.
  const auto* r = std::lower_bound(std::begin(kUpperRanges), end, c,
                                   [](const CaseRange& range, char32_t v) { return range.hi < v; });
  // In the range 0x0101 to 0x012F with stride 2, 0x0103 is at offset 2 and maps to 0x0102, while
  // 0x0102 is at offset 1 and stays as it is.
  if (r == end || c < r->lo || (c - r->lo) % r->stride != 0) return c;
  // Signed arithmetic, because delta may be negative and char32_t is unsigned.
  return static_cast<char32_t>(static_cast<int64_t>(c) + r->delta);
}

// ---- text helpers ---------------------------------------------------------

std::vector<std::string_view> Split(std::string_view s, char sep) {
  // The result always has at least one element, so callers may read parts[0]: "" gives one empty
  // part and "a,,b" gives three. The parts are views into s and must not outlive its text.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Only changes the spelling, " cn " to "CN"; whether the code is well formed is left to
// validateSingleGeoPattern.
std::string CountryCode(std::string_view part) { return ToUpper(TrimSpace(part)); }

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  // begin at text.size() means that nothing but space has been seen yet. The scan runs forward
  // only, moving end past each non-space character, so the last one fixes the end.
  size_t begin = text.size();
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const Rune r = DecodeAt(text, i);
    // A malformed byte counts as content and is kept.
    if (!(r.valid && IsSpace(r.cp))) {
      if (begin == text.size()) begin = i;
      end = i + r.width;
    }
    i += r.width;
  }
  // Empty or all-space text leaves begin at the size and end at 0.
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::string ToUpper(std::string_view text) {
  std::string out;
  // Only a first estimate: a malformed byte grows from one byte to the three of U+FFFD.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Rune r = DecodeAt(text, i);
    AppendUtf8(out, r.valid ? UpperRune(r.cp) : char32_t{0xFFFD});
    i += r.width;
  }
  return out;
}

std::string normalizeRegionName(std::string_view name) {
  std::string s(TrimSpace(name));
  // These stand for "no region" and are matched exactly, after trimming.
  if (s.empty() || s == "0" || s == "内网IP") return {};
  // Each suffix is tried once, in this order, on what the previous ones left:
  // "广东省" loses "省", but "某省市" only loses "市".
  static constexpr std::string_view kRegionSuffixes[] = {
      "特别行政区", "维吾尔自治区", "壮族自治区", "回族自治区", "自治区", "省", "市"};
  // The longer endings must come before "自治区": "广西壮族自治区" becomes "广西", but with the short one
  // first it would stop at "广西壮族".
  for (std::string_view suffix : kRegionSuffixes) {
    if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  }
  // A two-character name keeps its district suffix: "东区" is a name, not
  // "东" plus a suffix.
  static constexpr std::string_view kDistrictSuffixes[] = {"区", "县", "旗"};
  // Counted after the loop above has cut the name. "南山区" has three characters and becomes "南山".
  if (CharCount(s) > 2) {
    for (std::string_view suffix : kDistrictSuffixes) {
      if (s.ends_with(suffix)) {
        s.resize(s.size() - suffix.size());
        // At most one district suffix is removed, unlike the loop above, which can remove several.
        break;
      }
    }
  }
  return s;
}

// Reads one pattern, not a comma list. The level says how many names follow the country:
// "cn:广东省:深圳市" gives country "CN", province "广东", city "深圳" and level 2.
GeoPattern ParseGeoPattern(std::string_view text) {
  GeoPattern p;
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return p;
  const auto parts = Split(t, ':');
  p.country = CountryCode(parts[0]);
  if (p.country.empty() || parts.size() == 1) return p;
  p.province = normalizeRegionName(parts[1]);
  // The level follows the number of parts, not whether the name is empty. "CN:省" gets level 1 with
  // an empty province, which is how validation notices it.
  p.level = 1;
  if (parts.size() == 2) return p;
  p.city = normalizeRegionName(parts[2]);
  p.level = 2;
  if (parts.size() == 3) return p;
  p.district = normalizeRegionName(parts[3]);
  p.level = 3;
  return p;
}

// Turns "cn: 广东省 :深圳市" into "CN:广东:深圳". An empty result means the pattern is unusable, and
// NormalizeGeoPattern then drops it.
std::string normalizeSingleGeoPattern(std::string_view text) {
  const auto parts = Split(text, ':');
  std::vector<std::string> out;
  out.push_back(CountryCode(parts[0]));
  if (out.front().empty()) return {};
  for (size_t k = 1; k < parts.size(); ++k) {
    const std::string_view part = TrimSpace(parts[k]);
    // A blank part discards the whole pattern, since leaving it out would move later names up a
    // level: "CN::深圳" would make the city a province.
    if (part.empty()) return {};
    // A part that normalises to nothing ("省") stays as an empty part, which
    // validation then rejects.
    out.push_back(normalizeRegionName(part));
  }
  return Join(out, ":");
}

std::string NormalizeGeoPattern(std::string_view text) {
  std::vector<std::string> taken;
  for (std::string_view part : Split(text, ',')) {
    part = TrimSpace(part);
    if (part.empty()) continue;
    std::string single = normalizeSingleGeoPattern(part);
    // Duplicates are compared after normalising, so "cn:广东省, CN:广东" gives "CN:广东" once. The first
    // occurrence keeps its place in the list.
    if (single.empty() || std::find(taken.begin(), taken.end(), single) != taken.end()) continue;
    taken.push_back(std::move(single));
  }
  return Join(taken, ",");
}

bool validateSingleGeoPattern(std::string_view text) {
  const GeoPattern p = ParseGeoPattern(text);
  // The size is in bytes, which is enough because the loop below admits only A to Z. Lower-case
  // input passes, as parsing has already upper-cased it.
  if (p.country.size() != 2) return false;
  for (char c : p.country) {
    if (c < 'A' || c > 'Z') return false;
  }
  // Starts at the deepest name and falls through to the shallower ones, so level 2 requires a city
  // and a province. A country alone needs no further check.
  switch (p.level) {
    case 3:
      if (p.district.empty()) return false;
      [[fallthrough]];
    case 2:
      if (p.city.empty()) return false;
      [[fallthrough]];
    case 1:
      if (p.province.empty()) return false;
      [[fallthrough]];
    default:
      return true;
  }
}

bool ValidateGeoPattern(std::string_view text) {
  const std::string normalized = NormalizeGeoPattern(text);
  if (normalized.empty()) return false;
  // The parts are views into normalized, which therefore has to stay alive and unchanged during
  // the loop. One bad pattern fails the list: "CN,USA" is refused for its three-letter code.
  for (std::string_view single : Split(normalized, ',')) {
    if (!validateSingleGeoPattern(single)) return false;
  }
  return true;
}

std::string GeoPatternDisplayName(std::string_view text) {
  const GeoPattern p = ParseGeoPattern(text);
  switch (p.level) {
    case 1:
      // Here the Chinese name replaces the code, giving "中国 广东"; the deeper levels keep the code,
      // as in "CN 广东 深圳".
      if (p.country == "CN") return "中国 " + p.province;
      return p.country + " " + p.province;
    case 2:
      return p.country + " " + p.province + " " + p.city;
    case 3:
      return p.country + " " + p.province + " " + p.city + " " + p.district;
    default: {
      const std::string name = CountryName(p.country);
      // When the lookup hands back the code itself, it is printed once instead of twice.
      if (name == p.country) return p.country;
      return p.country + " " + name;
    }
  }
}

// Joins the known parts with colons and leaves out empty ones, so a part's position does not prove
// its level. Without a country the result is empty, whatever else is set.
std::string String(const GeoLocation& location) {
  if (location.country.empty()) return {};
  std::vector<std::string> parts{location.country};
  if (!location.province.empty()) parts.push_back(location.province);
  // A city named like its province is written once: province "北京", city "北京" and district "朝阳"
  // give "CN:北京:朝阳".
  if (!location.city.empty() && location.city != location.province) {
    parts.push_back(location.city);
  }
  if (!location.district.empty() && location.district != location.city) {
    parts.push_back(location.district);
  }
  return Join(parts, ":");
}

bool IsIPv4(std::string_view text) { return ParseIPv4(text).has_value(); }

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (auto dotted = ParseDottedIPv4(t)) return dotted;
  // inet_pton reads up to a NUL; one inside the text makes it no address.
  if (t.find(':') == std::string_view::npos || t.find('\0') != std::string_view::npos) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a view does not promise.
  const std::string address(t);
  in6_addr v6;
  // Other IPv6 addresses are valid text but hold no mapped IPv4 address, so they are refused as
  // well.
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
  uint32_t mapped;
  std::memcpy(&mapped, &v6.s6_addr[12], sizeof mapped);
  return ntohl(mapped);
}

}  // namespace qor::common
