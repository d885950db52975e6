#include "agent/codex/codex_backend.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "agent/codex/codex_harness_test_util.h"
#include "agent/codex/codex_test_support.h"
#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "tests/fakes/fake_responses_server.h"

namespace vantle::codex {
namespace {

using namespace vantle::codex::testing;
using vantle::testing::LogCapture;

// ---- with the real Codex CLI ----

// runWatched: RunTurn, bounded: a turn that never ends fails with the log so far (what the
// app server said last) and is stopped, instead of holding the test until its limit.
int runWatched(CodexBackend& backend, core::Session& s, const core::QueuedTurn& turn, bool fresh,
               const LogCapture& log) {
  auto run = std::async(std::launch::async, [&] { return backend.RunTurn(s, turn, fresh); });
  if (run.wait_for(150s) != std::future_status::ready) {
    ADD_FAILURE() << "the turn did not end; log so far:\n" << log.text();
    backend.Stop(s);
  }
  return run.get();
}

TEST_F(RealCodex, TextTurnEndsOkAndTheThreadIsResumedByTheNextDaemon) {
  LogCapture log;
  Harness h(options());
  auto s = h.session();
  ASSERT_EQ(runWatched(*h.backend, *s, message("Say hello."), true, log), 0);
  auto events = h.streamed();
  EXPECT_TRUE(hasEvent(events, R"("type":"message_start")")) << events.size();
  EXPECT_TRUE(hasEvent(events, R"({"text":"Done.","type":"text"})"));
  EXPECT_TRUE(log.contains("[codex] app-server ready (vantle-agent/0.177.3"));
  std::string thread;
  {
    std::lock_guard lock(s->mu);
    thread = s->cliSessionId;
    ASSERT_TRUE(s->lastResult);
    EXPECT_EQ(jsonNumber(s->lastResult->at("num_turns")), 1.0);
  }
  ASSERT_EQ(thread.size(), 36u);

  // A new agent (a new backend and daemon) resumes the same thread.
  h.backend->Shutdown();
  Harness again(options());
  auto resumed = again.manager->CreateWithID(thread, {.project = again.dir / "projects/app", .backend = "codex"});
  ASSERT_TRUE(resumed);
  ASSERT_EQ(runWatched(*again.backend, *resumed, message("Say it again.", 2), false, log), 0);
  std::lock_guard lock(resumed->mu);
  EXPECT_EQ(resumed->cliSessionId, thread);
  EXPECT_TRUE(log.contains("started on thread " + thread));
  EXPECT_FALSE(log.contains("thread failed"));
}

TEST_F(RealCodex, SteerGoesIntoTheRunningTurnAndStopInterrupts) {
  Harness h(options());
  auto s = h.session("bypassPermissions");
  auto first = std::async(std::launch::async, [&] { return h.backend->RunTurn(*s, message("[slow] count"), true); });
  ASSERT_TRUE(waitUntil([&] { return h.backend->Steer(*s, message("That is enough.", 2)); }, 60s));
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first.get(), 0);

  auto second = std::async(std::launch::async, [&] { return h.backend->RunTurn(*s, message("[slow] again", 3), false); });
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(s->mu);
    return s->inFlightTurn && !s->inFlightTurn->liveText.empty();
  }, 60s));
  h.backend->Stop(*s);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(second.get(), 1);
}

TEST_F(RealCodex, ThreadOfALiveSessionIsListedAsExisting) {
  LogCapture log;
  Harness h(options());
  auto s = h.session();
  ASSERT_EQ(runWatched(*h.backend, *s, message("Say hello."), true, log), 0);
  std::string thread;
  {
    std::lock_guard lock(s->mu);
    thread = s->cliSessionId;
  }
  ASSERT_NE(thread, s->id);  // a session of its own that runs on the thread
  core::Config config;  // the CLI is the options' own
  auto rows = h.backend->ListThreads(config, *h.manager, {.folder = h.dir / "projects/app"});
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> listed;
  for (const auto& row : *rows) {
    const json::object& o = row.as_object();
    listed.push_back(jsonString(o, "id") + (o.at("exists").as_bool() ? " exists as " + jsonString(o, "sessionId") : " new"));
  }
  // The phone must not offer to resume it as a second session: it opens the session instead.
  EXPECT_EQ(listed, std::vector<std::string>{thread + " exists as " + s->id});
}

