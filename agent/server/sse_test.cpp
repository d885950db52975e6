/*
 * Tests the event stream end to end, over loopback sockets against a real HTTP server.
 * StreamServer joins a hub, a router and a server; WireClient reads the bytes, undoes chunked
 * encoding and cuts the body into frames. A test connects, waits until the hub has registered the
 * client, broadcasts, and compares whole frames with what was sent. The parameterized tests run
 * once on a handler thread and once on the event loop, with the same expectations for both.
 */
#include "agent/server/sse.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/events/live_events.h"
#include "agent/platform/net/http_server.h"
#include "agent/platform/net/router.h"
#include "agent/platform/log.h"
#include "agent/platform/process.h"
#include "agent/platform/test_support.h"

namespace vantle::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using ::vantle::testing::LogCapture;

// Where the stream runs: on a handler thread (as the tunnel replays it), or pushed from
// the server's event loop (as the loopback listeners serve it).
enum class StreamMode { kThread, kEventLoop };

// StreamServer: a real HTTP server whose every request is a live-event stream.
struct StreamServer {
  // The server is set up for event-loop routes in both modes; the route's own RouteRun decides
  // where handleSSE runs. The handler captures `this`, so the object must stay where it was built.
  explicit StreamServer(core::HubOptions options = {}, StreamMode mode = StreamMode::kEventLoop)
      : hub(std::move(options)) {
    (void)router.handle("/", [this](Request& r, ResponseWriter& w) { handleSSE(hub, r, w); },
                        mode == StreamMode::kEventLoop ? RouteRun::kEventLoop : RouteRun::kThread);
    ServerOptions opts;
    opts.eventLoopRoutes = true;
    server = std::make_unique<HttpServer>(router.handler(), opts);
    // Port 0 lets the kernel pick a free port, so tests can run side by side; listen returns the
    // one chosen.
    port = server->listen("127.0.0.1:0").value();
  }
  ~StreamServer() { server->shutdown(); }
  // Declared before the server and so destroyed after it, since the handlers use the hub by
  // reference.
  core::Hub hub;
  Router router;
  std::unique_ptr<HttpServer> server;
  int port = 0;

