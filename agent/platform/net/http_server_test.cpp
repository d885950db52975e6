#include "agent/platform/net/http_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>

#include "agent/platform/net/file_server.h"
#include "agent/platform/net/net_test_util.h"
#include "agent/platform/net/router.h"
#include "agent/platform/process.h"
#include "agent/platform/test_support.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;
using testutil::RawConn;

// A test server on 127.0.0.1 with a handler given per test.
struct TestServer {
  explicit TestServer(Handler h, ServerOptions opts = {}) : server(std::move(h), std::move(opts)) {
    auto p = server.listen("127.0.0.1:0");
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    port = p.value_or(0);
  }
  std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
  }
  HttpServer server;
  int port = 0;
};

std::string curl(const std::string& args) {
  return testutil::run("curl -s --max-time 10 " + args).first;
}

// Waits (generously) for `done`.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// echo: replies with the method, the path, a query value and the body.
void echo(Request& r, ResponseWriter& w) {
  auto body = r.readBody(1 << 20);
  if (!body) {
    return writePlainError(w, body.error().is(kTooLarge) ? 413 : 400, body.error().message());
  }
  w.Header().set("Content-Type", "text/plain");
  (void)w.Write(fmt::format("{} {} q={} len={} body={}", r.method(), r.path(), r.query("q"),
                            r.contentLength() ? std::to_string(*r.contentLength()) : "chunked",
                            *body));
}

TEST(HttpServer, ServesCurlRequests) {
  TestServer s(echo);
  EXPECT_EQ(curl(s.url("/a%20b?q=x%26y")), "GET /a b q=x&y len=0 body=");
  EXPECT_EQ(curl("--data-binary hello " + s.url("/p")), "POST /p q= len=5 body=hello");
  EXPECT_EQ(curl("-H 'Transfer-Encoding: chunked' --data-binary hello " + s.url("/c")),
            "POST /c q= len=chunked body=hello");
  // Expect: 100-continue is answered when the handler reads.
  EXPECT_EQ(curl("-H 'Expect: 100-continue' --data-binary hi " + s.url("/e")),
            "POST /e q= len=2 body=hi");
  // HEAD: the length of the GET reply, no body.
  auto head = curl("-I " + s.url("/h"));
  EXPECT_NE(head.find("Content-Length: 22"), std::string::npos) << head;
  EXPECT_NE(head.find("Date: "), std::string::npos) << head;
}

TEST(HttpServer, ListensOnIPv6Loopback) {
  HttpServer server(echo);
  auto port = server.listen("[::1]:0");
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(curl(fmt::format("-g 'http://[::1]:{}/six'", *port)), "GET /six q= len=0 body=");
  EXPECT_FALSE(server.listen(fmt::format("[::1]:{}", *port)));  // taken
  EXPECT_FALSE(server.listen("nonsense"));
}

TEST(HttpServer, KeepsConnectionsAlive) {
  TestServer s(echo);
  RawConn c(s.port);
  ASSERT_TRUE(c.ok());
  // Two pipelined requests on one connection, then a third after the replies.
  c.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto out = c.recvUntil("GET /2");
  EXPECT_NE(out.find("GET /1 q="), std::string::npos) << out;
  EXPECT_NE(out.find("GET /2 q="), std::string::npos) << out;
  c.send("POST /3 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_NE(c.recvUntil("body=abc").find("POST /3"), std::string::npos);
}

TEST(HttpServer, BadRequestsGetErrorsAndClose) {
  ServerOptions opts;
  opts.maxHeaderBytes = 2048;
  TestServer s(echo, opts);
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\n\r\n", "400"},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(4096, 'x') + "\r\n\r\n", "431"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n", "417"},
      // Any coding but chunked is refused, never passed on still coded: alone, or before
      // chunked in one field or in two.
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nabc", "501"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "501"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "501"},
      // A coding after chunked leaves the body's length unknown: 400, in one field or two.
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port);
    conn.send(c.request);
    auto out = conn.recvUntil("\r\n\r\n");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 " + c.status)) << c.request.substr(0, 80) << " -> " << out;
    EXPECT_TRUE(conn.waitClosed(2s)) << c.request.substr(0, 40);
  }
  // A chunked body with a malformed chunk size fails the handler's read.
  RawConn bad(s.port);
  bad.send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_TRUE(bad.recvUntil("\r\n\r\n").starts_with("HTTP/1.1 400"));
  // The server still serves.
  EXPECT_EQ(curl(s.url("/ok")), "GET /ok q= len=0 body=");
}

