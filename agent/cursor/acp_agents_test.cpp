// The Cursor transport and session handling against two real ACP agents, each driven by a
// fake model server: claude-code-acp (the Claude fake model server) and codex-acp (the
// Codex fake Responses server).
//
// claude-code-acp's only login is `claude /login` in a terminal, offered without a type,
// which fails "authenticate" with an internal error; with an API key in its environment it
// needs no login, so its tests send "initialize" themselves and no "authenticate".
// codex-acp offers a ChatGPT browser login first, which "authenticate" never finishes; its
// tests run it behind tests/fakes/acp_api_key_first.js, which moves the API-key logins to
// the front of its "initialize" reply, so that our own handshake logs in with the key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/json.hpp>

#include "agent/core/turn/turn_queue.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/turn/backend.h"
#include "agent/cursor/cursor_connection.h"
#include "agent/cursor/cursor_requests.h"
#include "agent/cursor/cursor_settings.h"
#include "agent/cursor/cursor_test_support.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/fakes/fake_responses_server.h"

namespace vantle::cursor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vantle::testing::TempDir;

std::string npmBin(const std::string& name) {
  return std::string(VANTLE_SOURCE_DIR) + "/.tools/npm/node_modules/.bin/" + name;
}

enum class Agent { kClaudeCodeAcp, kCodexAcp };

// AgentCase: one real agent and what its fake model answers.
struct AgentCase {
  Agent agent;
  std::string name;
  std::string slowPrompt;  // an answer that streams for seconds
  std::string slowPiece;   // a piece of it
  std::string reply;       // the answer to any other prompt

  friend void PrintTo(const AgentCase& c, std::ostream* os) { *os << c.name; }
};

// OutsideTmp: a folder outside /tmp, removed at the end, for codex-acp's temporary files,
// apart from the /tmp that Codex's command sandbox (bubblewrap) may give its commands.
struct OutsideTmp {
  OutsideTmp() {
    std::string pattern = std::string(VANTLE_BINARY_DIR) + "/acp-tmp-XXXXXX";
    if (::mkdtemp(pattern.data())) path = pattern;
    EXPECT_FALSE(path.empty());
  }
  ~OutsideTmp() {
    if (!path.empty()) (void)removeAllNoFollow(path);
  }
  std::string path;
};

// kApiKeyFirst: the shim codex-acp runs behind.
const std::string kApiKeyFirst = std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/acp_api_key_first.js";

// codexAcpEnv: codex-acp's environment (through kApiKeyFirst) in `dir`, its model `api`.
std::vector<std::string> codexAcpEnv(const TempDir& dir, const OutsideTmp& tmp,
                                     const vantle::testing::FakeResponsesServer& api) {
  const std::string codexHome = dir / "codex-home";
  (void)mkdirAll(dir / "home", 0755);
  (void)mkdirAll(codexHome, 0700);
  EXPECT_TRUE(writeFileInPlace(codexHome + "/config.toml", vantle::testing::codexConfigToml(api), 0600));
  return {"HOME=" + (dir / "home"), "CODEX_HOME=" + codexHome, "PATH=/usr/local/bin:/usr/bin:/bin",
          "TMPDIR=" + tmp.path, "FAKE_KEY=test", "CODEX_API_KEY=test", "ACP_AGENT=" + npmBin("codex-acp")};
}

