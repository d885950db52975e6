// Turns of the real Claude Code CLI against the fake model server: text, resume, options,
// tool permissions, questions, steering and stopping.
#include <algorithm>
#include <csignal>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/claude/ask_rules_cases.h"
#include "agent/claude/claude_test_fixture.h"
#include "agent/claude/control_request.h"
#include "agent/core/config/host_hint.h"
#include "agent/core/config/pricing.h"
#include "agent/core/events/permission_queue.h"
#include "tests/fakes/fake_model_server.h"

namespace vantle::claude {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RealCliFixture;
using vantle::testing::FakeModelServer;
using vantle::testing::realClaudeBin;

// textOf: every text of a request body, for looking for what the CLI sent.
std::string textOf(const json::object& body) { return jsonEncode(body); }

size_t occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ClaudeCliTest : public RealCliFixture {
 protected:
  ClaudeOptions backendOptions() override {
    ClaudeOptions options = RealCliFixture::backendOptions();
    // Tests change the settings between turns: read them afresh for each request.
    options.askRules = {.maxAge = 0ms, .home = [this] { return home(); }};
    return options;
  }

  std::vector<json::object> turnDone() { return live.settled("turn_done"); }

  int results() {
    int n = 0;
    for (auto& d : live.streamData()) n += d["type"] == "result";
    return n;
  }

  // steerIn: a further message into the running turn.
  void steerIn(const std::string& prompt, int64_t userMsgSeq = 0) {
    core::QueuedTurn steer;
    steer.prompt = prompt;
    steer.userMsgSeq = userMsgSeq;
    ASSERT_TRUE(backend->Steer(*session, steer));
  }

  // awaitPermission: the shown permission request for `tool`.
  json::object awaitPermission(std::string_view tool) {
    json::object found;
    EXPECT_TRUE(live.waitFor([&] {
      for (auto& e : live.named("permission_request")) {
        if (jsonString(e, "toolName") == tool) {
          found = e;
          return true;
        }
      }
      return false;
    })) << "no permission request for " << tool;
    return found;
  }

  // answer: writes a decision into the running CLI, as the answer endpoint does.
  void answer(const json::object& decision) {
    std::shared_ptr<core::CliInputWriter> in;
    {
      std::lock_guard lock(session->mu);
      in = session->currentStdin;
    }
    ASSERT_TRUE(in);
    ASSERT_TRUE(in->writeJSON(decision));
  }

  void awaitTextDelta() {
    ASSERT_TRUE(live.waitFor([&] {
      for (auto& d : live.streamData()) {
        if (d["type"] == "stream_event" && jsonEncode(d).find("text_delta") != std::string::npos) return true;
      }
      return false;
    }));
  }
};

TEST_F(ClaudeCliTest, TextTurnEndsOkWithTokensAndCost) {
  runTurn("hello there");
  auto done = turnDone();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["outcome"], "ok");
  EXPECT_FALSE(done[0].contains("exitCode"));

  std::vector<std::string> types;
  for (auto& d : live.streamData()) types.push_back(std::string(d["type"].as_string()));
  EXPECT_THAT(types, Contains("system"));
  EXPECT_THAT(types, Contains("assistant"));
  EXPECT_THAT(types, Contains("result"));

  std::lock_guard lock(session->mu);
  ASSERT_EQ(session->cachedStats.models.size(), 1u);
  const auto& [model, usage] = *session->cachedStats.models.begin();
  EXPECT_EQ(usage.output, 20);
  EXPECT_GT(usage.input, 0);
  EXPECT_DOUBLE_EQ(usage.cost, session->services().pricing->modelCostUSD(model, usage.input, 20, 0, 0));
  EXPECT_DOUBLE_EQ(session->cachedStats.totalCost, usage.cost);
  EXPECT_EQ(session->cachedStats.turns, 1);
  EXPECT_FALSE(session->model.empty());
  EXPECT_EQ(session->currentProcess, nullptr);
}

