/*
 * Pins down the exact text that YAMLScalar and SetYAMLKeys produce, and the layouts that
 * SetYAMLKeys refuses. The cases are tables of input and expected bytes, so a change in spacing,
 * quoting or line ends fails a test.
 */
#include "pkg/common/yamledit.h"

#include <gtest/gtest.h>

namespace qor::common {
namespace {

// Quoting is cautious: a plain text must start with an ASCII letter, which is why "-x" is quoted.
// 密码 is quoted because its bytes are outside the plain set, yet they are written unescaped.
TEST(YAMLScalar, PlainOnlyWhenItReadsBackAsText) {
  struct Case {
    std::string value, want;
  };
  const Case cases[] = {
      {"deepseek-chat", "deepseek-chat"},
      {"https://api.deepseek.com/v1", "https://api.deepseek.com/v1"},
      {"", "\"\""},
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"123456", "\"123456\""},
      {"1.0", "\"1.0\""},
      {"-x", "\"-x\""},
      {"key:", "\"key:\""},
      {"a b #c", "\"a b #c\""},
      {"sk-\"q\"\\", "\"sk-\\\"q\\\"\\\\\""},
      {"a\nb\x01", "\"a\\nb\\x01\""},
      {"密码", "\"密码\""},
      {"x\xe2\x80\xa8y", "\"x\\Ly\""},
  };
  for (const Case& c : cases) EXPECT_EQ(YAMLScalar(c.value), c.want) << c.value;
}

TEST(SetYAMLKeys, ChangesOnlyTheKeysItIsGiven) {
  // Values are finished YAML text, so the first carries its own quotes. Their order matters only
  // for keys that are missing, which are added in this order.
  const std::vector<std::pair<std::string, std::string>> ai = {{"api_key", "\"sk-new\""}, {"model", "m2"}};
  struct Case {
    const char* name;
    std::string in, want;
  };
  // New lines take their look from the document. Indentation follows the section's keys, else the
  // first indented line, else four blanks, and added keys end in CRLF when the section line does.
  // In the folded case "# text" belongs to the block scalar and goes with the old value.
  const Case cases[] = {
      {"in place, comments and other keys kept",
       "# QOR server\nserver:\n  port: 33022   # the console\nai:\n  enabled: true\n  api_key: old # key\n"
       "  model: 'deepseek-chat'\n\n# end\n",
       "# QOR server\nserver:\n  port: 33022   # the console\nai:\n  enabled: true\n  api_key: \"sk-new\" # key\n"
       "  model: m2\n\n# end\n"},
      {"missing key added after the section's last key",
       "ai:\n    enabled: false\n    model: x\nadmin:\n    password: \"p\"\n",
       "ai:\n    enabled: false\n    model: m2\n    api_key: \"sk-new\"\nadmin:\n    password: \"p\"\n"},
      {"missing section appended", "admin:\n  password: p", "admin:\n  password: p\nai:\n  api_key: \"sk-new\"\n  model: m2\n"},
      {"empty document", "", "ai:\n    api_key: \"sk-new\"\n    model: m2\n"},
      {"quoted values with '#' and escapes",
       "ai:\n  api_key: \"a # \\\" b\"  # c\n  model: 'it''s' # d\r\n",
       "ai:\n  api_key: \"sk-new\"  # c\n  model: m2 # d\r\n"},
      {"a value folded over lines", "ai:\n  api_key: >\n    long\n    # text\n    key\n  model: a\n    b\nz: 1\n",
       "ai:\n  api_key: \"sk-new\"\n  model: m2\nz: 1\n"},
      {"an empty value", "ai:\n  api_key:\n  model: ~\n", "ai:\n  api_key: \"sk-new\"\n  model: m2\n"},
      {"CRLF lines", "ai:\r\n  enabled: true\r\n", "ai:\r\n  enabled: true\r\n  api_key: \"sk-new\"\r\n  model: m2\r\n"},
  };
  // The result is asserted before it is dereferenced, so a refusal ends the test with the name of
  // the case.
  for (const Case& c : cases) {
    auto got = SetYAMLKeys(c.in, "ai", ai);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(SetYAMLKeys, LeavesLayoutsItCannotEditToTheCaller) {
  // Two cases concern duplicates: a repeated key and a repeated section are both refused, as there
  // is no telling which one counts.
  for (const char* text : {
           "ai: {model: x}\n",        // flow style
           "ai: ~\n",                 // inline value
           "ai:\n  model:\n    a: 1\n",  // nested block
           "ai:\n  model: a\n  model: b\n",
           "ai:\n  model: &m x\n",
           "ai:\n  model: !!str x\n",
           "ai:\n- model\n",
           "- a\n- b\n",
           "ai:\n  x: 1\nai:\n  y: 2\n",
           "ai:\n\tmodel: x\n",
       })
    EXPECT_FALSE(SetYAMLKeys(text, "ai", {{"model", "m"}})) << text;
}

}  // namespace
}  // namespace qor::common
