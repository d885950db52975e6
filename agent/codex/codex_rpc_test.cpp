/*
 * Drives CodexRPC against child processes, a scripted app server and a misbehaving peer, and
 * checks what crosses the pipes, which reply reaches which call, and how calls end when the child
 * is late, exits or never reads. The start helpers record a failure and return null, so a test
 * asserts the pointer before using it. What the child received is read back through its own "log"
 * call. Notifications are collected under a mutex, because they arrive on the connection's reader
 * while the test's thread goes on.
 */
#include "agent/codex/codex_rpc.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "agent/codex/codex_test_support.h"
#include "agent/core/turn/jsonl_peer_test_util.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::codex {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::fakeAppServer;
using testing::withEnv;

// The callbacks hold a plain pointer or reference to this, so it has to be declared before the
// connection and outlive it. Take mu for every access while the connection is open.
struct Received {
  std::mutex mu;
  std::vector<std::string> notes;
  std::vector<std::string> requestIds;
};

std::shared_ptr<CodexRPC> startFake(std::string mode, Received* got = nullptr,
                                    std::chrono::milliseconds grace = 2'000ms) {
  CodexRPCOptions o{.bin = fakeAppServer(),
                    .command = withEnv({"FAKE_CODEX_MODE=" + mode}),
                    .closeGrace = grace};
  if (got) {
    o.onNotify = [got](const std::string& method, const std::string& params) {
      std::lock_guard lock(got->mu);
      got->notes.push_back(method + " " + params);
    };
  }
  auto rpc = CodexRPC::Start(std::move(o));
  // The message is built only when the expectation fails, so error() is not read on a successful
  // start.
  EXPECT_TRUE(rpc) << rpc.error().message();
  return rpc ? *rpc : nullptr;
}

// Asks the fake for the input lines it has read so far. A failed call is recorded and gives an
// empty list.
std::vector<std::string> linesSeen(CodexRPC& rpc) {
  auto got = rpc.Call("log", std::nullopt, 10s);
  EXPECT_TRUE(got) << got.error().message();
  std::vector<std::string> out;
  if (got) {
    for (auto& l : got->as_object().at("lines").as_array()) out.emplace_back(l.as_string());
  }
  return out;
}

TEST(CodexRPC, WritesOneLinePerRequestWithIdsFromOne) {
  auto rpc = startFake("");
  ASSERT_TRUE(rpc);
  auto echo = rpc->Call("echo", std::nullopt, 10s);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(jsonEncode(*echo), R"({"method":"echo","params":{}})");

  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&, i] {
      if (rpc->Call("echo", json::object{{"n", i}}, 10s)) ++ok;
    });
  }
  // Joining first makes the notification the last line written, which is why it can be expected at
  // index 7.
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 6);
  ASSERT_TRUE(rpc->Notify("initialized", json::object{}));

  auto lines = linesSeen(*rpc);
  // One echo, six concurrent echoes and one notification make 8. The "log" request that fetches
  // them is not part of its own answer.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], R"({"id":1,"method":"echo","params":{}})");
  EXPECT_EQ(lines[7], R"({"method":"initialized","params":{}})");
  std::set<int64_t> ids;
  for (size_t i = 1; i < 7; ++i) ids.insert(jsonParse(lines[i])->as_object().at("id").as_int64());
  // The first echo took 1, so the six threads share 2 to 7 in an order that depends on scheduling.
  // A set ignores the order, and a repeated id would leave it short.
  EXPECT_EQ(ids, (std::set<int64_t>{2, 3, 4, 5, 6, 7}));
  rpc->Close();

  // A new connection counts from 1 again.
  auto next = startFake("");
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->Call("echo", std::nullopt, 10s));
  EXPECT_EQ(linesSeen(*next).at(0), R"({"id":1,"method":"echo","params":{}})");
  next->Close();
}

