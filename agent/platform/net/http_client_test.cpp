#include "agent/platform/net/http_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <latch>

#include "agent/platform/net/http_server.h"
#include "agent/platform/net/net_test_util.h"
#include "agent/platform/test_support.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;

struct Local {
  // kHold: how long /slow holds its reply and /stream the rest of its body, unless the
  // request is stopped: what would end a request that its own bound did not.
  static constexpr auto kHold = 60s;

  Local() {
    port = server.listen("127.0.0.1:0").value();
  }
  std::string url(const std::string& p) const { return fmt::format("http://127.0.0.1:{}{}", port, p); }
  static void hold(Request& r) {
    const auto until = std::chrono::steady_clock::now() + kHold;
    while (!r.stopToken().stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
  }
  void serve(Request& r, ResponseWriter& w) {
    if (r.path() == "/redirect") return redirect(r, w, "/elsewhere", 302);
    if (r.path() == "/slow") {
      ++slowSeen;
      return hold(r);
    }
    if (r.path() == "/stream") {
      (void)w.Write("first");
      (void)w.Flush();
      return hold(r);
    }
    auto body = r.readBody(1 << 20);
    w.Header().set("X-Length", r.contentLength() ? std::to_string(*r.contentLength()) : "chunked");
    w.Header().set("X-Agent", r.header("User-Agent"));
    (void)w.Write(fmt::format("{} {}", r.method(), body ? *body : "error"));
  }
  std::atomic<int> slowSeen{0};  // /slow requests that reached the handler
  HttpServer server{[this](Request& r, ResponseWriter& w) { serve(r, w); }};
  int port = 0;
};

// PieceReader: gives its text in small pieces, to exercise streamed bodies.
class PieceReader : public BodyReader {
 public:
  explicit PieceReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> read(char* data, size_t size) override {
    size_t n = std::min({size, s_.size() - pos_, size_t{3}});
    std::copy_n(s_.data() + pos_, n, data);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST(HttpClient, RequestsAndBodies) {
  Local local;
  HttpClient client;
  struct Case {
    std::string method;
    std::string body;
    bool streamed;
    std::optional<uint64_t> length;
    std::string want;
    std::string wantLength;
  } cases[] = {
      {"GET", "", false, {}, "GET ", "0"},
      {"POST", "hello", false, {}, "POST hello", "5"},
      {"PUT", "streamed body", true, 13, "PUT streamed body", "13"},
      {"POST", "chunked body", true, std::nullopt, "POST chunked body", "chunked"},
  };
  for (auto& c : cases) {
    ClientRequest req{.method = c.method, .url = local.url("/echo")};
    req.headers.set("User-Agent", "vantle-test");
    if (c.streamed) {
      req.bodyReader = std::make_unique<PieceReader>(c.body);
      req.contentLength = c.length;
    } else {
      req.body = c.body;
    }
    req.timeout = 5s;
    auto resp = client.send(std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status, 200);
    EXPECT_EQ((*resp)->headers.get("X-Length"), c.wantLength) << c.method;
    EXPECT_EQ((*resp)->headers.get("x-agent"), "vantle-test");
    EXPECT_EQ((*resp)->readAll(1000).value_or("?"), c.want);
  }
  // A reader that gives fewer bytes than declared fails the request.
  ClientRequest shortBody{.method = "PUT", .url = local.url("/echo")};
  shortBody.bodyReader = std::make_unique<PieceReader>("abc");
  shortBody.contentLength = 10;
  EXPECT_FALSE(client.send(std::move(shortBody)));
}

TEST(HttpClient, NeverFollowsRedirects) {
  Local local;
  auto resp = HttpClient().send({.url = local.url("/redirect")});
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)->status, 302);
  EXPECT_EQ((*resp)->headers.get("Location"), "/elsewhere");
}

TEST(HttpClient, TimeoutStopAndLimits) {
  Local local;
  HttpClient client;
  auto start = std::chrono::steady_clock::now();
  auto slow = client.send({.url = local.url("/slow"), .timeout = 200ms});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(kTimeout)) << slow.error().message();
  // Before the reply could come, so only the request's own bound ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, Local::kHold);

  // The reply's head arrives; the body streams; the deadline also bounds body reads. It
  // covers the dial and the head too, so it leaves a loaded machine time for those.
  auto stream = client.send({.url = local.url("/stream"), .timeout = 10s});
  ASSERT_TRUE(stream) << stream.error().message();
  char buf[64];
  auto n = (*stream)->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first");
  auto more = (*stream)->read(buf, sizeof buf);
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().is(kTimeout)) << more.error().message();

  // Stopped once the server has the request, so the stop ends a request in flight.
  std::stop_source stop;
  std::thread stopper([&] {
    (void)testing::waitUntil([&] { return local.slowSeen == 2; });
    stop.request_stop();
  });
  auto stopped = client.send({.url = local.url("/slow"), .stop = stop.get_token()});
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(kCanceled)) << stopped.error().message();

  auto big = client.send({.method = "POST", .url = local.url("/echo"), .body = std::string(100, 'x')});
  ASSERT_TRUE(big);
  auto limited = (*big)->readAll(10);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().is(kTooLarge));

  auto refused = client.send({.url = fmt::format("http://127.0.0.1:{}/", testutil::freePort())});
  EXPECT_FALSE(refused);
}

