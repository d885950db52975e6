// Approvals and questions of the app server: as prompts on the phone, answered by the
// phone, by the bypass mode or by the turn's end, each exactly once.
#include "agent/codex/codex_approvals.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/codex/codex_harness_test_util.h"
#include "agent/core/events/permission_queue.h"

namespace vantle::codex {
namespace {

using namespace vantle::codex::testing;

// Parses text that must be a JSON object. A failure is recorded without ending the test, and the
// empty object lets the caller carry on.
json::object obj(std::string_view text) {
  auto v = jsonParse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->as_object() : json::object{};
}

// "null" and unparsable text both come out as JSON null, which the tables use for an answer
// without updated input.
json::value val(std::string_view text) {
  auto v = jsonParse(text);
  return v ? *v : json::value();
}

// Calls codexApprovalAnswer directly, with no session or daemon. Replies are compared as encoded
// text, so the order of keys counts as well as their values.
TEST(CodexApprovals, AnswersByKindAndBehavior) {
  const std::string perms = R"({"permissions":{"network":{"enabled":true},"fileSystem":null}})";
  const std::string questions =
      R"({"questions":[{"id":"color","question":"Which color?"},{"id":"size","question":"Which size?"},{"id":"none","question":"?"}]})";
  struct Case {
    std::string kind, params, behavior, updated, want;
  };
  // The case by position runs like this: "red" at 0 goes to color, null at 1 becomes an empty text
  // for size, and the object at 2 is no usable answer, so the question "none" is absent. The ID
  // "other" never shows up because the request has a non-empty list of its own.
  const std::vector<Case> cases = {
      {"item/commandExecution/requestApproval", "{}", "allow", "null", R"({"decision":"accept"})"},
      {"item/commandExecution/requestApproval", "{}", "allowAlways", "null", R"({"decision":"acceptForSession"})"},
      {"item/fileChange/requestApproval", "{}", "deny", "null", R"({"decision":"decline"})"},
      {"item/permissions/requestApproval", perms, "allowAlways", "null",
       R"({"permissions":{"network":{"enabled":true},"fileSystem":null},"scope":"session"})"},
      {"item/permissions/requestApproval", perms, "allow", "null",
       R"({"permissions":{"network":{"enabled":true},"fileSystem":null},"scope":"turn"})"},
      {"item/permissions/requestApproval", perms, "deny", "null", R"({"permissions":{},"scope":"turn"})"},
      {"item/permissions/requestApproval", R"({"permissions":null})", "allow", "null",
       R"({"permissions":{},"scope":"turn"})"},
      {"item/tool/requestUserInput", questions, "deny", R"({"answers":{"color":"red"}})", R"({"answers":{}})"},
      // By ID, by question text, a string as one answer, a question without one left out.
      {"item/tool/requestUserInput", questions, "allow", R"({"answers":{"color":"red","Which size?":["S","M"]}})",
       R"({"answers":{"color":{"answers":["red"]},"size":{"answers":["S","M"]}}})"},
      // By position; the phone's own list of questions gives way to the request's.
      {"item/tool/requestUserInput", questions, "allow",
       R"({"answers":["red",null,{"x":1}],"questions":[{"id":"other"}]})",
       R"({"answers":{"color":{"answers":["red"]},"size":{"answers":[""]}}})"},
      {"item/tool/requestUserInput", questions, "allow", "null", R"({"answers":{}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonEncode(codexApprovalAnswer(c.kind, obj(c.params), c.behavior, val(c.updated))), c.want)
        << c.kind << " " << c.behavior << " " << c.updated;
  }
}

// Checks the way out: the tool name and input made from each request, then codexRawID for a
// number, a string and a value that is neither.
TEST(CodexApprovals, PromptsAndRequestIds) {
  struct Case {
    std::string method, params;
    bool remembered;
    std::string name, input;
  };
  // Two added files make the remembered item a "Write" with the first path as file_path and both
  // under paths. A single added file, as in the scripted test further down, gives file_path alone.
  CodexItem adds{.type = "fileChange", .id = "f1"};
  adds.changes = {{.path = "/p/a", .kind = "add", .diff = ""}, {.path = "/p/b", .kind = "add", .diff = ""}};
  const std::vector<Case> cases = {
      {"item/commandExecution/requestApproval", R"({"itemId":"c1","command":"ls","cwd":"/p"})", false, "Bash",
       R"({"command":"ls","cwd":"/p"})"},
      // The real app server may leave out the command and its folder.
      {"item/commandExecution/requestApproval", R"({"itemId":"c1"})", false, "Bash", R"({"command":""})"},
      {"item/fileChange/requestApproval", R"({"itemId":"f1","reason":"why"})", false, "Edit",
       R"({"description":"why"})"},
      {"item/fileChange/requestApproval", R"({"itemId":"f1","reason":null})", true, "Write",
       R"({"file_path":"/p/a","paths":["/p/a","/p/b"]})"},
      {"item/permissions/requestApproval", R"({"itemId":"p1","permissions":{"network":{"enabled":true}}})", false,
       "Bash", R"({"description":"","permissions":{"network":{"enabled":true}}})"},
      {"item/tool/requestUserInput",
       R"({"itemId":"q1","questions":[{"id":"c","header":"H","question":"Q?","isOther":true,"options":[{"label":"A","description":"d"}]}]})",
       false, "AskUserQuestion",
       R"({"questions":[{"header":"H","id":"c","multiSelect":false,"options":[{"description":"d","label":"A"}],"question":"Q?"}]})"},
      {"item/other/request", "{}", false, "", "{}"},
  };
  for (const auto& c : cases) {
    // The flag decides whether the started item is passed, so the same file-change method is seen
    // as "Edit" without it and as "Write" with it.
    auto view = describeApproval(c.method, obj(c.params), c.remembered ? &adds : nullptr);
    EXPECT_EQ(view.toolName, c.name) << c.method;
    EXPECT_EQ(jsonEncode(view.toolInput), c.input) << c.method;
  }
  EXPECT_EQ(codexRawID("7"), "7");
  EXPECT_EQ(codexRawID(R"("abc")"), "abc");
  // An object is neither an integer nor a string, so the ID comes from the clock. Nanoseconds
  // since 1970 have 19 digits today; more than 15 digits rules out seconds and milliseconds.
  std::string fromTime = codexRawID(R"({"a":1})");
  EXPECT_GT(fromTime.size(), 15u);
  EXPECT_EQ(fromTime.find_first_not_of("0123456789"), std::string::npos);
}

// ---- with the fake app server ----

std::string request(std::string_view id, std::string_view method, std::string_view paramsTail,
                    std::string_view turn = "$TURN") {
  // The id is pasted as raw JSON: 7 becomes a number, while a string must bring its own quotes.
  // paramsTail follows turnId directly, so it is either empty or starts with a comma.
  return "{\"id\":" + std::string(id) + ",\"method\":\"" + std::string(method) +
         "\",\"params\":{\"threadId\":\"$THREAD\",\"turnId\":\"" + std::string(turn) + "\"" + std::string(paramsTail) +
         "}}";
}

// Ends a script whose turn completes by itself. Tests that leave it out have to call Stop, or
// RunTurn would keep waiting.
const std::string kCompleted =
    R"({"method":"turn/completed","params":{"threadId":"$THREAD","turn":{"id":"$TURN","status":"completed","durationMs":1}}})";

// A harness around an app server that plays the given lines, with a view of each end: what reached
// the server and what the session shows to the phone.
struct FakeTurns {
  explicit FakeTurns(const std::vector<std::string>& lines) : harness(scriptedOptions(script, lines)) {}

  // replies: our replies the fake app server read, as JSON texts, in order.
  std::vector<std::string> replies() {
    // client() hands back the connection that is already alive, so the log is read from the same
    // process that received the replies.
    auto c = harness.backend->client();
    EXPECT_TRUE(c);
    auto log = c->rpc->Call("log", std::nullopt, 10s);
    std::vector<std::string> out;
    if (!log) {
      ADD_FAILURE() << log.error().message();
      return out;
    }
    for (const auto& line : log->as_object().at("lines").as_array()) {
      auto v = jsonParse(line.as_string());
      // Our requests and notifications carry "method" and a JSON-RPC reply does not, so only the
      // replies remain.
      if (!v || !v->is_object() || v->as_object().contains("method")) continue;
      out.push_back(jsonEncode(*v));
    }
    return out;
  }

  // shown: the request ID and tool input of the prompt the session shows ("" when none).
  static std::pair<std::string, std::string> shown(core::Session& s) {
    std::string record = core::shownPermissionRecord(s);
    if (record.empty()) return {};
    json::object o = obj(record);
    // Name and input are joined by one space, as in Bash {"command":"ls"}, so one comparison
    // covers the whole prompt.
    return {jsonString(o, "requestId"), jsonString(o, "toolName") + " " + jsonEncode(o.at("toolInput"))};
  }

  // Declared before the harness because the harness is built from options that use this folder,
  // and so also destroyed after it.
  TempDir script;
  Harness harness;
};

// Plays one script twice, first with the phone answering four requests and then in bypass mode.
// Both times the unknown fifth request gets an error reply and never becomes a prompt.
TEST(CodexApprovalsFake, ThePhonesAnswersReachCodexAndBypassAnswersByItself) {
  // Each await line holds the script until that request is answered, so one prompt is open at a
  // time and the replies have a fixed order. The first line starts item f1, which the file-change
  // request names later by its itemId.
  const std::vector<std::string> lines = {
      R"({"method":"item/started","params":{"threadId":"$THREAD","turnId":"$TURN","item":{"type":"fileChange","id":"f1","changes":[{"path":"/p/new","kind":{"type":"add"}}]}}})",
      request("7", "item/commandExecution/requestApproval", R"(,"itemId":"c1","command":"ls","cwd":"/p")"),
      R"({"await":7})",
      request(R"("f")", "item/fileChange/requestApproval", R"(,"itemId":"f1","reason":null)"),
      R"({"await":"f"})",
      request("9", "item/permissions/requestApproval", R"(,"itemId":"p1","reason":"net","permissions":{"network":{"enabled":true}})"),
      R"({"await":9})",
      request("10", "item/tool/requestUserInput", R"(,"itemId":"q1","questions":[{"id":"color","question":"Which?","options":[]}])"),
      R"({"await":10})",
      request("11", "item/unknown/request", ""),
      R"({"await":11})",
      kCompleted,
  };
  struct Step {
    std::string requestId, prompt, behavior, updated;
  };
  // The prompt's ID is "codex-" and the text of the raw ID: 7 gives codex-7 and the string "f"
  // gives codex-f. The file change shows as "Write" because item f1 was remembered as an added
  // file. The question is answered by its text and must come back under its ID.
  const std::vector<Step> steps = {
      {"codex-7", R"(Bash {"command":"ls","cwd":"/p"})", "allowAlways", "null"},
      {"codex-f", R"(Write {"file_path":"/p/new"})", "deny", "null"},
      {"codex-9", R"(Bash {"description":"net","permissions":{"network":{"enabled":true}}})", "allow", "null"},
      {"codex-10", R"(AskUserQuestion {"questions":[{"header":"","id":"color","multiSelect":false,"options":[],"question":"Which?"}]})",
       "allow", R"({"answers":{"Which?":"blue"}})"},
  };
  {
    FakeTurns run(lines);
    Harness& h = run.harness;
    auto s = h.session();
    // RunTurn blocks until the turn ends, and the script waits for answers meanwhile, so the turn
    // needs a thread of its own.
    auto turn = std::async(std::launch::async, [&] { return h.backend->RunTurn(*s, message("hi"), true); });
    for (const auto& step : steps) {
      ASSERT_TRUE(waitUntil([&] { return FakeTurns::shown(*s).first == step.requestId; })) << step.requestId;
      EXPECT_EQ(FakeTurns::shown(*s).second, step.prompt);
      // Held over the answer and the removal of the prompt, so the two happen as one step.
      std::lock_guard permission(s->permissionMu);
      ASSERT_TRUE(h.backend->ResolvePermission(*s, step.requestId, step.behavior, val(step.updated)));
      // Answered once: a second answer finds nothing open.
      EXPECT_FALSE(h.backend->ResolvePermission(*s, step.requestId, "deny", nullptr));
      core::resolvePermissionID(*s, step.requestId);
    }
    ASSERT_EQ(turn.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(turn.get(), 0);
    // The last reply's code -32601 is the JSON-RPC code for a method that is not found.
    EXPECT_EQ(run.replies(), (std::vector<std::string>{
                                 R"({"id":7,"result":{"decision":"acceptForSession"}})",
                                 R"({"id":"f","result":{"decision":"decline"}})",
                                 R"({"id":9,"result":{"permissions":{"network":{"enabled":true}},"scope":"turn"}})",
                                 R"({"id":10,"result":{"answers":{"color":{"answers":["blue"]}}}})",
                                 R"({"error":{"code":-32601,"message":"unsupported Codex request"},"id":11})",
                             }));
  }
  {
    // Bypass: everything but the question is accepted at once.
    FakeTurns run(lines);
    Harness& h = run.harness;
    auto s = h.session("bypassPermissions");
    auto turn = std::async(std::launch::async, [&] { return h.backend->RunTurn(*s, message("hi"), true); });
    // The script reaches request 10 only after 7, "f" and 9 were answered, which nobody did from
    // the test: this wait alone shows that bypass answered them.
    ASSERT_TRUE(waitUntil([&] { return FakeTurns::shown(*s).first == "codex-10"; }));
    {
      std::lock_guard permission(s->permissionMu);
      ASSERT_TRUE(h.backend->ResolvePermission(*s, "codex-10", "deny", nullptr));
      core::resolvePermissionID(*s, "codex-10");
    }
    ASSERT_EQ(turn.wait_for(30s), std::future_status::ready);
    // The automatic answers equal a plain "allow": "accept" rather than "acceptForSession", and
    // the scope "turn". The denied question still gets a reply, with no answers in it.
    EXPECT_EQ(run.replies(), (std::vector<std::string>{
                                 R"({"id":7,"result":{"decision":"accept"}})",
                                 R"({"id":"f","result":{"decision":"accept"}})",
                                 R"({"id":9,"result":{"permissions":{"network":{"enabled":true}},"scope":"turn"}})",
                                 R"({"id":10,"result":{"answers":{}}})",
                                 R"({"error":{"code":-32601,"message":"unsupported Codex request"},"id":11})",
                             }));
  }
}

// A request that names another turn is refused without a prompt. When a second request arrives
// under an ID that is still open, the first is refused and the second takes its place.
TEST(CodexApprovalsFake, ForeignTurnsAndDisplacedDuplicatesAreRefused) {
  FakeTurns run({
      R"({"method":"turn/started","params":{"threadId":"$THREAD","turn":{"id":"$TURN"}}})",
      request("20", "item/commandExecution/requestApproval", R"(,"itemId":"c1")", "another-turn"),
      R"({"await":20})",
      request("30", "item/commandExecution/requestApproval", R"(,"itemId":"c2","command":"first")"),
      request("30", "item/commandExecution/requestApproval", R"(,"itemId":"c3","command":"second")"),
      R"({"await":30})",
      R"({"await":30})",
  });
  Harness& h = run.harness;
  auto s = h.session();
  auto turn = std::async(std::launch::async, [&] { return h.backend->RunTurn(*s, message("hi"), true); });
  // Two replies before the phone has answered anything: the refusal of 20 and that of the first
  // 30.
  ASSERT_TRUE(waitUntil([&] { return run.replies().size() == 2; }));
  EXPECT_EQ(FakeTurns::shown(*s).first, "codex-30");
  {
    std::lock_guard permission(s->permissionMu);
    ASSERT_TRUE(h.backend->ResolvePermission(*s, "codex-30", "allow", nullptr));
  }
  EXPECT_EQ(run.replies(), (std::vector<std::string>{
                               R"({"id":20,"result":{"decision":"decline"}})",
                               R"({"id":30,"result":{"decision":"decline"}})",
                               R"({"id":30,"result":{"decision":"accept"}})",
                           }));
  // The script sends no turn/completed, so Stop has to end the turn.
  h.backend->Stop(*s);
  ASSERT_EQ(turn.wait_for(30s), std::future_status::ready);
}

// Lets the phone's answer race with Stop over the same request. Either may win, but each round
// must send exactly one reply, and the phone is told true only when its answer was the one sent.
TEST(CodexApprovalsFake, EachRequestIsAnsweredOnceWhenTheAnswerMeetsTheTurnsEnd) {
  FakeTurns run({request("40", "item/commandExecution/requestApproval", R"(,"itemId":"c1","command":"ls")")});
  Harness& h = run.harness;
  constexpr int kRounds = 8;
  int delivered = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto s = h.session();
    auto turn = std::async(std::launch::async, [&] { return h.backend->RunTurn(*s, message("hi"), true); });
    ASSERT_TRUE(waitUntil([&] { return FakeTurns::shown(*s).first == "codex-40"; }));
    auto phone = std::async(std::launch::async, [&] {
      std::lock_guard permission(s->permissionMu);
      return h.backend->ResolvePermission(*s, "codex-40", "allow", nullptr);
    });
    h.backend->Stop(*s);  // the turn ends: what is open is refused
    ASSERT_EQ(turn.wait_for(30s), std::future_status::ready);
    // get() also waits for the phone's thread, which uses this round's session, before that
    // session goes out of scope.
    delivered += phone.get() ? 1 : 0;
  }
  auto replies = run.replies();
  EXPECT_EQ(replies.size(), static_cast<size_t>(kRounds));
  // If the phone won 5 of the 8 rounds, there must be five accepting replies and three others.
  EXPECT_EQ(std::count(replies.begin(), replies.end(), R"({"id":40,"result":{"decision":"accept"}})"), delivered);
}

}  // namespace
}  // namespace vantle::codex

namespace vantle::codex {
namespace {

// ---- with the real Codex CLI, under the approval policy "untrusted" ----

class RealApprovals : public RealCodex {
 protected:
  // turn: runs `prompt` and answers every prompt it shows with `behavior` and `updated`;
  // the prompts' tool names and inputs and the turn's streamed events.
  struct Outcome {
    int code = -1;
    std::vector<std::string> prompts;
    std::vector<std::string> events;
  };
  // RunTurn runs on its own thread while this one looks for a prompt every 20 ms, so a turn that
  // asks several times gets the same answer each time.
  Outcome turn(Harness& h, core::Session& s, const std::string& prompt, std::string behavior,
               std::string updated = "null") {
    Outcome out;
    auto run = std::async(std::launch::async, [&] { return h.backend->RunTurn(s, message(prompt), false); });
    while (run.wait_for(20ms) != std::future_status::ready) {
      auto [requestId, shownPrompt] = FakeTurns::shown(s);
      if (requestId.empty()) continue;
      out.prompts.push_back(shownPrompt);
      std::lock_guard permission(s.permissionMu);
      EXPECT_TRUE(h.backend->ResolvePermission(s, requestId, behavior, val(updated))) << requestId;
      // Takes the prompt down, so the next look does not record and answer it a second time.
      core::resolvePermissionID(s, requestId);
    }
    out.code = run.get();
    // The callers' checks that an event is absent rely on this holding the events of this turn and
    // not those of earlier ones.
    out.events = h.streamed();
    return out;
  }
};

// The steps share one session and their order matters: the denial comes before "allowAlways",
// because after that the shell command no longer asks.
TEST_F(RealApprovals, ShellFileChangeQuestionAndPermissionsRoundTrips) {
  Harness h(options());
  auto s = h.session();
  {
    // A model the CLI's catalogue does not know gets the plain shell tool.
    std::lock_guard lock(s->mu);
    s->model = "vantle-test-model";
  }
  const std::string project = h.dir / "projects/app";

  auto accepted = turn(h, *s, "[shell] list", "allow");
  EXPECT_EQ(accepted.code, 0);
  ASSERT_EQ(accepted.prompts.size(), 1u);
  EXPECT_TRUE(accepted.prompts[0].starts_with(R"(Bash {"command":"/bin/bash -lc )")) << accepted.prompts[0];
  EXPECT_TRUE(hasEvent(accepted.events, R"({"content":"one\ntwo","is_error":false,"subtype":"result")"));
  EXPECT_TRUE(hasEvent(accepted.events, R"("name":"Bash","type":"tool_use")"));

  // Still asks although the same command was allowed just before: "allow" covers one request only.
  auto declined = turn(h, *s, "[shell] once more", "deny");
  EXPECT_EQ(declined.code, 0);
  EXPECT_EQ(declined.prompts.size(), 1u);
  EXPECT_FALSE(hasEvent(declined.events, R"({"content":"one\ntwo")"));

  auto forSession = turn(h, *s, "[shell] again", "allowAlways");
  EXPECT_EQ(forSession.code, 0);
  EXPECT_EQ(forSession.prompts.size(), 1u);
  EXPECT_TRUE(hasEvent(forSession.events, R"({"content":"one\ntwo","is_error":false)"));
  // Accepted for the session: the same command runs without asking again.
  auto remembered = turn(h, *s, "[shell] and again", "deny");
  // The turn was run with "deny", so any prompt would have blocked the command; its output shows
  // that the earlier session-wide acceptance was used.
  EXPECT_EQ(remembered.prompts.size(), 0u);
  EXPECT_TRUE(hasEvent(remembered.events, R"({"content":"one\ntwo","is_error":false)"));

  auto patched = turn(h, *s, "[patch] add a file", "allow");
  EXPECT_EQ(patched.code, 0);
  // Accepting the shell command for the session does not extend to file changes, so the patch asks
  // again.
  ASSERT_EQ(patched.prompts.size(), 1u);
  EXPECT_EQ(patched.prompts[0], R"(Write {"file_path":")" + project + R"(/hello.txt"})");
  // Read from disk, so this proves that the accepted patch was applied and not merely reported.
  EXPECT_EQ(readFile(project + "/hello.txt").value_or(""), "hi\n");
  EXPECT_TRUE(hasEvent(patched.events, "\"content\":\"add " + project + "/hello.txt\""));

  auto asked = turn(h, *s, "[ask] pick", "allow", R"({"answers":{"Which color?":"Blue"}})");
  EXPECT_EQ(asked.code, 0);
  ASSERT_EQ(asked.prompts.size(), 1u);
  EXPECT_TRUE(asked.prompts[0].starts_with(R"(AskUserQuestion {"questions":[{"header":"Color","id":"color")"))
      << asked.prompts[0];
  // The answer was given by question text but arrives under the ID color. The quotes are escaped
  // because the reply is embedded in a JSON string.
  EXPECT_TRUE(hasEvent(asked.events, R"(Got: {\"answers\":{\"color\":{\"answers\":[\"Blue\"]}}})")) << asked.events.size();

  auto widened = turn(h, *s, "[perms] network", "allow");
  EXPECT_EQ(widened.code, 0);
  ASSERT_EQ(widened.prompts.size(), 1u);
  EXPECT_EQ(widened.prompts[0],
            R"(Bash {"description":"fetch the packages","permissions":{"network":{"enabled":true},"fileSystem":null}})");
  EXPECT_TRUE(hasEvent(widened.events, R"(Got: {\"permissions\":{\"network\":{\"enabled\":true})"));
}

// Stopping with a prompt open must end RunTurn with code 1, leave nothing to answer and keep the
// command from running.
TEST_F(RealApprovals, StopWithAnApprovalOpenInterruptsTheTurnAndRefusesIt) {
  Harness h(options());
  auto s = h.session();
  {
    std::lock_guard lock(s->mu);
    s->model = "vantle-test-model";
  }
  auto run = std::async(std::launch::async, [&] { return h.backend->RunTurn(*s, message("[shell] list"), true); });
  std::string requestId;
  // The ID is kept from inside the condition, since it is needed after the turn has ended and the
  // prompt is gone.
  ASSERT_TRUE(waitUntil([&] { return !(requestId = FakeTurns::shown(*s).first).empty(); }, 60s));
  h.backend->Stop(*s);
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(run.get(), 1);
  // Refused at the turn's end: nothing is left to answer.
  std::lock_guard permission(s->permissionMu);
  EXPECT_FALSE(h.backend->ResolvePermission(*s, requestId, "allow", nullptr));
  EXPECT_FALSE(hasEvent(h.streamed(), R"({"content":"one\ntwo")"));
}

TEST_F(RealApprovals, BypassModeAnswersCommandsByItself) {
  Harness h(options());
  auto s = h.session("bypassPermissions");
  {
    std::lock_guard lock(s->mu);
    s->model = "vantle-test-model";
  }
  // "deny" is what a prompt would be answered with, so the command's output can only come from the
  // automatic answer.
  auto run = turn(h, *s, "[shell] list", "deny");
  EXPECT_EQ(run.code, 0);
  EXPECT_TRUE(run.prompts.empty());
  EXPECT_TRUE(hasEvent(run.events, R"({"content":"one\ntwo","is_error":false)"));
}

}  // namespace
}  // namespace vantle::codex