TEST(CodexRPC, RoutesNotificationsAndRequestsAndEchoesRawIds) {
  Received got;
  std::shared_ptr<CodexRPC> rpc;
  std::mutex rpcMu;
  CodexRPCOptions o{.bin = fakeAppServer()};
  o.onNotify = [&](const std::string& method, const std::string& params) {
    std::lock_guard lock(got.mu);
    got.notes.push_back(method + " " + params);
  };
  o.onRequest = [&](const std::string& id, const std::string& method, const std::string&) {
    std::shared_ptr<CodexRPC> conn;
    {
      std::lock_guard lock(rpcMu);
      // The handler can use rpc only once Start has returned and the pointer is stored, so both
      // sides go through rpcMu. The copy lets it answer without holding that lock.
      conn = rpc;
    }
    {
      std::lock_guard lock(got.mu);
      got.requestIds.push_back(id + " " + method);
    }
    // Answering from the reader task is allowed (a write, not a call).
    if (id == "1.50") {
      EXPECT_TRUE(conn->Respond(id, json::object{{"ok", true}}));
    } else {
      EXPECT_TRUE(conn->RespondError(id, -32601, "no"));
    }
  };
  vantle::testing::LogCapture log;
  {
    auto started = CodexRPC::Start(std::move(o));
    ASSERT_TRUE(started) << started.error().message();
    std::lock_guard lock(rpcMu);
    rpc = *started;
  }
  auto chatter = rpc->Call("chatter", std::nullopt, 10s);
  ASSERT_TRUE(chatter) << chatter.error().message();
  EXPECT_EQ(jsonEncode(*chatter), R"({"chatter":true})");
  // A reply under a text id matches no call; the real one follows.
  auto text = rpc->Call("textid", std::nullopt, 10s);
  ASSERT_TRUE(text);
  EXPECT_EQ(jsonEncode(*text), R"({"text":false})");

  auto lines = linesSeen(*rpc);
  // The reply must carry 1.50 exactly as the server wrote it, for the server to recognise its own
  // request.
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"id":1.50,"result":{"ok":true}})"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"error":{"code":-32601,"message":"no"},"id":"both"})"),
            lines.end());
  {
    std::lock_guard lock(got.mu);
    // Exact equality also proves that the notification came once and that neither server request
    // was delivered as a notification.
    EXPECT_EQ(got.notes, (std::vector<std::string>{R"(note {"n":1})"}));
    EXPECT_EQ(got.requestIds, (std::vector<std::string>{"1.50 ask", "\"both\" ask"}));
  }
  // A line that is not JSON is logged and passed over; the calls above still got their answers.
  EXPECT_TRUE(log.contains("[codex] non-json line: this is not json"));
  EXPECT_FALSE(log.contains("non-json line: \n"));
  rpc->Close();
}

// Ids tell the replies apart: the call that times out is 1, the second "late" is 2 and the echo is
// 3. The answer to 1 then finds no waiting call and must not be given to another.
TEST(CodexRPC, TimeOutDropsTheLateReply) {
  auto rpc = startFake("");
  ASSERT_TRUE(rpc);
  auto late = rpc->Call("late", std::nullopt, 50ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "codex late timed out after 50ms");
  // Give the late reply time to arrive; the next call must not take it.
  auto after = rpc->Call("late", std::nullopt, 10s);
  ASSERT_TRUE(after) << after.error().message();
  auto echo = rpc->Call("echo", std::nullopt, 10s);
  ASSERT_TRUE(echo);
  EXPECT_EQ(jsonEncode(*echo), R"({"method":"echo","params":{}})");
  rpc->Close();
}

TEST(CodexRPC, ProcessExitFailsEveryWaiter) {
  auto rpc = startFake("");
  ASSERT_TRUE(rpc);
  // The threads write these, and the test reads them only after both joins.
  Result<json::value> a, b;
  std::thread ta([&] { a = rpc->Call("silent", std::nullopt, 30s); });
  std::thread tb([&] { b = rpc->Call("silent", std::nullopt, 30s); });
  // Both are registered once the fake has read their lines.
  ASSERT_TRUE(vantle::testing::waitUntil([&] {
    auto lines = linesSeen(*rpc);
    // Polling sends further "log" requests while both calls wait, so this also shows that a
    // waiting call does not block others.
    return std::count_if(lines.begin(), lines.end(),
                         [](auto& l) { return l.find("silent") != std::string::npos; }) == 2;
  }));
  // This call gets no reply either, so it has to fail in the same way as the two silent ones.
  auto exit = rpc->Call("exit", std::nullopt, 30s);
  ta.join();
  tb.join();
  for (auto* r : {&a, &b, &exit}) {
    ASSERT_FALSE(*r);
    // The text shows that the exit released the calls, not their 30s limit, which would report a
    // time-out.
    EXPECT_EQ(r->error().message(), "codex rpc error -1: codex app-server is not running");
  }
  EXPECT_TRUE(rpc->waitDone(10s));
  EXPECT_FALSE(rpc->Alive());
  auto later = rpc->Call("echo", std::nullopt, 1s);
  ASSERT_FALSE(later);
  // A call made after the end fails with the bare message, without the "codex rpc error -1" prefix
  // of calls that were already waiting.
  EXPECT_EQ(later.error().message(), "codex app-server is not running");
  EXPECT_FALSE(rpc->Notify("x", json::object{}));
}

