// The Cursor agent's permission, question and plan requests: answered from the mode, put
// to the phone, answered from the phone's reply, cancelled, each exactly once.
#include "agent/cursor/cursor_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::cursor {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Bad JSON is recorded as a failure without ending the test: the caller carries on with a null
// value.
json::value parse(std::string_view text) {
  auto v = jsonParse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::value();
}

// Sent: one reply to the agent: the request's id and the result or error, as JSON text.
struct Sent {
  std::string id;
  std::string reply;
  // Lets ElementsAre compare whole replies. Both fields are encoded text, so the ID's type, key
  // order and spacing count: the string "a-b" is held with its quotes, the number 3 without them.
  bool operator==(const Sent&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Sent.
// A failed match then prints the ID and reply as text.
void PrintTo(const Sent& s, std::ostream* os) { *os << s.id << " -> " << s.reply; }

// Rig: one session and its requests, whose replies are recorded instead of written.
struct Rig {
  // GoogleTest's ASSERT macros return from the function and so cannot be used in a constructor.
  // These checks therefore only record a failure and the constructor runs on, which is why bind
  // below tests `session` before reading its ID.
  Rig() {
    EXPECT_TRUE(mkdirAll(dir / "projects/app", 0755));
    session = manager.Create({.project = dir / "projects/app", .backend = "cursor"});
    EXPECT_TRUE(session);
    requests.bind({.sessionID = session ? session->id : "", .manager = &manager, .replies = replies()});
  }

  // The callbacks keep `this`, so a Rig must stay where it was built for as long as its requests
  // may reply.
  CursorReplies replies() {
    return {.respond = [this](const json::value& id, const json::value& result) -> Status {
              // Runs a test's hook in the middle of a reply, after the request was taken out of
              // the open set and before the write is known to have worked. The hook is cleared
              // first, so a reply that the hook itself causes does not run it again.
              if (beforeReply) {
                auto hook = std::exchange(beforeReply, nullptr);
                hook();
              }
              // Checked after the hook, so a test can have a cancellation arrive during a write
              // that then fails. A failed write records nothing.
              if (failWrites) return fail("broken pipe");
              // Locked only now, because a hook may lead back into this callback and std::mutex
              // cannot be locked twice by one thread.
              std::lock_guard lock(mu);
              sent.push_back({jsonEncode(id), jsonEncode(result)});
              return {};
            },
            .respondError = [this](const json::value& id, int64_t code, std::string_view message) -> Status {
              // Errors pass by both the hook and `failWrites`. They are kept as code and message
              // in one text, such as "-32600 turn was stopped".
              std::lock_guard lock(mu);
              sent.push_back({jsonEncode(id), std::to_string(code) + " " + std::string(message)});
              return {};
            }};
  }

  void mode(const std::string& m) {
    std::lock_guard lock(session->mu);
    session->permissionMode = m;
  }
  // Calls onRequest on the test's own thread, so once this returns an immediate reply is already
  // in `sent` and a prompt is already on the session.
  void request(const json::value& id, const std::string& method, std::string_view params) {
    requests.onRequest(id, method, parse(params));
  }
  // Empties the list as it reads it, so a second call shows only what was sent since the first.
  // That is how the tests notice a reply that is missing or sent twice.
  std::vector<Sent> take() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }
  // shown: the record of the prompt the session shows, "" for none.
  std::string shown() { return core::shownPermissionRecord(*session); }
  // Takes the session's `mu`, a different mutex from the `permissionMu` that answer() holds while
  // calling this.
  std::string shownId() {
    std::lock_guard lock(session->mu);
    return session->pendingPermission ? session->pendingPermission->requestId : "";
  }
  // answer: the phone's answer to the shown prompt, as the endpoint gives it.
  bool answer(std::string_view behavior, std::string_view message = "", std::string_view updated = "") {
    // Held from reading the shown ID until the prompt is removed, so the answer and the removal
    // concern the same prompt.
    std::lock_guard lock(session->permissionMu);
    const std::string id = shownId();
    json::value input = updated.empty() ? json::value() : parse(updated);
    // An empty `updated` is passed as nullptr, meaning no input, and not as a pointer to a JSON
    // null.
    bool ok = requests.resolve(*session, id, behavior, message, updated.empty() ? nullptr : &input);
    // The prompt goes away only when the reply was written. After a failed write it stays, so the
    // next answer() finds the same ID and can try again.
    if (ok) core::resolvePermissionID(*session, id);
    return ok;
  }

  // Members are built in this order and destroyed in reverse. The manager takes paths under `dir`
  // and a pointer to the hub of `events`, so both must come before it and outlive it.
  vantle::testing::TempDir dir;
  core::testing::EventRecorder events;
  core::SessionManager manager{{.dataDir = dir / "data", .projectsDir = dir / "projects", .services = {.hub = &events.hub()}}};
  std::shared_ptr<core::Session> session;
  CursorRequests requests;
  std::mutex mu;
  std::vector<Sent> sent;
  std::function<void()> beforeReply;
  bool failWrites = false;
};

// One option to allow and one to reject, with no lasting kind: allowing must select "once" and
// denying "no".
constexpr std::string_view kTwoOptions =
    R"([{"optionId":"once","name":"Allow","kind":"allow_once"},{"optionId":"no","name":"Reject","kind":"reject_once"}])";

// `options` is pasted in unquoted, so it has to be a JSON array already. The title and command
// return in the prompt's tool input as "description" and "command".
std::string permissionParams(std::string_view kind, std::string_view options) {
  return R"({"sessionId":"c1","toolCall":{"toolCallId":"t1","title":"Run ls","kind":")" + std::string(kind) +
         R"(","rawInput":{"command":"ls"}},"options":)" + std::string(options) + "}";
}

