// The Cursor transport against a real ACP agent: claude-code-acp, whose model is the Claude
// fake model server. Its only login method is `claude /login` in a terminal, offered
// without a type, which fails "authenticate" with an internal error; with an API key in its
// environment it needs no login, so this test sends "initialize" itself and no
// "authenticate".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/json.hpp>

#include "agent/cursor/cursor_connection.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "tests/fakes/fake_model_server.h"

namespace vantle::cursor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantle::testing::TempDir;

std::string claudeCodeAcp() {
  return std::string(VANTLE_SOURCE_DIR) + "/.tools/npm/node_modules/.bin/claude-code-acp";
}

// RealAgent: claude-code-acp, initialised, with one session, recording its updates; its
// requests are refused.
struct RealAgent {
  RealAgent() : server(dir.path()) {
    (void)mkdirAll(dir / "home", 0755);
    (void)mkdirAll(dir / "project", 0755);
    std::vector<std::string> env = server.cliEnv(dir / "home");
    // As root the agent refuses to skip permissions unless told it runs in a sandbox.
    env.push_back("IS_SANDBOX=1");
    auto conn = CursorRPC::Start(
        {.bin = claudeCodeAcp(),
         .dir = dir / "project",
         .onNotify = [this](const std::string& method, const json::value& params) {
           std::lock_guard lock(mu);
           if (method == "session/update") updates.push_back(params.at("update"));
           changed.notify_all();
         },
         .onRequest = [this](const json::value& id, const std::string&, const json::value&) {
           (void)rpc->RespondError(id, -32601, "not offered");
         },
         .command = [env](SpawnOptions& s) { s.env = env; }});
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    if (!conn) return;
    rpc = *conn;
    auto reply = rpc->Call("initialize",
                           json::object{{"clientCapabilities",
                                         json::object{{"fs", json::object{{"readTextFile", false},
                                                                          {"writeTextFile", false}}},
                                                      {"terminal", false}}},
                                        {"protocolVersion", 1}},
                           60s, 0ms);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().message());
    if (reply) init = parseCursorInit(*reply);
    auto created = rpc->Call("session/new", json::object{{"cwd", dir / "project"}, {"mcpServers", json::array{}}},
                             60s, 0ms);
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
    if (created) sessionId = std::string(created->at("sessionId").as_string());
  }
  ~RealAgent() {
    if (rpc) rpc->Close();
  }
  Result<json::value> prompt(const std::string& text) {
    return rpc->Call("session/prompt",
                     json::object{{"sessionId", sessionId},
                                  {"prompt", json::array{json::object{{"type", "text"}, {"text", text}}}}},
                     120s, 0ms);
  }
  // waitForText: whether the agent's text holds `piece` within `limit`.
  bool waitForText(const std::string& piece, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return textLocked().find(piece) != std::string::npos; });
  }
  std::string agentText() {
    std::lock_guard lock(mu);
    return textLocked();
  }
  std::string textLocked() const {
    std::string text;
    for (const json::value& u : updates) {
      if (jsonString(u.as_object(), "sessionUpdate") != "agent_message_chunk") continue;
      if (const json::object* c = jsonObject(u.as_object(), "content")) text += jsonString(*c, "text");
    }
    return text;
  }

  TempDir dir;
  vantle::testing::FakeModelServer server;
  std::shared_ptr<CursorRPC> rpc;
  CursorInit init;
  std::string sessionId;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<json::value> updates;
};

TEST(RealAcpAgent, InitializeNewSessionAndAStreamedPromptThroughOurTransport) {
  RealAgent a;
  ASSERT_TRUE(a.rpc);
  EXPECT_EQ(a.init.protocolVersion, 1);
  EXPECT_TRUE(a.init.loadSession);
  ASSERT_FALSE(a.sessionId.empty());

  auto r = a.prompt("say hello");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(jsonString(r->as_object(), "stopReason"), "end_turn");
  EXPECT_THAT(a.agentText(), HasSubstr("Hello from the fake model."));
}

TEST(RealAcpAgent, CancelEndsTheStreamingPromptAsCancelled) {
  RealAgent a;
  ASSERT_TRUE(a.rpc);
  std::optional<Result<json::value>> reply;
  std::thread prompting([&] { reply = a.prompt("[[slow]]"); });
  // A cancel that overtakes the prompt's own request finds nothing to cancel, so it waits
  // until the answer streams.
  EXPECT_TRUE(a.waitForText("slow", 60s));
  EXPECT_TRUE(a.rpc->Notify("session/cancel", json::object{{"sessionId", a.sessionId}}));
  prompting.join();
  ASSERT_TRUE(reply && *reply) << (reply ? reply->error().message() : "");
  EXPECT_EQ(jsonString((*reply)->as_object(), "stopReason"), "cancelled");
  // The session takes the next prompt as usual.
  auto next = a.prompt("say hello");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(jsonString(next->as_object(), "stopReason"), "end_turn");
}

}  // namespace
}  // namespace vantle::cursor