TEST_F(RealCodex, StopEndsTheCommandThatTheTurnRuns) {
  Harness h(options());
  auto s = h.session("bypassPermissions");
  auto turn = std::async(std::launch::async, [&] { return h.backend->RunTurn(*s, message("[long] wait"), true); });
  // The command writes its shell's PID, runs on past its start, then would create late.txt.
  const std::string project = h.dir / "projects/app";
  ASSERT_TRUE(waitUntil([&] { return pathExists(project + "/long.ready"); }, 60s));
  const pid_t pid = std::atoi(readFile(project + "/long.pid").value_or("0").c_str());
  ASSERT_GT(pid, 0);
  h.backend->Stop(*s);
  ASSERT_EQ(turn.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(turn.get(), 1);
  EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }, 20s)) << "the command runs on after the stop";
  EXPECT_FALSE(pathExists(project + "/late.txt"));
}

TEST_F(RealCodex, ModelListIsCachedAndFeedsTheReport) {
  LogCapture log;
  Harness h(options());
  core::Config config;  // the CLI is the options' own
  EXPECT_TRUE(h.backend->Info(config).models.empty());  // the first call starts the refresh
  std::vector<core::ModelInfo> models;
  ASSERT_TRUE(waitUntil([&] { return !(models = h.backend->Info(config).models).empty(); }, 60s));

  // The report lists what the app server itself lists, hidden models left out.
  auto c = h.backend->client();
  ASSERT_TRUE(c) << c.error().message();
  auto listed = c->rpc->Call("model/list", json::object{}, 30s);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> want, got;
  for (const auto& m : listed->as_object().at("data").as_array()) {
    if (!jsonBool(m.as_object(), "hidden")) want.push_back(jsonString(m.as_object(), "id"));
  }
  for (const auto& m : models) {
    got.push_back(m.id);
    EXPECT_FALSE(m.name.empty());
    EXPECT_EQ(m.context, 200000);
  }
  EXPECT_EQ(got, want);

  // Within ten minutes the report answers from the cache: the app server was asked once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.backend->Info(config).models.size(), models.size());
  const std::string text = log.text();
  size_t fetches = 0;
  for (size_t at = text.find("models available"); at != std::string::npos; at = text.find("models available", at + 1)) {
    ++fetches;
  }
  EXPECT_EQ(fetches, 1u) << text;
}

// ---- with the fake app server ----

// sent: the requests of `method` that the fake app server read, as written.
std::vector<std::string> sent(CodexBackend& backend, std::string_view method) {
  auto c = backend.client();
  EXPECT_TRUE(c);
  if (!c) return {};
  auto log = c->rpc->Call("log", std::nullopt, 10s);
  EXPECT_TRUE(log);
  if (!log) return {};
  std::vector<std::string> out;
  for (const auto& line : log->as_object().at("lines").as_array()) {
    auto v = jsonParse(line.as_string());
    if (v && v->is_object() && jsonString(v->as_object(), "method") == method) {
      out.push_back(jsonEncode(v->as_object().at("params")));
    }
  }
  return out;
}

TEST(CodexBackend, InitializeNamesTheClientAndNoPlatform) {
  Harness h(fakeOptions({}));
  // The app server knows its own platform; a build elsewhere must not claim Linux.
  EXPECT_EQ(sent(*h.backend, "initialize"),
            std::vector<std::string>{R"({"capabilities":{"experimentalApi":true},"clientInfo":{"name":"vantle-agent","version":"1.2.3"}})"});
}

TEST(CodexBackend, ResumeParamsAreWrittenInKeyOrder) {
  Harness h(fakeOptions({}));
  auto s = h.session("acceptEdits");
  {
    std::lock_guard lock(s->mu);
    s->cliSessionId = "thread-7";
    s->model = "gpt-5";
  }
  ASSERT_EQ(h.backend->RunTurn(*s, message("hi"), false), 0);
  auto resumes = sent(*h.backend, "thread/resume");
  ASSERT_EQ(resumes.size(), 1u);
  auto params = jsonParse(resumes[0])->as_object();
  std::vector<std::string> keys;
  for (const auto& kv : params) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"approvalPolicy", "cwd", "developerInstructions", "excludeTurns", "model",
                                            "sandbox", "threadId"}));
  EXPECT_EQ(params.at("excludeTurns"), true);
  EXPECT_EQ(params.at("threadId"), "thread-7");
  EXPECT_EQ(params.at("sandbox"), "workspace-write");
}


TEST(CodexBackend, DaemonDyingMidTurnFailsTheTurnAndIsReplaced) {
  Harness h(fakeOptions({"FAKE_CODEX_MODE=die"}));
  auto s = h.session();
  EXPECT_EQ(h.backend->RunTurn(*s, message("hi"), true), 1);
  EXPECT_TRUE(hasEvent(h.streamed(), R"({"error":"codex app-server exited mid-turn","subtype":"error_response","type":"result"})"));
  auto c = h.backend->client();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->gen, 2u);
  EXPECT_TRUE(c->rpc->Alive());
}

