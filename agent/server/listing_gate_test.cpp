#include "agent/server/listing_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace vantle::server {
namespace {

using namespace std::chrono_literals;

// Blocker: listings that hang until released, as an agent that never answers does.
struct Blocker {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  ListingGate::Lister lister(std::string tag) {
    return [this, tag] {
      ++started;
      started.notify_all();
      released.wait();
      return ListingGate::Rows(boost::json::array{boost::json::value(tag)});
    };
  }
};

// waitForStarts: until `b` has started `n` listings.
void waitForStarts(Blocker& b, int n) {
  for (int seen = b.started; seen < n; seen = b.started) b.started.wait(seen);
}

std::string first(const std::optional<ListingGate::Rows>& rows) {
  if (!rows) return "<refused>";
  if (!*rows) return "<" + rows->error().message() + ">";
  return (*rows)->empty() ? "<empty>" : std::string((*rows)->at(0).as_string());
}

// One project whose agent never answers holds one place; the others are listed meanwhile.
TEST(ListingGate, ASlowFolderDoesNotHoldBackTheOthers) {
  ListingGate gate;
  Blocker slow;
  auto hung = std::async(std::launch::async, [&] { return first(gate.run("cursor", "/slow", slow.lister("slow"))); });
  waitForStarts(slow, 1);
  auto other = std::async(std::launch::async, [&] {
    return first(gate.run("cursor", "/other", [] { return ListingGate::Rows(boost::json::array{"other"}); }));
  });
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(other.get(), "other");
  slow.release.set_value();
  EXPECT_EQ(hung.get(), "slow");
}

// Requests that went away before their listing could start leave nothing behind to start.
TEST(ListingGate, AListingNobodyWaitsForIsNotStarted) {
  std::latch queued(2);
  ListingGate gate([&] { queued.count_down(); });
  Blocker busy;
  std::vector<std::future<std::string>> holding;
  for (size_t i = 0; i < ListingGate::kMaxRunning; ++i) {
    holding.push_back(std::async(std::launch::async, [&, i] {
      return first(gate.run("cursor", "/busy" + std::to_string(i), busy.lister("busy")));
    }));
  }
  waitForStarts(busy, static_cast<int>(ListingGate::kMaxRunning));

  std::atomic<int> queuedStarts{0};
  std::stop_source gone;
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      return first(gate.run("cursor", "/queued", [&] {
        ++queuedStarts;
        return ListingGate::Rows(boost::json::array{});
      }, gone.get_token()));
    }));
  }
  queued.wait();  // both wait for a place
  gone.request_stop();
  for (auto& f : waiting) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), "<listing abandoned>");
  }
  busy.release.set_value();
  for (auto& f : holding) EXPECT_EQ(f.get(), "busy");
  EXPECT_EQ(queuedStarts.load(), 0);
  // The folder is listed afresh for the next request that asks.
  EXPECT_EQ(first(gate.run("cursor", "/queued", [] { return ListingGate::Rows(boost::json::array{"again"}); })),
            "again");
}

}  // namespace
}  // namespace vantle::server
