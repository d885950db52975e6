// The Cursor backend's turns on the fake Cursor agent: the session's settings applied to the
// Cursor session, the recovery from a stalled prompt, stop and the session's close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/cursor/cursor_backend.h"
#include "agent/cursor/cursor_settings.h"
#include "agent/cursor/cursor_test_support.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::cursor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Harness: one Cursor session on the fake agent, with what the phone is sent.
struct Harness {
  explicit Harness(const std::string& mode, CursorTimeouts timeouts = {})
      : rig(CursorOptions{.bin = testing::fakeAgent(),
                          .version = "1.2.3",
                          .command = testing::fakeEnvironment(mode, log),
                          .timeouts = timeouts,
                          .agents = agents},
            interruptedHooks(interrupted)) {
    EXPECT_TRUE(s);
  }

  static core::TurnHooks interruptedHooks(std::vector<std::string>& into) {
    core::TurnHooks hooks;
    hooks.writeInterrupted = [&into](const std::string&, const std::string& text) { into.push_back(text); };
    return hooks;
  }

  void set(const std::string& permissionMode, const std::string& model, const std::string& effort) {
    std::lock_guard lock(s->mu);
    s->permissionMode = permissionMode;
    s->model = model;
    s->effort = effort;
  }

  int run(const std::string& prompt) {
    {
      std::lock_guard lock(s->mu);
      s->inFlightTurn = core::InFlightTurn{};
      s->inFlightTurn->userMsgSeq = ++seq;
      s->inFlightTurn->startedAt = std::chrono::system_clock::now();
      s->processing = true;
      s->stopRequested = false;
    }
    core::QueuedTurn turn;
    turn.prompt = prompt;
    turn.userMsgSeq = seq;
    int code = backend->RunTurn(*s, turn, true);
    std::lock_guard lock(s->mu);
    s->processing = false;
    startFailure = std::exchange(s->startFailure, {});
    return code;
  }

  // requests: the fake's request log since the last call.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    std::string text = readFile(log).value_or("");
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    (void)writeFileInPlace(log, "", 0600);
    return out;
  }

  // streamed: the text deltas and the error reports the phone was sent since the last call.
  std::string streamed() {
    std::string out;
    for (auto& e : events.take()) {
      if (e.name != "stream") continue;
      auto v = jsonParse(e.data);
      if (!v) continue;
      const auto& data = v->as_object().at("data").as_object();
      if (jsonString(data, "type") == "result") out += "[error] " + jsonString(data, "error") + "\n";
      const json::object* ev = jsonObject(data, "event");
      const json::object* delta = ev ? jsonObject(*ev, "delta") : nullptr;
      if (delta && jsonString(*delta, "type") == "text_delta") out += jsonString(*delta, "text") + "\n";
    }
    return out;
  }

  vantle::testing::TempDir logDir;
  std::string log = logDir / "requests.log";
  std::shared_ptr<CursorAgentProvider> agents = std::make_shared<CursorAgentProvider>("1.2.3");
  std::shared_ptr<ModelCache> models{agents, &agents->cache()};
  std::vector<std::string> interrupted;
  testing::BackendRig rig;
  core::testing::EventRecorder& events = rig.events;
  std::shared_ptr<CursorBackend>& backend = rig.backend;
  std::shared_ptr<core::Session>& s = rig.s;
  std::string startFailure;  // the last turn's, as RunTurn left it
  int64_t seq = 0;
};

std::vector<std::string> settingRequests(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  for (const std::string& r : all) {
    if (r.starts_with("session/set_")) out.push_back(r);
  }
  return out;
}

