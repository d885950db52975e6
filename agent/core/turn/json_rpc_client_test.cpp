#include "agent/core/turn/json_rpc_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/turn/cli_command.h"
#include "agent/core/turn/jsonl_peer_test_util.h"
#include "agent/platform/json.h"
#include "agent/platform/process.h"
#include "agent/platform/test_support.h"

namespace vantle::core {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr RpcDialect kDialect{.name = "peer", .errorPrefix = "peer error", .notRunning = "peer is not running",
                              .idle = "peer became idle", .jsonrpc2 = true};

struct Peer {
  std::shared_ptr<JsonRpcClient> rpc;
  std::atomic<int> notes{0};
};

// startPeer: a client over the misbehaving peer in `mode`.
std::unique_ptr<Peer> startPeer(const std::string& mode, std::vector<std::string> env = {}) {
  SpawnOptions spawn = newCommand("", vantle::testing::fakePeer(), {});
  vantle::testing::peerMode(mode, std::move(env))(spawn);
  auto child = startCliChild(spawn, vantle::testing::fakePeer(), {.name = "peer", .variable = "PEER"});
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  if (!child) return nullptr;
  auto peer = std::make_unique<Peer>();
  peer->rpc = JsonRpcClient::Create(std::move(*child), {.label = "peer",
                                                        .dialect = kDialect,
                                                        .onNotify = [p = peer.get()](const RpcLine&) { ++p->notes; },
                                                        .closeGrace = 500ms});
  EXPECT_TRUE(peer->rpc->Begin());
  // Started and reading: the limits below measure the peer, not its start.
  EXPECT_TRUE(vantle::testing::waitUntil([&] { return peer->notes.load() > 0; }, 60s));
  return peer;
}

// Every call ends, whatever the peer does: each row is a peer and the limits of one call,
// with the error code the call ends with ("" for a result) and the least it must have
// waited. None waits anywhere near the test's own bound.
TEST(JsonRpcClient, EveryCallEndsWhateverThePeerDoes) {
  struct Case {
    std::string name;
    std::string mode;
    CallLimits limits;
    std::chrono::milliseconds stopAfter;  // 0: no stop
    std::string code;                     // "" = answered
    std::chrono::milliseconds atLeast;
    std::string message{};
  };
  const std::vector<Case> cases = {
      {"a silent peer meets the deadline", "silent", {.timeout = 300ms}, 0ms, std::string(kTimeout), 300ms,
       "peer work timed out after 300ms"},
      {"a silent peer meets the idle limit", "silent", {.idle = 300ms}, 0ms, "peer became idle", 300ms,
       "peer became idle: work produced no RPC traffic for 300ms"},
      {"a silent peer meets the stop", "silent", {}, 300ms, std::string(kCanceled), 300ms,
       "peer work was stopped"},
      {"a flooding peer is never idle, but meets the deadline", "flood", {.timeout = 600ms, .idle = 200ms}, 0ms,
       std::string(kTimeout), 600ms},
      {"a flooding peer meets the stop", "flood", {}, 300ms, std::string(kCanceled), 300ms},
      {"an exiting peer ends the call with the connection", "exit", {}, 0ms, "peer is not running", 0ms,
       "peer error -1: peer is not running"},
      {"garbage and a text id are skipped; the answer comes", "garbage", {.timeout = 30s}, 0ms, "", 0ms},
      {"an answer after the deadline is too late", "late", {.timeout = 200ms}, 0ms, std::string(kTimeout), 200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vantle::testing::LogCapture log;
    auto peer = startPeer(c.mode, {"FAKE_PEER_DELAY=600"});
    ASSERT_TRUE(peer);
    std::stop_source stop;
    CallLimits limits = c.limits;
    if (c.stopAfter > 0ms) limits.stop = stop.get_token();
    // The clock starts before the stopper, whose sleep must not begin before it.
    const auto t0 = Clock::now();
    std::jthread stopper;
    if (c.stopAfter > 0ms) {
      stopper = std::jthread([&stop, after = c.stopAfter] {
        std::this_thread::sleep_for(after);
        stop.request_stop();
      });
    }
    Result<json::value> reply = fail("not called");
    ASSERT_TRUE(vantle::testing::endsWithin(60s, peer->rpc->transport().pid(), [&] {
      reply = peer->rpc->Call("work", json::object{{"k", 1}}, limits);
    }));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, c.atLeast);
    if (c.code.empty()) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(jsonEncode(*reply), R"({"n":1})");
    } else {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().is(c.code)) << reply.error().message();
      if (!c.message.empty()) {
        EXPECT_EQ(reply.error().message(), c.message);
      }
    }
    if (c.mode == "garbage") {
      EXPECT_THAT(log.text(), HasSubstr("[peer] non-json line: this is not json"));
    }
    if (c.mode == "flood") {
      EXPECT_GT(peer->notes.load(), 100);
    }
    if (c.mode == "late") {
      // The late answer is dropped; the next call gets its own.
      auto next = peer->rpc->Call("fast", std::nullopt, {.timeout = 30s});
      ASSERT_TRUE(next) << next.error().message();
      EXPECT_EQ(jsonEncode(*next), R"({"n":2})");
    }
    peer->rpc->Close();
    // Closed: every later call and write fails at once, with the connection's end.
    auto after = peer->rpc->Call("work", std::nullopt, {});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "peer is not running");
    EXPECT_FALSE(peer->rpc->Notify("n", json::object{}));
  }
}

// Close fails the calls that wait and wakes them at once, however long their own limits,
// also while idlePaused keeps their idle limits from running out (a prompt whose agent
// waits for the user).
TEST(JsonRpcClient, CloseEndsTheCallsThatWait) {
  auto peer = startPeer("silent");
  ASSERT_TRUE(peer);
  // Each caller asks idlePaused from inside its wait: once all three have, all are in.
  constexpr int kCallers = 3;
  std::mutex mu;
  std::set<std::thread::id> asked;
  std::latch allWaiting(kCallers);
  peer->rpc->setIdlePaused([&] {
    std::lock_guard lock(mu);
    if (asked.insert(std::this_thread::get_id()).second) allWaiting.count_down();
    return true;
  });
  std::vector<std::jthread> callers;
  std::vector<std::string> errors;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      auto r = peer->rpc->Call("work", std::nullopt, {.idle = 50ms});
      std::lock_guard lock(mu);
      errors.push_back(r ? "answered" : r.error().message());
    });
  }
  allWaiting.wait();
  const auto t0 = Clock::now();
  peer->rpc->Close();
  callers.clear();
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_THAT(errors, ::testing::Each(std::string("peer error -1: peer is not running")));
}

// Params that are null or absent go out as {} (the echoing peer sends them back).
TEST(JsonRpcClient, AbsentParamsAreAnEmptyObject) {
  auto peer = startPeer("echo");
  ASSERT_TRUE(peer);
  for (std::optional<json::value> params : {std::optional<json::value>(), std::optional(json::value(nullptr))}) {
    auto echoed = peer->rpc->Call("m", params, {.timeout = 30s});
    ASSERT_TRUE(echoed) << echoed.error().message();
    EXPECT_EQ(jsonEncode(*echoed), "{}");
  }
  peer->rpc->Close();
}

}  // namespace
}  // namespace vantle::core
