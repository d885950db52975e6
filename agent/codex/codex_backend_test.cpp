#include "agent/codex/codex_backend.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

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
int runWatched(CodexBackend& backend, core::Session& s, const core::queuedTurn& turn, bool fresh,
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

TEST_F(RealCodex, ModelListIsCachedAndFeedsTheReport) {
  Harness h(options());
  core::Config config;
  config.codexBin = realCodex();
  config.codexVersion = "codex-cli 0.177.3";
  EXPECT_TRUE(h.backend->Info(config).models.empty());  // the first call starts the refresh
  std::vector<core::ModelInfo> models;
  ASSERT_TRUE(waitUntil([&] { return !(models = h.backend->Info(config).models).empty(); }, 60s));
  for (const auto& m : models) {
    EXPECT_FALSE(m.id.empty());
    EXPECT_FALSE(m.name.empty());
    EXPECT_EQ(m.context, 200000);
  }
  core::BackendInfo info = h.backend->Info(config);
  EXPECT_EQ(info.id, "codex");
  EXPECT_EQ(info.status, "ok");
  EXPECT_EQ(info.models, models);

  // The thread listing's call, on the same app server.
  auto c = h.backend->client();
  ASSERT_TRUE(c) << c.error().message();
  auto threads = c->rpc->Call("thread/list", json::object{}, 30s);
  EXPECT_TRUE(threads) << threads.error().message();
}

// ---- with the fake app server ----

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

TEST(CodexBackend, MissingCliIsReportedAsTheTurnError) {
  Harness h(CodexOptions{.codexBin = "/nonexistent/codex"});
  auto s = h.session();
  EXPECT_EQ(h.backend->RunTurn(*s, message("hi"), true), 1);
  EXPECT_TRUE(hasEvent(h.streamed(), "codex CLI not found at \\\"/nonexistent/codex\\\""));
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