TEST(CodexRPC, CloseKillsAServerThatIgnoresTheEndOfItsInput) {
  // The short grace keeps the test quick, since Close has to let it pass before it kills this
  // server.
  auto rpc = startFake("stubborn", nullptr, 200ms);
  ASSERT_TRUE(rpc);
  ASSERT_TRUE(rpc->Call("echo", std::nullopt, 10s));
  pid_t pid = rpc->pid();
  rpc->Close();
  EXPECT_TRUE(rpc->waitDone(10s));
  EXPECT_TRUE(vantle::testing::waitUntil([&] { return !processAlive(pid); }));
  auto later = rpc->Call("echo", std::nullopt, 1s);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "codex app-server is not running");
}

// At its default action SIGPIPE would end the whole test process on a write to a pipe nobody
// reads, so reaching the assertions is part of the proof. The setting stays in force for tests
// that run later in the same process.
TEST(CodexRPC, AClosedInputIsAnErrorNotASignal) {
  ::signal(SIGPIPE, SIG_DFL);
  auto rpc = startFake("");
  ASSERT_TRUE(rpc);
  auto closed = rpc->Call("closeinput", std::nullopt, 10s);
  ASSERT_TRUE(closed) << closed.error().message();
  auto st = rpc->Notify("initialized", json::object{});
  ASSERT_FALSE(st);
  // The write fails on the closed pipe, or, when the reader saw the end first, finds the
  // connection already over; either way it is an error and the process lives on.
  const std::string why = st.error().message();
  EXPECT_TRUE(why.find("broken pipe") != std::string::npos || why == "codex app-server is not running") << why;
  rpc->Close();
}

// pipeLinks: the pipes a process holds open, as "pipe:[inode]".
std::set<std::string> pipeLinks(pid_t pid) {
  std::set<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  // A directory that cannot be listed gives an empty set, so callers must check for that before
  // they draw conclusions from a missing pipe.
  for (const auto& name : listDir(dir).value_or(std::vector<std::string>{})) {
    char buf[256];
    ssize_t n = ::readlink((dir + "/" + name).c_str(), buf, sizeof buf);
    // readlink adds no terminating zero, so the length comes from n. A descriptor that cannot be
    // read gives -1 and is skipped.
    if (n > 0 && std::string_view(buf, n).starts_with("pipe:")) out.emplace(buf, n);
  }
  return out;
}

// A child that inherited another's pipe end would keep that pipe open, and the other child would
// not see the end of its input when its connection closes.
TEST(CodexRPC, AChildHoldsNoOtherChildsPipes) {
  auto first = startFake("");
  auto second = startFake("");
  ASSERT_TRUE(first && second);
  // An answer proves the program is running in place of the fork, so descriptors marked
  // close-on-exec are gone before they are listed.
  ASSERT_TRUE(first->Call("echo", std::nullopt, 10s));
  ASSERT_TRUE(second->Call("echo", std::nullopt, 10s));
  auto a = pipeLinks(first->pid());
  auto b = pipeLinks(second->pid());
  // Without this the loop below would pass on an empty set.
  ASSERT_FALSE(a.empty());
  for (const auto& p : a) EXPECT_FALSE(b.contains(p)) << p;
  first->Close();
  second->Close();
}

// peerRPC: a connection to the misbehaving peer in `mode`, recording its notifications.
std::shared_ptr<CodexRPC> peerRPC(std::string mode, Received* got = nullptr) {
  CodexRPCOptions o{.bin = vantle::testing::fakePeer(),
                    .command = vantle::testing::peerMode(std::move(mode)),
                    .closeGrace = 200ms};
  if (got) {
    o.onNotify = [got](const std::string& method, const std::string&) {
      std::lock_guard lock(got->mu);
      got->notes.push_back(method);
    };
  }
  auto rpc = CodexRPC::Start(std::move(o));
  EXPECT_TRUE(rpc) << rpc.error().message();
  return rpc ? *rpc : nullptr;
}

// Takes the lock because the reader may still be adding notifications.
size_t countOf(Received& got, const std::string& method) {
  std::lock_guard lock(got.mu);
  return std::count(got.notes.begin(), got.notes.end(), method);
}

