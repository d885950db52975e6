#include "agent/server/permission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/claude/control_request.h"
#include "agent/core/events/live_events.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/session/session_test_util.h"
#include "agent/server/http_helpers.h"
#include "agent/server/message_api_test_util.h"

namespace vantle::server {
namespace {

using ::testing::HasSubstr;
using testing::ApiFixture;
using testing::replyJSON;
namespace json = boost::json;

// InputRecorder: the CLI's standard input; records what is written, or fails.
class InputRecorder : public core::CliInputWriter {
 public:
  Status writeJSON(const json::value& v) override {
    if (broken) return fail("write |1: broken pipe");
    lines.push_back(v);
    return {};
  }
  bool broken = false;
  std::vector<json::value> lines;
};

struct PermissionFixture : ApiFixture {
  std::shared_ptr<InputRecorder> input = std::make_shared<InputRecorder>();

  explicit PermissionFixture(bool running = true) {
    if (running) {
      std::lock_guard lock(session->mu);
      session->currentStdin = input;
    }
  }
  void ask(const std::string& requestId, const std::string& tool,
           json::value toolInput = json::object{{"command", "ls"}}) {
    ASSERT_TRUE(core::enqueuePermission(
        *session, core::permissionRequestRecord({.sessionId = kId,
                                                 .requestId = requestId,
                                                 .toolName = tool,
                                                 .toolInput = std::move(toolInput),
                                                 .toolUseId = "tu-" + requestId,
                                                 .title = "",
                                                 .description = ""})));
  }
  ResponseRecorder answer(const std::string& body) {
    ResponseRecorder w;
    auto r = testing::postRequest("/v2/sessions/x/permission", body);
    handlePermission({.manager = manager.get()}, *r, w, kId);
    return w;
  }
  std::string shown() {
    std::lock_guard lock(session->mu);
    return session->pendingPermission ? session->pendingPermission->requestId : "";
  }
};

TEST(PermissionEndpoint, ClaudeAnswersReachTheCliAndShowTheNextRequest) {
  struct Case {
    const char* name;
    std::string tool;
    std::string body;
    std::string response;  // the decision written, keys sorted
  } cases[] = {
      {"allow with the stored input", "Bash", R"({"behavior":"allow"})",
       R"({"behavior":"allow","toolUseID":"tu-r1","updatedInput":{"command":"ls"}})"},
      {"allow with the phone's input", "AskUserQuestion",
       R"({"behavior":"allow","requestId":"r1","updatedInput":{"answers":{"q":"a"}}})",
       R"({"behavior":"allow","toolUseID":"tu-r1","updatedInput":{"answers":{"q":"a"}}})"},
      {"deny with a reason", "Bash", R"({"behavior":"deny","message":"not now"})",
       R"({"behavior":"deny","message":"not now","toolUseID":"tu-r1"})"},
      {"deny without a reason", "Bash", R"({"behavior":"deny"})",
       R"({"behavior":"deny","message":"User denied this action","toolUseID":"tu-r1"})"},
      {"deny a plan with an input that is no object", "ExitPlanModeV2",
       R"({"behavior":"deny","updatedInput":"x"})",
       R"({"behavior":"deny","message":"User denied this action\n\nI've edited the plan and saved it to PLAN.md — read it for the updated version.","toolUseID":"tu-r1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PermissionFixture f;
    f.ask("r1", c.tool);
    f.ask("r2", "Write");
    (void)f.events.take();
    auto w = f.answer(c.body);
    ASSERT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.body, "{\"ok\":true}\n");
    ASSERT_EQ(f.input->lines.size(), 1u);
    const json::object& line = f.input->lines[0].as_object();
    EXPECT_EQ(line.at("type"), "control_response");
    EXPECT_EQ(line.at("response").at("request_id"), "r1");
    EXPECT_EQ(jsonEncode(sortedKeysDeep(line.at("response").at("response")), JsonEscape::kRaw),
              c.response);
    EXPECT_EQ(f.shown(), "r2");
    auto events = f.events.take();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].name, "permission_resolved");
    EXPECT_THAT(events[0].data, HasSubstr(R"("requestId":"r1")"));
    EXPECT_EQ(events[1].name, "permission_request");
    EXPECT_FALSE(pathExists(f.dir / "PLAN.md"));
  }
}

TEST(PermissionEndpoint, RefusalsLeaveTheQueueAsItWas) {
  struct Case {
    const char* name;
    bool running;
    bool shown;
    bool broken;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"behavior in other case", true, true, false, R"({"behavior":"Allow"})", 400,
       "Invalid permission behavior"},
      {"no behavior", true, true, false, R"({})", 400, "Invalid permission behavior"},
      {"behavior no text", true, true, false, R"({"behavior":1})", 400, "Invalid request"},
      {"not JSON", true, true, false, "{", 400, "Invalid request"},
      {"older request", true, true, false, R"({"behavior":"allow","requestId":"r0"})", 409,
       "Permission request changed"},
      {"nothing shown, an ID named", true, false, false, R"({"behavior":"allow","requestId":"r1"})",
       409, "Permission request changed"},
      {"nothing shown", true, false, false, R"({"behavior":"allow"})", 400, "No pending permission"},
      {"no CLI running", false, true, false, R"({"behavior":"allow"})", 400, "No pending permission"},
      {"CLI input closed", true, true, true, R"({"behavior":"allow","requestId":"r1"})", 502,
       "Could not deliver the answer to the CLI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PermissionFixture f(c.running);
    f.input->broken = c.broken;
    if (c.shown) f.ask("r1", "Bash");
    auto w = f.answer(c.body);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(testing::replyError(w), c.error);
    EXPECT_EQ(f.shown(), c.shown ? "r1" : "");
    EXPECT_TRUE(f.input->lines.empty());
  }
  // Once the input works again the same request can be answered.
  PermissionFixture f;
  f.input->broken = true;
  f.ask("r1", "Bash");
  EXPECT_EQ(f.answer(R"({"behavior":"allow"})").code, 502);
  f.input->broken = false;
  EXPECT_EQ(f.answer(R"({"behavior":"allow","requestId":"r1"})").code, 200);
  EXPECT_EQ(f.shown(), "");
}