TEST(CodexBackend, AnEarlierTurnsEventBeforeTheReplyDoesNotTakeTheTurnsPlace) {
  Harness h(fakeOptions({"FAKE_CODEX_MODE=earlier"}));
  auto s = h.session();
  auto run = std::async(std::launch::async, [&] { return h.backend->RunTurn(*s, message("hi"), true); });
  if (run.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the turn did not end";
    h.backend->Shutdown();  // ends the wait for the turn
  }
  EXPECT_EQ(run.get(), 0);
  EXPECT_TRUE(hasEvent(h.streamed(), R"({"text":"Done.","type":"text"})"));
  // The earlier turn's usage is not this turn's.
  std::lock_guard lock(s->mu);
  ASSERT_TRUE(s->lastResult);
  EXPECT_FALSE(s->lastResult->contains("usage")) << jsonEncode(*s->lastResult);
}

TEST(CodexBackend, StaleSignInRunsTheTurnOnceMoreOnAFreshDaemon) {
  LogCapture log;
  TempDir state;
  Harness h(fakeOptions({"FAKE_CODEX_MODE=stale", "FAKE_CODEX_STATE=" + (state / "starts")}));
  auto s = h.session();
  EXPECT_EQ(h.backend->RunTurn(*s, message("hi"), true), 0);
  EXPECT_FALSE(hasEvent(h.streamed(), "error_response"));
  EXPECT_EQ(readFile(state / "starts").value_or(""), "2");
  EXPECT_TRUE(log.contains("restarting it and running the turn again"));
}

TEST(CodexBackend, StaleSignInOfATurnThatSucceededIsNotRunAgain) {
  LogCapture log;
  TempDir state;
  Harness h(fakeOptions({"FAKE_CODEX_MODE=stalenote", "FAKE_CODEX_TURNS=" + (state / "turns")}));
  auto s = h.session();
  EXPECT_EQ(h.backend->RunTurn(*s, message("hi"), true), 0);
  EXPECT_EQ(readFile(state / "turns").value_or(""), "turn\n");
  EXPECT_FALSE(log.contains("running the turn again"));
  // The daemon with the stale sign-in was replaced all the same.
  auto c = h.backend->client();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->gen, 2u);
}

TEST(CodexBackend, DaemonIsReplacedOnlyForItsOwnGeneration) {
  Harness h(fakeOptions({"FAKE_CODEX_MODE=stubborn"}));
  auto first = h.backend->client();
  ASSERT_TRUE(first);
  pid_t pid = first->rpc->pid();
  h.backend->replaceDaemon(first->gen + 1);  // another generation: nothing happens
  EXPECT_TRUE(first->rpc->Alive());
  h.backend->replaceDaemon(first->gen);
  EXPECT_TRUE(waitUntil([&] { return !first->rpc->Alive() && !processAlive(pid); }));
  auto second = h.backend->client();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->gen, first->gen + 1);

  // A daemon that ended by itself is replaced at the next call.
  EXPECT_FALSE(second->rpc->Call("exit", std::nullopt, 10s));
  EXPECT_TRUE(second->rpc->waitDone(10s));
  auto third = h.backend->client();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->gen, second->gen + 1);
  EXPECT_TRUE(third->rpc->Alive());
}

