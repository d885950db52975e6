#include "agent/core/turn/turn_queue.h"
#include "agent/core/turn/turn_processes.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/core/config/pricing.h"
#include "agent/core/turn/cli_command.h"
#include "agent/core/turn/turn_queue_test_util.h"

namespace vantle::core {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace ::vantle::core::testing;

// --- an example ----------------------------------------------------------------------------

// How a turn runs: a send leaves it in the session's queue; scheduleQueue starts the
// session's turn task, which moves it to the active sends, announces "processing", runs
// the backend's RunTurn (whose events are relayed as "stream") and settles the turn:
// "turn_done" with its outcome, the turn kept as lastTurn, the session idle again.
TEST_F(TurnQueueTest, ExampleOneTurn) {
  auto s = newSession();
  fake->push({.deltas = 2});  // the next RunTurn streams two text deltas and exits with 0
  enqueue(*s, 1);
  turns->scheduleQueue(s);
  auto done = events.waitFor(kEventTurnDone);
  ASSERT_TRUE(done);
  EXPECT_EQ(jsonString(done->data, "outcome"), "ok");
  EXPECT_EQ(events.names(), (std::vector<std::string>{"processing", "stream", "stream", "turn_done"}));
  ASSERT_TRUE(idle(*s));
  ASSERT_EQ(fake->calls().size(), 1u);
  EXPECT_EQ(fake->calls()[0].msgSeq, 1);
  std::lock_guard lock(s->mu);
  EXPECT_TRUE(s->queue.empty());
  EXPECT_TRUE(s->activeSends.empty());
  ASSERT_TRUE(s->lastTurn);
  EXPECT_EQ(s->lastTurn->outcome, "ok");
  EXPECT_EQ(s->messageCount, 1);
}

// --- pure rules --------------------------------------------------------------------------

TEST(TurnQueueRules, ResultNumbersCountWhateverJsonNumberTheyAre) {
  struct Case {
    std::string name;
    std::string result;
    TurnResult want;
  };
  const std::vector<Case> cases = {
      {"doubles", R"({"duration_ms":1200.7,"num_turns":3.0,"is_error":false})", {false, 1200, 3}},
      {"integers", R"({"duration_ms":1200,"num_turns":3,"is_error":true})", {true, 1200, 3}},
      {"is_error only as a flag", R"({"is_error":"true"})", {false, 0, 0}},
      {"usage", R"({"usage":{"input_tokens":10.0,"output_tokens":4}})",
       {false, 0, 0, TurnUsage{10, 4}}},
      {"usage not an object", R"({"usage":[1,2]})", {}},
  };
  for (const auto& c : cases) {
    auto v = jsonParse(c.result);
    ASSERT_TRUE(v) << c.name;
    TurnResult got = readTurnResult(v->as_object());
    EXPECT_EQ(got.isError, c.want.isError) << c.name;
    EXPECT_EQ(got.durationMs, c.want.durationMs) << c.name;
    EXPECT_EQ(got.numTurns, c.want.numTurns) << c.name;
    EXPECT_EQ(got.usage, c.want.usage) << c.name;
  }
  EXPECT_EQ(readTurnResult(std::nullopt).durationMs, 0);
}

TEST(TurnQueueRules, CompactionForecastStartsAtExactlyEightyFivePercent) {
  // A backend that gives its "opus" models a window of a million tokens.
  const Pricing pricing({ModelPrices{.window = [](std::string_view m) -> std::optional<int64_t> {
    if (m.find("opus") != std::string_view::npos) return 1000000;
    return std::nullopt;
  }}});
  const int64_t small = pricing.ctxWindowTokens("gpt-5") * 85 / 100;            // 200000 window
  const int64_t large = pricing.ctxWindowTokens("claude-opus-4-7") * 85 / 100;  // 1000000 window
  ASSERT_EQ(small, 170000);
  ASSERT_EQ(large, 850000);
  struct Case {
    std::string name;
    std::map<std::string, int64_t> tracking;
    std::optional<int64_t> wantTokens;
    std::string wantModel;
  };
  const std::vector<Case> cases = {
      {"exactly the threshold", {{"gpt-5", small}}, small, "gpt-5"},
      {"one token less", {{"gpt-5", small - 1}}, std::nullopt, ""},
      {"empty", {}, std::nullopt, ""},
      {"zero", {{"gpt-5", 0}}, std::nullopt, ""},
      {"largest entry decides", {{"claude-opus-4-7", small}, {"gpt-5", small - 1}},
       std::nullopt, ""},
      {"largest entry of a big window", {{"claude-opus-4-7", large}, {"gpt-5", 10}}, large,
       "claude-opus-4-7"},
      {"first among equals", {{"a-model", small}, {"b-model", small}}, small, "a-model"},
  };
  for (const auto& c : cases) {
    auto got = compactionForecast(c.tracking, pricing);
    ASSERT_EQ(got.has_value(), c.wantTokens.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->preTokens, *c.wantTokens) << c.name;
      EXPECT_EQ(got->model, c.wantModel) << c.name;
    }
  }
}

