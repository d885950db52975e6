// Turns of a fake Claude CLI, for what the real one cannot be made to do: ignore an
// interrupt, die by a signal, miss its own module; and a CLI that cannot be started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "agent/claude/claude_test_fixture.h"
#include "tests/fakes/fake_model_server.h"

namespace vantle::claude {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TurnFixture;

class FakeCliTest : public TurnFixture {
 protected:
  void use(std::string mode, ClaudeTimings timings = {}, std::vector<std::string> extra = {}) {
    ClaudeOptions options;
    options.claudeBin = vantle::testing::fakesDir() + "/fake_claude.js";
    options.timings = timings;
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home(),
                                    "FAKE_CLAUDE_MODE=" + mode, "FAKE_CLAUDE_LOG=" + attemptLog()};
    env.insert(env.end(), extra.begin(), extra.end());
    useBackend(std::move(options), env);
  }
  std::string attemptLog() const { return dir_ / "attempts.log"; }
  size_t attempts() const {
    std::string text = readFile(attemptLog()).value_or("");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  json::object onlyTurnDone() {
    auto done = live.settled("turn_done");
    EXPECT_EQ(done.size(), 1u);
    return done.empty() ? json::object{} : done[0];
  }
  void awaitStream() {
    ASSERT_TRUE(live.waitFor([&] { return !live.streamData().empty(); }));
  }
};

TEST_F(FakeCliTest, IgnoredInterruptIsKilledAfterTheGrace) {
  vantle::testing::LogCapture log;
  use("ignore-interrupt");
  startTurn("hi");
  awaitStream();
  auto t0 = std::chrono::steady_clock::now();
  turns_->Stop(*session);
  auto took = std::chrono::steady_clock::now() - t0;
  joinTurns();
  // The fake never ends by itself, so the kill after the whole grace is what ended it.
  EXPECT_GE(took, ClaudeTimings{}.interruptGrace);
  EXPECT_TRUE(log.contains("CLI ignored interrupt for 3s, killing"));
  EXPECT_EQ(onlyTurnDone()["outcome"], "interrupted");
}

// However the CLI's streams end, or fail to, the turn ends and its CLI is gone: a CLI that
// closes its output and runs on, one whose output a process it started holds open past a
// stop's kill or past its own death, one whose error stream such a process holds open
// after it exited.
TEST_F(FakeCliTest, TheTurnEndsWhateverHoldsTheCliStreams) {
  struct Case {
    std::string name, mode;
    std::vector<std::string> env;
    bool stop;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"output closed", "ignore-interrupt", {"FAKE_CLAUDE_CLOSE_OUTPUT=1"}, false, "error"},
      {"output held", "ignore-interrupt", {"FAKE_CLAUDE_HOLD=1"}, true, "interrupted"},
      {"output held, the CLI dead", "signal", {"FAKE_CLAUDE_HOLD=1"}, false, "error"},
      {"error stream held", "record", {"FAKE_CLAUDE_HOLD=stderr"}, true, "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string started = dir_ / ("started-" + std::to_string(&c - cases.data()));
    std::vector<std::string> env = c.env;
    env.push_back("FAKE_CLAUDE_STARTED=" + started);
    use(c.mode, {.interruptGrace = 200ms, .exitGrace = 200ms, .errorsGrace = 200ms}, env);
    startTurn("hi");
    std::string line;
    ASSERT_TRUE(live.waitFor([&] {
      line = readFile(started).value_or("");
      return line.ends_with("\n");
    }));
    const pid_t cli = std::atoi(line.c_str() + std::string_view("started ").size());
    if (c.stop) turns_->Stop(*session);
    const size_t ended = static_cast<size_t>(&c - cases.data());
    ASSERT_TRUE(live.waitFor([&] { return live.named("turn_done").size() > ended; })) << "the turn did not end";
    EXPECT_EQ(jsonString(live.named("turn_done")[ended], "outcome"), c.outcome);
    joinTurns();
    EXPECT_FALSE(processAlive(cli));
  }
}

TEST_F(FakeCliTest, DeathBySignalEndsTheTurnAsAnError) {
  use("signal");
  runTurn("hi");
  json::object done = onlyTurnDone();
  EXPECT_EQ(done["outcome"], "error");
  EXPECT_EQ(done["exitCode"], 128 + SIGKILL);
}

TEST_F(FakeCliTest, MissingModuleIsRetriedAtMostThreeTimes) {
  struct Case {
    std::string exitCode;
    size_t attempts;
  };
  for (const Case& c : {Case{"1", 3}, Case{"0", 1}}) {
    SCOPED_TRACE(c.exitCode);
    (void)removeFile(attemptLog());
    use("missing-module", {.missingRetryPause = 100ms}, {"FAKE_CLAUDE_EXIT=" + c.exitCode});
    runTurn("hi");
    EXPECT_EQ(attempts(), c.attempts);
  }
}

TEST_F(FakeCliTest, StopDuringTheRetryPauseEndsTheTurn) {
  vantle::testing::LogCapture log;
  constexpr auto kPause = 60s;
  use("missing-module", {.missingRetryPause = kPause});
  const auto started = std::chrono::steady_clock::now();  // before the pause began
  startTurn("hi");
  ASSERT_TRUE(live.waitFor([&] { return log.contains("retrying in 1m0s"); }));
  turns_->Stop(*session);
  joinTurns();
  // Sooner than the pause could run out, so the stop cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPause);
  EXPECT_EQ(attempts(), 1u);
  EXPECT_EQ(onlyTurnDone()["outcome"], "interrupted");
}

TEST_F(FakeCliTest, MissingExecutableIsReportedOnceWithoutRetry) {
  ClaudeOptions options;
  options.claudeBin = dir_ / "no-such-claude";
  useBackend(std::move(options), {"PATH=/usr/bin:/bin"});
  runTurn("hi");
  auto data = live.streamData();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["subtype"], "error_response");
  EXPECT_EQ(jsonString(data[0], "error"), "Claude CLI not found at \"" + (dir_ / "no-such-claude") +
                                  "\". Install it or set VANTLE_CLAUDE_BIN.");
  json::object done = onlyTurnDone();
  EXPECT_EQ(done["exitCode"], 1);
  EXPECT_EQ(argvs().size(), 1u);
}

