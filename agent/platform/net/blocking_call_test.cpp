#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "agent/platform/net/io_pool.h"
#include "agent/platform/net/net_internal.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
namespace asio = boost::asio;

// A blocking facade's wait ends whatever happens on the event loop: an exception in the
// operation's start or in its completion, and a loop that never answers.
TEST(BlockingCall, EveryWaitEnds) {
  auto strand = asio::make_strand(net::ioContext(IoPool::shared()));
  EXPECT_TRUE(net::blockingCall<bool>(strand, [](auto done) { done(true); }));

  error_code thrown = net::blockingCall<error_code>(strand, [](auto) { throw std::runtime_error("start"); });
  EXPECT_EQ(thrown, asio::error::operation_aborted);

  // The completion throws before it answers: the event loop restarts, the waiter is told.
  auto timer = std::make_shared<asio::steady_timer>(strand, 1ms);
  auto boom = std::make_shared<bool>(true);
  Status st = net::blockingCall<Status>(strand, [timer, boom](auto done) {
    timer->async_wait([done, boom](error_code) {
      if (*boom) throw std::runtime_error("completion");
      done(Status{});
    });
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kCanceled)) << st.error().message();

  // An operation that keeps its callback and never calls it: the bound ends the wait.
  auto kept = std::make_shared<std::function<void(bool)>>();
  auto start = std::chrono::steady_clock::now();
  bool answered = net::blockingCall<bool>(strand, [kept](auto done) { *kept = done; }, 200ms);
  EXPECT_FALSE(answered);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  asio::post(strand, [kept] { *kept = nullptr; });
}

// A wait that reaches its bound while the posted start is still running does not return
// before that start has: the start may use what the caller lent it for the call.
TEST(BlockingCall, AWaitPastItsBoundOutlastsTheStartStillRunning) {
  auto strand = asio::make_strand(net::ioContext(IoPool::shared()));
  std::atomic<bool> inside{false};
  auto kept = std::make_shared<std::function<void(bool)>>();
  bool answered = net::blockingCall<bool>(
      strand,
      [&inside, kept](auto done) {
        inside = true;
        *kept = done;
        std::this_thread::sleep_for(300ms);
        inside = false;
      },
      50ms);
  EXPECT_FALSE(answered);
  EXPECT_FALSE(inside.load()) << "the wait returned while its start still ran";
  asio::post(strand, [kept] { *kept = nullptr; });
}

}  // namespace
}  // namespace vantle
