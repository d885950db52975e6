/*
 * Answers prompts through handlePermission and watches the HTTP reply, the prompt the session
 * shows afterwards, and the control responses a fake Claude CLI reads. PermissionFixture is given
 * the CLI's requests; `run` starts the turn and waits until the expected prompt is shown, `answer`
 * posts a body, and `responses` collects what the CLI got. The CLI works alongside the test, so
 * its effects are waited for, and a test that expects no response at all ends the turn before it
 * looks.
 */
#include "agent/server/permission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/claude/control_request.h"
#include "agent/core/events/live_events.h"
#include "agent/core/events/permission_queue.h"
#include "agent/server/http_helpers.h"
#include "agent/server/message_api_test_util.h"

namespace vantle::server {
namespace {

using ::testing::HasSubstr;
using testing::ApiFixture;
using testing::replyJSON;
namespace json = boost::json;

// askFor: the fake CLI's can_use_tool request `id` for `tool`.
json::object askFor(const std::string& id, const std::string& tool,
                    json::value toolInput = json::object{{"command", "ls"}}) {
  // The tool use ID is derived from `id`, so r1 comes back as tu-r1 in the expected decisions.
  return {{"request_id", id},
          {"request", {{"subtype", "can_use_tool"}, {"tool_name", tool}, {"input", std::move(toolInput)},
                       {"tool_use_id", "tu-" + id}}}};
}

// PermissionFixture: a session whose turn runs on the fake Claude CLI, which asks what
// `asks` lists ("await" holds the rest back until the CLI gets an answer).
struct PermissionFixture : ApiFixture {
  // The requests have to be in place before `run`, which starts the turn and with it the fake CLI.
  explicit PermissionFixture(json::array asks = {}, bool closesInput = false) {
    cliAsks = jsonEncode(asks);
    cliClosesInput = closesInput;
  }
  // run: starts the turn; true once the CLI has asked its first requests and the first of
  // them (`firstShown`, "" for none) is shown with `queued` more behind it.
  bool run(const std::string& firstShown, size_t queued = 0) {
    if (send(R"({"txnId":"t0","text":"go"})").code != 200 || !startTurn()) return false;
    // Waits for the queue length as well as the shown ID: requests arrive one after another, and
    // an answer given while only r1 is in would find no r2 to show next.
    return vantle::testing::waitUntil([&] {
      std::lock_guard lock(session->mu);
      return (session->pendingPermission ? session->pendingPermission->requestId : "") == firstShown &&
             session->permissionQueue.size() == queued;
    });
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
  // responses: the control responses the CLI read, once it has read `n` (or after 10 s).
  std::vector<json::object> responses(size_t n) {
    (void)vantle::testing::waitUntil([&] { return cliLines("control_response").size() >= n; });
    // Returned even when the wait ran out, so callers check the size before they index.
    return cliLines("control_response");
  }
  // decision: the decision of a control response, keys sorted.
  static std::string decision(const json::object& line) {
    // Sorted keys let the expected decisions be plain strings, whatever order the members were
    // written in.
    return jsonEncode(sortedKeysDeep(line.at("response").at("response")), JsonEscape::kRaw);
  }
};

// An allow carries the CLI's own input unless the phone sent one, and a deny without a reason gets
// a default text. In each case r2 waits behind r1, so taking r1 off the queue has a visible
// effect: r2 becomes the shown prompt.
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
    PermissionFixture f({askFor("r1", c.tool), askFor("r2", "Write")});
    ASSERT_TRUE(f.run("r1", 1));
    (void)f.events.take();
    auto w = f.answer(c.body);
    ASSERT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.body, "{\"ok\":true}\n");
    auto lines = f.responses(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("response").at("request_id"), "r1");
    EXPECT_EQ(PermissionFixture::decision(lines[0]), c.response);
    EXPECT_EQ(f.shown(), "r2");
    // The events from the asking were taken before the answer, so the first two here are the
    // answer's, in this order: r1 resolved, then r2 announced. More may follow, hence the lower
    // bound.
    auto events = f.events.take();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].name, "permission_resolved");
    EXPECT_THAT(events[0].data, HasSubstr(R"("requestId":"r1")"));
    EXPECT_EQ(events[1].name, "permission_request");
    EXPECT_FALSE(pathExists(f.dir / "PLAN.md"));
  }
}

// With nothing shown, the result depends on the ID: r1 differs from the empty shown ID and gives
// 409, while an answer that names none passes that check and gets 400 from the backend. A closed
// CLI input is found only on delivery, so it gives 502.
TEST(PermissionEndpoint, RefusalsLeaveTheQueueAsItWas) {
  struct Case {
    const char* name;
    bool running;
    bool shown;
    bool closesInput;  // the CLI reads nothing after its request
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
    // The fake CLI asks only where a running CLI and a shown prompt are both wanted; without a CLI
    // the prompt is put in the queue by hand.
    PermissionFixture f(c.running && c.shown ? json::array{askFor("r1", "Bash")} : json::array{},
                        c.closesInput);
    if (c.running) {
      ASSERT_TRUE(f.run(c.shown ? "r1" : ""));
    } else {
      // A prompt left shown without a CLI to answer it.
      ASSERT_TRUE(core::enqueuePermission(
          *f.session, core::permissionRequestRecord({.sessionId = ApiFixture::kId, .requestId = "r1",
                                                     .toolName = "Bash"})));
    }
    auto w = f.answer(c.body);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(testing::replyError(w), c.error);
    EXPECT_EQ(f.shown(), c.shown ? "r1" : "");
    if (c.closesInput) {
      // The prompt is still there to be answered: a second answer is tried again.
      EXPECT_EQ(f.answer(c.body).code, 502);
      EXPECT_EQ(f.shown(), "r1");
    }
    f.endTurn();  // the CLI read the stop after anything sent before it
    EXPECT_TRUE(f.cliLines("control_response").empty());
  }
}