// --- turns -------------------------------------------------------------------------------

TEST_F(TurnQueueTest, OutcomeTable) {
  struct Case {
    std::string name;
    Script script;
    bool stop = false;
    std::string outcome;
    int64_t exitCode;
    bool partialKept;
  };
  json::object errorResult{{"is_error", true}, {"duration_ms", 50}};
  const std::vector<Case> cases = {
      {"streamed text", {.deltas = 2}, false, "ok", 0, false},
      {"no token", {}, false, "empty", 0, false},
      {"error result with exit code 0", {.deltas = 1, .result = errorResult}, false, "error", 0,
       false},
      {"non-zero exit code", {.deltas = 1, .exitCode = 2}, false, "error", 2, true},
      {"stop, whatever the exit code", {.deltas = 1, .block = true, .stoppedExitCode = 0}, true,
       "interrupted", 0, true},
      // A finished message is the backend's own; only what was streaming is kept.
      {"stop after the message finished", {.deltas = 1, .finishes = true, .block = true}, true,
       "interrupted", 143, false},
      {"failure after the message finished", {.deltas = 1, .finishes = true, .exitCode = 1}, false,
       "error", 1, false},
      {"finished message, then success", {.deltas = 1, .finishes = true}, false, "ok", 0, false},
      {"throwing backend", {.deltas = 1, .throws = true}, false, "error", 1, true},
  };
  int64_t msgSeq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = newSession();
    fake->push(c.script);
    enqueue(*s, ++msgSeq);
    turns->scheduleQueue(s);
    if (c.stop) {
      ASSERT_TRUE(fake->waitBlocked());
      turns->Stop(*s);
    }
    auto done = events.waitFor(kEventTurnDone, [&](const json::object& d) {
      return jsonString(d, "sessionId") == s->id;
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(jsonString(done->data, "outcome"), c.outcome);
    EXPECT_EQ(toInt64(jsonField(done->data, "exitCode")), c.exitCode);
    ASSERT_TRUE(idle(*s));
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->lastTurn->outcome, c.outcome);
    EXPECT_TRUE(s->activeSends.empty());
    EXPECT_FALSE(s->inFlightTurn);
    EXPECT_FALSE(s->lastResult);
    EXPECT_EQ(s->messageCount, 1);
    auto calls = hooksCalled();
    bool partial = std::count(calls.begin(), calls.end(),
                              "writeInterrupted " + s->id + " word ") == 1;
    EXPECT_EQ(partial, c.partialKept);
  }
  // A throwing backend did not leave its session busy: the next turn runs.
  auto s = newSession();
  fake->push({.throws = true});
  enqueue(*s, 100);
  enqueue(*s, 101);
  turns->scheduleQueue(s);
  ASSERT_TRUE(events.waitFor(kEventTurnDone, [&](const json::object& d) {
    return jsonString(d, "sessionId") == s->id && jsonString(d, "outcome") == "empty";
  }));
}

