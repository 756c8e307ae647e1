/*
 * Pins down the JSON form of the model records and the contents of the default rows. The fixture
 * fixes the process time zone and supplies one instant, so encoded times can be compared as exact
 * text. Decoding is checked by applying objects to existing records and by inputs that must be
 * refused.
 */
#include "server/models/json.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

#include "server/models/models.h"

namespace qor::models {
namespace {

using namespace std::chrono;

class ModelsJson : public ::testing::Test {
 protected:
  // The expected strings carry +08:00; tzset makes the C library reread TZ after the change.
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // 2024-05-01 10:20:30.5 +08:00
  Time t_ = sys_seconds{seconds{1714530030}} + milliseconds(500);
};

TEST_F(ModelsJson, KeysInFieldOrderWithoutSecrets) {
  // The hash is filled in so that its absence from the dump proves the encoder skips it.
  User u{7, "admin", "$2b$10$hash", "admin", t_, t_};
  EXPECT_EQ(ToJson(u).dump(),
            R"({"id":7,"username":"admin","role":"admin",)"
            R"("created_at":"2024-05-01T10:20:30.5+08:00","updated_at":"2024-05-01T10:20:30.5+08:00"})");

  Client c;
  c.ID = 3;
  c.ClientID = "c-1";
  c.Token = "secret";
  c.Status = "online";
  c.Enabled = true;
  c.CreatedAt = c.UpdatedAt = t_;
  // An unset last_seen is written as null and empty texts as "", so these keys stay; the token is
  // left out although set.
  EXPECT_EQ(ToJson(c).dump(),
            R"({"id":3,"client_id":"c-1","name":"","hostname":"","ip":"","os":"","status":"online",)"
            R"("last_seen":null,"version":"","description":"","enabled":true,)"
            R"("created_at":"2024-05-01T10:20:30.5+08:00","updated_at":"2024-05-01T10:20:30.5+08:00"})");

  BlockedIP b{1, "1.2.3.4", "auto", true, t_ + minutes(60), t_};
  auto j = ToJson(b);
  EXPECT_EQ(j["expire_at"], "2024-05-01T11:20:30.5+08:00");
  EXPECT_EQ(j["auto_block"], true);

  IPUnblockGrace g{"1.2.3.4", t_};
  EXPECT_EQ(ToJson(g).dump(), R"({"ip":"1.2.3.4","until":"2024-05-01T10:20:30.5+08:00"})");
  EXPECT_EQ(ToJson(std::vector<IPUnblockGrace>{g, g}).size(), 2u);
}

TEST_F(ModelsJson, DecodesOntoRecord) {
  BlockPageConfig cfg = DefaultBlockPageConfig();
  auto in = nlohmann::json::parse(
      R"({"enabled":false,"mode":"redirect","url":"https://x","listen_port":8080,"unknown":1,)"
      R"("updated_at":"2024-05-01T02:20:30.5Z"})");
  ASSERT_TRUE(FromJson(in, cfg).has_value());
  EXPECT_FALSE(cfg.Enabled);
  EXPECT_EQ(cfg.Mode, "redirect");
  EXPECT_EQ(cfg.URL, "https://x");
  EXPECT_EQ(cfg.ListenPort, 8080);
  EXPECT_EQ(cfg.HTML, kDefaultBlockPageHTML);  // absent: kept
  // 02:20:30.5Z and 10:20:30.5+08:00 are one instant, so this shows that the offset is applied.
  EXPECT_EQ(cfg.UpdatedAt, t_);

  // "never" columns are not read either.
  User u;
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"({"username":"a","password":"p"})"), u));
  EXPECT_EQ(u.Username, "a");
  EXPECT_EQ(u.Password, "");

  Client c;
  c.LastSeen = t_;
  // null clears last_seen although it held a time, and is no error for status.
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"({"last_seen":null,"status":null})"), c));
  EXPECT_FALSE(c.LastSeen.has_value());

  // One flaw each: text for a number, a fraction for an integer, a number for a flag, a negative
  // id, a number for text, a time without T and offset, an array for an object.
  for (const char* bad : {R"({"listen_port":"80"})", R"({"listen_port":1.5})",
                          R"({"enabled":1})", R"({"id":-1})", R"({"mode":3})",
                          R"({"updated_at":"2024-05-01 10:20:30"})", R"([1])"}) {
    BlockPageConfig x;
    EXPECT_FALSE(FromJson(nlohmann::json::parse(bad), x).has_value()) << bad;
  }
}

TEST(Models, DefaultRows) {
  // size() counts bytes, not characters: the Chinese ones take three each in UTF-8.
  EXPECT_EQ(kDefaultBlockPageHTML.size(), 570u);
  EXPECT_TRUE(kDefaultBlockPageHTML.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(kDefaultBlockPageHTML.find("<title>访问被拒绝</title>"), std::string_view::npos);
  EXPECT_NE(kDefaultBlockPageHTML.find("您的 IP 已被禁止访问"), std::string_view::npos);
  EXPECT_EQ(kDefaultBlockPageHTML.find("<script"), std::string_view::npos);

  auto bp = DefaultBlockPageConfig();
  EXPECT_EQ(bp.ID, 1u);
  EXPECT_TRUE(bp.Enabled);
  EXPECT_EQ(bp.Mode, "html");
  EXPECT_EQ(bp.ListenPort, 19999);
  EXPECT_EQ(bp.WebPorts, "80");
  auto ab = DefaultAutoBlockConfig();
  EXPECT_EQ(ab.ID, 1u);
  EXPECT_FALSE(ab.Enabled);
  EXPECT_EQ(ab.Threshold, 50);
  EXPECT_EQ(ab.WindowSec, 60);
  EXPECT_EQ(ab.BlockMin, 60);
  EXPECT_TRUE(ab.OnlyBlock);
}

}  // namespace
}  // namespace qor::models