TEST(CodexBackend, StopBeforeTheTurnIdIsKnownAndDeletedSessions) {
  Harness h(fakeOptions({"FAKE_CODEX_MODE=hold"}));
  auto s = h.session();
  EXPECT_FALSE(h.backend->Steer(*s, message("early", 2)));
  // held: a turn that runs until it is ended, once its id is known (a steer goes in).
  auto held = [&](core::Session& session) {
    auto run = std::async(std::launch::async, [&] { return h.backend->RunTurn(session, message("hi"), true); });
    EXPECT_TRUE(waitUntil([&] { return h.backend->Steer(session, message("more", 2)); }));
    return run;
  };
  auto run = held(*s);
  h.backend->Stop(*s);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(run.get(), 1);

  // A deleted session's turn ends at once, without waiting for Codex.
  auto t = h.session();
  auto forgotten = held(*t);
  h.backend->forgetSession(t->id);
  ASSERT_EQ(forgotten.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(forgotten.get(), 1);
}

// An app server that takes the interrupt but never ends the turn holds the stopped turn
// no longer than the grace after the interrupt.
TEST(CodexBackend, AStoppedTurnThatNeverCompletesEndsAfterTheGrace) {
  CodexOptions options = fakeOptions({"FAKE_CODEX_MODE=hold,deafinterrupt"});
  options.timeouts.interrupted = 300ms;
  Harness h(options);
  auto s = h.session();
  auto run = std::async(std::launch::async, [&] { return h.backend->RunTurn(*s, message("hi"), true); });
  ASSERT_TRUE(waitUntil([&] { return h.backend->Steer(*s, message("more", 2)); }));
  h.backend->Stop(*s);
  const bool ended = run.wait_for(30s) == std::future_status::ready;
  if (!ended) h.backend->Shutdown();  // lets the test end
  ASSERT_TRUE(ended) << "the stopped turn waits on";
  EXPECT_EQ(run.get(), 1);
}

// An app server that never answers its handshake and ignores the end of its input is not
// waited out by the shutdown: the handshake fails at once and the process is ended.
TEST(CodexBackend, ShutdownEndsAnAppServerInItsHandshake) {
  CodexOptions options = fakeOptions({"FAKE_CODEX_MODE=noinit,stubborn"});
  options.timeouts.initialize = 120s;
  Harness h(options);
  auto connecting = std::async(std::launch::async, [&] { return h.backend->client(); });
  pid_t pid = -1;
  ASSERT_TRUE(waitUntil([&] {
    for (const std::string& entry : listDir("/proc").value_or(std::vector<std::string>{})) {
      const pid_t p = std::atoi(entry.c_str());
      if (p <= 0) continue;
      const std::string stat = readFile("/proc/" + entry + "/stat").value_or("");
      const size_t paren = stat.rfind(')');
      if (paren == std::string::npos || std::atoi(stat.c_str() + std::min(paren + 4, stat.size())) != ::getpid()) continue;
      if (readFile("/proc/" + entry + "/cmdline").value_or("").find("app-server") == std::string::npos) continue;
      pid = p;
      return true;
    }
    return false;
  }));
  h.backend->Shutdown();
  const bool ended = connecting.wait_for(30s) == std::future_status::ready;
  if (!ended) ::kill(-pid, SIGKILL);  // lets the test end
  ASSERT_TRUE(ended) << "the shutdown left the handshake waiting";
  auto c = connecting.get();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("codex initialize failed"), std::string::npos) << c.error().message();
  EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }));
}

TEST(CodexBackend, MissingCliIsReportedAsTheTurnError) {
  Harness h(CodexOptions{.codexBin = "/nonexistent/codex"});
  auto s = h.session();
  EXPECT_EQ(h.backend->RunTurn(*s, message("hi"), true), 1);
  EXPECT_TRUE(hasEvent(h.streamed(), "codex CLI not found at \\\"/nonexistent/codex\\\""));
}

// A send that the shared app server never took (it could not be started or shake hands,
// or did not start the send's turn) fails its start, so that it keeps its place in the
// history; a failure once the turn ran is the turn's own.
TEST(CodexBackend, OnlyASendTheAppServerNeverTookFailsItsStart) {
  CodexOptions silent = fakeOptions({"FAKE_CODEX_MODE=noinit"});
  silent.timeouts.initialize = 300ms;
  struct Case {
    std::string name;
    CodexOptions options;
    int code;
    std::string startFailure;  // how it begins; "" for none
  } cases[] = {
      {"missing", CodexOptions{.codexBin = "/nonexistent/codex"}, 1, "codex CLI not found at \"/nonexistent/codex\""},
      {"no handshake", silent, 1, "codex initialize failed: "},
      {"turn refused", fakeOptions({"FAKE_CODEX_MODE=refuseturn"}), 1, "codex turn failed: "},
      {"gone mid-turn", fakeOptions({"FAKE_CODEX_MODE=die"}), 1, ""},
      {"completed", fakeOptions({}), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.options);
    auto s = h.session();
    EXPECT_EQ(h.backend->RunTurn(*s, message("hi"), true), c.code);
    std::lock_guard lock(s->mu);
    if (c.startFailure.empty()) {
      EXPECT_EQ(s->startFailure, "");
    } else {
      EXPECT_TRUE(s->startFailure.starts_with(c.startFailure)) << s->startFailure;
    }
  }
}

TEST(CodexBackend, EventsForUnknownThreadsAndTurnsAreDropped) {
  Harness h(fakeOptions({"FAKE_CODEX_MODE=hold"}));
  auto s = h.session();
  auto run = std::async(std::launch::async, [&] { return h.backend->RunTurn(*s, message("hi"), true); });
  ASSERT_TRUE(waitUntil([&] { return h.backend->Steer(*s, message("more", 2)); }));
  // The fake's chatter names no thread of ours; the turn stays open.
  auto c = h.backend->client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->rpc->Call("chatter", std::nullopt, 10s));
  EXPECT_EQ(run.wait_for(0ms), std::future_status::timeout);
  h.backend->Stop(*s);
  EXPECT_EQ(run.get(), 1);
}

}  // namespace
}  // namespace vantle::codex