// A chunk's size line is bounded by what a connection may hold unparsed (the header limit
// and a little more): one too long is refused at once, whether its extensions come on a
// data chunk or on the last chunk, and whether or not its end ever comes.
TEST(HttpServer, LongChunkExtensionsAreRefused) {
  TestServer s(echo);
  const std::string head = "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string ext = ";x=" + std::string(70 * 1024, 'e');
  struct Case {
    std::string name;
    std::string body;
    std::string status;
  } cases[] = {
      {"short extensions", "3;a=b;c\r\nabc\r\n0;d\r\n\r\n", "200"},
      {"long but within the bound", "3;x=" + std::string(60 * 1024, 'e') + "\r\nabc\r\n0\r\n\r\n", "200"},
      {"on a data chunk", "3" + ext + "\r\nabc\r\n0\r\n\r\n", "400"},
      {"on the last chunk", "3\r\nabc\r\n0" + ext + "\r\n\r\n", "400"},
      {"a size line without end", "3" + ext, "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(s.port);
    conn.send(head + c.body);
    auto out = conn.recvUntil("\r\n\r\n", 5s);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 " + c.status)) << out;
  }
}

TEST(HttpServer, TimeOutsCloseConnections) {
  ServerOptions opts;
  opts.headerTimeout = 300ms;
  opts.idleTimeout = 600ms;
  opts.bodyReadTimeout = 300ms;
  std::atomic<int> bodyErrors{0};
  TestServer s(
      [&](Request& r, ResponseWriter& w) {
        auto body = r.readBody(1000);
        if (!body) {
          if (body.error().is(kTimeout)) ++bodyErrors;
          return writePlainError(w, 400, "bad body");
        }
        (void)w.Write("ok");
      },
      opts);
  // closedEarly: whether the server closes `c` before the shortest of its default bounds
  // (the header's 10 s) runs out, counted from `opened`, a moment before the server took
  // the connection: so only the bounds set above can close it that early.
  const auto shortestDefault = std::min({ServerOptions{}.headerTimeout, ServerOptions{}.idleTimeout,
                                         ServerOptions{}.bodyReadTimeout});
  auto closedEarly = [&](RawConn& c, std::chrono::steady_clock::time_point opened) {
    const auto left = opened + shortestDefault - std::chrono::steady_clock::now();
    return c.waitClosed(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  };
  {
    const auto opened = std::chrono::steady_clock::now();
    RawConn c(s.port);  // never sends a byte
    EXPECT_TRUE(closedEarly(c, opened));
  }
  {
    const auto opened = std::chrono::steady_clock::now();
    RawConn c(s.port);  // a header that never ends
    c.send("GET / HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(closedEarly(c, opened));
  }
  {
    const auto opened = std::chrono::steady_clock::now();
    RawConn c(s.port);  // idle after one request
    c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.recvUntil("ok").find("200 OK"), std::string::npos);
    EXPECT_TRUE(closedEarly(c, opened));
    // The idle wait begins after the reply, so after the request was sent: a close sooner
    // than the idle bound from then came from the header's shorter bound.
    EXPECT_GE(std::chrono::steady_clock::now() - opened, opts.idleTimeout);
  }
  {
    const auto opened = std::chrono::steady_clock::now();
    RawConn c(s.port);  // a body that never arrives
    c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
    EXPECT_TRUE(closedEarly(c, opened));
  }
  EXPECT_TRUE(eventually([&] { return bodyErrors > 0; }));
  EXPECT_EQ(bodyErrors.load(), 1);
  EXPECT_EQ(curl(s.url("/")), "ok");
}

// A connection in use stays open however long it lives: its wait for the next request is
// timed from the last reply, not from the connection's start. The pause between requests
// is far below the idle bound, so that a loaded machine still sends each one in time.
TEST(HttpServer, ConnectionInUseOutlivesTheIdleTimeOut) {
  ServerOptions opts;
  opts.headerTimeout = 400ms;
  opts.idleTimeout = 2s;
  TestServer s([](Request&, ResponseWriter& w) { (void)w.Write("ok"); }, opts);
  RawConn c(s.port);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 9; ++i) {
    if (i > 0) std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    ASSERT_NE(c.recvUntil("ok").find("200 OK"), std::string::npos) << i;
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, opts.idleTimeout);
}

TEST(HttpServer, BodyLimitIsReportedDistinctly) {
  TestServer s([](Request& r, ResponseWriter& w) {
    auto body = r.readBody(10);
    if (!body) return writePlainError(w, body.error().is(kTooLarge) ? 413 : 400, "limit");
    (void)w.Write(*body);
  });
  struct Case {
    std::string args;
    std::string code;
  } cases[] = {
      {"--data-binary 0123456789", "200"},
      {"--data-binary 01234567890", "413"},
      {"-H 'Transfer-Encoding: chunked' --data-binary 01234567890", "413"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + c.args + " " + s.url("/")), c.code) << c.args;
  }
  // A large unread body: the reply arrives and the connection closes.
  testutil::TempDir dir;
  {
    std::ofstream f(dir.file("big"));
    f << std::string(5 << 20, 'x');
  }
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' --data-binary @" + dir.file("big") + " " + s.url("/")),
            "413");
}