TEST_F(TurnQueueTest, TurnEventsCarryConsecutiveSeqAndTheResult) {
  auto s = newSession();
  fake->push({.deltas = 2,
              .result = json::object{{"duration_ms", 1200},
                                     {"num_turns", 3.0},
                                     {"usage", {{"input_tokens", 10}, {"output_tokens", 4}}}},
              .asks = true});
  auto done = runOne(s, 1);
  ASSERT_TRUE(done);
  ASSERT_TRUE(events.waitFor(kEventPermissionResolved));
  // The turn's open prompt is withdrawn after turn_done; its CLI sub-agent goes, the
  // workflow task stays.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"processing", "stream", "stream",
                                                      "permission_request", "turn_done",
                                                      "permission_resolved"}));
  EXPECT_EQ(shownPermissionRecord(*s), "");
  auto processing = events.waitFor(kEventProcessing);
  EXPECT_EQ(toInt64(jsonField(processing->data, "msgSeq")), 1);
  EXPECT_EQ(jsonEncode(done->data),
            fmt::format(R"({{"type":"turn_done","sessionId":"{}","seq":3,"duration_ms":1200,)"
                        R"("num_turns":3,"usage":{{"input_tokens":10,"output_tokens":4}},)"
                        R"("outcome":"ok"}})",
                        s->id));
  ASSERT_TRUE(idle(*s));
  // The settled turn is on disk; the hooks and the backend's turn start ran in their places.
  auto meta = readFile(manager->metaPath(s->id));
  ASSERT_TRUE(meta);
  EXPECT_NE(meta->find(R"("lastTurn":{"outcome":"ok")"), std::string::npos) << *meta;
  EXPECT_NE(meta->find(R"("seq":3)"), std::string::npos) << *meta;
  ASSERT_TRUE(waitUntil([&] { return hooksCalled().size() == 4; }));
  EXPECT_EQ(hooksCalled(), (std::vector<std::string>{"clearInterrupted " + s->id,
                                                     "turn starting " + s->id,
                                                     "invalidate " + s->id, "refresh " + s->id}));
  std::lock_guard lock(s->mu);
  ASSERT_EQ(s->activeAgents.size(), 1u);
  EXPECT_EQ(s->activeAgents.begin()->first, "wf:run-1");
}

TEST_F(TurnQueueTest, CompactionForecastIsAnnouncedBeforeTheTurn) {
  auto s = newSession();
  {
    std::lock_guard lock(s->mu);
    s->ctxTracking = {{"gpt-5", 170000}, {"gpt-5-mini", 5}};
    s->seq = 10;
  }
  ASSERT_TRUE(runOne(s, 1));
  EXPECT_EQ(events.names(),
            (std::vector<std::string>{"compaction_status", "processing", "turn_done"}));
  auto status = events.waitFor(kEventCompactionStatus);
  EXPECT_EQ(jsonString(status->data, "phase"), "start");
  EXPECT_EQ(jsonString(status->data, "model"), "gpt-5");
  EXPECT_EQ(toInt64(jsonField(status->data, "preTokens")), 170000);
  EXPECT_EQ(toInt64(jsonField(status->data, "seq")), 11);
  EXPECT_EQ(toInt64(jsonField(events.waitFor(kEventTurnDone)->data, "seq")), 12);
}