TEST(CursorSessionSettings, ModeModelAndEffortAreAppliedBeforeThePromptAndOnlyWhenTheyDiffer) {
  struct Case {
    std::string name, agentMode, permissionMode, model, effort;
    std::vector<std::string> sent;
    std::string shown;
  } cases[] = {
      // A new session gets "auto", which is the agent's Auto choice; "agent" is current.
      {"defaults", "", "default", "", "", {"session/set_config_option model default[]"},
       "mode=agent model=default[] reasoning=high"},
      // Without an Auto choice the model stays as the agent chose it.
      {"no Auto choice", "noauto", "default", "", "", {},
       "mode=agent model=gpt-9[context=272k,reasoning_effort=high] reasoning=high"},
      {"plan, a model and ultracode", "", "plan", "sonnet-9[thinking=true]", "ultracode",
       {"session/set_mode plan", "session/set_config_option model sonnet-9[thinking=true]",
        "session/set_config_option reasoning ultra"},
       "mode=plan model=sonnet-9[thinking=true] reasoning=ultra"},
      // Accept-edits is the agent mode; the current model and effort are not sent again.
      {"already current", "", "acceptEdits", "gpt-9[context=272k,reasoning_effort=high]", "HIGH", {},
       "mode=agent model=gpt-9[context=272k,reasoning_effort=high] reasoning=high"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.agentMode);
    h.set(c.permissionMode, c.model, c.effort);
    EXPECT_EQ(h.run("[[settings]]"), 0) << h.streamed();
    auto sent = h.requests();
    EXPECT_EQ(settingRequests(sent), c.sent);
    EXPECT_EQ(sent.back(), "session/prompt");  // settings come first
    EXPECT_EQ(h.streamed(), c.shown + "\n");
    // The next turn finds everything current and sends nothing.
    EXPECT_EQ(h.run("[[settings]]"), 0);
    EXPECT_THAT(settingRequests(h.requests()), IsEmpty());
  }
}

TEST(CursorSessionSettings, AReplyWithoutOptionsKeepsTheListWithTheNewValue) {
  Harness h("bareset");
  h.set("default", "sonnet-9[thinking=true]", "");
  EXPECT_EQ(h.run("[[settings]]"), 0);
  EXPECT_THAT(settingRequests(h.requests()), ElementsAre("session/set_config_option model sonnet-9[thinking=true]"));
  EXPECT_EQ(h.run("[[settings]]"), 0);
  EXPECT_THAT(settingRequests(h.requests()), IsEmpty());
}

TEST(CursorSessionSettings, AChoiceTheAgentNoLongerOffersOrRefusesFailsTheTurnBeforeThePrompt) {
  {
    Harness h("");
    h.set("default", "gpt-1", "");
    EXPECT_EQ(h.run("[[text never]]"), 1);
    EXPECT_EQ(h.streamed(), "[error] Cursor settings failed: Cursor no longer offers Model value \"gpt-1\"\n");
    EXPECT_THAT(h.requests(), Not(Contains("session/prompt")));
    // The prompt was never sent: the message keeps its place with the reason after it.
    EXPECT_THAT(h.startFailure, StartsWith("Cursor settings failed: "));
    EXPECT_THAT(h.interrupted, IsEmpty());
  }
  {
    Harness h("setfail");
    h.set("default", "sonnet-9[thinking=true]", "");
    EXPECT_EQ(h.run("[[text never]]"), 1);
    EXPECT_THAT(h.streamed(), StartsWith("[error] Cursor settings failed: cursor ACP error"));
    // The process stays: the next turn uses it without a new handshake.
    h.requests();
    h.set("default", "", "");
    EXPECT_EQ(h.run("[[text fine]]"), 0);
    EXPECT_THAT(h.requests(), Not(Contains("initialize")));
  }
}

TEST(CursorSessionSettings, TheSessionsOptionsRefreshTheModelList) {
  Harness h("");
  EXPECT_TRUE(h.models->snapshot().empty());
  EXPECT_EQ(h.run("[[text hi]]"), 0);
  auto models = h.models->snapshot();
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].id, "auto");
  EXPECT_EQ(models[1].name, "GPT-9 · 272K · High");
}

TEST(CursorSessionSettings, TheAgentsOwnUpdatesReplaceTheModeAndTheOptions) {
  {
    // A mode update from an agent that announced no modes leaves it without any.
    CursorSettings none("s0", nullptr);
    none.onNotify("session/update", *jsonParse(R"({"update":{"sessionUpdate":"current_mode_update","currentModeId":"plan"}})"));
    EXPECT_FALSE(none.modes());
  }
  CursorSettings settings("s1", nullptr);
  settings.adopt({.sessionId = "c1",
                  .modes = CursorModeState{.currentModeId = "agent", .availableModes = {"agent", "plan"}},
                  .config = {}});
  auto update = [&](const char* text) {
    auto v = jsonParse(text);
    ASSERT_TRUE(v);
    settings.onNotify("session/update", *v);
  };
  update(R"({"update":{"sessionUpdate":"current_mode_update","currentModeId":"plan"}})");
  update(R"({"update":{"sessionUpdate":"config_option_update","configOptions":[
    {"id":"model","currentValue":"a","options":[{"value":"a"},{"value":"b"}]}]}})");
  update(R"({"update":{"sessionUpdate":"config_option_update","configOptions":[{"id":"x","options":7}]}})");
  EXPECT_EQ(settings.modes()->currentModeId, "plan");
  ASSERT_EQ(settings.config().size(), 1u);  // the malformed update changed nothing
  EXPECT_EQ(settings.config()[0].currentValue, "a");
}

