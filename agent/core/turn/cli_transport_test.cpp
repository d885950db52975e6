#include "agent/core/turn/cli_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/turn/cli_command.h"
#include "agent/platform/process.h"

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
  t->Begin();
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
  t->Begin();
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

}  // namespace
}  // namespace vantle::core