TEST_F(TurnQueueTest, PushAndTelemetryRecordTheTurn) {
  auto s = newSession();
  fake->push({.deltas = 1, .errClass = "auth", .exitCode = 3});
  auto done = runOne(s, 1);
  ASSERT_TRUE(done);
  ASSERT_TRUE(waitUntil([&] { return gateway->pushes().size() == 1; }));
  auto push = gateway->pushes()[0];
  EXPECT_EQ(push.type, "turn_done");
  EXPECT_EQ(push.seq, toInt64(jsonField(done->data, "seq")));
  EXPECT_EQ(jsonEncode(push.data), R"({"outcome":"error"})");
  EXPECT_EQ(push.subject.sessionId, s->id);
  EXPECT_EQ(push.subject.emoji, s->emoji);
  EXPECT_EQ(push.subject.project, "app");
  EXPECT_EQ(push.subject.name, "Fix login");

  ASSERT_TRUE(waitUntil([&] { return gateway->records().size() == 1; }));
  TurnEvent r = gateway->records()[0];
  EXPECT_EQ(r.session, "pseudo-" + s->id.substr(0, 4));
  EXPECT_EQ(r.backend, kFakeName);
  EXPECT_EQ(r.cliVersion, "2.1.0/0.152.0/1.0.0");
  EXPECT_EQ(r.model, "opus");
  EXPECT_EQ(r.effort, "high");
  EXPECT_EQ(r.outcome, "error");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.errorClass, "auth");
  EXPECT_GE(r.ttftMs, 1);
  EXPECT_GE(r.durationMs, r.ttftMs);

  // A turn without a token reports no time to first token.
  auto quiet = newSession();
  ASSERT_TRUE(runOne(quiet, 1));
  ASSERT_TRUE(waitUntil([&] { return gateway->records().size() == 2; }));
  EXPECT_EQ(gateway->records()[1].ttftMs, 0);
  EXPECT_EQ(gateway->records()[1].outcome, "empty");
}

TEST_F(TurnQueueTest, OneTurnAtATimeAndHeldHeadsWait) {
  auto s = newSession();
  fake->push({.block = true});
  enqueue(*s, 1);
  turns->scheduleQueue(s);
  turns->scheduleQueue(s);  // a second call close behind starts nothing more
  ASSERT_TRUE(fake->waitBlocked());
  enqueue(*s, 2);
  turns->scheduleQueue(s);  // busy: waits for the running turn
  // Any task that call started has ended once the blocked turn's is the only one left.
  ASSERT_TRUE(waitUntil([&] { return turns->runningTasks() == 1; }));
  EXPECT_EQ(fake->calls().size(), 1u);
  fake->release();
  ASSERT_TRUE(waitUntil([&] { return fake->calls().size() == 2; }));
  EXPECT_EQ(fake->maxRunning(), 1);
  ASSERT_TRUE(idle(*s));

  // A held head does not run until it is released.
  enqueue(*s, 3, /*held=*/true);
  turns->scheduleQueue(s);
  turns->processQueue(s);
  EXPECT_EQ(fake->calls().size(), 2u);
  {
    std::lock_guard lock(s->mu);
    s->queue.front().held = false;
  }
  turns->scheduleQueue(s);
  ASSERT_TRUE(waitUntil([&] { return fake->calls().size() == 3; }));

  // The first turn creates the conversation, later ones resume it.
  auto calls = fake->calls();
  EXPECT_TRUE(calls[0].fresh);
  EXPECT_FALSE(calls[1].fresh);
  EXPECT_EQ(calls[2].msgSeq, 3);
}

TEST_F(TurnQueueTest, DeleteDuringTurnSettlesQuietly) {
  auto s = newSession();
  fake->push({.deltas = 1, .block = true});
  enqueue(*s, 1);
  turns->scheduleQueue(s);
  ASSERT_TRUE(fake->waitBlocked());
  std::string pidFile = turnPidPath(manager.get(), s->id);
  ASSERT_TRUE(writeAtomicFile(pidFile, "12345", 0644));
  manager->Delete(s->id);
  ASSERT_TRUE(idle(*s));
  turns.reset();  // every task of the turn has ended
  events.drain();
  auto names = events.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "turn_done"), 0);
  EXPECT_FALSE(pathExists(manager->metaPath(s->id)));
  EXPECT_FALSE(pathExists(pidFile));
  EXPECT_TRUE(gateway->pushes().empty());
  EXPECT_TRUE(gateway->records().empty());
  std::lock_guard lock(s->mu);
  EXPECT_TRUE(s->activeSends.empty());
  EXPECT_FALSE(s->inFlightTurn);
}

