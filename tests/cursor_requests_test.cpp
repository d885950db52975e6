// End-to-end: the Cursor agent's permission, question and plan requests of a queued turn
// are shown on the phone's live stream and answered through the permission route of
// `vantle run`; the fake agent logs the replies it got.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "cursor_e2e_support.h"
#include "running_server.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;
using ::testing::HasSubstr;

// A missing text, a parse failure and JSON that is not an object all come back as an empty object,
// so a caller has one thing to test: `empty()`.
json::object parsed(const std::optional<std::string>& text) {
  auto v = jsonParse(text.value_or(""));
  return v && v->is_object() ? v->as_object() : json::object{};
}

// Phone: the live stream and the permission route of the queued session's server.
struct Phone {
  explicit Phone(CursorRun& run) : agent(run.sandbox, run.env()), events(agent.port, agent.token) {}
  std::pair<int, std::string> answer(const std::string& json) {
    // The route takes the session from the path, so the JSON carries just the decision; a
    // `requestId` in it is optional, and the steps below leave it out.
    Reply r = agent.post("/v2/sessions/" + kId + "/permission", json);
    return {r.status, body(r)};
  }
  // prompt: the next prompt shown for `tool`.
  json::object prompt(const std::string& tool) {
    return parsed(events.next("permission_request", "\"toolName\":\"" + tool + "\"", 60s));
  }
  // `agent` must stay declared before `events`: members are built in this order, and the stream
  // needs the port and token of a server that already exists.
  Running agent;
  Events events;
};

bool logHas(const std::string& log, const std::string& line) {
  // The agent is another process, so its log line may land after the phone's answer has returned;
  // hence the polling. A file that is not there yet reads as empty and is tried again. The whole
  // log is searched each time, so the lines looked for in one test must differ from each other.
  return vantle::testing::waitUntil([&] { return readFile(log).value_or("").find(line) != std::string::npos; });
}

TEST(CursorRequests, ThePhoneAnswersPermissionsQuestionsAndPlans) {
  // The trailing space keeps the directives apart when the string is repeated. `allow_always` is
  // offered first, so a plain "allow" that ends up as `opt-allow_once` was matched by kind and not
  // by position.
  const std::string permission = "[[permission execute allow_always,allow_once,reject_once]] ";
  CursorRun run;
  // The order of these directives must match the order of `steps` below, as each step answers the
  // next prompt of its tool.
  run.queue(permission + permission + permission + "[[question]] [[question]] [[createplan]] [[createplan]] [[unsupported]] " +
            "[[text done]]");
  Phone phone(run);
  Server& server = phone.agent.server;
  ASSERT_TRUE(phone.agent.ready) << server.err();

  json::object first = phone.prompt("Bash");
  ASSERT_FALSE(first.empty()) << server.err();
  EXPECT_THAT(std::string(first["requestId"].as_string()), ::testing::MatchesRegex("cursor-[0-9]+"));
  EXPECT_EQ(jsonEncode(first["toolInput"]), R"({"command":"ls","description":"A execute tool"})");
  // An answer that names another request is refused with 409 and must leave the shown one pending:
  // the first step below still answers it and gets 200.
  EXPECT_EQ(phone.answer(R"({"behavior":"allow","requestId":"cursor-old"})").first, 409);

  // What the phone's question card sends: the input it was shown, with the chosen labels.
  auto withAnswers = [](json::object shown) {
    // The answer is keyed by the question's text and joins the chosen labels with a comma.
    // "Colour?" with "Blue, Red" must reach the agent as question `colour` with the option IDs `b`
    // and `r`, in that order.
    json::object input = shown["toolInput"].as_object();
    input["answers"] = json::object{{"Colour?", "Blue, Red"}};
    return jsonEncode(json::object{{"behavior", "allow"}, {"updatedInput", input}});
  };
  // `body` is given the shown prompt because an answered question sends its input back; the other
  // steps ignore it.
  struct Step {
    const char* tool;
    std::function<std::string(json::object)> body;
    const char* reply;  // what the agent got
  } steps[] = {
      {"Bash", [](json::object) { return R"({"behavior":"allow"})"; },
       R"(reply permission {"outcome":{"outcome":"selected","optionId":"opt-allow_once"}})"},
      {"Bash", [](json::object) { return R"({"behavior":"allowAlways"})"; },
       R"(reply permission {"outcome":{"outcome":"selected","optionId":"opt-allow_always"}})"},
      {"Bash", [](json::object) { return R"({"behavior":"deny"})"; },
       R"(reply permission {"outcome":{"outcome":"selected","optionId":"opt-reject_once"}})"},
      {"AskUserQuestion", withAnswers,
       R"(reply question {"outcome":{"outcome":"answered","answers":[{"questionId":"colour","selectedOptionIds":["b","r"]}]}})"},
      {"AskUserQuestion", [](json::object) { return R"({"behavior":"deny"})"; },
       R"(reply question {"outcome":{"outcome":"skipped","reason":""}})"},
      {"ExitPlanModeV2", [](json::object) { return R"({"behavior":"deny","message":"smaller steps","updatedInput":{"plan":"1. a"}})"; },
       R"(reply createplan {"outcome":{"outcome":"rejected","reason":"smaller steps"}})"},
      {"ExitPlanModeV2", [](json::object) { return R"({"behavior":"allow","updatedInput":{"plan":"1. sweep"}})"; },
       R"(reply createplan {"outcome":{"outcome":"accepted"}})"},
  };
  bool firstStep = true;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.reply);
    // The first prompt was already taken from the stream for the checks above. Waiting for another
    // one here would leave it unanswered.
    json::object shown = firstStep ? first : phone.prompt(step.tool);
    firstStep = false;
    ASSERT_FALSE(shown.empty()) << server.err();
    // Both plan prompts must show the same input, so the edited plan "1. a" sent with the first
    // one's denial must not turn up in the second.
    if (std::string(step.tool) == "ExitPlanModeV2") {
      EXPECT_EQ(jsonEncode(shown["toolInput"]), R"({"name":"Tidy","overview":"Tidy up","plan":"1. sweep"})");
    }
    auto answered = phone.answer(step.body(shown));
    EXPECT_EQ(answered.first, 200) << answered.second;
    // Status 200 only shows that the route took the answer; the log shows what it became for the
    // agent.
    EXPECT_TRUE(logHas(run.log, step.reply)) << readFile(run.log).value_or("");
  }
  // A request the server does not know gets an error reply, and the turn still ends "ok" below.
  EXPECT_TRUE(logHas(run.log, R"(reply unsupported {"error":-32601})"));

  json::object saved = finish(server, run.metaPath);
  ASSERT_FALSE(saved.empty()) << server.err();
  EXPECT_EQ(saved["lastTurn"].at("outcome"), "ok") << server.err();
  EXPECT_THAT(server.err(), HasSubstr("cursor: unsupported request cursor/unheard_of"));
}