TEST_F(ClaudeCliTest, SecondTurnResumesTheConversation) {
  runTurn("first question");
  runTurn("second question");
  auto argv = argvs();
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_THAT(argv[0], Contains("--session-id"));
  EXPECT_THAT(argv[1], Contains("--resume"));
  EXPECT_THAT(argv[1], Contains(session->id));
  auto sent = server_->messageRequests();
  ASSERT_FALSE(sent.empty());
  std::string last = textOf(sent.back());
  EXPECT_THAT(last, HasSubstr("first question"));
  EXPECT_THAT(last, HasSubstr("Hello from the fake model."));
  EXPECT_THAT(last, HasSubstr("second question"));
  auto done = turnDone();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1]["outcome"], "ok");
}

TEST_F(ClaudeCliTest, ModelEffortAndHostHintReachTheModel) {
  {
    std::lock_guard lock(session->mu);
    session->model = "claude-opus-5";
    session->effort = "low";
  }
  runTurn("hi");
  auto sent = server_->messageRequests();
  ASSERT_FALSE(sent.empty());
  json::object body = sent.back();
  EXPECT_EQ(body["model"], "claude-opus-5");
  ASSERT_TRUE(body["output_config"].is_object());
  EXPECT_EQ(body["output_config"].as_object()["effort"], "low");
  EXPECT_THAT(jsonEncode(body["system"], JsonEscape::kRaw),
              HasSubstr(jsonEncode(json::string(core::hostSystemHintFor("")), JsonEscape::kRaw)
                            .substr(1, 40)));
}