TEST_F(TurnQueueTest, FailedDispatchSaveHoldsTheHead) {
  auto s = newSession();
  failWrites = true;
  LogCapture log;
  auto done = runOne(s, 7);
  ASSERT_TRUE(done);
  EXPECT_EQ(jsonString(done->data, "outcome"), "error");
  EXPECT_EQ(toInt64(jsonField(done->data, "exitCode")), 1);
  auto stream = events.waitFor(kEventStream);
  ASSERT_TRUE(stream);
  EXPECT_EQ(jsonEncode(stream->data["data"]),
            R"({"error":"Cannot persist turn dispatch","subtype":"error_response","type":"result"})");
  EXPECT_LT(toInt64(jsonField(stream->data, "seq")), toInt64(jsonField(done->data, "seq")));
  ASSERT_TRUE(idle(*s));
  EXPECT_TRUE(fake->calls().empty());
  {
    std::lock_guard lock(s->mu);
    ASSERT_EQ(s->queue.size(), 1u);
    EXPECT_TRUE(s->queue.front().held);
    EXPECT_EQ(s->queue.front().userMsgSeq, 7);
    EXPECT_TRUE(s->activeSends.empty());
    EXPECT_EQ(s->messageCount, 0);
  }
  EXPECT_NE(log.text().find("metadata save failed"), std::string::npos);
  // The held turn does not run again by itself.
  failWrites = false;
  turns->scheduleQueue(s);
  ASSERT_TRUE(waitUntil([&] { return turns->runningTasks() == 0; }));
  EXPECT_TRUE(fake->calls().empty());
}

TEST_F(TurnQueueTest, SendDuringShutdownStaysQueued) {
  auto s = newSession();
  manager->BeginShutdown();
  enqueue(*s, 1);
  turns->scheduleQueue(s);
  turns->processQueue(s);  // the task's own check holds too
  EXPECT_TRUE(fake->calls().empty());
  {
    std::lock_guard lock(s->mu);
    EXPECT_FALSE(s->processing);
    EXPECT_EQ(s->queue.size(), 1u);
  }
  turns->ShutdownTurns();
  auto meta = readFile(manager->metaPath(s->id));
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->starts_with(R"({"queue":[{"prompt":"hello","msgSeq":1)")) << *meta;
  EXPECT_EQ(turns->ActiveTurnCount(), 1);
}

TEST_F(TurnQueueTest, WaitForIdlePollsUntilItsTimeout) {
  auto clock = std::make_shared<std::atomic<int64_t>>(0);
  auto sleeps = std::make_shared<std::atomic<int>>(0);
  makeQueue({.poll = 500ms,
             .now = [clock] {
               return std::chrono::steady_clock::time_point(std::chrono::milliseconds(*clock));
             },
             .sleep = [clock, sleeps](std::chrono::milliseconds d) {
               *clock += d.count();
               ++*sleeps;
             }});
  EXPECT_EQ(turns->WaitForIdle(12s), 0);  // nothing runs: no wait at all
  EXPECT_EQ(*sleeps, 0);

  auto s = newSession();
  fake->push({.block = true});
  enqueue(*s, 1);
  turns->scheduleQueue(s);
  ASSERT_TRUE(fake->waitBlocked());
  LogCapture log;
  EXPECT_EQ(turns->WaitForIdle(12s), 1);
  EXPECT_EQ(*sleeps, 24);
  EXPECT_EQ(*clock, 12000);
  std::string text = log.text();
  EXPECT_NE(text.find("shutdown: waiting for 1 active turn(s) to finish..."), std::string::npos);
  EXPECT_NE(text.find("shutdown: 1 turn(s) still active after 12s - killing (partials kept as "
                      "interrupted)"),
            std::string::npos);
  *sleeps = 0;
  EXPECT_EQ(turns->WaitForIdle(3s), 1);
  EXPECT_EQ(*sleeps, 6);
  EXPECT_NE(log.text().find("still active after 3s"), std::string::npos);
  fake->release();
  ASSERT_TRUE(idle(*s));
}