  // waitForClients: whether the hub reaches `n` clients within a few seconds.
  bool waitForClients(size_t n) {
    // A client counts only once the handler has called Connect, which may be after the socket's
    // connect returned. Tests therefore wait here before they broadcast.
    auto deadline = Clock::now() + 5s;
    while (hub.clientCount() != n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

// WireClient: a raw socket reading an event stream off the wire, chunked or not.
class WireClient {
 public:
  explicit WireClient(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, since the window scale is agreed in the handshake. A fixed size also
    // turns off the kernel's automatic growth of the buffer, which keeps a stalled client's
    // capacity bounded.
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The request is sent at once, so the server can start streaming before anything is read here.
    std::string request = "GET /v2/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  }
  ~WireClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // head: the status line and headers (read on first use).
  const std::string& head() {
    // Returns an empty string if the headers are not complete within five seconds.
    auto deadline = Clock::now() + 5s;
    while (!headDone_ && fill(deadline)) {
    }
    return head_;
  }

  // nextFrame: the next whole frame; nullopt when the body ended or `timeout` passed.
  std::optional<std::string> nextFrame(std::chrono::milliseconds timeout = 5s) {
    head();
    auto deadline = Clock::now() + timeout;
    for (;;) {
      // A blank line ends a frame, and the frame keeps it. With "event: ping\ndata: {}\n\nev"
      // buffered, `end` is 20, the first 22 characters are returned and "ev" waits for more bytes.
      size_t end = body_.find("\n\n");
      if (end != std::string::npos) {
        std::string frame = body_.substr(0, end + 2);
        body_.erase(0, end + 2);
        return frame;
      }
      // Asked only when no whole frame is buffered, so frames that came before the end of the body
      // are still handed out.
      if (bodyEnded_ || !fill(deadline)) return std::nullopt;
    }
  }

  // ended: whether the server ended the body (final chunk or closed connection).
  bool ended() const { return bodyEnded_; }

 private:
  // Waits for one read and decodes it. False means a time-out, a poll error or the end of the
  // body; bodyEnded_ is set only for the end, which lets a test tell a closed stream from a silent
  // one.
  bool fill(Clock::time_point deadline) {
    if (bodyEnded_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A reset connection (n < 0) counts as an end just like an orderly close (n == 0).
    if (n <= 0) {
      bodyEnded_ = true;
      return false;
    }
    raw_.append(buf, static_cast<size_t>(n));
    decode();
    return true;
  }

  // Moves what is complete from raw_ to head_ or body_ and leaves the rest for the next read, as a
  // read may stop anywhere, even inside a chunk's size line.
  void decode() {
    if (!headDone_) {
      size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      // Keeps the CRLF of the last header but drops the blank line, so a search for "name:
      // value\r\n" works for the last header too.
      head_ = raw_.substr(0, end + 2);
      raw_.erase(0, end + 4);
      headDone_ = true;
      chunked_ = head_.find("Transfer-Encoding: chunked") != std::string::npos;
    }
    // Without chunks nothing in the data marks the end; only the closed connection seen in fill
    // does.
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
      return;
    }
    for (;;) {
      size_t lineEnd = raw_.find("\r\n");
      if (lineEnd == std::string::npos) return;
      // The size line is hexadecimal: "10" announces 16 bytes.
      size_t size = std::stoul(raw_.substr(0, lineEnd), nullptr, 16);
      if (size == 0) {
        bodyEnded_ = true;
        return;
      }
      // Waits for the chunk's closing CRLF as well. For "5\r\nhello\r\n", lineEnd is 1 and 1 + 2 +
      // 5 + 2 = 10 bytes are needed; with 9 nothing is taken yet.
      if (raw_.size() < lineEnd + 2 + size + 2) return;
      body_.append(raw_, lineEnd + 2, size);
      raw_.erase(0, lineEnd + 2 + size + 2);
    }
  }

  int fd_ = -1;
  std::string raw_, head_, body_;
  bool headDone_ = false, chunked_ = false, bodyEnded_ = false;
};

class HandleSSEWire : public ::testing::TestWithParam<StreamMode> {};
INSTANTIATE_TEST_SUITE_P(Modes, HandleSSEWire,
                         ::testing::Values(StreamMode::kThread, StreamMode::kEventLoop),
                         [](const auto& info) {
                           return info.param == StreamMode::kThread ? "OnAThread" : "OnTheEventLoop";
                         });

std::string eventOf(const std::optional<std::string>& frame) {
  if (!frame || !frame->starts_with("event: ")) return "<none>";
  return frame->substr(7, frame->find('\n') - 7);
}

TEST_P(HandleSSEWire, StreamsTheConnectSequenceEventsAndPingsOverTheWire) {
  // Each callback feeds one frame of the connect sequence. Only s1 is named in the snapshot's
  // second member, so one permission_request is expected, between the session list and the rate
  // limit.
  StreamServer s(
      core::HubOptions{
          .pingInterval = 200ms,
          .sessionList =
              [] {
                return core::Hub::SessionListSnapshot{
                    R"([{"id":"s1","pendingPermission":true},{"id":"s2"}])", {"s1"}};
              },
          .shownPermission =
              [](const std::string& id) {
                return R"({"requestId":"r1","sessionId":")" + id + R"(","type":"permission_request"})";
              },
          .rateLimit = [] { return std::optional<std::string>(R"({"status":"allowed"})"); }},
      GetParam());
  // In place before the client connects, so that the "sse connected" line is caught.
  LogCapture log;

  WireClient c(s.port);
  const std::string& head = c.head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  for (const char* h : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n",
                        "Connection: keep-alive\r\n", "X-Accel-Buffering: no\r\n"}) {
    EXPECT_NE(head.find(h), std::string::npos) << h << " in " << head;
  }

  auto hello = c.nextFrame();
  ASSERT_EQ(eventOf(hello), "hello");
  EXPECT_TRUE(hello->starts_with("event: hello\ndata: {\"clientId\":\"")) << *hello;
  EXPECT_EQ(*c.nextFrame(),
            "event: sessions_update\ndata: {\"sessions\":[{\"id\":\"s1\","
            "\"pendingPermission\":true},{\"id\":\"s2\"}],"
            "\"type\":\"sessions_update\"}\n\n");
  EXPECT_EQ(*c.nextFrame(),
            "event: permission_request\ndata: {\"requestId\":\"r1\","
            "\"sessionId\":\"s1\",\"type\":\"permission_request\"}\n\n");
  EXPECT_EQ(*c.nextFrame(),
            "event: rate_limit\ndata: {\"rateLimit\":{\"status\":\"allowed\"},"
            "\"type\":\"rate_limit\"}\n\n");

  s.hub.BroadcastAll(core::kEventTurnDone,
                     core::turnDonePayload({.sessionId = "s1", .seq = 2, .outcome = "ok"}));
  auto next = c.nextFrame();
  // With a ping every 200 ms, one may slip in ahead of the broadcast event.
  if (eventOf(next) == "ping") next = c.nextFrame();
  EXPECT_EQ(*next,
            "event: turn_done\ndata: {\"type\":\"turn_done\",\"sessionId\":\"s1\","
            "\"seq\":2,\"outcome\":\"ok\"}\n\n");
  EXPECT_EQ(eventOf(c.nextFrame()), "ping");
  EXPECT_TRUE(log.contains("sse connected: "));

  // The client goes away: its handler notices, unregisters it and logs.
  c.close();
  EXPECT_TRUE(s.waitForClients(0));
  // The handler unregisters the client before it logs, so the line may come a moment later.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!log.contains("sse disconnected: ") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(log.contains("sse disconnected: "));
}

// The largest size the kernel may grow a TCP send buffer to, which is the third number in
// tcp_wmem. If the file cannot be read, 4 MiB is assumed.
size_t maxSendBuffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  size_t low = 0, def = 0, max = 0;
  if (in >> low >> def >> max) return max;
  return 4 << 20;
}

TEST_P(HandleSSEWire, DropsAStalledClientWhileOthersKeepReceiving) {
  StreamServer s(core::HubOptions{.pingInterval = 1h}, GetParam());
  WireClient stalled(s.port, 64 * 1024);  // reads nothing until the end
  WireClient reader(s.port);
  ASSERT_TRUE(s.waitForClients(2));
  // With neither a permission nor a rate-limit callback set, the connect sequence is just hello
  // and sessions_update.
  for (int i = 0; i < 2; ++i) ASSERT_NE(reader.nextFrame(), std::nullopt);  // connect frames

  // Enough frames to fill both socket buffers and then the 256-frame queue.
  const std::string pad(64 * 1024, 'p');
  // Each frame carries 64 KiB of padding, so a 4 MiB send buffer holds about 64 of them: 256 + 64
  // + 64 = 384 frames. The last 64 are a margin that also covers the stalled client's receive
  // buffer.
  const size_t frames = core::SSEClient::kQueueLimit + maxSendBuffer() / pad.size() + 64;
  for (size_t i = 0; i < frames; ++i) {
    std::string data = R"({"i":)" + std::to_string(i) + R"(,"pad":")" + pad + "\"}";
    s.hub.BroadcastAll("stream", data);
    // Reading each frame before the next broadcast keeps this client's queue short, so only the
    // stalled one can fill up.
    auto got = reader.nextFrame();
    ASSERT_EQ(got, core::sseFrame("stream", data)) << "frame " << i;
  }

  // The stalled client was dropped: reading now, its stream ends before all the frames.
  size_t received = 0;
  while (auto f = stalled.nextFrame()) ++received;
  // The loop above also stops on a time-out; this shows that the server really ended the stream.
  EXPECT_TRUE(stalled.ended());
  EXPECT_LT(received, frames);
  EXPECT_TRUE(s.waitForClients(1));

  // Sent by hand, since the one-hour interval keeps the hub's own pings out of the test.
  s.hub.BroadcastAll("ping", "{}");
  EXPECT_EQ(reader.nextFrame(), std::string("event: ping\ndata: {}\n\n"));
}

// A burst of frames queued faster than the writer sends them, small ones and ones larger
// than a whole write, arrives whole and in order.
TEST_P(HandleSSEWire, ABurstOfQueuedFramesArrivesWholeAndInOrder) {
  StreamServer s(core::HubOptions{.pingInterval = 1h}, GetParam());
  WireClient c(s.port);
  ASSERT_TRUE(s.waitForClients(1));
  for (int i = 0; i < 2; ++i) ASSERT_NE(c.nextFrame(), std::nullopt);  // connect frames

  std::vector<std::string> sent;
  // The burst is as long as the queue limit and the connect frames are already read, so the client
  // should not be dropped even if the writer lags behind.
  for (size_t i = 0; i < core::SSEClient::kQueueLimit; ++i) {
    // Every 16th frame has 100 KiB of padding, more than the 64 KiB batch. The others vary below
    // 3000 bytes: i = 1 gives 37 and i = 100 gives 3700 % 3000 = 700.
    const size_t pad = i % 16 == 0 ? 100 * 1024 : (i * 37) % 3000;
    std::string data = R"({"i":)" + std::to_string(i) + R"(,"pad":")" + std::string(pad, 'p') + "\"}";
    s.hub.BroadcastAll("stream", data);
    sent.push_back(core::sseFrame("stream", data));
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    auto got = c.nextFrame();
    ASSERT_TRUE(got) << "frame " << i;
    // Compared inside ASSERT_TRUE so that a mismatch prints 80 characters, not two frames of up to
    // 100 KiB.
    ASSERT_TRUE(*got == sent[i]) << "frame " << i << ": " << got->substr(0, 80);
  }
  EXPECT_FALSE(c.ended());
  EXPECT_EQ(s.hub.clientCount(), 1u);
}

