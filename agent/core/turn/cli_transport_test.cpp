#include "agent/core/turn/cli_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/turn/cli_command.h"
#include "agent/platform/process.h"
#include "agent/platform/test_support.h"

namespace vantle::core {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Client: what a client of the transport keeps of its lines; its end is noted in the log it
// shares with the test, which outlives it.
struct Client {
  explicit Client(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
  void line(std::string_view l) { note("line " + std::string(l)); }
  void note(const std::string& what) {
    std::lock_guard lock(mu);
    log->push_back(what);
  }
  std::mutex mu;
  std::shared_ptr<std::vector<std::string>> log;
};

std::shared_ptr<ChildProcess> printer(const std::string& script) {
  auto child = startCliChild(newCommand("", "/bin/sh", {"-c", script}), "/bin/sh", {.name = "sh", .variable = "SH"});
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  return child ? *child : nullptr;
}

TEST(CliTransport, AClientGetsItsLinesAndItsEndWhileItLives) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto client = std::make_shared<Client>(log);
  auto t = CliTransport::ForClient(printer("echo one; echo two"), client, {.label = "test"}, &Client::line,
                                   [](Client& c) { c.note("end"); });
  ASSERT_TRUE(t->Begin());
  ASSERT_TRUE(t->waitDone(30s));
  t->Close();
  EXPECT_THAT(*log, ElementsAre("line one", "line two", "end"));
}

TEST(CliTransport, AClientGoneGetsNothing) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto client = std::make_shared<Client>(log);
  auto t = CliTransport::ForClient(printer("echo one"), client, {.label = "test"}, &Client::line,
                                   [](Client& c) { c.note("end"); });
  client.reset();
  ASSERT_TRUE(t->Begin());
  ASSERT_TRUE(t->waitDone(30s));
  t->Close();
  EXPECT_TRUE(log->empty());
}

TEST(CliTransport, AMissingProgramIsNamedWithTheVariableThatSetsIt) {
  auto child = startCliChild(newCommand("", "/nowhere/codex", {"app-server"}), "/nowhere/codex",
                             {.name = "codex CLI", .variable = "VANTLE_CODEX_BIN"});
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().is(kNotFound));
  EXPECT_EQ(child.error().message(), "codex CLI not found at \"/nowhere/codex\" — install it or set VANTLE_CODEX_BIN");
}

// A child that stops reading costs a write its deadline, and the line it tore ends the
// connection.
TEST(CliTransport, AWriteToAChildThatDoesNotReadEndsAtItsDeadline) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto client = std::make_shared<Client>(log);
  auto t = CliTransport::ForClient(printer("sleep 60"), client, {.label = "test", .closeGrace = 200ms},
                                   &Client::line, [](Client& c) { c.note("end"); });
  ASSERT_TRUE(t->Begin());
  const auto t0 = std::chrono::steady_clock::now();
  auto st = t->Write(std::string(size_t{1} << 20, 'w') + "\n", 300ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kTimeout)) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(t->waitDone(10s)) << "a torn line leaves the connection up";
  t->Close();
  EXPECT_THAT(*log, ElementsAre("end"));
}

// Close ends the input first and reads on until the output ends, so a child's last words
// arrive; once Close returns nothing more does. A child that ignores the end of its input
// is killed after the grace.
TEST(CliTransport, CloseEndsTheInputThenWaitsThenKills) {
  struct Case {
    std::string script;
    std::vector<std::string> lines;
    bool killed;
  };
  const std::vector<Case> cases = {
      {"cat >/dev/null; echo bye", {"line bye", "end"}, false},
      {"trap '' TERM; exec 0<&-; while :; do sleep 1; done", {"end"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto log = std::make_shared<std::vector<std::string>>();
    auto client = std::make_shared<Client>(log);
    auto t = CliTransport::ForClient(printer(c.script), client, {.label = "test", .closeGrace = 3s},
                                     &Client::line, [](Client& c) { c.note("end"); });
    ASSERT_TRUE(t->Begin());
    const pid_t pid = t->pid();
    const auto t0 = std::chrono::steady_clock::now();
    t->Close();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(took >= 3s, c.killed);
    EXPECT_LT(took, 15s);
    std::vector<std::string> seen = *log;
    EXPECT_EQ(seen, c.lines);
    EXPECT_FALSE(processAlive(pid));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(*log, seen);
  }
}

// A thread that cannot start: without a reader the transport has ended and nothing waits
// for it; without a drain the child's error output fails instead of filling the pipe.
TEST(CliTransport, AThreadThatCannotStartLeavesNoWaitWithoutEnd) {
  struct Case {
    std::string name;
    int refuse;  // the start refused: 1 the reader, 2 the drain
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"reader", 1, {}},
      {"drain", 2, {"line done", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vantle::testing::LogCapture capture;
    auto log = std::make_shared<std::vector<std::string>>();
    auto client = std::make_shared<Client>(log);
    int starts = 0;
    SpawnThread spawn = [&](std::function<void()> body) -> Result<std::thread> {
      if (++starts == c.refuse) return std::unexpected(Error::fromErrno("start thread", EAGAIN));
      return spawnThread(std::move(body));
    };
    auto t = CliTransport::ForClient(printer("head -c 1000000 /dev/zero >&2; echo done; sleep 60"), client,
                                     {.label = "test", .closeGrace = 200ms, .spawn = spawn}, &Client::line,
                                     [](Client& c) { c.note("end"); });
    const pid_t pid = t->pid();
    auto begun = t->Begin();
    EXPECT_EQ(begun.has_value(), c.refuse != 1);
    if (c.refuse == 1) {
      EXPECT_FALSE(t->Alive());
    } else {
      ASSERT_TRUE(vantle::testing::waitUntil(
          [&] {
            std::lock_guard lock(client->mu);
            return !log->empty();
          },
          30s));
    }
    ASSERT_TRUE(c.refuse != 1 || t->waitDone(0ms));
    t->Close();
    t.reset();
    EXPECT_EQ(*log, c.lines) << capture.text();
    EXPECT_FALSE(processAlive(pid));
  }
}

// A line over the bound ends the connection: it is not handed over, and the end is.
TEST(CliTransport, ALineOverTheBoundEndsTheConnection) {
  vantle::testing::LogCapture capture;
  auto log = std::make_shared<std::vector<std::string>>();
  auto client = std::make_shared<Client>(log);
  auto t = CliTransport::ForClient(printer("echo short; head -c 5000 /dev/zero | tr '\\0' x; echo; sleep 60"), client,
                                   {.label = "test", .closeGrace = 200ms, .maxLine = 1024}, &Client::line,
                                   [](Client& c) { c.note("end"); });
  ASSERT_TRUE(t->Begin());
  ASSERT_TRUE(t->waitDone(30s));
  t->Close();
  EXPECT_THAT(*log, ElementsAre("line short", "end"));
  EXPECT_THAT(capture.text(), ::testing::HasSubstr("[test] read loop ended: "));
}

}  // namespace
}  // namespace vantle::core
