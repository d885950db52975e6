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
      released.wait();
      return ListingGate::Rows(boost::json::array{boost::json::value(tag)});
    };
  }
};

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
  while (slow.started == 0) std::this_thread::sleep_for(1ms);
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
  ListingGate gate;
  Blocker busy;
  std::vector<std::future<std::string>> holding;
  for (size_t i = 0; i < ListingGate::kMaxRunning; ++i) {
    holding.push_back(std::async(std::launch::async, [&, i] {
      return first(gate.run("cursor", "/busy" + std::to_string(i), busy.lister("busy")));
    }));
  }
  while (busy.started < static_cast<int>(ListingGate::kMaxRunning)) std::this_thread::sleep_for(1ms);

  std::atomic<int> queuedStarts{0};
  std::stop_source gone;
  std::latch in(2);
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      in.count_down();
      return first(gate.run("cursor", "/queued", [&] {
        ++queuedStarts;
        return ListingGate::Rows(boost::json::array{});
      }, gone.get_token()));
    }));
  }
  in.wait();
  std::this_thread::sleep_for(50ms);  // both wait for a place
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