TEST_P(HandleSSEWire, CurlReadsTheStream) {
  StreamServer s({}, GetParam());
  // -N stops curl from buffering its output, so frames show up as they arrive. --max-time bounds
  // the whole test, because readUntil has no time limit of its own.
  auto curl =
      ChildProcess::Spawn({.argv = {"curl", "-N", "-s", "--max-time", "20",
                                    "http://127.0.0.1:" + std::to_string(s.port) + "/api/events"}});
  ASSERT_TRUE(curl.has_value()) << curl.error().message();
  std::string out;
  auto readUntil = [&](std::string_view text) {
    char buf[4096];
    while (out.find(text) == std::string::npos) {
      auto n = curl->readStdout(buf, sizeof buf);
      // Curl's exit or a read error ends the wait; the checks on `out` then fail and print what
      // did arrive.
      if (!n || *n == 0) return;
      out.append(buf, *n);
    }
  };
  // Proves that curl is connected; an event broadcast earlier would not reach it.
  readUntil("sessions_update\ndata");
  s.hub.BroadcastAll(core::kEventSessionKilled, core::sessionKilledPayload("s<1>"));
  readUntil("session_killed\ndata");
  // The stream has no end of its own, so curl is killed, and the hub must then notice the lost
  // client.
  curl->KillGroup();
  (void)curl->Wait();
  EXPECT_TRUE(s.waitForClients(0));
  EXPECT_TRUE(out.starts_with("event: hello\ndata: {\"clientId\":\"")) << out;
  EXPECT_NE(out.find("event: sessions_update\ndata: {\"sessions\":[],\"type\":\"sessions_update\"}"
                     "\n\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("event: session_killed\ndata: "
                     "{\"sessionId\":\"s\\u003c1\\u003e\",\"type\":\"session_killed\"}\n\n"),
            std::string::npos)
      << out;
}

