#include "agent/cursor/cursor_rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "agent/core/turn/jsonl_peer_test_util.h"
#include "agent/cursor/cursor_test_support.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::cursor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using vantle::testing::LogCapture;
using vantle::testing::TempDir;
using vantle::testing::waitUntil;

using testing::fakeAgent;

// Agent: one fake agent process, initialised, with one session, recording what it sent.
struct Agent {
  explicit Agent(std::string mode = "", bool callbacks = true,
                 std::chrono::milliseconds grace = 2'000ms) {
    CursorRPCOptions o{.bin = fakeAgent(), .dir = dir.path(), .closeGrace = grace};
    if (callbacks) {
      o.onNotify = [this](const std::string& method, const json::value& params) {
        std::lock_guard lock(mu);
        notes.push_back(method + " " + jsonEncode(params, JsonEscape::kRaw));
      };
      o.onRequest = [this](const json::value& id, const std::string& method, const json::value&) {
        std::function<void(const json::value& id)> respond;
        {
          std::lock_guard lock(mu);
          requests.push_back(method);
          respond = answer;
        }
        if (respond) respond(id);
      };
    }
    if (!mode.empty()) o.command = testing::fakeEnvironment(mode);
    auto started = CursorRPC::Start(std::move(o));
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    if (!started) return;
    rpc = *started;
    auto init = rpc->Call("initialize", json::object{{"protocolVersion", 1}}, 30s, 0ms);
    EXPECT_TRUE(init) << (init ? "" : init.error().message());
    auto created = rpc->Call("session/new", json::object{{"cwd", dir.path()}, {"mcpServers", json::array{}}},
                             30s, 0ms);
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
    if (created) sessionId = std::string(created->at("sessionId").as_string());
  }
  ~Agent() {
    if (rpc) rpc->Close();
  }
  Result<json::value> prompt(const std::string& text, std::chrono::milliseconds timeout,
                             std::chrono::milliseconds idle) {
    return rpc->Call("session/prompt",
                     json::object{{"sessionId", sessionId},
                                  {"prompt", json::array{json::object{{"type", "text"}, {"text", text}}}}},
                     timeout, idle);
  }
  void setAnswer(std::function<void(const json::value& id)> fn) {
    std::lock_guard lock(mu);
    answer = std::move(fn);
  }
  std::vector<std::string> notifications() {
    std::lock_guard lock(mu);
    return notes;
  }

  TempDir dir;
  std::shared_ptr<CursorRPC> rpc;
  std::string sessionId;
  std::mutex mu;
  std::vector<std::string> notes, requests;
  std::function<void(const json::value& id)> answer;
};

// IdlePauses: once the agent asked, each time a call's idle limit runs out `onPause` runs
// with the question's id and the pause's number (from 1), and the call keeps waiting;
// `times` holds when each such pause ended.
struct IdlePauses {
  using Clock = std::chrono::steady_clock;
  IdlePauses(Agent& a, std::function<void(const json::value& id, size_t n)> onPause) {
    a.setAnswer([this](const json::value& id) {
      std::lock_guard lock(mu);
      question = id;
    });
    a.rpc->setIdlePaused([this, onPause = std::move(onPause)] {
      std::unique_lock lock(mu);
      if (!question) return true;  // the question is not in yet
      const json::value id = *question;
      const size_t n = times.size() + 1;
      lock.unlock();
      onPause(id, n);
      lock.lock();
      times.push_back(Clock::now());
      return true;
    });
  }
  // gap: from the end of the first pause to the end of the second.
  Clock::duration gap() {
    std::lock_guard lock(mu);
    EXPECT_GE(times.size(), 2u);
    return times.size() < 2 ? Clock::duration::zero() : times[1] - times[0];
  }

  std::mutex mu;
  std::optional<json::value> question;
  std::vector<Clock::time_point> times;
};

std::string stopReason(const Result<json::value>& r) {
  if (!r) return "error: " + r.error().message();
  return std::string(r->at("stopReason").as_string());
}

TEST(CursorRPC, APromptStreamsItsUpdatesBeforeItsReply) {
  Agent a;
  ASSERT_TRUE(a.rpc);
  auto r = a.prompt("[[text one]] [[text two]]", 30s, 0ms);
  EXPECT_EQ(stopReason(r), "end_turn");
  // Every line before the reply was handled before the call returned.
  auto notes = a.notifications();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_THAT(notes[0], HasSubstr(R"("text":"one")"));
  EXPECT_THAT(notes[1], HasSubstr(R"("text":"two")"));
  EXPECT_THAT(notes[0], HasSubstr("session/update"));
}