TEST(CursorRequests, StopCancelsTheShownRequestAndALateAnswerFindsNothing) {
  CursorRun run;
  run.queue("[[permission execute allow_once,reject_once]] [[hold]]");
  Phone phone(run);
  Server& server = phone.agent.server;
  ASSERT_TRUE(phone.agent.ready) << server.err();
  json::object permission = phone.prompt("Bash");
  ASSERT_FALSE(permission.empty()) << server.err();

  EXPECT_EQ(phone.agent.post("/v2/sessions/" + kId + "/stop", "").status, 200);
  EXPECT_TRUE(logHas(run.log, R"(reply permission {"outcome":{"outcome":"cancelled"}})"));
  // The late answer has to wait for this event. Sent earlier, it could race with the cancellation
  // and find the request still pending.
  ASSERT_TRUE(phone.events.next("permission_resolved", "", 30s));
  auto late = phone.answer(R"({"behavior":"allow"})");
  // With nothing pending the route gives 400, unlike the 409 for a wrong ID while a request is
  // shown.
  EXPECT_EQ(late.first, 400);
  EXPECT_THAT(late.second, HasSubstr("No pending permission"));
  json::object saved = finish(server, run.metaPath);
  ASSERT_FALSE(saved.empty()) << server.err();
  EXPECT_EQ(saved["lastTurn"].at("outcome"), "interrupted") << server.err();
}

TEST(CursorRequests, BypassModeAnswersAPermissionWithoutThePhone) {
  CursorRun run;
  run.queue("[[permission execute allow_always,allow_once,reject_once]] [[text done]]");
  auto meta = jsonParse(readFile(run.metaPath).value_or(""));
  ASSERT_TRUE(meta && meta->is_object());
  // The mode is written before the server is constructed, so it is in place when the queued turn
  // starts.
  meta->as_object()["permissionMode"] = "bypassPermissions";
  ASSERT_TRUE(writeFileInPlace(run.metaPath, jsonEncode(*meta), 0600));
  // No phone is connected here, so the turn can only get past its permission if the server answers
  // by itself.
  Server server(run.sandbox, testutil::freePort(), run.env());
  json::object saved = finish(server, run.metaPath);
  ASSERT_FALSE(saved.empty()) << server.err();
  EXPECT_EQ(saved["lastTurn"].at("outcome"), "ok") << server.err();
  // Even with `allow_always` on offer, the automatic answer picks the option that allows this one
  // call.
  EXPECT_TRUE(logHas(run.log, R"(reply permission {"outcome":{"outcome":"selected","optionId":"opt-allow_once"}})"));
}

}  // namespace
}  // namespace vantle