// A CA, made with the openssl command line at test time, and server certificates it signs.
class TestCA {
 public:
  TestCA() {
    run(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=vantle-test-ca "
                    "-keyout {0}/ca.key -out {0}/ca.pem",
                    dir.path()));
  }
  // issue: a certificate for `dns` (a name) and 127.0.0.1; gives the cert and key paths.
  std::pair<std::string, std::string> issue(const std::string& name, const std::string& dns) {
    std::string base = dir.file(name);
    std::ofstream(base + ".ext") << "subjectAltName=DNS:" << dns << ",IP:127.0.0.1\n";
    run(fmt::format("openssl req -newkey rsa:2048 -nodes -subj /CN={1} -keyout {0}.key -out {0}.csr",
                    base, dns));
    run(fmt::format("openssl x509 -req -in {0}.csr -CA {1} -CAkey {2} -CAcreateserial -days 2 "
                    "-extfile {0}.ext -out {0}.pem",
                    base, dir.file("ca.pem"), dir.file("ca.key")));
    return {base + ".pem", base + ".key"};
  }
  std::string caFile() const { return dir.file("ca.pem"); }

 private:
  static void run(const std::string& cmd) {
    auto [out, status] = testutil::run(cmd + " 2>&1");
    ASSERT_EQ(status, 0) << cmd << "\n" << out;
  }
  testutil::TempDir dir;
};

// SServer: `openssl s_server -www` on a free loopback port.
class SServer {
 public:
  SServer(const std::string& cert, const std::string& key) : port(testutil::freePort()) {
    pid_ = fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept",
             fmt::format("127.0.0.1:{}", port).c_str(), "-cert", cert.c_str(), "-key", key.c_str(),
             nullptr);
      _exit(127);
    }
    EXPECT_TRUE(testutil::waitForPort(port, 5s));
  }
  ~SServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  int port;

 private:
  pid_t pid_;
};

TEST(HttpClient, VerifiesTlsPeers) {
  TestCA ca;
  auto [cert, key] = ca.issue("agent", "agent.vantle.test");
  SServer tls(cert, key);
  auto get = [&](const std::string& url, ClientOptions opts) {
    opts.pool = nullptr;
    // The bound is not what is tested: the first use of the system's trust store loads it,
    // within the request's time, and that alone can take seconds on a loaded machine.
    auto resp = HttpClient(opts).send({.url = url, .timeout = 60s});
    if (!resp) return resp.error().message();
    return fmt::format("{}", (*resp)->status);
  };
  std::string byIp = fmt::format("https://127.0.0.1:{}/", tls.port);
  std::string byName = fmt::format("https://agent.vantle.test:{}/", tls.port);
  std::string otherName = fmt::format("https://other.vantle.test:{}/", tls.port);
  std::string pinned = fmt::format("127.0.0.1:{}", tls.port);
  struct Case {
    std::string url;
    ClientOptions opts;
    std::string got;  // the status, or how the handshake refused the peer
  } cases[] = {
      {byIp, {.tls = {.caFile = ca.caFile()}}, "200"},
      {byName, {.tls = {.caFile = ca.caFile()}, .pinnedAddress = pinned}, "200"},
      {byIp, {}, "GET " + byIp + ": tls handshake: unable to get local issuer certificate"},
      {otherName, {.tls = {.caFile = ca.caFile()}, .pinnedAddress = pinned},
       "GET " + otherName + ": tls handshake: hostname mismatch"},
  };
  for (auto& c : cases) EXPECT_EQ(get(c.url, c.opts), c.got) << c.url;
}

// A trust store that fails to load is tried again on the next use; a loaded one is kept
// by its cache only, so caches made apart share nothing.
TEST(TlsContexts, KeepsLoadedStoresAndRetriesFailedOnes) {
  TestCA ca;
  testutil::TempDir dir;
  const TlsOptions later{.caFile = dir.file("later.pem")};
  net::TlsContexts contexts;
  EXPECT_FALSE(contexts.client(later).has_value());
  std::filesystem::copy_file(ca.caFile(), later.caFile);
  auto first = contexts.client(later);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto again = contexts.client(later);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*first, *again);
  auto apart = net::TlsContexts().client(later);
  ASSERT_TRUE(apart.has_value());
  EXPECT_NE(*first, *apart);
}

}  // namespace
}  // namespace vantle