CursorTimeouts quick() {
  // Long enough that a loaded machine never makes an answering agent look idle.
  return {.promptIdle = 2000ms, .stallPause = 10ms, .stopGrace = 300ms};
}

TEST(CursorStall, ASilentPromptWithoutARunningToolFailsAndClosesTheProcess) {
  Harness h("", quick());
  EXPECT_EQ(h.run("[[hold]]"), 1);
  EXPECT_EQ(h.streamed(), "[error] Cursor stopped responding. The turn was cancelled; please retry it.\n");
  EXPECT_THAT(h.interrupted, ElementsAre("Cursor stopped responding. The turn was cancelled; please retry it."));
  h.requests();
  // The next turn starts a new process, which loads the conversation.
  EXPECT_EQ(h.run("[[text again]]"), 0);
  auto sent = h.requests();
  EXPECT_THAT(sent, Contains("session/load"));
  EXPECT_THAT(sent, Not(Contains("session/new")));
}

TEST(CursorStall, AStallDuringAToolIsRecoveredOnceInANewProcess) {
  Harness h("", quick());
  h.set("plan", "", "");
  EXPECT_EQ(h.run("[[text looking]] [[running t1 execute]] [[hold]]"), 0);
  EXPECT_EQ(h.streamed(),
            "looking\nrecovered: The previous Bash batch stalled and was cancelled. Continue the user's request "
            "using tool results already saved in the conversation. Do not call any tools again. If the results "
            "are incomplete, answer with the useful information available.\n");
  auto sent = h.requests();
  // The new process loads the session and gets its settings before the recovery prompt.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "initialize"), 2);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "session/prompt"), 2);
  EXPECT_THAT(h.interrupted, IsEmpty());
  std::lock_guard lock(h.s->mu);
  ASSERT_TRUE(h.s->lastResult);
  EXPECT_EQ(h.s->lastResult->at("num_turns"), 1.0);
}

TEST(CursorStall, ASecondStallDuringTheRecoveryFailsTheTurn) {
  Harness h("stallagain", quick());
  EXPECT_EQ(h.run("[[running t1 read]] [[hold]]"), 1);
  EXPECT_THAT(h.streamed(), StartsWith("[error] Cursor stopped responding while running Read, and recovery "
                                       "failed: cursor ACP request became idle"));
  auto sent = h.requests();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "session/prompt"), 2);  // one recovery, no more
  // Both processes are gone: the next turn starts a third.
  EXPECT_EQ(h.run("[[text again]]"), 0);
  EXPECT_THAT(h.requests(), Contains("initialize"));
}

TEST(CursorStop, AnAgentThatIgnoresTheCancelIsClosedAfterTheGrace) {
  Harness h("deaf", quick());
  auto turn = std::async(std::launch::async, [&] { return h.run("[[text working]] [[tick 100000 50]]"); });
  // Wait until the prompt streams, then stop; the agent keeps streaming and never ends it.
  for (int i = 0; i < 600 && h.streamed().find("working") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  h.backend->Stop(*h.s);
  ASSERT_EQ(turn.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(turn.get(), 1);
  // A stopped turn reports no error: what had streamed is kept as its reply, alone.
  EXPECT_THAT(h.interrupted, ElementsAre("working"));
}

TEST(CursorClose, DeletingASessionClosesItAtTheAgentWhenTheAgentCan) {
  for (std::string mode : {"close", ""}) {
    SCOPED_TRACE(mode);
    Harness h(mode);
    EXPECT_EQ(h.run("[[text hi]]"), 0);
    h.requests();
    h.backend->ForgetSession(*h.s);
    auto sent = h.requests();
    if (mode == "close") {
      EXPECT_THAT(sent, Contains("session/close fake-session-1"));
    } else {
      EXPECT_THAT(sent, Not(Contains(HasSubstr("session/close"))));
    }
  }
}

}  // namespace
}  // namespace vantle::cursor