TEST(CursorRequestIDs, IntegersStringsAndOtherIds) {
  EXPECT_EQ(cursorRawID(json::value(7)), "7");
  EXPECT_EQ(cursorRawID(json::value("a b")), "a-b");
  // A null ID has neither digits nor text, so the clock supplies the value. It differs from run to
  // run, and only its form can be checked.
  EXPECT_THAT(cursorRawID(json::value(nullptr)), ::testing::MatchesRegex("[0-9]+"));
}

// Where two options fit, the less preferred one comes first, so taking the first fitting option
// would fail. For "allow" over allow_always then allow_once, the reply is "once". A denial with
// only allowing options becomes "cancelled" and must not select one of them.
TEST(CursorPermissionAnswer, TheBehaviorPicksTheOptionKind) {
  struct Case {
    const char* behavior;
    const char* options;
    const char* reply;
  } cases[] = {
      {"allow", R"([{"optionId":"always","kind":"allow_always"},{"optionId":"no","kind":"reject_once"}])",
       R"({"outcome":{"outcome":"selected","optionId":"always"}})"},
      {"allow", R"([{"optionId":"always","kind":"allow_always"},{"optionId":"once","kind":"allow_once"}])",
       R"({"outcome":{"outcome":"selected","optionId":"once"}})"},
      {"allowAlways", R"([{"optionId":"once","kind":"allow_once"},{"optionId":"always","kind":"allow_always"}])",
       R"({"outcome":{"outcome":"selected","optionId":"always"}})"},
      {"deny", R"([{"optionId":"ever","kind":"reject_always"},{"optionId":"no","kind":"reject_once"}])",
       R"({"outcome":{"outcome":"selected","optionId":"no"}})"},
      {"deny", R"([{"optionId":"once","kind":"allow_once"},{"optionId":"always","kind":"allow_always"}])",
       R"({"outcome":{"outcome":"cancelled"}})"},
      // Real agents also number their options: the ID goes back as it came.
      {"allow", R"([{"optionId":2,"kind":"allow_once"}])", R"({"outcome":{"outcome":"selected","optionId":2}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.behavior) + " " + c.options);
    // Comparing encoded text tells the number 2 from the string "2", which a reply must not mix
    // up.
    EXPECT_EQ(jsonEncode(permissionAnswer(parse(c.options).as_array(), c.behavior)), c.reply);
  }
}

// A question gets an entry in the reply even when nothing was chosen for it, with an empty list.
TEST(CursorQuestionOutcome, AnswersByQuestionTextOrByPosition) {
  const json::array questions = parse(R"([
    {"id":"q1","prompt":"Colour?","options":[{"id":"r","label":"Red"},{"id":"g","label":"Green"},{"id":"b","label":"Blue"}]},
    {"id":"q2","prompt":"Size?","options":[{"id":"s","label":"Small"},{"id":"l","label":"Large"}]}])")
                                    .as_array();
  struct Case {
    const char* input;
    const char* answers;
  } cases[] = {
      {R"({"answers":{"Colour?":"Blue, Red","Size?":"Huge"}})",
       R"([{"questionId":"q1","selectedOptionIds":["b","r"]},{"questionId":"q2","selectedOptionIds":[]}])"},
      {R"({"answers":[["g","b"]]})",
       R"([{"questionId":"q1","selectedOptionIds":["g","b"]},{"questionId":"q2","selectedOptionIds":[]}])"},
      {R"({"answers":["Large, s"]})",
       R"([{"questionId":"q1","selectedOptionIds":[]},{"questionId":"q2","selectedOptionIds":[]}])"},
      {R"({"answers":["Red", "Large"]})",
       R"([{"questionId":"q1","selectedOptionIds":["r"]},{"questionId":"q2","selectedOptionIds":["l"]}])"},
      {R"("not an object")",
       R"([{"questionId":"q1","selectedOptionIds":[]},{"questionId":"q2","selectedOptionIds":[]}])"},
  };
  // "Blue, Red" gives ["b","r"], the order of the answer and not of the options. "Huge" names no
  // size and is dropped. By position, "Large, s" belongs to the first question, whose options are
  // colours, so it matches nothing and is not tried against the second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    json::value input = parse(c.input);
    EXPECT_EQ(jsonEncode(cursorQuestionOutcome(questions, &input)),
              std::string(R"({"outcome":{"outcome":"answered","answers":)") + c.answers + "}}");
  }
}