TEST(CursorRPC, AnAgentRequestIsAnsweredThroughRespond) {
  Agent a;
  ASSERT_TRUE(a.rpc);
  a.setAnswer([&a](const json::value& id) {
    (void)a.rpc->Respond(id, json::object{{"outcome", json::object{{"outcome", "selected"},
                                                                   {"optionId", "allow-once"}}}});
  });
  EXPECT_EQ(stopReason(a.prompt("[[ask]]", 30s, 0ms)), "end_turn");
  {
    std::lock_guard lock(a.mu);
    EXPECT_EQ(a.requests, std::vector<std::string>{"session/request_permission"});
  }
  EXPECT_THAT(a.notifications().back(), HasSubstr(R"("text":"allow-once")"));
}

TEST(CursorRPC, ErrorAnswersTimeOutsAndLateReplies) {
  Agent a;
  ASSERT_TRUE(a.rpc);
  auto unknown = a.rpc->Call("no/such/method", std::nullopt, 30s, 0ms);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(kRPCError));
  EXPECT_THAT(unknown.error().message(), HasSubstr("cursor ACP error -32601: "));

  auto slow = a.prompt("[[quiet 600]]", 100ms, 0ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(kTimeout));
  EXPECT_EQ(slow.error().message(), "cursor session/prompt timed out after 100ms");
  // The late reply finds no call and is dropped; the connection goes on.
  EXPECT_EQ(stopReason(a.prompt("[[quiet 700]] [[text later]]", 30s, 0ms)), "end_turn");
  EXPECT_TRUE(a.rpc->Alive());
}

TEST(CursorRPC, IdleLimitsCountEveryLineAndCanBePaused) {
  Agent a;
  ASSERT_TRUE(a.rpc);
  auto quiet = a.prompt("[[quiet 1500]]", 30s, 300ms);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(quiet.error().is(kIdle));
  EXPECT_EQ(quiet.error().message(),
            "cursor ACP request became idle: session/prompt produced no ACP traffic for 300ms");

  // Traffic more often than the limit keeps a call waiting past it (each line comes well
  // inside the limit, even on a loaded machine); so does idlePaused.
  EXPECT_EQ(stopReason(a.prompt("[[tick 15 100]]", 30s, 1s)), "end_turn");
  std::atomic<int> asked{0};
  a.rpc->setIdlePaused([&] {
    ++asked;
    return true;
  });
  EXPECT_EQ(stopReason(a.prompt("[[quiet 1000]]", 30s, 200ms)), "end_turn");
  EXPECT_GE(asked.load(), 1);
}

TEST(CursorRPC, ABurstOfTrafficResetsTheIdleClockOfEveryWaitingCall) {
  // Two calls wait with an idle limit while one session keeps ticking: each line must
  // restart both clocks, not only the one of whichever call looked first. The ticks come
  // a tenth of the limit apart and outlast the quiet prompt, whose silence alone would
  // be half as long again as the limit.
  Agent a;
  ASSERT_TRUE(a.rpc);
  auto second = a.rpc->Call("session/new", json::object{{"cwd", a.dir.path()}, {"mcpServers", json::array{}}},
                            30s, 0ms);
  ASSERT_TRUE(second);
  std::string other(second->at("sessionId").as_string());
  auto ticking = std::async(std::launch::async, [&] { return a.prompt("[[tick 20 100]]", 30s, 1s); });
  auto quiet = std::async(std::launch::async, [&] {
    return a.rpc->Call("session/prompt",
                       json::object{{"sessionId", other},
                                    {"prompt", json::array{json::object{{"type", "text"},
                                                                        {"text", "[[quiet 1500]]"}}}}},
                       30s, 1s);
  });
  EXPECT_EQ(stopReason(ticking.get()), "end_turn");
  EXPECT_EQ(stopReason(quiet.get()), "end_turn");
}