TEST_F(ClaudeCliTest, BashIsAllowedDeniedOrRunWithChangedInput) {
  struct Case {
    std::string name;
    std::function<json::object(const json::object& request)> decide;
  };
  const Case cases[] = {
      {"allow",
       [](const json::object& r) {
         return allowResponse(r.at("requestId").as_string(), r.at("toolInput"),
                              r.at("toolUseId").as_string());
       }},
      {"deny",
       [](const json::object& r) {
         return denyResponse(r.at("requestId").as_string(), "not today, thanks",
                             r.at("toolUseId").as_string());
       }},
      {"change",
       [](const json::object& r) {
         json::object input = r.at("toolInput").as_object();
         input["command"] = "echo changed > change-other.txt";
         return allowResponse(r.at("requestId").as_string(), input, r.at("toolUseId").as_string());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = live.named("permission_request").size();
    startTurn("[[bash:echo ran > " + c.name + ".txt]]");
    ASSERT_TRUE(live.waitFor([&] { return live.named("permission_request").size() > before; }));
    json::object request = live.named("permission_request").back();
    EXPECT_EQ(request["toolName"], "Bash");
    answer(c.decide(request));
    joinTurns();
    EXPECT_EQ(turnDone().back()["outcome"], "ok");
  }
  EXPECT_EQ(readFile(joinPath(project(), "allow.txt")).value_or(""), "ran\n");
  EXPECT_FALSE(pathExists(joinPath(project(), "deny.txt")));
  EXPECT_FALSE(pathExists(joinPath(project(), "change.txt")));
  EXPECT_EQ(readFile(joinPath(project(), "change-other.txt")).value_or(""), "changed\n");
  // The denial's message reached the model as the tool's error result.
  bool denialSent = false;
  for (auto& body : server_->messageRequests()) {
    std::string text = textOf(body);
    if (text.find("not today, thanks") != std::string::npos &&
        text.find(R"("is_error":true)") != std::string::npos) {
      denialSent = true;
    }
  }
  EXPECT_TRUE(denialSent);
}

TEST_F(ClaudeCliTest, BypassModeAllowsBashButAskRulesStillAsk) {
  {
    std::lock_guard lock(session->mu);
    session->permissionMode = "bypassPermissions";
  }
  ASSERT_TRUE(mkdirAll(joinPath(project(), ".claude"), 0755));
  ASSERT_TRUE(writeFileInPlace(joinPath(project(), ".claude/settings.json"),
                               R"j({"permissions":{"ask":["Bash(touch:*)"]}})j", 0644));
  runTurn("[[bash:echo auto > auto.txt]]");
  EXPECT_EQ(readFile(joinPath(project(), "auto.txt")).value_or(""), "auto\n");
  EXPECT_TRUE(live.named("permission_request").empty());

  // One simple command of a compound line matches the rule, so the phone is asked.
  startTurn("[[bash:echo a > a.txt && touch b.txt]]");
  json::object request = awaitPermission("Bash");
  answer(denyResponse(request["requestId"].as_string(), "no", request["toolUseId"].as_string()));
  joinTurns();
  EXPECT_FALSE(pathExists(joinPath(project(), "b.txt")));
}

// A conversation the CLI last ran in plan mode, then switched to "Ask before acting": the
// resumed CLI runs in the session's mode, so Bash is put to the phone, not refused unseen.
TEST_F(ClaudeCliTest, ATurnAfterPlanModeRunsInTheModeTheSessionAsks) {
  for (const std::string mode : {"default", "bypassPermissions"}) {
    SCOPED_TRACE(mode);
    {
      std::lock_guard lock(session->mu);
      session->permissionMode = "plan";
    }
    runTurn("think it over first");
    {
      std::lock_guard lock(session->mu);
      session->permissionMode = mode;
    }
    const size_t shownBefore = live.named("permission_request").size();
    const size_t doneBefore = live.named("turn_done").size();
    const std::string file = mode + ".txt";
    startTurn("[[bash:echo ran > " + file + "]]");
    bool shown = false;
    EXPECT_TRUE(live.waitFor([&] {
      auto requests = live.named("permission_request");
      if (!shown && requests.size() > shownBefore) {
        shown = true;
        const json::object& r = requests.back();
        EXPECT_EQ(r.at("toolName"), "Bash");
        answer(allowResponse(r.at("requestId").as_string(), r.at("toolInput"), r.at("toolUseId").as_string()));
      }
      return live.named("turn_done").size() > doneBefore;
    }, 120s));
    joinTurns();
    EXPECT_EQ(shown, mode == "default") << "Bash was put to the phone in bypass mode, or not in default";
    EXPECT_EQ(readFile(joinPath(project(), file)).value_or(""), "ran\n");
    const std::vector<std::string> argv = argvs().back();
    auto flag = std::find(argv.begin(), argv.end(), "--permission-mode");
    ASSERT_NE(flag, argv.end());
    ASSERT_NE(flag + 1, argv.end());
    EXPECT_EQ(*(flag + 1), "default");
  }
}

// The phone approves a plan: the CLI leaves plan mode, and so does the session, back to the
// mode it had before (or "default"), saved and shown, and the next turn starts in it.
TEST_F(ClaudeCliTest, AnApprovedPlanReturnsTheSessionToItsModeBeforePlan) {
  struct Case {
    std::string before;  // as the update endpoint left it when the phone chose plan mode
    std::string after;
  } cases[] = {{"acceptEdits", "acceptEdits"}, {"", "default"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    {
      std::lock_guard lock(session->mu);
      session->permissionMode = "plan";
      session->modeBeforePlan = c.before;
    }
    const size_t shownBefore = live.named("permission_request").size();
    startTurn("[[plan]]");
    ASSERT_TRUE(live.waitFor([&] { return live.named("permission_request").size() > shownBefore; }));
    const json::object request = live.named("permission_request").back();
    EXPECT_EQ(request.at("toolName"), "ExitPlanMode");
    const size_t listsBefore = live.named("sessions_update").size();
    EXPECT_EQ(backend->AnswerPrompt(*session, std::string(request.at("requestId").as_string()), "allow", "", nullptr),
              core::Backend::PromptAnswer::kAnswered);
    joinTurns();
    EXPECT_EQ(turnDone().back()["outcome"], "ok");
    {
      std::lock_guard lock(session->mu);
      EXPECT_EQ(session->permissionMode, c.after);
    }
    EXPECT_THAT(readFile(manager_->metaPath(session->id)).value_or(""),
                HasSubstr(R"("permissionMode":")" + c.after + R"(")"));
    EXPECT_GT(live.named("sessions_update").size(), listsBefore);
    runTurn("now do it");
    const std::vector<std::string> argv = argvs().back();
    auto flag = std::find(argv.begin(), argv.end(), "--permission-mode");
    ASSERT_NE(flag, argv.end());
    ASSERT_NE(flag + 1, argv.end());
    EXPECT_EQ(*(flag + 1), c.after);
  }
}

// The ask-rule table checked against the CLI itself. A session in bypassPermissions mode
// runs the CLI in its default mode, where it asks (sends can_use_tool) for some calls on
// its own; a call it runs unasked without the rule and asks for with it shows the rule's
// effect, and there the agent must ask too.
TEST_F(ClaudeCliTest, AskRulesAskWhereverTheCLIAsks) {
  {
    std::lock_guard lock(session->mu);
    session->permissionMode = "bypassPermissions";
  }
  vantle::testing::LogCapture log;
  for (const char* folder : {"/.claude", "/src/a", "/lib", "/secrets", "/.ssh"}) {
    ASSERT_TRUE(mkdirAll(project() + folder, 0755));
  }
  ASSERT_TRUE(mkdirAll(home() + "/.ssh", 0700));
  for (const std::string& file : {project() + "/.env", project() + "/sub/.env", project() + "/src/a/b.c",
                                  project() + "/lib/a.c", project() + "/secrets/k",
                                  home() + "/.ssh/id", project() + "/.ssh/id"}) {
    ASSERT_TRUE(mkdirAll(dirName(file), 0755));
    ASSERT_TRUE(writeFileInPlace(file, "x\n", 0644));
  }
  // run: one turn making the case's call under `rules`: whether the CLI asked, and
  // whether the agent put it to the phone (then it is denied).
  auto run = [&](const AskCase& c, const std::string& value, json::array rules) {
    json::object settings{{"permissions", json::object{{"ask", std::move(rules)}}},
                          {"skipWebFetchPreflight", true}};
    EXPECT_TRUE(writeFileInPlace(project() + "/.claude/settings.json", jsonEncode(settings), 0644));
    json::object input{{c.key, value}};
    if (c.tool == "WebFetch") input["prompt"] = "summarise";
    const std::string prompt = c.tool == "Bash" ? "[[bash:" + value + "]]"
                                                : "[[tool:" + c.tool + " " + jsonEncode(input) + "]]";
    const std::string cliAsks = "control_request: can_use_tool " + c.tool;
    const size_t asksBefore = occurrences(log.text(), cliAsks);
    const size_t shownBefore = live.named("permission_request").size();
    const size_t doneBefore = live.named("turn_done").size();
    startTurn(prompt);
    bool shown = false;
    EXPECT_TRUE(live.waitFor([&] {
      auto requests = live.named("permission_request");
      if (!shown && requests.size() > shownBefore) {
        shown = true;
        json::object r = requests.back();
        answer(denyResponse(r["requestId"].as_string(), "no", r["toolUseId"].as_string()));
      }
      return live.named("turn_done").size() > doneBefore;
    }, 120s));
    joinTurns();
    return std::pair{occurrences(log.text(), cliAsks) > asksBefore, shown};
  };
  int shownByTheCLI = 0;
  for (const AskCase& c : kAskCases) {
    if (!c.runsInCLI) continue;
    const std::string value = c.valueAt(project(), home());
    SCOPED_TRACE(c.rule + " / " + c.tool + " " + value);
    const bool askedAnyway = run(c, value, {}).first;
    auto [cliAsked, agentAsked] = run(c, value, {json::string(c.rule)});
    EXPECT_EQ(agentAsked, c.agent);
    if (askedAnyway) continue;
    ++shownByTheCLI;
    EXPECT_EQ(cliAsked, c.cli) << "the table says otherwise than the CLI";
    EXPECT_TRUE(agentAsked || !cliAsked) << "the CLI asked and the agent allowed";
  }
  EXPECT_GE(shownByTheCLI, 5);
}

TEST_F(ClaudeCliTest, QuestionGoesToThePhoneAndAStopWithdrawsIt) {
  {
    std::lock_guard lock(session->mu);
    session->permissionMode = "bypassPermissions";
    session->allowedTools.insert("AskUserQuestion");
  }
  startTurn("[[ask]]");
  json::object request = awaitPermission("AskUserQuestion");
  EXPECT_THAT(jsonEncode(request["toolInput"]), HasSubstr("Which colour?"));
  EXPECT_EQ(core::shownPermissionRecord(*session).empty(), false);
  turns_->Stop(*session);
  joinTurns();
  ASSERT_EQ(turnDone().size(), 1u);
  EXPECT_EQ(turnDone()[0]["outcome"], "interrupted");
  EXPECT_TRUE(core::shownPermissionRecord(*session).empty());
  EXPECT_FALSE(live.named("permission_resolved").empty());
}

TEST_F(ClaudeCliTest, SteerWhileTextStreamsGivesTwoResultsAndOneTurn) {
  startTurn("[[slow]] first");
  awaitTextDelta();
  core::QueuedTurn steer;
  steer.prompt = "steered words";
  EXPECT_TRUE(backend->Steer(*session, steer));
  joinTurns();
  int results = 0;
  for (auto& d : live.streamData()) results += d["type"] == "result";
  EXPECT_EQ(results, 2);
  auto done = turnDone();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["outcome"], "ok");
  EXPECT_THAT(textOf(server_->messageRequests().back()), HasSubstr("steered words"));
  // Once the turn has ended nothing more can be steered in.
  EXPECT_FALSE(backend->Steer(*session, steer));
}

TEST_F(ClaudeCliTest, ModelChangeRightAfterASteeredResultStillEndsTheTurn) {
  // The CLI answers a model change with a replayed command line and no result; that line
  // must not keep standard input open after the turn's last result.
  startTurn("[[slow]] first");
  awaitTextDelta();
  steerIn("steered words");
  ASSERT_TRUE(live.waitFor([&] { return results() >= 1; }));
  answer(json::object{{"type", "control_request"},
                      {"request_id", "model-change"},
                      {"request", json::object{{"subtype", "set_model"}, {"model", "claude-opus-5"}}}});
  bool ended = live.waitFor([&] { return !live.named("turn_done").empty(); }, 30s);
  if (!ended) turns_->Stop(*session);  // so that the test itself ends
  joinTurns();
  ASSERT_TRUE(ended) << "the turn did not end after the model change";
  EXPECT_EQ(turnDone()[0]["outcome"], "ok");
  bool replayed = false;
  for (auto& d : live.streamData()) {
    replayed |= d["type"] == "user" && jsonEncode(d).find("Set model to") != std::string::npos;
  }
  EXPECT_TRUE(replayed) << "the CLI gave no replayed line for the model change";
}

// SteerCrashTest: a steered message and a CLI that dies while it runs.
class SteerCrashTest : public ClaudeCliTest {
 protected:
  ClaudeOptions backendOptions() override {
    ClaudeOptions options = ClaudeCliTest::backendOptions();
    // The input stays open after each result, so the CLI is still there to be killed.
    options.timings.stream.afterSteeredResult = 60s;
    return options;
  }

  // awaitTranscript: the CLI has written the conversation, so a later turn can resume it
  // (a CLI killed before that leaves nothing to resume, which is not what these tests are about).
  // Its first lines are bookkeeping; only the user's message makes it resumable.
  void awaitTranscript() {
    const std::string name = session->id + ".jsonl";
    ASSERT_TRUE(live.waitFor([&] {
      std::error_code ec;
      for (std::filesystem::recursive_directory_iterator it(home() + "/.claude/projects", ec), end;
           !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != name) continue;
        return readFile(it->path().string()).value_or("").find(R"("type":"user")") != std::string::npos;
      }
      return false;
    }));
  }

  // steerAsTheSendHandlerDoes: the send is recorded as running, then written in.
  void steerAsTheSendHandlerDoes(const std::string& prompt) {
    core::QueuedTurn steer;
    steer.prompt = prompt;
    {
      std::lock_guard lock(session->mu);
      steer.userMsgSeq = ++session->acceptedMsgSeq;
      session->activeSends.push_back(steer);
    }
    steerIn(prompt, steer.userMsgSeq);
  }

  void killCli() {
    std::lock_guard lock(session->mu);
    ASSERT_TRUE(session->currentProcess);
    session->currentProcess->KillGroup(SIGKILL);
  }
};

TEST_F(SteerCrashTest, ASteerTheCliNeverTookUpRunsNextAfterACrash) {
  startTurn("[[slow]] first");
  awaitTextDelta();
  awaitTranscript();
  steerAsTheSendHandlerDoes("steered words");
  killCli();
  joinTurns();
  // The steered message runs as the next turn.
  ASSERT_TRUE(live.waitFor([&] { return live.named("turn_done").size() >= 2; }));
  auto done = turnDone();
  EXPECT_EQ(done[0]["outcome"], "error");
  EXPECT_EQ(done[1]["outcome"], "ok");
  EXPECT_THAT(textOf(server_->messageRequests().back()), HasSubstr("steered words"));
  ASSERT_TRUE(live.waitFor([&] {
    std::lock_guard lock(session->mu);
    return !session->processing && session->queue.empty();
  }));
}

TEST_F(ClaudeCliTest, ATurnAfterACliKilledBeforeItStoredTheConversationStartsIt) {
  // Killed as soon as it started, the CLI has not written the conversation: resuming it
  // would fail with "No conversation found", so the next turn opens it under the same ID.
  startTurn("[[slow]] first");
  ASSERT_TRUE(live.waitFor([&] {
    std::lock_guard lock(session->mu);
    if (!session->currentProcess) return false;
    session->currentProcess->KillGroup(SIGKILL);
    return true;
  }));
  joinTurns();
  EXPECT_FALSE(backend->ConversationExists(*session));
  runTurn("second");
  ASSERT_TRUE(live.waitFor([&] { return live.named("turn_done").size() == 2; }));
  auto done = live.named("turn_done");
  EXPECT_EQ(done[1]["outcome"], "ok");
  EXPECT_TRUE(backend->ConversationExists(*session));
  // The session has a message, yet the turn queue opened the conversation afresh; once the
  // CLI has it, the next turn resumes it.
  runTurn("third");
  auto argv = argvs();
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_THAT(argv[1], Contains("--session-id"));
  EXPECT_THAT(argv[1], Not(Contains("--resume")));
  EXPECT_THAT(argv[2], Contains("--resume"));
}

TEST_F(SteerCrashTest, ASteerTheCliAnsweredIsNotRunAgainAfterACrash) {
  startTurn("[[slow]] first");
  awaitTextDelta();
  steerAsTheSendHandlerDoes("steered words");
  ASSERT_TRUE(live.waitFor([&] { return results() >= 2; }));
  killCli();
  joinTurns();
  auto done = turnDone();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["outcome"], "error");
  // Nothing was queued again: the turn loop has nothing left to start.
  std::lock_guard lock(session->mu);
  EXPECT_TRUE(session->queue.empty());
  EXPECT_FALSE(session->processing);
}