// The fourth case shows the limit of "bypassPermissions": with only a reject option there is
// nothing to allow with, so the request goes to the phone instead of being answered as cancelled.
TEST(CursorRequests, TheModeAnswersSomePermissionsAtOnceAndThePhoneTheRest) {
  struct Case {
    const char* mode;
    const char* kind;
    std::string options;
    bool atOnce;
  } cases[] = {
      {"bypassPermissions", "execute", std::string(kTwoOptions), true},
      {"acceptEdits", "execute", std::string(kTwoOptions), false},
      {"acceptEdits", "move", std::string(kTwoOptions), true},
      {"bypassPermissions", "execute", R"([{"optionId":"no","kind":"reject_once"}])", false},
      {"default", "edit", std::string(kTwoOptions), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.kind + " " + c.options);
    // A new Rig for each case, so no mode, open request or prompt carries over from the one
    // before.
    Rig rig;
    rig.mode(c.mode);
    rig.request(json::value(++n), "session/request_permission", permissionParams(c.kind, c.options));
    if (c.atOnce) {
      // The mode's own answer selects the allow_once option, just as "allow" from the phone would.
      EXPECT_THAT(rig.take(), ElementsAre(Sent{std::to_string(n), R"({"outcome":{"outcome":"selected","optionId":"once"}})"}));
      EXPECT_EQ(rig.shown(), "");
      EXPECT_FALSE(rig.requests.open());
    } else {
      EXPECT_THAT(rig.take(), IsEmpty());
      EXPECT_TRUE(rig.requests.open());
      // Not const, because operator[] below needs a mutable object. It adds a null for a missing
      // key, so an absent field fails the comparison.
      json::object shown = parse(rig.shown()).as_object();
      EXPECT_EQ(jsonString(shown, "requestId"), "cursor-" + std::to_string(n));
      EXPECT_EQ(shown["toolUseId"], "t1");
      EXPECT_EQ(shown["type"], "permission_request");
      // The call's title belongs inside the tool input, as its description, and not at the top of
      // the record.
      EXPECT_FALSE(shown.contains("title"));
    }
  }
}