// The agent asks, then holds the prompt without a word. Each time the idle limit runs out
// the call asks idlePaused, which keeps it waiting: the first time after the question the
// test answers it, the second time it cancels the prompt. An answer that counts as traffic
// restarts the idle clock, so that second time comes two limits after the answer instead of
// one. A loaded machine only makes the gaps longer, so the answer given as an error gets
// a limit long enough that a stall of the machine does not make its gap look restarted.
TEST(CursorRPC, RespondCountsAsTrafficAndRespondErrorDoesNot) {
  struct Case {
    bool asError;
    std::chrono::milliseconds idle;
  };
  for (const Case& c : {Case{false, 200ms}, Case{true, 1s}}) {
    SCOPED_TRACE(c.asError ? "RespondError" : "Respond");
    Agent a;
    ASSERT_TRUE(a.rpc);
    IdlePauses pauses(a, [&](const json::value& id, size_t n) {
      if (n == 1 && c.asError) {
        EXPECT_TRUE(a.rpc->RespondError(id, -32000, "no"));
      } else if (n == 1) {
        EXPECT_TRUE(a.rpc->Respond(id, json::object{{"outcome", json::object{{"outcome", "cancelled"}}}}));
      } else if (n == 2) {
        EXPECT_TRUE(a.rpc->Notify("session/cancel", json::object{{"sessionId", a.sessionId}}));
      }
    });
    EXPECT_EQ(stopReason(a.prompt("[[ask silent]] [[hold]]", 60s, c.idle)), "cancelled");
    const auto gap = pauses.gap();
    if (c.asError) {
      EXPECT_LT(gap, 2 * c.idle);
    } else {
      EXPECT_GE(gap, 2 * c.idle);
    }
  }
}

// The agent asks and, once answered with an error (no traffic), writes a line that is not
// JSON and holds the prompt. The first time the idle limit runs out the test gives that
// answer and waits until the line was read, then keeps the call waiting: the line counted
// as traffic, the idle clock starts once more before the next pause, which so comes two
// limits after the first rather than one (a loaded machine only makes the gap longer). The
// second pause cancels the prompt.
TEST(CursorRPC, ANonJsonLineIsLoggedAndCountsAsTraffic) {
  constexpr auto kIdle = 300ms;
  constexpr std::string_view kLogged = "[cursor] non-json line: this is not json";
  LogCapture log;
  Agent a;
  ASSERT_TRUE(a.rpc);
  IdlePauses pauses(a, [&](const json::value& id, size_t n) {
    if (n == 1) {
      EXPECT_TRUE(a.rpc->RespondError(id, -32000, "no"));
      EXPECT_TRUE(waitUntil([&] { return log.text().find(kLogged) != std::string::npos; }));
    } else {
      EXPECT_TRUE(a.rpc->Notify("session/cancel", json::object{{"sessionId", a.sessionId}}));
    }
  });
  EXPECT_EQ(stopReason(a.prompt("[[ask silent]] [[noise]] [[hold]]", 60s, kIdle)), "cancelled");
  EXPECT_GE(pauses.gap(), 2 * kIdle);
}

TEST(CursorRPC, AnEndedProcessFailsEveryCall) {
  Agent a;
  ASSERT_TRUE(a.rpc);
  auto r = a.prompt("[[exit]]", 30s, 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cursor ACP error -1: cursor ACP process is not running");
  EXPECT_TRUE(r.error().is(kNotRunning));
  EXPECT_TRUE(waitUntil([&] { return !a.rpc->Alive(); }));
  auto after = a.rpc->Call("session/list", std::nullopt, 30s, 0ms);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(kNotRunning));
}

TEST(CursorRPC, CloseEndsEverythingOnceAndKillsAStubbornAgent) {
  Agent a("stubborn", true, 300ms);
  ASSERT_TRUE(a.rpc);
  pid_t pid = a.rpc->pid();
  a.rpc->Close();
  EXPECT_TRUE(waitUntil([&] { return !a.rpc->Alive(); }));
  EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; }));
  for (auto st : {a.rpc->Notify("session/cancel", json::object{}),
                  a.rpc->Respond(json::value(1), json::object{}),
                  a.rpc->RespondError(json::value(1), 1, "x")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kNotRunning);
  }
  EXPECT_FALSE(a.rpc->Call("session/list", std::nullopt, 30s, 0ms));
  a.rpc->Close();  // a second Close changes nothing
  EXPECT_FALSE(a.rpc->Alive());
}

// Peer: a connection to the misbehaving peer in `mode`, counting its notifications.
struct Peer {
  explicit Peer(std::string mode, std::function<void(const std::string&)> onNote = {},
                std::vector<std::string> env = {}) {
    auto started = CursorRPC::Start({.bin = vantle::testing::fakePeer(),
                                     .dir = dir.path(),
                                     .onNotify =
                                         [this, onNote](const std::string& method, const json::value&) {
                                           {
                                             std::lock_guard lock(mu);
                                             ++notes[method];
                                           }
                                           if (onNote) onNote(method);
                                         },
                                     .command = vantle::testing::peerMode(std::move(mode), std::move(env)),
                                     .closeGrace = 200ms});
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    if (started) rpc = *started;
  }
  ~Peer() {
    if (rpc) rpc->Close();
  }
  size_t count(const std::string& method) {
    std::lock_guard lock(mu);
    return notes[method];
  }