TEST_F(TurnQueueTest, ShutdownKillsWhatStillRuns) {
  auto other = std::make_shared<FakeBackend>("idle-backend");
  registry->Register(other);
  makeQueue({.grace = 50ms, .afterKill = 10s, .poll = 10ms});
  auto s = newSession();
  fake->push({.deltas = 1, .child = true});
  enqueue(*s, 1);
  enqueue(*s, 2);  // queued behind the running turn: stays for the next start
  turns->scheduleQueue(s);
  ASSERT_TRUE(fake->waitBlocked());
  LogCapture log;
  turns->ShutdownTurns();
  std::string text = log.text();
  EXPECT_NE(text.find("still active after 50ms"), std::string::npos) << text;
  EXPECT_EQ(text.find("still active after 10s"), std::string::npos) << text;
  auto done = events.waitFor(kEventTurnDone);
  ASSERT_TRUE(done);
  // Killed by the agent's own shutdown, the turn was interrupted, and says so first.
  EXPECT_EQ(jsonString(done->data, "outcome"), "interrupted");
  EXPECT_EQ(toInt64(jsonField(done->data, "exitCode")), 137);  // SIGKILL
  EXPECT_TRUE(events.waitFor(kEventStream, [](const json::object& d) {
    return jsonEncode(d).find(std::string(kAgentStoppedText)) != std::string::npos;
  })) << "no error event says that the agent stopped";
  // Every registered backend was shut down, the one without a running turn too.
  EXPECT_EQ(fake->shutdowns.load(), 1);
  EXPECT_EQ(other->shutdowns.load(), 1);
  ASSERT_TRUE(idle(*s));
  EXPECT_EQ(fake->calls().size(), 1u);
  auto meta = readFile(manager->metaPath(s->id));
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->starts_with(R"({"queue":[{"prompt":"hello","msgSeq":2)")) << *meta;
  auto called = hooksCalled();  // the killed turn's streamed text is kept, with the note
  EXPECT_EQ(std::count(called.begin(), called.end(),
                       "writeInterrupted " + s->id + " word \n\n" + std::string(kAgentStoppedText)),
            1);
}

TEST_F(TurnQueueTest, ShutdownIsBoundedWhenATurnOutlivesItsKill) {
  makeQueue({.grace = 20ms, .afterKill = 20ms, .poll = 5ms, .drain = 50ms});
  auto s = newSession();
  fake->push({.block = true});  // no process to kill: the turn ignores the shutdown
  enqueue(*s, 1);
  turns->scheduleQueue(s);
  ASSERT_TRUE(fake->waitBlocked());
  LogCapture log;
  turns->ShutdownTurns();  // returns although the turn still runs
  EXPECT_NE(log.text().find("still active after 20ms"), std::string::npos) << log.text();
  auto meta = readFile(manager->metaPath(s->id));
  ASSERT_TRUE(meta);  // saved by the shutdown
  EXPECT_EQ(turns->runningTasks(), 1);
  turns.reset();  // waits no longer than `drain`
  EXPECT_NE(log.text().find("shutdown: 1 turn task(s) still running after 50ms"),
            std::string::npos)
      << log.text();

  // The tasks finish later on the queue's own state. Once the turn task lets go of the
  // session and the history refresh has run, neither uses the manager or the fixture.
  fake->release();
  ASSERT_TRUE(idle(*s));
  EXPECT_TRUE(waitUntil([&] { return s.use_count() == 2 && refreshes == 1; }));
}

TEST_F(TurnQueueTest, DeleteReturnsEvenWhenStopWaitsForTheTurn) {
  auto s = newSession();
  fake->stopWaits = true;
  fake->push({.block = true});
  enqueue(*s, 1);
  turns->scheduleQueue(s);
  ASSERT_TRUE(fake->waitBlocked());
  manager->Delete(s->id);  // calls the waiting Stop; the completion can still settle
  EXPECT_TRUE(fake->stopSawSettled);
  EXPECT_FALSE(manager->Get(s->id));
  EXPECT_FALSE(pathExists(manager->metaPath(s->id)));
}

