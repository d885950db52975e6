// Kept-alive client connections: reuse after a whole reply, the cap and idle close, and
// which requests go out again when the server closes a kept connection.
#include "agent/platform/net/keepalive_pool.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <latch>
#include <mutex>
#include <set>

#include "agent/platform/net/http_client.h"
#include "agent/platform/net/http_server.h"
#include "agent/platform/net/net_test_util.h"
#include "agent/platform/test_support.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;

using testing::waitUntil;

// Local: a real server that records the client side of each request's connection.
struct Local {
  Local() { port = server.listen("127.0.0.1:0").value(); }
  std::string url(const std::string& p) const { return fmt::format("http://127.0.0.1:{}{}", port, p); }
  size_t connections() {
    std::lock_guard lock(mu);
    return std::set<std::string>(peers.begin(), peers.end()).size();
  }
  void serve(Request& r, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      peers.push_back(r.remoteAddr());
    }
    (void)r.readBody(1 << 20);
    if (r.path() == "/stream") {
      (void)w.Write("first");
      (void)w.Flush();
      for (int i = 0; i < 500 && !r.stopToken().stop_requested(); ++i) std::this_thread::sleep_for(10ms);
      return;
    }
    w.Header().set("Content-Type", "application/json");
    (void)w.Write(R"({"ok":true})");
  }
  std::mutex mu;
  std::vector<std::string> peers;
  HttpServer server{[this](Request& r, ResponseWriter& w) { serve(r, w); }};
  int port = 0;
};

TEST(KeepAlivePool, OneConnectionForSequentialWholeReplies) {
  Local local;
  auto pool = std::make_shared<KeepAlivePool>();
  HttpClient client({.keepAlive = pool});
  for (const char* method : {"GET", "POST", "GET", "PUT", "GET", "DELETE"}) {
    auto r = client.send({.method = method, .url = local.url("/json"), .body = "x", .timeout = 10s});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->readAll(1000).value_or("?"), R"({"ok":true})");
  }
  EXPECT_EQ(local.connections(), 1u);
  EXPECT_EQ(pool->idle(), 1u);

  // A reply left before its end takes its connection with it.
  {
    auto r = client.send({.url = local.url("/stream"), .timeout = 10s});
    ASSERT_TRUE(r) << r.error().message();
    char buf[16];
    ASSERT_TRUE((*r)->read(buf, sizeof buf));
  }
  EXPECT_EQ(pool->idle(), 0u);
  auto r = client.send({.url = local.url("/json"), .timeout = 10s});
  ASSERT_TRUE(r);
  (void)(*r)->readAll(1000);
  EXPECT_EQ(local.connections(), 2u);

  // Without a pool every request has its own connection.
  for (int i = 0; i < 2; ++i) (void)HttpClient().send({.url = local.url("/json")}).value()->readAll(1000);
  EXPECT_EQ(local.connections(), 4u);
}

TEST(KeepAlivePool, CapsAndClosesIdleConnections) {
  Local local;
  auto pool = std::make_shared<KeepAlivePool>(KeepAliveOptions{.maxIdle = 1, .idleTimeout = 300ms});
  HttpClient client({.keepAlive = pool});
  {
    auto a = client.send({.url = local.url("/json"), .timeout = 10s});
    auto b = client.send({.url = local.url("/json"), .timeout = 10s});
    ASSERT_TRUE(a && b);
    (void)(*a)->readAll(1000);
    (void)(*b)->readAll(1000);
  }
  EXPECT_EQ(pool->idle(), 1u);  // the second over the cap was closed
  EXPECT_TRUE(waitUntil([&] { return pool->idle() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return local.server.activeConnections() == 0; }));
}

// Scripted: a raw HTTP server whose first connection answers one request and then either
// closes at once or reads the next request and closes without an answer; later
// connections answer everything. Records each request line with its connection's number.
class Scripted {
 public:
  enum class After { CloseAtOnce, ReadThenClose };
  explicit Scripted(After after) : after_(after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~Scripted() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::vector<std::pair<int, std::string>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/x", port); }
  std::latch firstClosed{1};
  int port = 0;

 private:
  static bool readable(int fd, std::stop_token& st) {
    for (;;) {
      if (st.stop_requested()) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
  }
  // readRequest: the request line, after reading the head and its Content-Length body.
  static std::optional<std::string> readRequest(int fd, std::stop_token& st) {
    std::string in;
    char buf[4096];
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      if (!readable(fd, st)) return std::nullopt;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in.append(buf, static_cast<size_t>(n));
    }
    size_t length = 0;
    if (auto at = in.find("Content-Length: "); at != std::string::npos) length = std::stoul(in.substr(at + 16));
    while (in.size() < headEnd + 4 + length) {
      if (!readable(fd, st)) return std::nullopt;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in.append(buf, static_cast<size_t>(n));
    }
    return in.substr(0, in.find("\r\n"));
  }
  static void answer(int fd) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  void run(std::stop_token st) {
    for (int conn = 0; readable(fd_, st); ++conn) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      for (int n = 0;; ++n) {
        auto line = readRequest(c, st);
        if (!line) break;
        {
          std::lock_guard lock(mu_);
          seen_.emplace_back(conn, *line);
        }
        if (conn == 0 && n == 1) break;  // ReadThenClose: read, never answered
        answer(c);
        if (conn == 0 && after_ == After::CloseAtOnce) break;
      }
      ::close(c);
      if (conn == 0) firstClosed.count_down();
    }
  }

  After after_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> seen_;
  std::jthread thread_;
};

TEST(KeepAlivePool, SendsAgainOnlyWhatCannotRepeatAnEffect) {
  using After = Scripted::After;
  struct Case {
    After after;
    std::string method;
    bool ok;
    std::vector<std::pair<int, std::string>> seen;  // after the first GET
  } cases[] = {
      // The server closed the idle connection first: nothing was written to it, so even a
      // POST goes out, once, on a fresh connection.
      {After::CloseAtOnce, "POST", true, {{1, "POST /x HTTP/1.1"}}},
      {After::CloseAtOnce, "GET", true, {{1, "GET /x HTTP/1.1"}}},
      // The server read the request and closed without a reply: a GET goes again...
      {After::ReadThenClose, "GET", true, {{0, "GET /x HTTP/1.1"}, {1, "GET /x HTTP/1.1"}}},
      // ...a POST that may have been processed does not.
      {After::ReadThenClose, "POST", false, {{0, "POST /x HTTP/1.1"}}},
  };
  for (const auto& c : cases) {
    Scripted server(c.after);
    auto pool = std::make_shared<KeepAlivePool>();
    HttpClient client({.keepAlive = pool});
    auto first = client.send({.url = server.url(), .timeout = 10s});
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ((*first)->readAll(100).value_or("?"), "ok");
    first->reset();
    if (c.after == After::CloseAtOnce) server.firstClosed.wait();
    auto second = client.send({.method = c.method, .url = server.url(), .body = "{}", .timeout = 10s});
    EXPECT_EQ(second.has_value(), c.ok) << c.method << (second ? "" : ": " + second.error().message());
    if (second) {
      EXPECT_EQ((*second)->readAll(100).value_or("?"), "ok");
    }
    auto seen = server.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (std::pair<int, std::string>{0, "GET /x HTTP/1.1"}));
    seen.erase(seen.begin());
    EXPECT_EQ(seen, c.seen) << c.method;
  }
}

}  // namespace
}  // namespace vantle