// The server answers one call late and floods us with notifications before it reads on,
// while we write a call larger than the pipe: the reader must go on reading meanwhile.
TEST(CodexRPC, ALateAnswerAmidAFloodDoesNotDeadlockABigCall) {
  Received got;
  auto rpc = peerRPC("late-flood", &got);
  ASSERT_TRUE(rpc);
  Result<json::value> first, big;
  bool ended = vantle::testing::endsWithin(60s, rpc->pid(), [&] {
    std::thread a([&] { first = rpc->Call("first", std::nullopt, 30s); });
    // The big call may start only when the peer already holds "first" unanswered; otherwise the
    // late answer and the large write would not overlap.
    EXPECT_TRUE(vantle::testing::waitUntil([&] { return countOf(got, "got-first") == 1; }));
    big = rpc->Call("big", json::object{{"pad", vantle::testing::bigParam()}}, 30s);
    a.join();
  });
  ASSERT_TRUE(ended) << "the calls never returned";
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(big) << big.error().message();
  // A lower bound: the flood must have been read and handed on, not just survived.
  EXPECT_GE(countOf(got, "flood"), 200u);
  EXPECT_TRUE(vantle::testing::endsWithin(30s, rpc->pid(), [&] { rpc->Close(); }));
}

// A server that never reads costs a call its time-out, and Close does not wait for it.
TEST(CodexRPC, AServerThatNeverReadsCostsACallItsTimeOut) {
  auto rpc = peerRPC("never-read");
  ASSERT_TRUE(rpc);
  Result<json::value> big;
  ASSERT_TRUE(vantle::testing::endsWithin(60s, rpc->pid(), [&] {
    // The parameter does not fit in the pipe and nobody empties it, so the 1s limit has to cover
    // the write as well as the wait for a reply.
    big = rpc->Call("big", json::object{{"pad", vantle::testing::bigParam()}}, 1s);
  })) << "the call never returned";
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "codex big timed out after 1s");
  EXPECT_TRUE(big.error().is(kTimeout));
  // A writer still stuck on the pipe does not hold Close up.
  std::thread stuck([&] { (void)rpc->Notify("stuck", json::object{{"pad", vantle::testing::bigParam()}}); });
  pid_t pid = rpc->pid();
  EXPECT_TRUE(vantle::testing::endsWithin(30s, pid, [&] { rpc->Close(); }));
  stuck.join();
  EXPECT_TRUE(vantle::testing::waitUntil([&] { return !processAlive(pid); }));
}

// Output without a line feed is cut at the one line bound: the connection ends and the
// server with it, instead of growing without end.
TEST(CodexRPC, OutputWithoutALineFeedEndsAtTheLineBound) {
  vantle::testing::LogCapture log;
  auto rpc = peerRPC("no-newline");
  ASSERT_TRUE(rpc);
  pid_t pid = rpc->pid();
  // Nobody has called Close here: the connection must end by itself. The limit is long because 64
  // MiB must come through first.
  ASSERT_TRUE(rpc->waitDone(60s));
  EXPECT_TRUE(log.contains("[codex] read loop ended: line longer than 64 MiB")) << log.text();
  EXPECT_TRUE(vantle::testing::waitUntil([&] { return !processAlive(pid); }));
  auto later = rpc->Call("echo", std::nullopt, 1s);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "codex app-server is not running");
  rpc->Close();
}

TEST(CodexRPC, MissingExecutable) {
  // Start itself reports the missing program, so there is no connection to close.
  auto rpc = CodexRPC::Start({.bin = "/nonexistent/codex"});
  ASSERT_FALSE(rpc);
  EXPECT_EQ(rpc.error().message(),
            "codex CLI not found at \"/nonexistent/codex\" — install it or set VANTLE_CODEX_BIN");
}

TEST(CodexRPC, ChildGetsVantleBin) {
  auto rpc = startFake("");
  ASSERT_TRUE(rpc);
  ASSERT_TRUE(rpc->Call("echo", std::nullopt, 10s));  // the program has replaced the fork by now
  auto environ = readFile("/proc/" + std::to_string(rpc->pid()) + "/environ");
  ASSERT_TRUE(environ);
  // The slash after the equals sign checks that the value is an absolute path.
  EXPECT_NE(environ->find("VANTLE_BIN=/"), std::string::npos);
  rpc->Close();
}

}  // namespace
}  // namespace vantle::codex