TEST_F(TurnQueueTest, ActiveTurnCountCountsTurnsQueuesAndWorkflows) {
  EXPECT_EQ(turns->ActiveTurnCount(), 0);
  auto workflow = newSession();
  auto subAgent = newSession();
  auto queued = newSession();
  auto running = newSession();
  newSession();  // idle
  {
    std::lock_guard lock(workflow->mu);
    workflow->activeAgents["wf:run-1"].id = "wf:run-1";
  }
  {
    std::lock_guard lock(subAgent->mu);
    subAgent->activeAgents["task-1"].id = "task-1";
    subAgent->activeAgents["wf"].id = "wf";
  }
  enqueue(*queued, 1, /*held=*/true);
  {
    std::lock_guard lock(running->mu);
    running->processing = true;
  }
  EXPECT_EQ(turns->ActiveTurnCount(), 3);
  std::lock_guard lock(running->mu);
  running->processing = false;
}

TEST_F(TurnQueueTest, ReapOrphanTurnsEndsOnlyWhatCarriesTheSessionsMarker) {
  // A number handed to an unrelated process since the earlier run: never signalled.
  auto stranger = ChildProcess::Spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(stranger);
  // The earlier run's CLI, and a command of it that its PID file does not name.
  std::vector<std::string> marked = {turnMarker(manager.get(), "old-session")};
  auto cli = ChildProcess::Spawn({.argv = {"sleep", "30"}, .env = marked});
  auto command = ChildProcess::Spawn({.argv = {"sleep", "30"}, .env = marked});
  ASSERT_TRUE(cli && command);
  auto s = newSession();
  std::string orphan = turnPidPath(manager.get(), "old-session");
  ASSERT_TRUE(writeAtomicFile(orphan, std::to_string(cli->pid()), 0644));
  ASSERT_TRUE(writeAtomicFile(turnPidPath(manager.get(), "reused"), std::to_string(stranger->pid()), 0644));
  ASSERT_TRUE(writeAtomicFile(turnPidPath(manager.get(), "junk"), "not a number\n", 0644));
  reapOrphanTurns(*manager);
  EXPECT_FALSE(pathExists(orphan));
  EXPECT_FALSE(pathExists(turnPidPath(manager.get(), "junk")));
  EXPECT_FALSE(pathExists(turnPidPath(manager.get(), "reused")));
  EXPECT_TRUE(pathExists(manager->metaPath(s->id)));
  EXPECT_EQ(cli->WaitFor(30s), 128 + SIGTERM);
  EXPECT_EQ(command->WaitFor(30s), 128 + SIGTERM);
  EXPECT_FALSE(stranger->WaitFor(50ms).has_value());  // still running, untouched
  EXPECT_EQ(turnPidPath(nullptr, "x"), "");
  EXPECT_EQ(turnPidPath(manager.get(), "x"), joinPath(manager->SessionsDir(), "x.turn.pid"));
  EXPECT_EQ(turnMarker(manager.get(), "x"), "VANTLE_TURN=" + joinPath(manager->SessionsDir(), "x.turn.pid"));
}

TEST_F(TurnQueueTest, ATaskThatCannotStartIsNotCountedAndItsTurnStaysQueued) {
  int refused = 0;
  makeQueue({}, [&](std::function<void()>) -> Result<std::thread> {
    ++refused;
    return std::unexpected(Error::fromErrno("start thread", EAGAIN));
  });
  auto s = newSession();
  enqueue(*s, 1);
  turns->scheduleQueue(s);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(turns->runningTasks(), 0);
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->queue.size(), 1u);
    EXPECT_FALSE(s->processing);
  }
  // Threads start again: the turn runs at the next schedule.
  makeQueue({});
  fake->push({});
  turns->scheduleQueue(s);
  ASSERT_TRUE(events.waitFor(kEventTurnDone));
  EXPECT_EQ(fake->calls().size(), 1u);
}

