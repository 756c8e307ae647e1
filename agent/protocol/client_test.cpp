/*
 * Runs the client against a real server process and, in a second test, against a port with no
 * server. The first test is one story whose steps build on each other: refused before
 * registration, registered, policy fetched, logs sent, a command received and answered, then
 * disabled. What the client sent is confirmed through the server's admin API rather than from the
 * client's own replies alone.
 */
#include "agent/protocol/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/testutil/testutil.h"

namespace qor::agent {
namespace {

using testutil::ServerProcess;

// The server's row id of the agent with this client_id (0 when unknown).
int64_t rowID(const ServerProcess& server, const std::string& client_id) {
  Json list = server.Admin("GET", "/api/admin/clients")["data"];
  // Admin paths name an agent by this row id, not by the client_id it chose itself.
  for (const Json& c : list)
    if (c.value("client_id", "") == client_id) return c.value("id", int64_t{0});
  return 0;
}

TEST(ServerClient, SpeaksTheAgentProtocolWithARealServer) {
  ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  ServerClient client({server.URL(""), "agent-proto-1", "token-1", ""});

  // Not registered yet: every call is code 401.
  std::vector<Command> commands;
  auto hb = client.Heartbeat(commands);
  // The Result holds a value although the server refused: a 401 is a Reply, and an Error would
  // mean that no usable answer came back.
  ASSERT_TRUE(hb) << hb.error().message;
  EXPECT_EQ(hb->code, 401);

  // The identity has an empty enroll key, so this registration goes out without X-Enroll-Key.
  auto reg = client.Register({"", "host-1", "198.18.0.1", "Debian 12", "1.0.0"});
  ASSERT_TRUE(reg) << reg.error().message;
  ASSERT_EQ(reg->code, 0) << reg->message;
  EXPECT_EQ(reg->data["client_id"], "agent-proto-1");
  EXPECT_FALSE(client.LocalAddress().empty());

  hb = client.Heartbeat(commands);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->code, 0);
  EXPECT_TRUE(commands.empty());

  auto policy = client.FetchPolicy();
  ASSERT_TRUE(policy);
  ASSERT_EQ(policy->code, 0);
  EXPECT_TRUE(policy->data["block_page"].is_object());
  EXPECT_TRUE(policy->data["blocked_ips"].is_array());

  auto logs = client.SendLogs({R"({"source_ip":"198.18.0.7","dest_port":22,"protocol":"tcp","action":"block"})",
                               R"({"source_ip":"198.18.0.8","dest_port":80,"protocol":"http","action":"allow"})"});
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->code, 0);
  Json stored = server.Admin("GET", "/api/admin/logs")["data"];
  // Exactly the two entries sent above, which shows that the hand-joined body was read as separate
  // records.
  EXPECT_EQ(stored["total"], 2);

  // A command handed out with a heartbeat, answered by an event.
  int64_t id = rowID(server, "agent-proto-1");
  // 0 stands for an unknown client; going on would address the wrong path in the admin calls
  // below.
  ASSERT_NE(id, 0);
  ASSERT_EQ(server.Admin("POST", "/api/admin/clients/" + std::to_string(id) + "/trigger-update")["code"], 0);
  ASSERT_TRUE(client.Heartbeat(commands));
  // Fatal on a mismatch, because the lines below index commands[0].
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].action, "update");
  auto ev = client.SendEvent({"error", "客户端更新失败: test", "", commands[0].id});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->code, 0);
  Json events = server.Admin("GET", "/api/admin/clients/" + std::to_string(id) + "/events")["data"];
  EXPECT_NE(Dump(events).find("客户端更新失败: test"), std::string::npos) << Dump(events);

  // Disabled: the fetch answers 403, the heartbeat still succeeds.
  ASSERT_EQ(server.Admin("PUT", "/api/admin/clients/" + std::to_string(id), Json{{"enabled", false}})["code"], 0);
  // The refusal is in the envelope's code, so the Result itself still holds a value.
  policy = client.FetchPolicy();
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->code, 403);
  EXPECT_EQ(client.Heartbeat(commands)->code, 0);

  // Another token under the same id is refused.
  ServerClient impostor({server.URL(""), "agent-proto-1", "other", ""});
  // value() throws if the Result holds an Error, so the 401 must have come as a Reply.
  EXPECT_EQ(impostor.Register({}).value().code, 401);
}

TEST(ServerClient, TransportFailureIsAnError) {
  ServerClient client({"http://127.0.0.1:" + std::to_string(testutil::FreePort()), "a", "b", ""});
  auto r = client.FetchPolicy();
  ASSERT_FALSE(r);
  // This prefix comes from exchange, so the failure is in the transfer and not in ParseReply,
  // whose Error has another text.
  EXPECT_NE(r.error().message.find("连接服务端失败"), std::string::npos);
}

}  // namespace
}  // namespace qor::agent
