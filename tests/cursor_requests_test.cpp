// End-to-end: the Cursor agent's permission, question and plan requests of a queued turn
// are shown on the phone's live stream and answered through the permission route of
// `vantle run`; the fake agent logs the replies it got.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

json::object parsed(const std::optional<std::string>& text) {
  auto v = jsonParse(text.value_or(""));
  return v && v->is_object() ? v->as_object() : json::object{};
}

// Phone: the live stream and the permission route of the queued session's server.
struct Phone {
  explicit Phone(CursorRun& run) : agent(run.sandbox, run.env()), events(agent.port, agent.token) {}
  std::pair<int, std::string> answer(const std::string& json) {
    Reply r = agent.post("/v2/sessions/" + kId + "/permission", json);
    return {r.status, body(r)};
  }
  // prompt: the next prompt shown for `tool`.
  json::object prompt(const std::string& tool) {
    return parsed(events.next("permission_request", "\"toolName\":\"" + tool + "\"", 60s));
  }
  Running agent;
  Events events;
};

bool logHas(const std::string& log, const std::string& line) {
  return vantle::testing::waitUntil([&] { return readFile(log).value_or("").find(line) != std::string::npos; });
}

TEST(CursorRequests, ThePhoneAnswersPermissionsQuestionsAndPlans) {
  CursorRun run;
  run.queue("[[permission execute allow_always,allow_once,reject_once]] [[question]] [[plan]] [[unsupported]] "
            "[[text done]]");
  Phone phone(run);
  Server& server = phone.agent.server;
  ASSERT_TRUE(phone.agent.ready) << server.err();

  json::object permission = phone.prompt("Bash");
  ASSERT_FALSE(permission.empty()) << server.err();
  const std::string requestId(permission["requestId"].as_string());
  EXPECT_THAT(requestId, ::testing::MatchesRegex("cursor-[0-9]+"));
  EXPECT_EQ(jsonEncode(permission["toolInput"]), R"({"command":"ls","description":"A execute tool"})");
  EXPECT_EQ(phone.answer(R"({"behavior":"allow","requestId":"cursor-old"})").first, 409);
  auto allowed = phone.answer(R"({"behavior":"allow","requestId":")" + requestId + R"("})");
  EXPECT_EQ(allowed.first, 200) << allowed.second;
  EXPECT_TRUE(logHas(run.log, R"(reply permission {"outcome":{"outcome":"selected","optionId":"opt-allow_once"}})"));

  json::object question = phone.prompt("AskUserQuestion");
  ASSERT_FALSE(question.empty()) << server.err();
  // What the phone's question card sends: the input it was shown, with the chosen labels.
  json::object input = question["toolInput"].as_object();
  input["answers"] = json::object{{"Colour?", "Blue, Red"}};
  auto answered = phone.answer(jsonEncode(json::object{{"behavior", "allow"}, {"updatedInput", input}}));
  EXPECT_EQ(answered.first, 200) << answered.second;
  EXPECT_TRUE(logHas(
      run.log,
      R"(reply question {"outcome":{"outcome":"answered","answers":[{"questionId":"colour","selectedOptionIds":["b","r"]}]}})"));

  json::object plan = phone.prompt("ExitPlanModeV2");
  ASSERT_FALSE(plan.empty()) << server.err();
  EXPECT_EQ(jsonEncode(plan["toolInput"]), R"({"name":"Tidy","overview":"Tidy up","plan":"1. sweep"})");
  auto rejected = phone.answer(R"({"behavior":"deny","message":"smaller steps","updatedInput":{"plan":"1. a"}})");
  EXPECT_EQ(rejected.first, 200) << rejected.second;
  EXPECT_TRUE(logHas(run.log, R"(reply plan {"outcome":{"outcome":"rejected","reason":"smaller steps"}})"));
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
  ASSERT_TRUE(phone.events.next("permission_resolved", "", 30s));
  auto late = phone.answer(R"({"behavior":"allow"})");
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
  meta->as_object()["permissionMode"] = "bypassPermissions";
  ASSERT_TRUE(writeFileInPlace(run.metaPath, jsonEncode(*meta), 0600));
  Server server(run.sandbox, testutil::freePort(), run.env());
  json::object saved = finish(server, run.metaPath);
  ASSERT_FALSE(saved.empty()) << server.err();
  EXPECT_EQ(saved["lastTurn"].at("outcome"), "ok") << server.err();
  EXPECT_TRUE(logHas(run.log, R"(reply permission {"outcome":{"outcome":"selected","optionId":"opt-allow_once"}})"));
}

}  // namespace
}  // namespace vantle