using ::vantle::testing::residentKiB;

// Thousands of idle streams cost no thread and a few kilobytes each, and all still get
// the events.
TEST(HandleSSE, TwoThousandIdleStreamsHoldNoThread) {
  constexpr size_t kStreams = 2000;
  auto limit = raiseOpenFileLimit();
  // Both ends of each connection are in this process, so 2000 streams take 4000 descriptors; 200
  // more are left for everything else.
  if (!limit || *limit < 2 * kStreams + 200) GTEST_SKIP() << "too few file descriptors";
  StreamServer s(core::HubOptions{.pingInterval = 1h});
  const size_t before = residentKiB();
  std::vector<std::unique_ptr<WireClient>> clients;
  for (size_t i = 0; i < kStreams; ++i) clients.push_back(std::make_unique<WireClient>(s.port));
  auto deadline = Clock::now() + 60s;
  while (s.hub.clientCount() != kStreams && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // All streams must be registered before memory is measured and the event is sent.
  ASSERT_EQ(s.hub.clientCount(), kStreams);
  const size_t after = residentKiB();
  // StreamServer's default mode is the event loop, so no stream may hold a handler thread.
  EXPECT_EQ(s.server->handlerThreads(), 0u);
  std::cout << "RSS with " << kStreams << " idle streams: " << before << " KiB before, " << after
            << " KiB after (" << (after - before) / kStreams << " KiB a stream, both ends)\n";
  // Both ends live in this process, and a sanitizer build doubles what each costs.
  EXPECT_LT(after - before, kStreams * 128);
  s.hub.BroadcastAll("note", "{}");
  // A sample is enough: steps of 199 visit 11 clients, from index 0 to 1990. Each still has its
  // two unread connect frames ahead of the note.
  for (size_t i = 0; i < kStreams; i += 199) {
    for (int f = 0; f < 2; ++f) ASSERT_NE(clients[i]->nextFrame(), std::nullopt);  // connect
    EXPECT_EQ(clients[i]->nextFrame(), std::string("event: note\ndata: {}\n\n")) << i;
  }
}

// NoStreamWriter: a reply that cannot be flushed piecewise.
class NoStreamWriter : public ResponseRecorder {
 public:
  // handleSSE asks this only for a request that is not on the event loop, which is the path the
  // test below takes.
  bool canFlush() const override { return false; }
};

TEST(HandleSSE, RefusesAReplyThatCannotStream) {
  core::Hub hub;
  Request r;
  NoStreamWriter w;
  handleSSE(hub, r, w);
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "Streaming not supported\n");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  // The refusal must come before Hub::Connect, so that no client is left registered without a
  // stream.
  EXPECT_EQ(hub.clientCount(), 0u);
}

}  // namespace
}  // namespace vantle::server
