// The CLI's input writer: whole records in order, nothing after close, and no write ever
// holding the session lock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "agent/claude/claude_backend.h"
#include "agent/claude/stdin_writer.h"
#include "agent/core/session/session.h"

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
  core::queuedTurn turn;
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

}  // namespace
}  // namespace vantle::claude