TEST(CursorRequests, APermissionPromptNamesTheToolAndTheAnswerPicksTheOption) {
  Rig rig;
  rig.request(json::value(3), "session/request_permission", permissionParams("execute", kTwoOptions));
  // The kind "execute" is shown as the tool "Bash". The record is compared as one text, so an
  // added, missing or reordered field fails here.
  EXPECT_EQ(rig.shown(), R"({"requestId":"cursor-3","sessionId":")" + rig.session->id +
                             R"(","toolInput":{"command":"ls","description":"Run ls"},"toolName":"Bash","toolUseId":"t1","type":"permission_request"})");
  EXPECT_TRUE(rig.answer("deny"));
  EXPECT_THAT(rig.take(), ElementsAre(Sent{"3", R"({"outcome":{"outcome":"selected","optionId":"no"}})"}));
  EXPECT_EQ(rig.shown(), "");
  // No prompt is shown any more, so this passes an empty request ID, which names no open request.
  EXPECT_FALSE(rig.answer("allow"));  // answered once
}

TEST(CursorRequests, QuestionsAndPlansAlwaysGoToThePhone) {
  Rig rig;
  rig.mode("bypassPermissions");
  rig.request(json::value("q 1"), "cursor/ask_question",
              R"({"toolCallId":"tq","title":"Pick","questions":[{"id":"q1","prompt":"Colour?","allowMultiple":true,
                  "options":[{"id":"r","label":"Red"},{"id":"b","label":"Blue"}]}]})");
  // Arrives while the question is still unanswered, so it waits behind it: the first prompt shown
  // below is the question's.
  rig.request(json::value(9), "cursor/create_plan", R"({"toolCallId":"tp","name":"Fix","overview":"o","plan":"1. a"})");
  EXPECT_THAT(rig.take(), IsEmpty());
  EXPECT_EQ(rig.shown(), R"({"requestId":"cursor-q-1","sessionId":")" + rig.session->id +
                             R"(","toolInput":{"questions":[{"header":"Pick","id":"q1","multiSelect":true,"options":[{"description":"","label":"Red"},{"description":"","label":"Blue"}],"question":"Colour?"}]},"toolName":"AskUserQuestion","toolUseId":"tq","type":"permission_request"})");
  // The phone's question card sends the chosen labels keyed by the question.
  EXPECT_TRUE(rig.answer("allow", "", R"({"questions":[],"answers":{"Colour?":"Red, Blue"}})"));
  // The request ID on the phone is "cursor-q-1", but the agent gets back its own "q 1" with the
  // blank. The labels Red and Blue have become the option IDs "r" and "b".
  EXPECT_THAT(rig.take(),
              ElementsAre(Sent{R"("q 1")",
                               R"({"outcome":{"outcome":"answered","answers":[{"questionId":"q1","selectedOptionIds":["r","b"]}]}})"}));
  EXPECT_EQ(rig.shown(), R"({"requestId":"cursor-9","sessionId":")" + rig.session->id +
                             R"(","toolInput":{"name":"Fix","overview":"o","plan":"1. a"},"toolName":"ExitPlanModeV2","toolUseId":"tp","type":"permission_request"})");
  EXPECT_TRUE(rig.answer("deny"));
  // A rejection carries its reason even when the user wrote none.
  EXPECT_THAT(rig.take(), ElementsAre(Sent{"9", R"({"outcome":{"outcome":"rejected","reason":""}})"}));
}

