// The Cursor transport against a real ACP agent: claude-code-acp, whose model is the Claude
// fake model server. Its only login method is `claude /login` in a terminal, offered
// without a type, which fails "authenticate" with an internal error; with an API key in its
// environment it needs no login, so this test sends "initialize" itself and no
// "authenticate".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include <boost/json.hpp>

#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/cursor/cursor_connection.h"
#include "agent/cursor/cursor_settings.h"
#include "agent/cursor/cursor_requests.h"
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
// requests go to `onRequest`, else are refused.
struct RealAgent {
  explicit RealAgent(RequestCallback onRequest = {}) : server(dir.path()) {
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
         },
         .onRequest = [this, onRequest](const json::value& id, const std::string& method, const json::value& params) {
           if (onRequest) return onRequest(id, method, params);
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
    if (created) {
      sessionId = std::string(created->at("sessionId").as_string());
      newSession = *created;
    }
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
  std::string agentText() {
    std::lock_guard lock(mu);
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
  json::value newSession;  // the "session/new" reply
  std::mutex mu;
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

TEST(RealAcpAgent, ItsModesAndModelsAreReadAndThePlanModeIsApplied) {
  RealAgent a;
  ASSERT_TRUE(a.rpc);
  auto reply = parseSessionReply(a.newSession);
  ASSERT_TRUE(reply) << reply.error().message();
  // It offers its models as `models`, without configOptions: one model option, whose
  // choices are the model list; which of several model options counts cannot differ here.
  ASSERT_EQ(std::count_if(reply->config.begin(), reply->config.end(),
                          [](const ConfigOption& o) { return optionCategory(o) == "model"; }),
            1);
  const ConfigOption* model = firstOptionOf(reply->config, "model");
  EXPECT_EQ(cursorModelList(reply->config).size(), 1 + model->options.size()) << jsonEncode(a.newSession);
  ASSERT_TRUE(reply->modes);

  CursorSettings settings("real", nullptr);
  settings.adopt(*reply);
  const std::string before = settings.modes()->currentModeId;
  // It has no mode "agent": asking for it sends nothing.
  ASSERT_TRUE(settings.apply(*a.rpc, a.sessionId, {.permissionMode = "default"}));
  EXPECT_EQ(settings.modes()->currentModeId, before);
  auto st = settings.apply(*a.rpc, a.sessionId, {.permissionMode = "plan"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(settings.modes()->currentModeId, "plan");
  auto r = a.prompt("say hello");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(jsonString(r->as_object(), "stopReason"), "end_turn");
}

TEST(RealAcpAgent, APermissionRequestIsShownAndThePhonesAllowRunsTheTool) {
  vantle::testing::TempDir data;
  ASSERT_TRUE(mkdirAll(data / "projects/app", 0755));
  core::testing::EventRecorder events;
  core::SessionManager manager(
      {.dataDir = data / "data", .projectsDir = data / "projects", .services = {.hub = &events.hub()}});
  auto session = manager.Create({.project = data / "projects/app", .backend = "cursor"});
  ASSERT_TRUE(session);
  CursorRequests requests;
  RealAgent a([&requests](const json::value& id, const std::string& method, const json::value& params) {
    requests.onRequest(id, method, params);
  });
  ASSERT_TRUE(a.rpc);
  requests.bind({.sessionID = session->id, .manager = &manager, .replies = cursorReplies([&a] { return a.rpc; })});
  auto shown = [&] {
    std::lock_guard lock(session->mu);
    return session->pendingPermission ? session->pendingPermission->requestId : std::string();
  };

  auto done = std::async(std::launch::async, [&] { return a.prompt("[[bash:touch allowed.txt]]"); });
  ASSERT_TRUE(vantle::testing::waitUntil([&] { return !shown().empty(); }, 120s));
  EXPECT_FALSE(pathExists(a.dir / "project/allowed.txt"));
  // The agent offers allow-always first; "allow" still picks its allow-once option.
  EXPECT_TRUE(requests.resolve(*session, shown(), "allow", "", nullptr));
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(jsonString(r->as_object(), "stopReason"), "end_turn");
  EXPECT_TRUE(pathExists(a.dir / "project/allowed.txt"));
}

}  // namespace
}  // namespace vantle::cursor
