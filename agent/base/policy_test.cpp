/*
 * Feeds JSON texts to ParsePolicy and port texts to ParsePortList and compares the resulting
 * records. One full document covers the normal path, an empty object the defaults, and a list of
 * malformed documents the refusals. The full document also carries unknown keys, a disabled rule
 * and unusable ports, so tolerance is tested along with reading.
 */
#include "agent/base/policy.h"

#include <gtest/gtest.h>

namespace qor::agent {
namespace {

// The document as the server answers it (keys in its order, every field).
constexpr const char* kServerDocument = R"({
  "block_page": {"id": 1, "enabled": true, "mode": "redirect", "url": "https://example.org/blocked",
                 "html": "<p>no</p>", "listen_port": 19998, "web_ports": "80, 8080,abc,80,70000",
                 "updated_at": "2026-01-02T03:04:05+08:00"},
  "blocked_ips": [
    {"id": 7, "ip": "198.18.0.9", "reason": "自动封禁: 超过频率阈值", "auto_block": true,
     "expire_at": "2026-01-02T04:04:05+08:00", "created_at": "2026-01-02T03:04:05+08:00"},
    {"id": 8, "ip": "198.18.1.0/24", "reason": "", "auto_block": false, "expire_at": null,
     "created_at": "2026-01-02T03:04:05+08:00"}
  ],
  "rules": [
    {"id": 3, "name": "爬虫", "type": "ua_block", "pattern": "*bot*", "action": "drop", "priority": 10,
     "enabled": true, "global": true, "client_id": "", "description": "", "created_at": "x", "updated_at": "x"},
    {"id": 4, "name": "off", "type": "port_deny", "pattern": "22", "action": "drop", "priority": 20,
     "enabled": false, "global": true}
  ],
  "allowed_ips": [{"ip": "198.18.0.1", "expire_at": null}],
  "something_new": {"ignored": true}
})";

TEST(ParsePolicy, ReadsTheServerDocument) {
  auto p = ParsePolicy(kServerDocument);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->block_page.mode, "redirect");
  EXPECT_EQ(p->block_page.url, "https://example.org/blocked");
  EXPECT_EQ(p->block_page.listen_port, 19998);
  // From "80, 8080,abc,80,70000" the space is trimmed, "abc" is not a number, the second 80 is a
  // duplicate and 70000 exceeds 65535.
  EXPECT_EQ(p->block_page.web_ports, (std::vector<int>{80, 8080}));
  ASSERT_EQ(p->blocked_ips.size(), 2u);
  EXPECT_EQ(p->blocked_ips[0].id, 7u);
  ASSERT_TRUE(p->blocked_ips[0].expire_at);
  // Checks that the offset is applied: 04:04:05 at +08:00 is 20:04:05 UTC on the day before, which
  // is 72245 seconds after 1767225600, the start of 2026 in UTC.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(p->blocked_ips[0].expire_at->time_since_epoch()).count(),
            1767297845);  // 2026-01-01T20:04:05Z
  // An explicit null means the entry never expires, just like an absent key.
  EXPECT_FALSE(p->blocked_ips[1].expire_at);
  EXPECT_EQ(p->blocked_ips[1].ip, "198.18.1.0/24");
  ASSERT_EQ(p->rules.size(), 1u) << "a rule marked disabled is not enforced";
  EXPECT_EQ(p->rules[0].name, "爬虫");
  EXPECT_EQ(p->rules[0].priority, 10);
  ASSERT_EQ(p->allowed_ips.size(), 1u);
}

TEST(ParsePolicy, DefaultsForAnEmptyDocument) {
  auto p = ParsePolicy("{}");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->block_page.enabled);
  EXPECT_EQ(p->block_page.listen_port, 19999);
  // Port 80 comes from ParsePolicy, since BlockPage has no default for this list.
  EXPECT_EQ(p->block_page.web_ports, std::vector<int>{80});
  EXPECT_TRUE(p->blocked_ips.empty() && p->rules.empty() && p->allowed_ips.empty());
}

// Covers text that does not parse, top-level values that are not objects, and wrong kinds inside
// members. A null document is refused although a null member is accepted, and numbers written as
// strings are not converted.
TEST(ParsePolicy, RefusesWrongKinds) {
  for (const char* doc : {"", "[]", "null", "{\"blocked_ips\": {}}", "{\"blocked_ips\": [1]}",
                          "{\"rules\": [{\"id\": \"3\"}]}", "{\"block_page\": {\"listen_port\": \"80\"}}",
                          "{\"blocked_ips\": [{\"ip\": \"1.2.3.4\", \"expire_at\": \"tomorrow\"}]}"}) {
    EXPECT_FALSE(ParsePolicy(doc)) << doc;
  }
}

TEST(ParsePortList, KeepsValidPortsOnceInOrder) {
  EXPECT_EQ(ParsePortList("80,8080"), (std::vector<int>{80, 8080}));
  // 443 is trimmed and its repeat dropped; the empty part, 0, 65536, -1 and "8o" are skipped. The
  // result keeps the order of the text and is not sorted.
  EXPECT_EQ(ParsePortList(" 443 ,80,443,,0,65536,-1,8o"), (std::vector<int>{443, 80}));
  EXPECT_TRUE(ParsePortList("").empty());
}

}  // namespace
}  // namespace qor::agent