// For a plan, "allowAlways" means the same as "allow". The user's message becomes the reason of a
// skip or a rejection.
TEST(CursorRequests, DenialsAndAcceptanceOfQuestionsAndPlans) {
  struct Case {
    const char* method;
    const char* behavior;
    const char* message;
    const char* reply;
  } cases[] = {
      {"cursor/ask_question", "deny", "not now", R"({"outcome":{"outcome":"skipped","reason":"not now"}})"},
      {"cursor/create_plan", "allow", "", R"({"outcome":{"outcome":"accepted"}})"},
      {"cursor/create_plan", "allowAlways", "", R"({"outcome":{"outcome":"accepted"}})"},
      {"cursor/create_plan", "deny", "shorter", R"({"outcome":{"outcome":"rejected","reason":"shorter"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.behavior);
    Rig rig;
    // One set of params serves both methods, as each reads its own keys. The edited plan sent with
    // the answer must not show up in the reply.
    rig.request(json::value(1), c.method, R"({"plan":"p","questions":[{"id":"q","prompt":"?","options":[]}]})");
    EXPECT_TRUE(rig.answer(c.behavior, c.message, R"({"plan":"edited"})"));
    EXPECT_THAT(rig.take(), ElementsAre(Sent{"1", c.reply}));
  }
}

// Params that cannot be used still get a normal result, cancelled or skipped, so the agent is not
// left waiting. Error codes are for an unknown method, a stopped turn and a missing session.
TEST(CursorRequests, BadParamsStoppedTurnsGoneSessionsAndOtherMethodsAreAnsweredAtOnce) {
  struct Case {
    const char* method;
    const char* params;
    const char* reply;
  } cases[] = {
      {"session/request_permission", R"({"toolCall":"x","options":[]})", R"({"outcome":{"outcome":"cancelled"}})"},
      {"session/request_permission", R"([])", R"({"outcome":{"outcome":"cancelled"}})"},
      {"cursor/ask_question", R"({"questions":[]})", R"({"outcome":{"outcome":"skipped"}})"},
      {"cursor/ask_question", R"({"questions":[{"id":1}]})", R"({"outcome":{"outcome":"skipped"}})"},
      {"cursor/create_plan", R"({"plan":5})", R"({"outcome":{"outcome":"cancelled"}})"},
      {"fs/read_text_file", R"({"path":"/etc/passwd"})", "-32601 unsupported Cursor request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    Rig rig;
    rig.request(json::value(4), c.method, c.params);
    EXPECT_THAT(rig.take(), ElementsAre(Sent{"4", c.reply}));
    EXPECT_EQ(rig.shown(), "");
  }

  Rig stopped;
  {
    // Set before the request arrives, under the mutex that guards the session's fields. The plan
    // is then refused without reaching the phone.
    std::lock_guard lock(stopped.session->mu);
    stopped.session->stopRequested = true;
  }
  stopped.request(json::value(5), "cursor/create_plan", R"({"plan":"p"})");
  EXPECT_THAT(stopped.take(), ElementsAre(Sent{"5", "-32600 turn was stopped"}));
  EXPECT_EQ(stopped.shown(), "");

  Rig gone;
  // The Rig's own pointer keeps the session object alive, but the manager no longer finds it by
  // its ID, and that lookup decides the reply.
  gone.manager.Delete(gone.session->id);
  gone.request(json::value(6), "cursor/create_plan", R"({"plan":"p"})");
  EXPECT_THAT(gone.take(), ElementsAre(Sent{"6", "-32602 Vantle session no longer exists"}));
}

// The question's reply differs from the other two: its protocol answer is "skipped", here without
// a reason because no user gave one.
TEST(CursorRequests, CancelAllAnswersEveryOpenRequestAndClearsThePrompts) {
  Rig rig;
  rig.request(json::value(1), "session/request_permission", permissionParams("execute", kTwoOptions));
  rig.request(json::value(2), "cursor/ask_question", R"({"questions":[{"id":"q","prompt":"?","options":[]}]})");
  rig.request(json::value(3), "cursor/create_plan", R"({"plan":"p"})");
  rig.requests.cancelAll(rig.session.get());
  EXPECT_THAT(rig.take(), ElementsAre(Sent{"1", R"({"outcome":{"outcome":"cancelled"}})"},
                                      Sent{"2", R"({"outcome":{"outcome":"skipped"}})"},
                                      Sent{"3", R"({"outcome":{"outcome":"cancelled"}})"}));
  EXPECT_EQ(rig.shown(), "");
  EXPECT_FALSE(rig.requests.open());
  // The prompts went together with the requests, so a late answer finds nothing to resolve.
  EXPECT_FALSE(rig.answer("allow"));
}

TEST(CursorRequests, AnAnswerMeetingACancellationIsDeliveredOnce) {
  Rig rig;
  rig.request(json::value(1), "session/request_permission", permissionParams("execute", kTwoOptions));
  // The turn ends while the phone's answer is being written.
  rig.beforeReply = [&] { rig.requests.cancelAll(nullptr); };
  // The hook calls cancelAll on this same thread in the middle of the write, so the reply must be
  // written with `mu_` released or the test would hang. The request has already left the open set,
  // so the cancellation finds nothing to answer and one reply goes out.
  EXPECT_TRUE(rig.answer("allow"));
  EXPECT_THAT(rig.take(), ElementsAre(Sent{"1", R"({"outcome":{"outcome":"selected","optionId":"once"}})"}));
}

TEST(CursorRequests, AFailedReplyLeavesTheRequestOpenUnlessCancelledMeanwhile) {
  Rig rig;
  rig.request(json::value(1), "session/request_permission", permissionParams("execute", kTwoOptions));
  rig.failWrites = true;
  // The failed write puts the request back, and the prompt stays on the session, so the second
  // answer below reaches the same request.
  EXPECT_FALSE(rig.answer("allow"));
  EXPECT_TRUE(rig.requests.open());
  rig.failWrites = false;
  EXPECT_TRUE(rig.answer("allow"));
  EXPECT_THAT(rig.take(), ElementsAre(Sent{"1", R"({"outcome":{"outcome":"selected","optionId":"once"}})"}));

  rig.request(json::value(2), "session/request_permission", permissionParams("execute", kTwoOptions));
  rig.failWrites = true;
  // This time the cancellation falls inside the failing write, when the request is out of the open
  // set and cancelAll cannot see it. Putting it back afterwards would leave it open although its
  // turn has ended, so it must stay closed.
  rig.beforeReply = [&] { rig.requests.cancelAll(nullptr); };
  EXPECT_FALSE(rig.answer("allow"));
  EXPECT_FALSE(rig.requests.open());
}

// Both IDs turn into "cursor-a-b", so the later request gets the suffix "-2". Without it the two
// would share one key, and an answer could reach the wrong request. The replies still carry "a b"
// and "a-b" as the agent sent them.
TEST(CursorRequests, IdsThatRenderAlikeKeepPromptsOfTheirOwn) {
  Rig rig;
  rig.request(json::value("a b"), "session/request_permission", permissionParams("execute", kTwoOptions));
  rig.request(json::value("a-b"), "cursor/create_plan", R"({"plan":"p"})");
  EXPECT_EQ(rig.shownId(), "cursor-a-b");
  EXPECT_TRUE(rig.answer("allow"));
  EXPECT_EQ(rig.shownId(), "cursor-a-b-2");
  EXPECT_TRUE(rig.answer("allow"));
  EXPECT_THAT(rig.take(), ElementsAre(Sent{R"("a b")", R"({"outcome":{"outcome":"selected","optionId":"once"}})"},
                                      Sent{R"("a-b")", R"({"outcome":{"outcome":"accepted"}})"}));
}

TEST(CursorRequests, TheMergedToolCallNamesThePrompt) {
  Rig rig;
  // A request that names only the call's ID, its kind announced by an earlier update.
  rig.requests.bind({.sessionID = rig.session->id,
                     .manager = &rig.manager,
                     .replies = rig.replies(),
                     .mergeTool = [](const CursorToolCall& call) {
                       // Stands in for the call's earlier updates: the request brings just the ID
                       // "t9", and the kind and path come from here. The kind "read" gives the
                       // name "Read" and, with no raw input, the location gives "file_path".
                       return CursorToolCall{.toolCallId = call.toolCallId,
                                             .kind = "read",
                                             .locations = std::vector<CursorToolLocation>{{.path = "a.txt"}}};
                     }});
  // The empty option list does no harm here, since options matter only when an answer is chosen
  // and this test stops at the prompt.
  rig.request(json::value(1), "session/request_permission", R"({"toolCall":{"toolCallId":"t9"},"options":[]})");
  json::object shown = parse(rig.shown()).as_object();
  EXPECT_EQ(shown["toolName"], "Read");
  EXPECT_EQ(jsonEncode(shown["toolInput"]), R"({"file_path":"a.txt"})");
  EXPECT_EQ(shown["toolUseId"], "t9");
}

}  // namespace
}  // namespace vantle::cursor