TEST(PermissionEndpoint, DeletedSessionIs404BeforeTheStaleTest) {
  PermissionFixture f({askFor("r1", "Bash")});
  ASSERT_TRUE(f.run("r1"));
  {
    std::lock_guard lock(f.session->mu);
    // The manager still holds the session, so the 404 has to come from this flag, which the
    // handler reads under `mu` before it turns to the backend.
    f.session->deleted = true;
  }
  auto w = f.answer(R"({"behavior":"allow","requestId":"r1"})");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(testing::replyError(w), "Session not found");
  EXPECT_EQ(f.answer(R"({"behavior":"allow"})").code, 404);
  f.manager->Delete(ApiFixture::kId);
  EXPECT_EQ(f.answer(R"({"behavior":"allow"})").code, 404);
  f.endTurn();
  EXPECT_TRUE(f.cliLines("control_response").empty());
}

// The CLI asks for the same tool again once it has the answer.
TEST(PermissionEndpoint, AllowAlwaysLetsTheToolRunWithoutAskingAgainUnlessItIsAQuestion) {
  for (std::string tool : {"Bash", "AskUserQuestion"}) {
    SCOPED_TRACE(tool);
    const bool remembered = tool == "Bash";
    // r2 wants the same tool with another command, so a silent allow shows that the tool is
    // remembered and not the input. "await" keeps r2 back until r1 is answered; otherwise it could
    // queue up behind r1.
    PermissionFixture f({askFor("r1", tool), "await", askFor("r2", tool, json::object{{"command", "pwd"}})});
    ASSERT_TRUE(f.run("r1"));
    ASSERT_EQ(f.answer(R"({"behavior":"allowAlways"})").code, 200);
    auto first = f.responses(1);
    ASSERT_FALSE(first.empty());
    // The CLI is told a plain "allow"; the "always" part stays on this side.
    EXPECT_EQ(PermissionFixture::decision(first[0]),
              R"({"behavior":"allow","toolUseID":"tu-r1","updatedInput":{"command":"ls"}})");
    if (remembered) {
      // Allowed at once, the phone never asked.
      auto both = f.responses(2);
      ASSERT_EQ(both.size(), 2u);
      EXPECT_EQ(both[1].at("response").at("request_id"), "r2");
      EXPECT_EQ(PermissionFixture::decision(both[1]),
                R"({"behavior":"allow","toolUseID":"tu-r2","updatedInput":{"command":"pwd"}})");
      EXPECT_EQ(f.shown(), "");
    } else {
      ASSERT_TRUE(vantle::testing::waitUntil([&] { return f.shown() == "r2"; }));
      // r2 is waiting for the phone, so the answer to r1 is still the only response written.
      EXPECT_EQ(f.cliLines("control_response").size(), 1u);
    }
  }
}

TEST(PermissionEndpoint, DeniedPlanWithAnEditIsSavedInTheWorkFolder) {
  PermissionFixture f({askFor("r1", "ExitPlanModeV2", json::object{{"plan", "old"}})});
  const std::string tree = f.dir / "tree";
  ASSERT_TRUE(mkdirAll(tree, 0755));
  // Set before the answer is given, because it decides which folder the edited plan goes to.
  f.session->worktree.store(std::make_shared<const core::WorktreeInfo>(core::WorktreeInfo{.path = tree, .branch = ""}));
  ASSERT_TRUE(f.run("r1"));
  auto w = f.answer(R"({"behavior":"deny","message":"change it","updatedInput":{"plan":"# New plan\n"}})");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(readFile(joinPath(tree, "PLAN.md")).value_or(""), "# New plan\n");
  EXPECT_FALSE(pathExists(f.dir / "PLAN.md"));
  auto lines = f.responses(1);
  ASSERT_EQ(lines.size(), 1u);
  // The phone's reason comes first, then the note that tells the CLI of the edit.
  EXPECT_EQ(lines[0].at("response").at("response").at("message").as_string(),
            std::string("change it") + std::string(claude::kPlanEditedNote));

  // Without a live work tree the project folder takes it; a failed write is only logged.
  PermissionFixture g({askFor("r1", "ExitPlanModeV2")});
  // A folder with something in it can neither be opened for writing as a file nor be replaced by
  // renaming a file over it, so saving the plan is bound to fail.
  ASSERT_TRUE(mkdirAll(g.dir / "PLAN.md/x", 0755));  // a folder in the way
  ASSERT_TRUE(g.run("r1"));
  ::vantle::testing::LogCapture log;
  EXPECT_EQ(g.answer(R"({"behavior":"deny","updatedInput":{"plan":"p"}})").code, 200);
  EXPECT_THAT(log.text(), HasSubstr("failed to write PLAN.md"));
  // The deny still reaches the CLI, and the phone still gets its 200, although the plan was not
  // saved.
  EXPECT_EQ(g.responses(1).size(), 1u);
}

}  // namespace
}  // namespace vantle::server