// A stop between a turn's start and its CLI's: no CLI got the turn's message, which its end
// keeps as a send not run, as for a start that failed.
TEST_F(TurnQueueTest, TurnStoppedBeforeItsCliStartsKeepsItsMessageAsNotRun) {
  auto s = newSession();
  fake->turnStarting = [&](const std::string&) { turns->Stop(*s); };
  auto done = runOne(s, 3);
  ASSERT_TRUE(done);
  EXPECT_EQ(jsonString(done->data, "outcome"), "interrupted");
  ASSERT_TRUE(idle(*s));
  EXPECT_TRUE(fake->calls().empty());
  EXPECT_THAT(hooksCalled(), ::testing::Contains("recordFailedSend " + s->id + " 3: " +
                                                 std::string(kStoppedUnreadText)));
}

// A send whose CLI could not be started, and whose record of that could not be written
// either, is not dropped: it waits at the head of the queue, saved so, without running
// again at once (what kept the record from its file may keep the next start from the CLI
// too), and runs at the next schedule, ahead of what was queued behind it. Recorded, it
// leaves the queue.
TEST_F(TurnQueueTest, SendWhoseFailedStartCannotBeRecordedStaysQueued) {
  auto s = newSession();
  failRecords = true;
  fake->push({.startFailure = "Failed to start: too many open files"});
  enqueue(*s, 1);
  enqueue(*s, 2);
  turns->scheduleQueue(s);
  auto done = events.waitFor(kEventTurnDone);
  ASSERT_TRUE(done);
  EXPECT_EQ(jsonString(done->data, "outcome"), "error");
  ASSERT_TRUE(idle(*s));
  EXPECT_EQ(fake->calls().size(), 1u);
  EXPECT_THAT(hooksCalled(), ::testing::Contains("recordFailedSend " + s->id +
                                                 " 1: Failed to start: too many open files"));
  {
    std::lock_guard lock(s->mu);
    ASSERT_EQ(s->queue.size(), 2u);
    EXPECT_EQ(s->queue[0].userMsgSeq, 1);
    EXPECT_FALSE(s->queue[0].held);
    EXPECT_EQ(s->queue[1].userMsgSeq, 2);
    EXPECT_EQ(s->messageCount, 0);
  }
  auto meta = readFile(manager->metaPath(s->id));
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->starts_with(R"({"queue":[{"prompt":"hello","msgSeq":1)")) << *meta;

  failRecords = false;
  fake->push({.startFailure = "Failed to start: too many open files"});
  size_t from = events.mark();
  turns->scheduleQueue(s);
  ASSERT_TRUE(events.waitFor(kEventTurnDone, nullptr, from));
  ASSERT_TRUE(waitUntil([&] { return fake->calls().size() == 3u; }));  // 1 again, then 2
  ASSERT_TRUE(idle(*s));
  EXPECT_EQ(fake->calls()[1].msgSeq, 1);
  EXPECT_EQ(fake->calls()[2].msgSeq, 2);
  std::lock_guard lock(s->mu);
  EXPECT_TRUE(s->queue.empty());
}

TEST_F(TurnQueueTest, StopEmptiesTheQueueAndPersists) {
  auto s = newSession();
  fake->push({.block = true});
  enqueue(*s, 1);
  enqueue(*s, 2);
  turns->scheduleQueue(s);
  ASSERT_TRUE(fake->waitBlocked());
  EXPECT_FALSE(turnStopped(*s));
  turns->Stop(*s);
  EXPECT_TRUE(turnStopped(*s));
  auto done = events.waitFor(kEventTurnDone);
  ASSERT_TRUE(done);
  EXPECT_EQ(jsonString(done->data, "outcome"), "interrupted");
  ASSERT_TRUE(idle(*s));
  EXPECT_EQ(fake->calls().size(), 1u);
  std::lock_guard lock(s->mu);
  EXPECT_TRUE(s->queue.empty());
}

}  // namespace
}  // namespace vantle::core