TEST(HttpServer, StreamsFlushedWritesAndSeesClientLeave) {
  std::latch firstRead(1);
  std::atomic<bool> stopped{false};
  TestServer s([&](Request& r, ResponseWriter& w) {
    w.Header().set("Content-Type", "text/event-stream");
    (void)w.Write("event: hello\ndata: {}\n\n");
    (void)w.Flush();
    firstRead.wait();
    // Ping until the client goes away; the stop token ends the loop.
    while (!r.stopToken().stop_requested()) {
      if (!w.Write("event: ping\n\n") || !w.Flush()) break;
      std::this_thread::sleep_for(20ms);
    }
    stopped = true;
  });
  {
    RawConn c(s.port);
    c.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    auto out = c.recvUntil("event: hello");
    EXPECT_NE(out.find("Transfer-Encoding: chunked"), std::string::npos) << out;
    EXPECT_NE(out.find("Content-Type: text/event-stream"), std::string::npos) << out;
    firstRead.count_down();
    EXPECT_NE(c.recvUntil("event: ping").find("ping"), std::string::npos);
  }
  for (int i = 0; i < 100 && !stopped; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(stopped);
  for (int i = 0; i < 100 && s.server.activeHandlers() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server.activeHandlers(), 0u);
}

TEST(HttpServer, SlowReaderFailsWritesWithinDeadline) {
  std::atomic<int> failures{0};
  TestServer s([&](Request&, ResponseWriter& w) {
    w.SetWriteDeadline(300ms);
    std::string piece(1 << 20, 'x');
    for (int i = 0; i < 200; ++i) {
      if (!w.Write(piece)) {
        ++failures;
        break;
      }
    }
  });
  RawConn c(s.port);
  c.setReceiveBuffer(4096);
  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  // Before the server's default write bound could end the write, so only the handler's
  // 300 ms can end it this early.
  const auto defaultBound = ServerOptions{}.writeTimeout;
  EXPECT_TRUE(testing::waitUntil([&] { return failures > 0; }, defaultBound));
  EXPECT_LT(std::chrono::steady_clock::now() - start, defaultBound);
  EXPECT_EQ(failures.load(), 1);
}

// A handler thread's wait that gives up on the event loop (here far sooner than the
// operation's own deadline) leaves nothing of the handler's in the operation: the handler
// frees its buffer, the client then sends or reads on, and the connection is already
// closed. Under ASan an operation still holding the handler's buffer is a use-after-free.
TEST(HttpServer, WaitThatGivesUpLeavesTheHandlersBuffersAlone) {
  struct Case {
    std::string name;
    std::string request;
    std::function<bool(Request&, ResponseWriter&)> handle;  // whether the operation failed
    std::function<void(RawConn&)> goOn;
  } cases[] = {
      {"body read", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
       [](Request& r, ResponseWriter&) {
         auto buf = std::make_unique<char[]>(65536);
         return !r.read(buf.get(), 65536);
       },
       [](RawConn& c) { (void)c.send(std::string(100000, 'b')); }},
      {"write", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](Request&, ResponseWriter& w) {
         auto piece = std::make_unique<std::string>(8 << 20, 'w');
         return !w.Write(*piece);
       },
       [](RawConn&) {}},
  };
  for (const auto& tc : cases) {
    ServerOptions opts;
    opts.giveUpAfter = 100ms;
    std::latch gaveUp(1), goOn(1);
    std::atomic<bool> failed{false};
    TestServer s(
        [&](Request& r, ResponseWriter& w) {
          failed = tc.handle(r, w);
          gaveUp.count_down();
          goOn.wait();
        },
        opts);
    RawConn c(s.port);
    c.setReceiveBuffer(4096);
    ASSERT_TRUE(c.send(tc.request)) << tc.name;
    gaveUp.wait();
    EXPECT_TRUE(failed) << tc.name;
    tc.goOn(c);
    // Closed while the handler still runs: only the give-up can have closed it.
    EXPECT_TRUE(c.waitClosed(10s)) << tc.name;
    goOn.count_down();
  }
}

