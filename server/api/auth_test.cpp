// Administrator login, token guard, profile and password change.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "server/middleware/jwt.h"
#include "server/testutil/testutil.h"

namespace qor {
namespace {

using testutil::ServerProcess;

// Checks login, the token guard and the password change over HTTP against a real server. Each
// AuthTest case gets a fresh one, since failed logins count against the caller's address and a
// changed password would spoil later logins. Login refusals come as HTTP 200 with the code in the
// body, while the guard answers with a real 401, so the tests look at both. Token builds by hand
// the tokens a server wouldn't give out: unsigned, expired, signed with another secret or naming a
// missing user.
const std::vector<std::string> kJSON = {"Content-Type: application/json"};

// Takes the body as raw text so that broken JSON can be sent too, and returns only the envelope;
// tests that care about the HTTP status call Send themselves. Unlike the server's own Login
// helper, it doesn't return a token.
Json Login(const ServerProcess& s, const std::string& body) {
  return s.Send("POST", "/api/auth/login", body, kJSON).JSON();
}

// Joins header and claims, each in base64url, with a dot and signs that text. A null digest gives
// an unsigned token that ends in the dot. The alg text is only written into the header and not
// checked against the digest, so the caller must pass a matching pair. An offset of -1 makes a
// token that expired a second ago.
std::string Token(const EVP_MD* md, const std::string& alg, const std::string& secret, int64_t exp_offset = 3600,
                  uint64_t user_id = 1, const std::string& username = "admin") {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json claims = {{"user_id", user_id}, {"username", username}, {"role", "admin"}, {"exp", now + exp_offset}, {"iat", now}};
  std::string input = middleware::Base64URLEncode(Dump(Json{{"alg", alg}, {"typ", "JWT"}})) + "." +
                      middleware::Base64URLEncode(Dump(claims));
  if (!md) return input + ".";
  // Room for the largest digest OpenSSL has; len then holds the real size, 32 bytes for SHA-256
  // and 64 for SHA-512, and only that many are encoded.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(input.data()), input.size(), out,
       &len);
  return input + "." + middleware::Base64URLEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

class AuthTest : public ::testing::Test {
 protected:
  // A server that doesn't start fails the set-up, and the test body is then not run.
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.Stderr(); }
  ServerProcess server_;
};

TEST_F(AuthTest, LoginAnswers) {
  auto ok = server_.Send("POST", "/api/auth/login", R"({"username":"admin","password":"admin-pass","extra":1})", kJSON);
  EXPECT_EQ(ok.status, 200);
  Json env = ok.JSON();
  EXPECT_EQ(env["code"], 0);
  EXPECT_EQ(env["message"], "ok");
  ASSERT_TRUE(env["data"].is_object());
  std::vector<std::string> keys;
  for (auto it = env["data"].begin(); it != env["data"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "token", "username"}));
  EXPECT_EQ(env["data"]["role"], "admin");
  EXPECT_EQ(env["data"]["username"], "admin");
  // Checked on the raw text, because the order of the keys is a matter of the bytes sent. The 27
  // characters end with the first letter of "data".
  EXPECT_EQ(ok.body.substr(0, 27), R"({"code":0,"message":"ok","d)") << "envelope keys in field order";

  // A wrong password and an unknown name must get the same code and message, so that the answer
  // doesn't reveal which names exist. Only three cases count as failures, well below the ten that
  // would bring on the throttle.
  struct Case {
    const char* name;
    std::string body;
    int code;
    const char* message;
  } cases[] = {
      {"wrong password", R"({"username":"admin","password":"nope"})", 401, "用户名或密码错误"},
      {"unknown user", R"({"username":"nobody","password":"admin-pass"})", 401, "用户名或密码错误"},
      {"name case matters", R"({"username":"Admin","password":"admin-pass"})", 401, "用户名或密码错误"},
      {"empty body", "", 400, "参数错误"},
      {"malformed", "{", 400, "参数错误"},
      {"array", "[]", 400, "参数错误"},
      {"missing password", R"({"username":"admin"})", 400, "参数错误"},
      {"empty username", R"({"username":"","password":"x"})", 400, "参数错误"},
      {"number for name", R"({"username":5,"password":"x"})", 400, "参数错误"},
  };
  for (const auto& c : cases) {
    auto res = server_.Send("POST", "/api/auth/login", c.body, kJSON);
    EXPECT_EQ(res.status, 200) << c.name;
    Json e = res.JSON();
    EXPECT_EQ(e["code"], c.code) << c.name;
    EXPECT_EQ(e["message"], c.message) << c.name;
    EXPECT_FALSE(e.contains("data")) << c.name;
  }
}

