/*
 * Table-driven checks that feed literal text through the geo functions and compare the exact
 * result. A row holds an input and the answer expected for it, and its input (or, for locations,
 * the wanted text) is printed on failure so the failing row can be found. The tests share no state
 * and may run in any order. The two region tests read the built-in tree instead and pin its
 * counts, a few positions and its JSON text, so an edit to the catalogue has to be matched here.
 */
#include "pkg/common/geo.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qor::common {
namespace {

// One row of the text-to-text tables; the tests with structured or boolean answers use row types
// of their own.
struct TextCase {
  std::string input;
  std::string want;
};

TEST(GeoText, TrimSpaceAndToUpperAreUnicodeAware) {
  EXPECT_EQ(TrimSpace("\u3000\t 广东\u00a0\n"), "广东");
  EXPECT_EQ(TrimSpace(" \u2003 "), "");
  // A byte that is not valid UTF-8 is not white space, so trimming stops at it and returns it
  // unchanged.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  // Long s and dotless i upper-case to plain ASCII letters.
  EXPECT_EQ(ToUpper("\u017fe \u0131t"), "SE IT");
  // ß stays as it is because its upper-case form is two letters, which a character-by-character
  // mapping can't produce.
  EXPECT_EQ(ToUpper("cn é ß 广东"), "CN É ß 广东");
  // The first two bytes of a three-byte character, cut short by "z", give one U+FFFD each, and the
  // "z" after them is still read and upper-cased.
  EXPECT_EQ(ToUpper("a\xe5\xb9z"), "A\uFFFD\uFFFDZ");
}

// The stacked rows pin the order in which suffixes come off: "市省" loses both and ends up empty,
// while "省市" loses only "市" and keeps "省". Likewise "某某省市区" loses just its last character. "区" is
// held back when too little would remain, so "东区" and a lone "区" survive, whereas a lone "省"
// becomes empty.
TEST(GeoRegionName, StripsAdministrativeSuffixes) {
  const std::vector<TextCase> cases = {
      {"广东省", "广东"},
      {"深圳市", "深圳"},
      {"新疆维吾尔自治区", "新疆"},
      {"广西壮族自治区", "广西"},
      {"宁夏回族自治区", "宁夏"},
      {"内蒙古自治区", "内蒙古"},
      {"西藏自治区", "西藏"},
      {"香港特别行政区", "香港"},
      {"南山区", "南山"},
      {"朝阳区", "朝阳"},
      {"达拉特旗", "达拉特"},
      {"长寿县", "长寿"},
      {"东区", "东区"},
      {"区", "区"},
      {"省市", "省"},
      {"市省", ""},
      {"某某省市区", "某某省市"},
      {"延边州区县", "延边州区"},
      {"\u3000 深圳市 ", "深圳"},
      {"内网IP", ""},
      {" 0 ", ""},
      {"", ""},
      {"省", ""},
      {"Tokyo", "Tokyo"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRegionName(c.input), c.want) << c.input;
}

// The level follows the separators, not the text between them: "CN:" has level 1 with an empty
// province, which is how validation can later tell it from "CN". It stops at 3, so a fourth region
// part changes nothing. An empty country discards the regions as well, giving level 0 for ":广东".
// The comma in "CN,US" stays inside the country because splitting a list is left to the callers.
TEST(GeoPattern, Parse) {
  struct Case {
    std::string input;
    GeoPattern want;
  };
  const std::vector<Case> cases = {
      {"", {"", "", "", "", 0}},
      {"  ", {"", "", "", "", 0}},
      {" cn ", {"CN", "", "", "", 0}},
      {"CN,US", {"CN,US", "", "", "", 0}},
      {":广东", {"", "", "", "", 0}},
      {"cn:广东省", {"CN", "广东", "", "", 1}},
      {"CN:", {"CN", "", "", "", 1}},
      {" cn : 广东省 : 深圳市 ", {"CN", "广东", "深圳", "", 2}},
      {"CN:广东:深圳:南山区:科技园", {"CN", "广东", "深圳", "南山", 3}},
      {"\u017fe:x", {"SE", "x", "", "", 1}},
  };
  for (const auto& c : cases) {
    const GeoPattern got = ParseGeoPattern(c.input);
    EXPECT_EQ(got.country, c.want.country) << c.input;
    EXPECT_EQ(got.province, c.want.province) << c.input;
    EXPECT_EQ(got.city, c.want.city) << c.input;
    EXPECT_EQ(got.district, c.want.district) << c.input;
    EXPECT_EQ(got.level, c.want.level) << c.input;
  }
}

// Duplicates are found after normalising, so " cn:广东省:深圳市" and "cn:广东:深圳" collapse into one entry
// at the first one's place. A blank region part drops its whole single pattern, but the blank test
// looks at the part before its suffix is removed: "CN:省" is therefore kept as "CN:", and
// validation has to reject it. Parts after the district are kept in the text, as "科技园" shows.
TEST(GeoPattern, Normalize) {
  const std::vector<TextCase> cases = {
      {" cn : 广东省 : 深圳市 ", "CN:广东:深圳"},
      {"CN:广西壮族自治区", "CN:广西"},
      {"CN:内蒙古自治区:包头市", "CN:内蒙古:包头"},
      {" cn:广东省:深圳市, JP ,cn:广东:深圳", "CN:广东:深圳,JP"},
      {"CN,cn, CN", "CN"},
      {"JP,,US", "JP,US"},
      {"US,JP,us", "US,JP"},
      {"CN:广东:,US", "US"},
      {"CN: :深圳", ""},
      {":广东,RU", "RU"},
      {"CN:省", "CN:"},
      {"CN:广东:深圳:南山:科技园", "CN:广东:深圳:南山:科技园"},
      {"\u3000cn\u3000:\u3000广东省", "CN:广东"},
      {",", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeGeoPattern(c.input), c.want) << c.input;
}

TEST(GeoPattern, Validate) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"CN", true},
      {"cn", true},
      {"XX", true},
      {"CN:广东", true},
      {"CN:广东:深圳", true},
      {"CN:广东:深圳:南山", true},
      {"CN:广东:深圳:南山:科技园", true},
      {"JP:Tokyo", true},
      {"RU,IR,KP", true},
      {"CN:广东:,US", true},
      {" cn:广东省:深圳市, JP ,cn:广东:深圳", true},
      {"\u017fe", true},
      {"CN:", false},
      {"CN:省", false},
      {"CN:广东:市", false},
      {",", false},
      {"", false},
      {"  ", false},
      {"CHN", false},
      {"C1", false},
      {"中国", false},
      {"ｃｎ", false},
      {"é1", false},
      {"CN,CHN", false},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(ValidateGeoPattern(input), want) << input;
}

// The country's Chinese name replaces the code only for China with exactly one region part. With
// two or more parts the code comes back ("CN 广东 深圳"), other countries with a region keep their
// code ("JP Tokyo"), and a bare country shows code and name together.
TEST(GeoPattern, DisplayName) {
  const std::vector<TextCase> cases = {
      {"cn:广东", "中国 广东"},
      {"JP:Tokyo", "JP Tokyo"},
      {"CN:广东:深圳", "CN 广东 深圳"},
      {"CN:广东省:深圳市:南山区", "CN 广东 深圳 南山"},
      {"de", "DE 德国"},
      {"JP", "JP 日本"},
      {"cn", "CN 中国"},
      {"ZZ", "ZZ"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GeoPatternDisplayName(c.input), c.want) << c.input;
}

// Lookup trims and ignores case, as " hk " shows. "UK" comes back as a bare code because the table
// knows that country as "GB".
TEST(GeoCountry, NameTable) {
  const std::vector<TextCase> cases = {
      {"CN", "中国"},     {" hk ", "中国香港"}, {"tw", "中国台湾"},   {"MO", "中国澳门"},
      {"GB", "英国"},     {"ID", "印度尼西亚"}, {"KP", "朝鲜"},       {"es", "西班牙"},
      {"zz", "ZZ"},       {" uk ", "UK"},       {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CountryName(c.input), c.want) << c.input;
}

// Empty parts are skipped without leaving a gap, so a district can move up a place: "广东", no city
// and "南山" give "CN:广东:南山", which ParseGeoPattern would read as a city. Suffixes stay on, since no
// normalising happens here.
TEST(GeoLocationString, JoinsDistinctParts) {
  struct Case {
    GeoLocation loc;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"CN", "北京", "北京", "朝阳"}, "CN:北京:朝阳"},
      {{"CN", "广东", "深圳", "南山"}, "CN:广东:深圳:南山"},
      {{"CN", "广东", "", "南山"}, "CN:广东:南山"},
      {{"CN", "", "深圳", ""}, "CN:深圳"},
      {{"CN", "广东省", "深圳市", "深圳市"}, "CN:广东省:深圳市"},
      {{"US", "", "", ""}, "US"},
      {{"", "广东", "深圳", "南山"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(String(c.loc), c.want) << c.want;
}

TEST(GeoIP, IsIPv4) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"8.8.8.8", true},
      {" 8.8.8.8 ", true},
      {"\u30008.8.8.8\n", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"10.0.0.1", true},
      {"::ffff:8.8.8.8", true},
      {"::FFFF:8.8.8.8", true},
      {"0:0:0:0:0:ffff:8.8.8.8", true},
      {"::ffff:808:808", true},
      {"0:0::ffff:0808:0808", true},
      {"", false},
      {"   ", false},
      {"8.8.8", false},
      {"8.8.8.8.8", false},
      {"008.8.8.8", false},
      {"8.8.8.08", false},
      {"256.1.1.1", false},
      {"1.2.3.-4", false},
      {"+1.2.3.4", false},
      {"1..2.3", false},
      {"8.8.8.8.", false},
      {"8.8.8.8/32", false},
      {"8.8.8.8:80", false},
      {"8.8.8.8 x", false},
      {"8.8. 8.8", false},
      {"０.０.０.０", false},
      {"2001:db8::1", false},
      {"::1", false},
      {"::", false},
      {"::8.8.8.8", false},
      {"::ffff:8.8.8.8%eth0", false},
      {"::ffff:008.8.8.8", false},
      {"::ffff:8.8.8", false},
      {"::fffff:8.8.8.8", false},
      {"::ffff:1:8.8.8.8", false},
      {"[::ffff:8.8.8.8]", false},
      {":::ffff:8.8.8.8", false},
      {"::ffff::8.8.8.8", false},
      {"0:0:0:0:0:ffff:8.8.8.8:1", false},
      {"0:0:0:0:0:0:ffff:8.8.8.8", false},
      {"0:0:0:0:0:ffff:808", false},
      {"0:0:0:0::0:0:ffff:808:808", false},
      {"::ffff:808:808:", false},
      {"0x8.8.8.8", false},
      {std::string("8.8.8.8\0", 8), false},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(IsIPv4(input), want) << input;
  // An optional compares directly with a number, and an empty one is simply unequal, so a failed
  // parse shows up as a test failure and not as an exception.
  EXPECT_EQ(ParseIPv4(" 1.2.3.4 "), 0x01020304u);
  EXPECT_EQ(ParseIPv4("::ffff:127.0.0.1"), 0x7f000001u);
  EXPECT_EQ(ParseIPv4("2001:db8::1"), std::nullopt);
}

// The size checks that use ASSERT stand before the indexing that relies on them, as an index past
// the end of a vector is undefined behaviour.
TEST(GeoRegions, TreeShape) {
  const auto& tree = ChinaRegions();
  ASSERT_EQ(tree.size(), 34u);
  EXPECT_EQ(tree.front().name, "北京");
  EXPECT_EQ(tree.back().name, "台湾");

  size_t cities = 0, districts = 0;
  std::set<std::string> provinces;
  for (const auto& p : tree) {
    provinces.insert(p.name);
    cities += p.children.size();
    for (const auto& c : p.children) {
      districts += c.children.size();
      // Districts must be leaves, because a pattern has no level below the district.
      for (const auto& d : c.children) EXPECT_TRUE(d.children.empty()) << d.name;
    }
  }
  // A set drops repeats, so a size of 34 proves that no two provinces share a name.
  EXPECT_EQ(provinces.size(), 34u);
  EXPECT_EQ(cities, 77u);
  EXPECT_EQ(districts, 19u);

  // Names carry no suffix the pattern functions would strip.
  for (const auto& p : tree) {
    // Names have to pass through unchanged: if one still lost a suffix, a pattern made from the
    // tree would be stored under a different name.
    EXPECT_EQ(normalizeRegionName(p.name), p.name);
    for (const auto& c : p.children) {
      EXPECT_EQ(normalizeRegionName(c.name), c.name);
      for (const auto& d : c.children) EXPECT_EQ(normalizeRegionName(d.name), d.name);
    }
  }

  // A municipality appears as its own only city, with the districts below that.
  const auto& beijing = tree[0];
  ASSERT_EQ(beijing.children.size(), 1u);
  EXPECT_EQ(beijing.children[0].name, "北京");
  ASSERT_EQ(beijing.children[0].children.size(), 5u);
  EXPECT_EQ(beijing.children[0].children[0].name, "朝阳");
  EXPECT_EQ(beijing.children[0].children[4].name, "东城");

  const auto& guangdong = tree[4];
  EXPECT_EQ(guangdong.name, "广东");
  ASSERT_EQ(guangdong.children.size(), 7u);
  EXPECT_EQ(guangdong.children[1].name, "深圳");
  ASSERT_EQ(guangdong.children[1].children.size(), 4u);
  EXPECT_EQ(guangdong.children[1].children[3].name, "宝安");
  EXPECT_EQ(guangdong.children[6].name, "中山");
  EXPECT_TRUE(guangdong.children[6].children.empty());

  EXPECT_EQ(tree[18].name, "黑龙江");
  EXPECT_EQ(tree[24].name, "内蒙古");
  ASSERT_EQ(tree[24].children.size(), 2u);
  EXPECT_EQ(tree[24].children[0].name, "呼和浩特");
}

// Json keeps insertion order, so the expected strings also pin "name" before "children". The array
// size is asserted first because the later lookups index a const document, which does no bounds
// check.
TEST(GeoRegions, JSONForm) {
  const Json doc = ChinaRegionsJSON();
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 34u);
  EXPECT_EQ(Dump(doc[2]), R"({"name":"天津","children":[{"name":"天津"}]})");
  EXPECT_EQ(Dump(doc[1]),
            R"({"name":"上海","children":[{"name":"上海","children":[{"name":"浦东"},)"
            R"({"name":"黄浦"},{"name":"徐汇"},{"name":"静安"}]}]})");
  // The last three provinces have no cities, so "name" must be their only member, without even an
  // empty "children" array.
  for (size_t k = 31; k < 34; ++k) {
    EXPECT_FALSE(doc[k].contains("children")) << doc[k]["name"];
    EXPECT_EQ(doc[k].size(), 1u);
  }
  EXPECT_EQ(doc[31]["name"], "香港");
  EXPECT_EQ(doc[32]["name"], "澳门");
  EXPECT_EQ(doc[33]["name"], "台湾");
}

}  // namespace
}  // namespace qor::common