TEST(HttpServer, ShutdownStopsRequestsAndJoinsThreads) {
  std::atomic<int> running{0};
  auto s = std::make_unique<TestServer>([&](Request& r, ResponseWriter& w) {
    ++running;
    (void)w.Flush();
    while (!r.stopToken().stop_requested()) std::this_thread::sleep_for(5ms);
    --running;
  });
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<RawConn>(s->port));
    conns.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    conns.back()->recvUntil("\r\n\r\n");
  }
  RawConn idle(s->port);
  EXPECT_EQ(running.load(), 3);
  // The handlers loop until stopped, so only the stop can end them within the grace.
  s->server.shutdown(60s);
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(s->server.handlerThreads(), 0u);
  EXPECT_EQ(s->server.activeConnections(), 0u);
  EXPECT_TRUE(idle.waitClosed(1s));
  EXPECT_FALSE(s->server.listen("127.0.0.1:0"));
}

// A short request sent right behind a long-lived one is answered at once, however close
// together the two arrive. Each try starts on a fresh server with one idle handler thread.
TEST(HttpServer, ShortRequestNeverWaitsBehindStream) {
  Handler handler = [](Request& r, ResponseWriter& w) {
    if (r.path() == "/short") {
      (void)w.Write("short ok");
      return;
    }
    (void)w.Flush();
    while (!r.stopToken().stop_requested()) std::this_thread::sleep_for(2ms);
  };
  for (int i = 0; i < 100; ++i) {
    TestServer s(handler);
    {
      RawConn warm(s.port);
      warm.send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_NE(warm.recvUntil("short ok").find("short ok"), std::string::npos);
    }
    for (int j = 0; j < 500 && s.server.activeHandlers() > 0; ++j) std::this_thread::sleep_for(2ms);
    RawConn stream(s.port);
    RawConn shortConn(s.port);
    stream.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    shortConn.send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
    auto out = shortConn.recvUntil("short ok", 3s);
    ASSERT_NE(out.find("short ok"), std::string::npos) << "try " << i << ": " << out;
  }
}

TEST(HttpServer, AbsoluteTargetNamesTheHost) {
  TestServer s([](Request& r, ResponseWriter& w) { (void)w.Write("host=" + r.host() + " path=" + r.path()); });
  RawConn c(s.port);
  c.send("GET http://evil.example:81/health?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(c.recvUntil("path=").find("host=evil.example:81 path=/health"), std::string::npos);
}

// A request that finds no thread to run on is answered 503 and closed, and the server goes
// on serving and shuts down promptly.
TEST(HttpServer, FailedThreadStartAnswers503) {
  std::atomic<bool> refuse{true};
  ServerOptions opts;
  opts.spawnThread = [&](std::function<void()> body) -> Result<std::thread> {
    if (refuse) return std::unexpected(Error::fromErrno("start thread", EAGAIN));
    return spawnThread(std::move(body));
  };
  auto s = std::make_unique<TestServer>(echo, opts);
  for (int i = 0; i < 3; ++i) {
    RawConn c(s->port);
    // Pipelined requests: the ones behind the refused one are never served.
    c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    auto out = c.recvUntil("\r\n\r\n");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 503")) << out;
    EXPECT_TRUE(c.waitClosed(5s));
  }
  EXPECT_TRUE(eventually([&] { return s->server.activeConnections() == 0; }));
  EXPECT_EQ(s->server.activeHandlers(), 0u);
  EXPECT_EQ(s->server.handlerThreads(), 0u);
  refuse = false;
  EXPECT_EQ(curl(s->url("/ok")), "GET /ok q= len=0 body=");
  // Sooner than the grace, so no handler or thread the refusals left behind held it up.
  constexpr auto kGrace = 60s;
  auto start = std::chrono::steady_clock::now();
  s->server.shutdown(kGrace);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kGrace);
}