  TempDir dir;
  std::mutex mu;
  std::map<std::string, size_t> notes;
  std::shared_ptr<CursorRPC> rpc;  // last: closed and gone before what its callbacks use
};

TEST(CursorRPC, ALateAnswerAmidAFloodDoesNotDeadlockABigCall) {
  Peer p("late-flood");
  ASSERT_TRUE(p.rpc);
  Result<json::value> first, big;
  bool ended = vantle::testing::endsWithin(60s, p.rpc->pid(), [&] {
    std::thread a([&] { first = p.rpc->Call("first", std::nullopt, 30s, 0ms); });
    EXPECT_TRUE(waitUntil([&] { return p.count("got-first") == 1; }));
    big = p.rpc->Call("big", json::object{{"pad", vantle::testing::bigParam()}}, 30s, 0ms);
    a.join();
  });
  ASSERT_TRUE(ended) << "the calls never returned";
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_GE(p.count("flood"), 200u);
}

// An agent that never reads costs a call its time-out, and Close waits neither for it
// nor for a writer still stuck on the pipe.
TEST(CursorRPC, AnAgentThatNeverReadsCostsACallItsTimeOut) {
  Peer p("never-read");
  ASSERT_TRUE(p.rpc);
  pid_t pid = p.rpc->pid();
  Result<json::value> big;
  ASSERT_TRUE(vantle::testing::endsWithin(60s, pid, [&] {
    big = p.rpc->Call("big", json::object{{"pad", vantle::testing::bigParam()}}, 1s, 0ms);
  })) << "the call never returned";
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "cursor big timed out after 1s");
  EXPECT_TRUE(big.error().is(kTimeout));
  std::thread stuck([&] { (void)p.rpc->Notify("stuck", json::object{{"pad", vantle::testing::bigParam()}}); });
  EXPECT_TRUE(vantle::testing::endsWithin(30s, pid, [&] { p.rpc->Close(); })) << "Close hung";
  stuck.join();
  EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; }));
}

TEST(CursorRPC, OutputWithoutALineFeedEndsAtTheLineBound) {
  LogCapture log;
  Peer p("no-newline");
  ASSERT_TRUE(p.rpc);
  pid_t pid = p.rpc->pid();
  ASSERT_TRUE(p.rpc->waitDone(60s));
  EXPECT_TRUE(log.contains("[cursor] read loop ended: line longer than 64 MiB")) << log.text();
  EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; }));
  auto later = p.rpc->Call("session/list", std::nullopt, 1s, 0ms);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is(kNotRunning));
}

// Once Close returns no callback runs, even one that was busy when Close began: an
// owner may free what its callbacks use right after.
TEST(CursorRPC, NoCallbackRunsAfterCloseReturns) {
  std::atomic<bool> inside{false}, closing{false}, closed{false};
  std::atomic<int> late{0}, busy{0};
  Peer p("late-flood", [&](const std::string& method) {
    if (method != "flood") return;
    inside = true;
    if (!closing.load()) return;
    // Busy while Close runs: the callback lasts until Close returns, or 2 s.
    ++busy;
    waitUntil([&] { return closed.load(); }, 2s);
    if (closed.load()) ++late;
    --busy;
  }, {"FAKE_PEER_FLOOD=" + std::to_string(64 << 20)});
  ASSERT_TRUE(p.rpc);
  std::thread a([&] { (void)p.rpc->Call("first", std::nullopt, 30s, 0ms); });
  ASSERT_TRUE(waitUntil([&] { return inside.load(); }));
  closing = true;
  p.rpc->Close();
  closed = true;
  a.join();
  // A callback still busy would see Close over within its next look.
  EXPECT_TRUE(waitUntil([&] { return busy.load() == 0; }));
  EXPECT_EQ(late.load(), 0);
}

TEST(CursorRPC, AMissingAgentIsNamed) {
  auto r = CursorRPC::Start({.bin = "/nonexistent/cursor-agent"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kNotFound));
  EXPECT_EQ(r.error().message(),
            "Cursor Agent not found at \"/nonexistent/cursor-agent\" — install it or set VANTLE_CURSOR_BIN");
}

}  // namespace
}  // namespace vantle::cursor