TEST(PermissionEndpoint, DeletedSessionIs404BeforeTheStaleTest) {
  PermissionFixture f;
  f.ask("r1", "Bash");
  {
    std::lock_guard lock(f.session->mu);
    f.session->deleted = true;
  }
  auto w = f.answer(R"({"behavior":"allow","requestId":"r1"})");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(testing::replyError(w), "Session not found");
  EXPECT_EQ(f.answer(R"({"behavior":"allow"})").code, 404);
  f.manager->Delete(ApiFixture::kId);
  EXPECT_EQ(f.answer(R"({"behavior":"allow"})").code, 404);
  EXPECT_TRUE(f.input->lines.empty());
}

TEST(PermissionEndpoint, AllowAlwaysRemembersTheTool) {
  PermissionFixture f;
  f.ask("r1", "Bash");
  ASSERT_EQ(f.answer(R"({"behavior":"allowAlways"})").code, 200);
  EXPECT_EQ(f.input->lines[0].at("response").at("response").at("behavior"), "allow");
  std::lock_guard lock(f.session->mu);
  EXPECT_TRUE(f.session->allowedTools.contains("Bash"));
}

TEST(PermissionEndpoint, DeniedPlanWithAnEditIsSavedInTheWorkFolder) {
  PermissionFixture f;
  const std::string tree = f.dir / "tree";
  ASSERT_TRUE(mkdirAll(tree, 0755));
  f.session->worktree.store(std::make_shared<const core::WorktreeInfo>(core::WorktreeInfo{.path = tree, .branch = ""}));
  f.ask("r1", "ExitPlanModeV2", json::object{{"plan", "old"}});
  auto w = f.answer(R"({"behavior":"deny","message":"change it","updatedInput":{"plan":"# New plan\n"}})");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(readFile(joinPath(tree, "PLAN.md")).value_or(""), "# New plan\n");
  EXPECT_FALSE(pathExists(f.dir / "PLAN.md"));
  EXPECT_EQ(f.input->lines[0].at("response").at("response").at("message").as_string(),
            std::string("change it") + std::string(claude::kPlanEditedNote));

  // Without a live work tree the project folder takes it; a failed write is only logged.
  PermissionFixture g;
  g.ask("r1", "ExitPlanModeV2");
  ASSERT_TRUE(mkdirAll(g.dir / "PLAN.md/x", 0755));  // a folder in the way
  ::vantle::testing::LogCapture log;
  EXPECT_EQ(g.answer(R"({"behavior":"deny","updatedInput":{"plan":"p"}})").code, 200);
  EXPECT_THAT(log.text(), HasSubstr("failed to write PLAN.md"));
}

// AnsweringBackend: a backend whose AnswerPrompt is `answer` (unset: not delivered).
class AnsweringBackend : public core::testing::RecordingBackend {
 public:
  using RecordingBackend::RecordingBackend;
  PromptAnswer AnswerPrompt(core::Session& s, const std::string&, std::string_view behavior,
                            std::string_view message, const json::value* updatedInput) override {
    return answer ? answer(s, behavior, message, updatedInput) : PromptAnswer::kNotDelivered;
  }
  std::function<PromptAnswer(core::Session&, std::string_view, std::string_view, const json::value*)> answer{};
};

TEST(PermissionEndpoint, EverySessionsAnswerGoesToItsBackend) {
  for (std::string backend : {"answering", "other"}) {
    SCOPED_TRACE(backend);
    PermissionFixture f;
    auto recorder = std::make_shared<AnsweringBackend>(backend, std::make_shared<core::testing::CallLog>());
    f.manager->services().backends->Register(recorder);
    {
      std::lock_guard lock(f.session->mu);
      f.session->backend = backend;
    }
    f.ask("r1", "Bash");
    EXPECT_EQ(f.answer(R"({"behavior":"allow"})").code, 502);  // no backend handler yet
    std::string got;
    recorder->answer = [&got, backend](core::Session& s, std::string_view behavior,
                                       std::string_view message, const json::value* input) {
      got = backend + " " + std::string(behavior) + " " + std::string(message) + " " +
            (input ? jsonEncode(*input) : "none");
      core::resolvePermissionID(s, "r1");
      return core::Backend::PromptAnswer::kAnswered;
    };
    EXPECT_EQ(f.answer(R"({"behavior":"deny","requestId":"r9"})").code, 409);
    auto w = f.answer(R"({"behavior":"deny","message":"no","updatedInput":[1]})");
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(got, backend + " deny no [1]");
    EXPECT_EQ(f.shown(), "");
    EXPECT_TRUE(f.input->lines.empty());
  }
}

}  // namespace
}  // namespace vantle::server