// BlockingHandlers: /stream streams and /block blocks, both until released or the client
// leaves; /quick answers at once.
struct BlockingHandlers {
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  Handler handler() {
    return [this](Request& r, ResponseWriter& w) {
      if (r.path() == "/quick") {
        (void)w.Write("quick ok");
        return;
      }
      if (r.path() == "/stream" && (!w.Flush() || !w.Write("streaming") || !w.Flush())) return;
      ++running;
      while (!release && !r.stopToken().stop_requested()) std::this_thread::sleep_for(5ms);
      --running;
    };
  }
};

TEST(HttpServer, RefusesStreamsAndHandlersPastTheirCaps) {
  BlockingHandlers h;
  ServerOptions opts;
  opts.maxStreams = 2;
  opts.maxHandlers = 4;
  TestServer s(h.handler(), opts);
  std::vector<std::unique_ptr<RawConn>> held;
  auto open = [&](const std::string& path) {
    held.push_back(std::make_unique<RawConn>(s.port));
    held.back()->send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return held.back().get();
  };
  for (int i = 0; i < 2; ++i) EXPECT_NE(open("/stream")->recvUntil("streaming").find("200 OK"), std::string::npos);
  // A third stream: a plain-text 503 in place of its head, then the connection closes.
  auto* third = open("/stream");
  auto out = third->recvUntil("streams");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 503")) << out;
  EXPECT_NE(out.find("too many open streams"), std::string::npos) << out;
  EXPECT_TRUE(third->waitClosed(5s));
  // The refused stream's handler gives its place back just after its connection closed.
  EXPECT_TRUE(eventually([&] { return s.server.activeHandlers() == 2; }));
  // Two blocking handlers fill the handler cap (the streams hold two places).
  open("/block");
  open("/block");
  EXPECT_TRUE(eventually([&] { return h.running == 4; }));
  auto* fifth = open("/quick");
  out = fifth->recvUntil("progress");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 503")) << out;
  EXPECT_NE(out.find("too many requests in progress"), std::string::npos) << out;
  EXPECT_TRUE(fifth->waitClosed(5s));
  // Once the first stream's client leaves, its places are free again.
  held[0]->close();
  EXPECT_TRUE(eventually([&] { return h.running == 3; }));
  // The server gives the places back just after the handler returns, so a stream opened at
  // once may still be refused; one must be taken within the bound.
  bool reopened = false;
  EXPECT_TRUE(eventually([&] {
    return reopened = reopened || open("/stream")->recvUntil("streaming").find("200 OK") != std::string::npos;
  }));
  h.release = true;
}

// A handler that ignores its stop token does not hold shutdown beyond its bound.
TEST(HttpServer, ShutdownIsBoundedByAHandlerThatNeverReturns) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto handlerThread = std::make_shared<std::atomic<pid_t>>(0);
  // Held by the handler, so it goes when the server's last state does.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> serverState = token;
  auto s = std::make_unique<TestServer>([release, handlerThread, token](Request&, ResponseWriter& w) {
    *handlerThread = ::gettid();
    (void)w.Flush();
    while (!*release) std::this_thread::sleep_for(5ms);
  });
  RawConn c(s->port);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  c.recvUntil("\r\n\r\n");
  // The handler is released kRelease after the shutdown began, or as soon as it returned:
  // a shutdown that waited for the handler would take that long.
  static constexpr auto kRelease = 60s;
  auto start = std::chrono::steady_clock::now();
  std::jthread releaser([release](std::stop_token returned) {
    testutil::sleepUnlessStopped(returned, kRelease);
    *release = true;
  });
  s->server.shutdown(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kRelease);
  s.reset();  // the server goes; its last handler still runs
  releaser.request_stop();
  releaser.join();
  token.reset();
  // Once the handler returns, its connection ends and the server's state is freed (a
  // connection left waiting would keep it, and itself, for good), and its thread ends.
  EXPECT_TRUE(eventually([&] { return serverState.expired(); }));
  const std::string task = "/proc/self/task/" + std::to_string(handlerThread->load());
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(task); })) << task;
}

