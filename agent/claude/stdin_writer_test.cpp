// The CLI's input writer: whole records in order, nothing after close, and no write ever
// holding the session lock.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "agent/claude/claude_backend.h"
#include "agent/claude/stdin_writer.h"
#include "agent/core/session/session.h"
#include "agent/core/turn/cli_transport.h"
#include "agent/core/turn/jsonl_peer_test_util.h"
#include "agent/platform/process.h"
#include "agent/platform/test_support.h"

namespace vantle::claude {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(StdinWriter, SortedEscapedLinesAndNothingAfterClose) {
  std::vector<std::string> written;
  int closes = 0;
  StdinWriter w({.write = [&](std::string_view d) { written.emplace_back(d); return Status{}; },
                 .close = [&] { ++closes; }});
  ASSERT_TRUE(w.writeJSON(json::object{{"type", "user"}, {"a", json::object{{"z", 1}, {"b", "<&>"}}}}));
  w.close();
  w.close();
  EXPECT_FALSE(w.writeJSON(json::object{{"type", "late"}}));
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], "{\"a\":{\"b\":\"\\u003c\\u0026\\u003e\",\"z\":1},\"type\":\"user\"}\n");
  EXPECT_EQ(closes, 1);
}

TEST(StdinWriter, ASteerBlockedOnTheCliNeverHoldsTheSessionLock) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool entered = false, release = false;
  auto writer = std::make_shared<StdinWriter>(StdinWriter::Sink{
      .write =
          [&](std::string_view) {
            std::unique_lock lock(gateMu);
            entered = true;
            gateCv.notify_all();
            gateCv.wait_for(lock, 30s, [&] { return release; });
            return Status{};
          },
      .close = [] {}});
  core::Session session;
  session.id = "s";
  session.processing = true;
  session.currentStdin = writer;
  ClaudeBackend backend(ClaudeOptions{});
  core::QueuedTurn turn;
  turn.prompt = "more";
  auto steered = std::async(std::launch::async, [&] { return backend.Steer(session, turn); });
  {
    std::unique_lock lock(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lock, 30s, [&] { return entered; }));
  }
  // The CLI is not reading, yet the session lock is free and a second writer queues
  // behind the first rather than interleaving with it.
  EXPECT_TRUE(session.mu.try_lock());
  session.mu.unlock();
  {
    std::lock_guard lock(gateMu);
    release = true;
    gateCv.notify_all();
  }
  EXPECT_TRUE(steered.get());
  std::lock_guard lock(session.mu);
  EXPECT_TRUE(session.steered);
}

// A CLI that stops reading holds a write on its pipe; a stop closes its input without
// waiting for that write, which then fails.
TEST(StdinWriter, ACloseDoesNotWaitForAWriteTheCliNeverTakes) {
  SpawnOptions opt{.argv = {vantle::testing::fakePeer()}};
  vantle::testing::peerMode("never-read")(opt);
  auto spawned = ChildProcess::Spawn(opt);
  ASSERT_TRUE(spawned) << spawned.error().message();
  auto child = std::make_shared<ChildProcess>(std::move(*spawned));
  auto transport = core::CliTransport::Create(child, {.label = "test"});
  auto writer = std::make_shared<StdinWriter>(StdinWriter::forTransport(transport));
  const int pipe = child->stdinFd();
  Status st;
  std::thread stuck([&] {
    st = writer->writeJSON(json::object{{"type", "user"}, {"pad", vantle::testing::bigParam()}});
  });
  // The write is under way once the pipe holds some of it.
  ASSERT_TRUE(vantle::testing::waitUntil([&] {
    int queued = 0;
    return ::ioctl(pipe, FIONREAD, &queued) == 0 && queued > 0;
  }));
  EXPECT_TRUE(vantle::testing::endsWithin(30s, child->pid(), [&] { writer->close(); })) << "close hung";
  stuck.join();
  EXPECT_FALSE(st);
  EXPECT_FALSE(writer->writeJSON(json::object{{"type", "late"}}));
  transport->Close();
}

}  // namespace
}  // namespace vantle::claude