TEST_F(FakeCliTest, TheCliGetsOnlyTheRunnersOwnUpdaterAndSelfEntries) {
  // The agent's own environment may hold either entry; the CLI must read the runner's.
  ::setenv("DISABLE_AUTOUPDATER", "0", 1);
  ::setenv("VANTLE_BIN", "/elsewhere/vantle", 1);
  std::vector<std::string> env;
  ClaudeOptions options;
  options.claudeBin = dir_ / "no-such-claude";
  options.selfExe = "/opt/vantle/bin/vantle";
  options.command = [&env](SpawnOptions& opt) { env = *opt.env; };
  ClaudeBackend claude(std::move(options));
  core::QueuedTurn turn;
  turn.prompt = "hi";
  (void)claude.RunTurn(*session, turn, true);
  ::unsetenv("DISABLE_AUTOUPDATER");
  ::unsetenv("VANTLE_BIN");
  std::vector<std::string> ours;
  for (const std::string& e : env) {
    if (e.starts_with("DISABLE_AUTOUPDATER=") || e.starts_with("VANTLE_BIN=")) ours.push_back(e);
  }
  EXPECT_THAT(ours, ::testing::ElementsAre("DISABLE_AUTOUPDATER=1", "VANTLE_BIN=/opt/vantle/bin/vantle"));
}

TEST_F(FakeCliTest, TheTurnsOwnMessageIsTheFirstLineTheCliGets) {
  use("record");
  // A large image makes the message slow to build; a steer and a stop that come as soon
  // as the turn can take them must still reach the CLI after it.
  const std::string image = dir_ / "big.png";
  ASSERT_TRUE(writeFileInPlace(image, std::string(4 << 20, 'x'), 0644));
  {
    std::lock_guard lock(session->mu);
    core::QueuedTurn t;
    t.prompt = "the turn's own words";
    t.images.push_back(json::object{{"path", image}});
    t.userMsgSeq = ++session->acceptedMsgSeq;
    t.acceptedAt = 1;
    session->queue.push_back(std::move(t));
  }
  std::jthread turn([this] { turns_->processQueue(session); });
  core::QueuedTurn steer;
  steer.prompt = "steered words";
  auto end = std::chrono::steady_clock::now() + 60s;
  bool steered = false;
  while (!steered && std::chrono::steady_clock::now() < end) {
    steered = backend->Steer(*session, steer);
    if (!steered) std::this_thread::yield();
  }
  ASSERT_TRUE(steered);
  turns_->Stop(*session);
  turn.join();
  std::vector<std::string> lines;
  std::istringstream in(readFile(attemptLog()).value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("the turn's own words"));
  EXPECT_THAT(lines[1], HasSubstr("steered words"));
  EXPECT_THAT(lines[2], HasSubstr("interrupt"));
}

TEST_F(FakeCliTest, OnlyTheLastPartOfTheCliErrorOutputIsKept) {
  vantle::testing::LogCapture log;
  use("missing-module", {.missingRetryPause = 100ms}, {"FAKE_CLAUDE_STDERR_PAD=300000"});
  runTurn("hi");
  // The message at the end is kept (the missing module is still retried), the filler
  // before it only up to the last 64 KiB.
  EXPECT_EQ(attempts(), 3u);
  std::string text = log.text();
  size_t at = text.find("] stderr: ");
  ASSERT_NE(at, std::string::npos);
  size_t lineEnd = text.find('\n', at);
  EXPECT_LE(lineEnd - at, 64u * 1024 + 32);
}

}  // namespace
}  // namespace vantle::claude