// ClaudeStopTest: a grace before the kill so long that only the CLI's own answer to the
// interrupt can end a stopped turn before it.
class ClaudeStopTest : public ClaudeCliTest {
 protected:
  static constexpr auto kGrace = 60s;
  ClaudeOptions backendOptions() override {
    ClaudeOptions options = ClaudeCliTest::backendOptions();
    options.timings.interruptGrace = kGrace;
    return options;
  }
};

TEST_F(ClaudeStopTest, StopEndsTheTurnInterruptedWithoutAKill) {
  vantle::testing::LogCapture log;
  startTurn("[[slow]] long answer");
  awaitTextDelta();
  auto t0 = std::chrono::steady_clock::now();
  turns_->Stop(*session);
  joinTurns();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kGrace);
  auto done = turnDone();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["outcome"], "interrupted");
  EXPECT_FALSE(log.contains("ignored interrupt"));
  bool interruptedResult = false;
  for (auto& d : live.streamData()) {
    interruptedResult |= d["type"] == "result" && d["subtype"] == "error_during_execution";
  }
  EXPECT_TRUE(interruptedResult);
  std::lock_guard lock(session->mu);
  EXPECT_TRUE(session->queue.empty());
}

TEST_F(ClaudeStopTest, DeletingARunningSessionReturnsOnceTheCliHasExited) {
  // The deletion holds the dispatch lock that the turn's completion needs, so the stop
  // must notice the CLI's own exit instead of waiting out the whole grace.
  vantle::testing::LogCapture log;
  startTurn("[[slow]] long answer");
  awaitTextDelta();
  auto t0 = std::chrono::steady_clock::now();
  manager_->Delete(session->id);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kGrace);
  joinTurns();
  EXPECT_FALSE(log.contains("ignored interrupt"));
  ASSERT_TRUE(live.sync());
  EXPECT_TRUE(live.named("turn_done").empty());
}

}  // namespace
}  // namespace vantle::claude