// Ten failures from one address within a minute refuse its further logins,
// right ones included, for the rest of that minute; failures count whether
// the name is known or not, refused bodies don't count.
TEST_F(AuthTest, RepeatedFailuresAreThrottled) {
  // These are refused for their form before the throttle is asked. If they counted, three of them
  // and seven guesses would make ten, and the eighth guess below would get 429 instead of 401.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Login(server_, "{")["code"], 400);
  for (int i = 0; i < 10; ++i) {
    // Odd turns use the real name and even ones a new unknown name, so no name fails more than
    // five times; only a count by address reaches ten.
    std::string name = i % 2 ? "admin" : "nobody-" + std::to_string(i);
    Json e = Login(server_, Json{{"username", name}, {"password", "guess-" + std::to_string(i)}}.dump());
    // The tenth guess still gets 401, because the throttle is asked before a failure is counted.
    EXPECT_EQ(e, (Json{{"code", 401}, {"message", "用户名或密码错误"}})) << i;
  }
  const Json refused = {{"code", 429}, {"message", "登录尝试过多，请稍后再试"}};
  // The right password is refused too, since the throttle is asked before the password is looked
  // at.
  for (const char* body : {R"({"username":"admin","password":"guess"})", R"({"username":"admin","password":"admin-pass"})"}) {
    auto res = server_.Send("POST", "/api/auth/login", body, kJSON);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.JSON(), refused) << body;
  }
  // Agents are not held up meanwhile.
  EXPECT_EQ(server_.Send("POST", "/api/client/register", "{}", {"X-Client-ID: a", "X-Client-Token: t"}).JSON()["code"], 0);
}

// An unknown name costs a password check as a known one does, so the time of
// the answer doesn't tell which names exist.
TEST_F(AuthTest, UnknownNameTakesAsLongAsAWrongPassword) {
  // Four tries for each of two names make eight failures, which stays under the throttle's ten;
  // more tries could bring 429 answers, which skip the password check and spoil the times.
  auto median = [&](const std::string& name) {
    std::vector<double> ms;
    for (int i = 0; i < 4; ++i) {
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(Login(server_, Json{{"username", name}, {"password", "wrong"}}.dump())["code"], 401);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // The mean of the middle two leaves out the slowest try. For the unknown name that matters, as
    // its first login also has to make the dummy hash.
    return (ms[1] + ms[2]) / 2;
  };
  double known = median("admin");
  double unknown = median("nobody");
  // A bcrypt check of cost 10 takes tens of milliseconds; an answer without
  // one, well under one.
  EXPECT_GT(unknown, known / 3) << "known " << known << " ms, unknown " << unknown << " ms";
}

TEST_F(AuthTest, TokenGuard) {
  std::string token = server_.Login();
  ASSERT_FALSE(token.empty());
  // The Bearer prefix may be left out, but when given its case matters. A missing or empty header
  // is told apart from a bad token by its message. The longer HMAC variants are accepted with the
  // same secret, the unsigned token is not.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    const char* message;
  } cases[] = {
      {"no header", {}, 401, "未登录"},
      {"empty header", {"Authorization:"}, 401, "未登录"},
      {"bearer word only", {"Authorization: Bearer"}, 401, "token 无效"},
      {"lower-case prefix", {"Authorization: bearer " + token}, 401, "token 无效"},
      {"garbage", {"Authorization: Bearer abc.def.ghi"}, 401, "token 无效"},
      {"alg none", {"Authorization: Bearer " + Token(nullptr, "none", "test-secret")}, 401, "token 无效"},
      {"other secret", {"Authorization: Bearer " + Token(EVP_sha256(), "HS256", "other")}, 401, "token 无效"},
      {"expired", {"Authorization: Bearer " + Token(EVP_sha256(), "HS256", "test-secret", -1)}, 401, "token 无效"},
      {"bearer token", {"Authorization: Bearer " + token}, 200, "ok"},
      {"bare token", {"Authorization: " + token}, 200, "ok"},
      {"HS384", {"Authorization: Bearer " + Token(EVP_sha384(), "HS384", "test-secret")}, 200, "ok"},
      {"HS512", {"Authorization: Bearer " + Token(EVP_sha512(), "HS512", "test-secret")}, 200, "ok"},
  };
  for (const auto& c : cases) {
    auto res = server_.Get("/api/admin/profile", c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    Json e = res.JSON();
    // Here the HTTP status and the code in the body agree, unlike at login, where the status stays
    // 200.
    EXPECT_EQ(e["code"], c.status == 200 ? 0 : 401) << c.name;
    EXPECT_EQ(e["message"], c.message) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(e["data"], (Json{{"username", "admin"}})) << c.name;
    } else {
      EXPECT_FALSE(e.contains("data")) << c.name;
    }
  }
}

TEST(AuthExpiry, ZeroLifetimeTokensAreRefused) {
  ServerProcess::Options opts;
  // Zero is not taken as "no limit": login still gives out a token, but the guard refuses it.
  opts.expire_hour = 0;
  ServerProcess server(opts);
  ASSERT_TRUE(server.Start()) << server.Stderr();
  std::string token = server.Login();
  ASSERT_FALSE(token.empty());
  auto res = server.Get("/api/admin/profile", {"Authorization: Bearer " + token});
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.JSON()["message"], "token 无效");
}