// RealAgent: the agent, initialised, with one session, recording its updates; its requests
// go to `forward`, else are refused.
struct RealAgent {
  explicit RealAgent(Agent agent, RequestCallback forward = {}) {
    (void)mkdirAll(dir / "home", 0755);
    (void)mkdirAll(dir / "project", 0755);
    NotifyCallback onNotify = [this](const std::string& method, const json::value& params) {
      std::lock_guard lock(mu);
      if (method == "session/update") updates.push_back(params.at("update"));
      changed.notify_all();
    };
    RequestCallback onRequest = [this, forward](const json::value& id, const std::string& method,
                                                const json::value& params) {
      if (forward) return forward(id, method, params);
      (void)rpc->RespondError(id, -32601, "not offered");
    };
    if (agent == Agent::kClaudeCodeAcp) {
      startClaudeCodeAcp(std::move(onNotify), std::move(onRequest));
    } else {
      startCodexAcp(std::move(onNotify), std::move(onRequest));
    }
    if (!rpc) return;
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

  void startClaudeCodeAcp(NotifyCallback onNotify, RequestCallback onRequest) {
    claudeModel.emplace(dir.path());
    std::vector<std::string> env = claudeModel->cliEnv(dir / "home");
    // As root the agent refuses to skip permissions unless told it runs in a sandbox.
    env.push_back("IS_SANDBOX=1");
    auto conn = CursorRPC::Start({.bin = npmBin("claude-code-acp"),
                                  .dir = dir / "project",
                                  .onNotify = std::move(onNotify),
                                  .onRequest = std::move(onRequest),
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
  }

  void startCodexAcp(NotifyCallback onNotify, RequestCallback onRequest) {
    codexApi.emplace();
    std::vector<std::string> env = codexAcpEnv(dir, tmp, *codexApi);
    auto conn = startCursorConnection({.bin = kApiKeyFirst,
                                       .dir = dir / "project",
                                       .version = "test",
                                       .onNotify = std::move(onNotify),
                                       .onRequest = std::move(onRequest),
                                       .command = [env](SpawnOptions& s) { s.env = env; }});
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    if (!conn) return;
    rpc = conn->rpc;
    init = conn->init;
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
  OutsideTmp tmp;
  std::optional<vantle::testing::FakeModelServer> claudeModel;
  std::optional<vantle::testing::FakeResponsesServer> codexApi;
  CursorInit init;
  std::string sessionId;
  json::value newSession;  // the "session/new" reply
  std::mutex mu;
  std::condition_variable changed;
  std::vector<json::value> updates;
  // Last, so that it is closed (by the destructor) and gone before anything its callbacks
  // use; Close returns only once no callback runs.
  std::shared_ptr<CursorRPC> rpc;
};

class RealAcpAgent : public ::testing::TestWithParam<AgentCase> {};

TEST_P(RealAcpAgent, InitializeNewSessionAndAStreamedPrompt) {
  RealAgent a(GetParam().agent);
  ASSERT_TRUE(a.rpc);
  EXPECT_EQ(a.init.protocolVersion, 1);
  EXPECT_TRUE(a.init.loadSession);
  ASSERT_FALSE(a.sessionId.empty());

  auto r = a.prompt("say hello");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(jsonString(r->as_object(), "stopReason"), "end_turn");
  EXPECT_THAT(a.agentText(), HasSubstr(GetParam().reply));
}

TEST_P(RealAcpAgent, CancelEndsTheStreamingPromptAsCancelled) {
  RealAgent a(GetParam().agent);
  ASSERT_TRUE(a.rpc);
  std::optional<Result<json::value>> reply;
  std::thread prompting([&] { reply = a.prompt(GetParam().slowPrompt); });
  // A cancel that overtakes the prompt's own request finds nothing to cancel, so it waits
  // until the answer streams.
  EXPECT_TRUE(a.waitForText(GetParam().slowPiece, 60s));
  EXPECT_TRUE(a.rpc->Notify("session/cancel", json::object{{"sessionId", a.sessionId}}));
  prompting.join();
  ASSERT_TRUE(reply && *reply) << (reply ? reply->error().message() : "");
  EXPECT_EQ(jsonString((*reply)->as_object(), "stopReason"), "cancelled");
  // The session takes the next prompt as usual.
  auto next = a.prompt("say hello");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(jsonString(next->as_object(), "stopReason"), "end_turn");
}

TEST(RealAcpAgentClaude, ItsModesAndModelsAreReadAndThePlanModeIsApplied) {
  RealAgent a(Agent::kClaudeCodeAcp);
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

// PhoneSession: a Vantle session whose agent `a` shows its permission requests there, to be
// answered through `requests` as the phone does.
struct PhoneSession {
  explicit PhoneSession(Agent agent)
      : a(agent, [this](const json::value& id, const std::string& method, const json::value& params) {
          requests.onRequest(id, method, params);
        }) {
    EXPECT_TRUE(projectMade);
    if (!session || !a.rpc) return;
    requests.bind({.sessionID = session->id, .manager = &manager, .replies = cursorReplies([this] { return a.rpc; })});
  }
  // shown: the pending permission's request id, "" while none is shown.
  std::string shown() {
    std::lock_guard lock(session->mu);
    return session->pendingPermission ? session->pendingPermission->requestId : std::string();
  }
  // answer: the phone's answer to the shown request, delivered and resolved as the Cursor
  // backend's AnswerPrompt does.
  core::Backend::PromptAnswer answer(std::string_view behavior) {
    return core::answerShownPrompt(*session, shown(), [&](const std::string& requestId) {
      return requests.resolve(*session, requestId, behavior, "", nullptr);
    });
  }

  vantle::testing::TempDir data;
  bool projectMade = static_cast<bool>(mkdirAll(data / "projects/app", 0755));
  core::testing::EventRecorder events;
  core::SessionManager manager{
      {.dataDir = data / "data", .projectsDir = data / "projects", .services = {.hub = &events.hub()}}};
  std::shared_ptr<core::Session> session = manager.Create({.project = data / "projects/app", .backend = "cursor"});
  CursorRequests requests;
  RealAgent a;
};

TEST(RealAcpAgentClaude, APermissionRequestIsShownAndThePhonesAllowRunsTheTool) {
  PhoneSession p(Agent::kClaudeCodeAcp);
  ASSERT_TRUE(p.session && p.a.rpc);

  auto done = std::async(std::launch::async, [&] { return p.a.prompt("[[bash:touch allowed.txt]]"); });
  ASSERT_TRUE(vantle::testing::waitUntil([&] { return !p.shown().empty(); }, 120s));
  EXPECT_FALSE(pathExists(p.a.dir / "project/allowed.txt"));
  // The agent offers allow-always first; "allow" still picks its allow-once option.
  EXPECT_EQ(p.answer("allow"), core::Backend::PromptAnswer::kAnswered);
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(jsonString(r->as_object(), "stopReason"), "end_turn");
  EXPECT_TRUE(pathExists(p.a.dir / "project/allowed.txt"));
}

// codex-acp asks before a command that is to run outside its sandbox (the fake's "[touch]"),
// in its own request ids (text) and option ids ("approved", "abort").
TEST(RealAcpAgentCodex, ACommandWaitsForThePhoneAndRunsOnlyWhenAllowed) {
  PhoneSession p(Agent::kCodexAcp);
  ASSERT_TRUE(p.session && p.a.rpc);
  const std::string made = p.a.dir / "project/allowed.txt";
  struct Answer {
    std::string behavior;
    std::string stopReason;  // Codex ends the turn on a refused command
    bool runs;
  };
  for (const Answer& answer : {Answer{"deny", "cancelled", false}, Answer{"allow", "end_turn", true}}) {
    SCOPED_TRACE(answer.behavior);
    auto done = std::async(std::launch::async, [&] { return p.a.prompt("[touch]"); });
    ASSERT_TRUE(vantle::testing::waitUntil([&] { return !p.shown().empty(); }, 120s));
    {
      std::lock_guard lock(p.session->mu);
      EXPECT_EQ(p.session->pendingPermission->toolName, "Bash");
      EXPECT_THAT(p.session->pendingPermission->record, HasSubstr("touch allowed.txt"));
    }
    EXPECT_FALSE(pathExists(made));
    EXPECT_EQ(p.answer(answer.behavior), core::Backend::PromptAnswer::kAnswered);
    EXPECT_EQ(p.shown(), "");
    auto r = done.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(jsonString(r->as_object(), "stopReason"), answer.stopReason);
    EXPECT_EQ(pathExists(made), answer.runs);
  }
}

INSTANTIATE_TEST_SUITE_P(Agents, RealAcpAgent,
                         ::testing::Values(AgentCase{.agent = Agent::kClaudeCodeAcp,
                                                     .name = "ClaudeCodeAcp",
                                                     .slowPrompt = "[[slow]]",
                                                     .slowPiece = "slow",
                                                     .reply = "Hello from the fake model."},
                                           AgentCase{.agent = Agent::kCodexAcp,
                                                     .name = "CodexAcp",
                                                     .slowPrompt = "[slow]",
                                                     .slowPiece = "tick 1",
                                                     .reply = "Done."}),
                         [](const ::testing::TestParamInfo<AgentCase>& info) { return info.param.name; });

TEST(RealAcpBackend, CodexAcpTurnWithACommandStopAndReloadedHistory) {
  TempDir dir;
  OutsideTmp tmp;
  vantle::testing::FakeResponsesServer api;
  const std::vector<std::string> env = codexAcpEnv(dir, tmp, api);
  testing::BackendRig rig(
      CursorOptions{.bin = kApiKeyFirst, .version = "test", .command = [env](SpawnOptions& s) { s.env = env; }});
  auto& backend = rig.backend;
  auto& s = rig.s;
  ASSERT_TRUE(s);
  core::QueuedTurn turn;
  turn.prompt = "[shell]";
  turn.userMsgSeq = 1;
  EXPECT_EQ(backend->RunTurn(*s, turn, true), 0);
  {
    std::lock_guard lock(s->mu);
    ASSERT_FALSE(s->cliSessionId.empty());
  }

  // A stop while the answer streams ends the turn as cancelled.
  {
    std::lock_guard lock(s->mu);
    s->processing = true;
    s->inFlightTurn = core::InFlightTurn{.userMsgSeq = 2, .liveText = {}, .startedAt = std::chrono::system_clock::now()};
  }
  turn.prompt = "[slow]";
  turn.userMsgSeq = 2;
  auto code = std::async(std::launch::async, [&] { return backend->RunTurn(*s, turn, false); });
  auto streaming = [&] {
    std::lock_guard lock(s->mu);
    return s->inFlightTurn && s->inFlightTurn->liveText.find("tick 1") != std::string::npos;
  };
  for (auto end = std::chrono::steady_clock::now() + 60s; !streaming() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(streaming());
  backend->Stop(*s);
  ASSERT_EQ(code.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(code.get(), 1);
  {
    std::lock_guard lock(s->mu);
    s->processing = false;
    s->stopRequested = false;
  }

  // A new process loads the conversation, whose replay is the session's history.
  backend->ForgetSession(*s);  // closes the session's process
  auto history = backend->Messages(*s);
  ASSERT_TRUE(history) << history.error().message();
  std::vector<std::string> blocks;
  for (const core::Message& m : *history) {
    for (const core::ContentBlock& b : m.content) {
      std::string text =
          b.type == "tool_use" ? "tool " + b.name + ": " + (b.result ? b.result->content.at(0).text : "") : b.text;
      blocks.push_back(m.role + ": " + text);
    }
  }
  // The command's block carries its output as its result. (The replay names it a function
  // call of no kind, so it is no "Bash" here.)
  EXPECT_THAT(blocks, ::testing::IsSupersetOf(std::vector<::testing::Matcher<std::string>>{
                          "user: [shell]", ::testing::AllOf(StartsWith("assistant: tool "), HasSubstr("one\ntwo")),
                          StartsWith("assistant: Got: "), "user: [slow]"}));
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(history->front().msgSeq, 1);
}

}  // namespace
}  // namespace vantle::cursor