TEST(HttpServer, HandlerExceptionGives500) {
  TestServer s([](Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + s.url("/")), "500");
}

}  // namespace
}  // namespace vantle

namespace vantle {
namespace {

// TestPush: a pushed stream fed by the test: `feed` queues bytes, `finish` ends it.
struct TestPush : PushSource {
  std::mutex mu;
  std::string queued;
  bool done = false;
  std::function<void()> wake;
  std::atomic<int> endings{0};

  size_t most = std::string::npos;  // the most one pull gives

  bool pull(std::string& out) override {
    std::lock_guard lock(mu);
    out += queued.substr(0, most);
    queued.erase(0, most);
    return !done || !queued.empty();
  }
  std::chrono::steady_clock::time_point deadline() const override {
    return std::chrono::steady_clock::now() + 1h;
  }
  void setWake(std::function<void()> w) override {
    std::lock_guard lock(mu);
    wake = std::move(w);
  }
  void ended() override { ++endings; }
  void feed(std::string bytes, bool last = false) {
    std::function<void()> w;
    {
      std::lock_guard lock(mu);
      queued += bytes;
      done = last;
      w = wake;
    }
    if (w) w();
  }
};

// EventLoopServer: a route table whose /big and /push run on the event loop, /quick on a
// handler thread; two handler places only.
struct EventLoopServer {
  explicit EventLoopServer(size_t maxStreams = 3) {
    files.addStatic("big.bin", big);
    (void)router.handle("GET /big.bin", [this](Request& r, ResponseWriter& w) {
      serveFileSystem(r, w, files, r.path());
    }, RouteRun::kEventLoop);
    (void)router.handle("GET /push", [this](Request&, ResponseWriter& w) {
      auto source = std::make_shared<TestPush>();
      w.Header().set("Content-Type", "text/plain");
      if (!w.pushStream(source)) return (void)w.Write("cannot push");
      std::lock_guard lock(mu);
      pushes.push_back(source);
    }, RouteRun::kEventLoop);
    (void)router.handle("GET /quick", [](Request&, ResponseWriter& w) { (void)w.Write("quick ok"); });
    ServerOptions opts;
    opts.eventLoopRoutes = true;
    opts.maxHandlers = 2;
    opts.maxStreams = maxStreams;
    server = std::make_unique<TestServer>(router.handler(), opts);
  }
  std::shared_ptr<TestPush> push(size_t i) {
    std::lock_guard lock(mu);
    return i < pushes.size() ? pushes[i] : nullptr;
  }
  const std::string big = std::string(16 << 20, 'b') + "end";
  MemoryFileSystem files;
  Router router;
  std::mutex mu;
  std::vector<std::shared_ptr<TestPush>> pushes;
  std::unique_ptr<TestServer> server;
};

// Clients that ask for a large file from memory and never read hold no handler thread: a
// request that needs one is still served.
TEST(HttpServer, RepliesFromMemoryTakeNoHandlerThread) {
  EventLoopServer s;
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<RawConn>(s.server->port));
    stalled.back()->setReceiveBuffer(4096);
    stalled.back()->send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  EXPECT_TRUE(eventually([&] { return s.server->server.activeConnections() == 20; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(curl(s.server->url("/quick")), "quick ok");
  EXPECT_LE(s.server->server.handlerThreads(), 2u);
  EXPECT_TRUE(eventually([&] { return s.server->server.activeHandlers() == 0; }));
  // A stalled client has its head; a client that reads gets the whole file, and HEAD its
  // length only.
  std::string got = stalled[0]->recvUntil("\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  EXPECT_NE(got.find("Content-Length: 16777219\r\n"), std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(curl("-o /dev/null -w '%{size_download}' " + s.server->url("/big.bin")), "16777219");
  auto head = curl("-I " + s.server->url("/big.bin"));
  EXPECT_NE(head.find("Content-Length: 16777219"), std::string::npos) << head;
  EXPECT_EQ(curl("-r 16777212- " + s.server->url("/big.bin")), "bbbbend");
}

// A pushed stream is written from the event loop: idle ones hold no thread, a wake sends
// what was queued, the cap refuses one more with 503, and a client that leaves gives its
// place back.
TEST(HttpServer, PushedStreamsHoldNoThreadAndGiveTheirPlaceBack) {
  EventLoopServer s;
  std::vector<std::unique_ptr<RawConn>> clients;
  auto open = [&] {
    clients.push_back(std::make_unique<RawConn>(s.server->port));
    clients.back()->send("GET /push HTTP/1.1\r\nHost: x\r\n\r\n");
    return clients.back().get();
  };
  for (int i = 0; i < 3; ++i) {
    auto head = open()->recvUntil("\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  }
  ASSERT_TRUE(eventually([&] { return s.push(2) != nullptr; }));
  EXPECT_EQ(curl(s.server->url("/quick")), "quick ok");
  EXPECT_TRUE(eventually([&] { return s.server->server.activeHandlers() == 0; }));

  s.push(1)->feed("hello");
  EXPECT_EQ(clients[1]->recvUntil("hello\r\n"), "5\r\nhello\r\n");
  // A pull that leaves bytes behind is followed by another, with no wake in between.
  {
    std::lock_guard lock(s.push(1)->mu);
    s.push(1)->most = 2;
  }
  s.push(1)->feed("abcdef");
  EXPECT_EQ(clients[1]->recvUntil("ef\r\n"), "2\r\nab\r\n2\r\ncd\r\n2\r\nef\r\n");

  auto* refused = open();
  auto out = refused->recvUntil("streams");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 503")) << out;
  EXPECT_NE(out.find("too many open streams"), std::string::npos) << out;
  EXPECT_TRUE(refused->waitClosed(5s));

  clients[0]->close();
  EXPECT_TRUE(eventually([&] { return s.push(0)->endings == 1; }));
  // The place is given back once the stream has ended.
  bool reopened = false;
  EXPECT_TRUE(eventually([&] {
    return reopened = reopened || open()->recvUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK");
  }));

  // A stream that ends sends the last chunk and closes its connection.
  s.push(2)->feed("bye", true);
  EXPECT_EQ(clients[2]->recvUntil("0\r\n\r\n"), "3\r\nbye\r\n0\r\n\r\n");
  EXPECT_TRUE(clients[2]->waitClosed(5s));
  EXPECT_TRUE(eventually([&] { return s.push(2)->endings == 1; }));
}

using ::vantle::testing::residentKiB;

// Thousands of idle pushed streams keep memory flat: a few kilobytes each, no thread.
TEST(HttpServer, TwoThousandPushedStreamsKeepMemoryFlat) {
  constexpr size_t kStreams = 2000;
  auto limit = raiseOpenFileLimit();
  if (!limit || *limit < 2 * kStreams + 200) GTEST_SKIP() << "too few file descriptors";
  EventLoopServer s(4096);
  const size_t before = residentKiB();
  std::vector<std::unique_ptr<RawConn>> clients;
  for (size_t i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<RawConn>(s.server->port));
    clients.back()->send("GET /push HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return s.push(kStreams - 1) != nullptr; }));
  const size_t after = residentKiB();
  EXPECT_EQ(s.server->server.handlerThreads(), 0u);
  std::cout << "RSS with " << kStreams << " idle pushed streams: " << before << " KiB before, "
            << after << " KiB after (" << (after - before) / kStreams << " KiB a stream, both ends)\n";
  // Both ends live in this process, and a sanitizer build costs several times more.
  EXPECT_LT(after - before, kStreams * 128);
  // Streams register in the order the server accepts them, which need not be the order the
  // clients connected: every stream gets the frame, and the last client must see it.
  for (size_t i = 0; i < kStreams; ++i) s.push(i)->feed("last");
  EXPECT_NE(clients.back()->recvUntil("last").find("4\r\nlast\r\n"), std::string::npos);
}

// Shutting down ends pushed streams at once.
TEST(HttpServer, ShutdownEndsPushedStreams) {
  EventLoopServer s;
  RawConn c(s.server->port);
  c.send("GET /push HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.recvUntil("\r\n\r\n").starts_with("HTTP/1.1 200"));
  // Sooner than the grace, which would also end a stream shutdown forgot.
  constexpr auto kGrace = 60s;
  auto start = std::chrono::steady_clock::now();
  s.server->server.shutdown(kGrace);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kGrace);
  EXPECT_TRUE(c.waitClosed(5s));
  EXPECT_EQ(s.push(0)->endings, 1);
}

}  // namespace
}  // namespace vantle