TEST_F(AuthTest, ChangePassword) {
  // Taken before the change, to show at the end that it still works.
  std::string old_token = server_.Login();
  // The body is parsed here first, so it must be valid JSON; the malformed one further down is
  // sent raw.
  auto change = [&](const std::string& body) { return server_.Admin("PUT", "/api/admin/profile/password", *ParseJson(body)); };

  // The length cases carry the right old password, so only the new one can be the reason for the
  // refusal. The lower limit counts characters and the upper one bytes: five letters are too few,
  // and 73 bytes are one more than bcrypt can use.
  struct Case {
    const char* name;
    std::string body;
    int code;
    const char* message;
  } refused[] = {
      {"wrong old password", R"({"old_password":"nope","new_password":"abcdef"})", 400, "原密码错误"},
      {"five ascii characters", R"({"old_password":"admin-pass","new_password":"abcde"})", 400, "参数错误"},
      {"over 72 bytes", R"({"old_password":"admin-pass","new_password":")" + std::string(73, 'a') + "\"}", 400,
       "参数错误"},
      {"missing old", R"({"new_password":"abcdef"})", 400, "参数错误"},
  };
  for (const auto& c : refused) {
    Json e = change(c.body);
    EXPECT_EQ(e["code"], c.code) << c.name;
    EXPECT_EQ(e["message"], c.message) << c.name;
  }
  auto raw = server_.Send("PUT", "/api/admin/profile/password", "{bad", {"Authorization: Bearer " + old_token});
  EXPECT_EQ(raw.JSON()["message"], "参数错误");

  // Six Chinese characters are six characters, though eighteen bytes.
  Json ok = change(R"({"old_password":"admin-pass","new_password":"防火墙密码六"})");
  EXPECT_EQ(ok["code"], 0);
  EXPECT_EQ(ok["message"], "密码修改成功");
  EXPECT_FALSE(ok.contains("data"));

  // The old password must stop working, not just the new one start to.
  EXPECT_EQ(Login(server_, R"({"username":"admin","password":"admin-pass"})")["code"], 401);
  EXPECT_EQ(Login(server_, R"({"username":"admin","password":"防火墙密码六"})")["code"], 0);
  // Tokens are not revoked by a password change.
  EXPECT_EQ(server_.Get("/api/admin/profile", {"Authorization: Bearer " + old_token}).status, 200);

  // The stored password survives a restart; the file's admin.password only seeds an empty database.
  server_.Stop();
  // Same directory, so the same stored account, but another configured password. If the
  // configuration were applied again at start, the two logins below would swap their results.
  ServerProcess::Options opts;
  opts.dir = server_.dir();
  opts.password = "another-password";
  ServerProcess again(opts);
  ASSERT_TRUE(again.Start()) << again.Stderr();
  EXPECT_EQ(Login(again, R"({"username":"admin","password":"防火墙密码六"})")["code"], 0);
  EXPECT_EQ(Login(again, R"({"username":"admin","password":"another-password"})")["code"], 401);
}

TEST(AuthSeeding, EmptyPasswordStartsOnlyWithAStoredAdministrator) {
  testutil::TempDir dir;
  {
    // The first start, with the default options, stores the administrator; the scope ends that
    // server before the second opens the same directory.
    ServerProcess::Options opts;
    opts.dir = dir.path();
    ServerProcess first(opts);
    ASSERT_TRUE(first.Start()) << first.Stderr();
  }
  ServerProcess::Options opts;
  opts.dir = dir.path();
  // No password is configured now, yet the server has to start, and the login below works with the
  // one already stored.
  opts.password = "";
  ServerProcess second(opts);
  ASSERT_TRUE(second.Start()) << second.Stderr();
  EXPECT_EQ(Login(second, R"({"username":"admin","password":"admin-pass"})")["code"], 0);
}

TEST_F(AuthTest, TokenOfAMissingUser) {
  // The profile names whoever the token names; a password change needs the stored user.
  std::vector<std::string> auth = {"Authorization: Bearer " + Token(EVP_sha256(), "HS256", "test-secret", 3600, 99, "ghost")};
  // The profile is answered from the token's claims without a look at the store, so a name that
  // has no account comes back as it is.
  EXPECT_EQ(server_.Get("/api/admin/profile", auth).JSON()["data"]["username"], "ghost");
  // The body is well formed and long enough, because a bad one would be refused with 400 before
  // the user is looked up and the 404 never reached.
  Json e = server_.Send("PUT", "/api/admin/profile/password", R"({"old_password":"admin-pass","new_password":"abcdef"})",
                        auth).JSON();
  EXPECT_EQ(e["code"], 404);
  EXPECT_EQ(e["message"], "用户不存在");
}

}  // namespace
}  // namespace qor
