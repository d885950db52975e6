// The tunnel client against the fake gateway of tests/fakes (the npm `ws` server), over
// real loopback sockets, with TLS from a certificate authority made here and "pinned"
// addresses on 127.0.0.2 and 127.0.0.3. Waits go through a recording sleeper, so the
// back-off and revoked pauses are asserted exactly without being waited out.
#include "agent/gateway/tunnel_client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "agent/gateway/binary_sender.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/process.h"
#include "agent/platform/encoding.h"
#include "agent/platform/net/http_client.h"
#include "agent/platform/test_support.h"
#include "tests/fakes/node_fake.h"
#include "tests/fakes/fake_gateway.h"

namespace vantle::gateway {
namespace {

using namespace std::chrono_literals;
using testing::PatternReader;
using fakes::FakeGateway;
using Event = FakeGateway::Event;

constexpr const char* kToken = "login-t0k";

// LogWatch: the log lines written while it lives, waited on.
class LogWatch {
 public:
  LogWatch() {
    previous_ = setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      std::string l(line);
      if (l.size() > 20) l = l.substr(20);  // the time stamp
      while (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(l);
      cv_.notify_all();
    });
  }
  ~LogWatch() { setLogSink(previous_); }

  // wait: whether a line holding `part` appears within `timeout` (also one already seen).
  bool wait(const std::string& part, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(part) > 0; });
  }
  // waitCount: whether `n` lines holding `part` appear within `timeout`.
  bool waitCount(const std::string& part, size_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return countLocked(part) >= n; });
  }
  size_t count(const std::string& part) {
    std::lock_guard lock(mu_);
    return countLocked(part);
  }
  // tunnelLines: the "[tunnel]" lines, in order.
  std::vector<std::string> tunnelLines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.starts_with("[tunnel]")) out.push_back(l);
    }
    return out;
  }

 private:
  size_t countLocked(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

// RecordingSleeper: records every wait the supervisor asks for and returns after a short
// real pause; once `limit` waits were asked for it holds the next one until stopped.
class RecordingSleeper {
 public:
  explicit RecordingSleeper(size_t limit = 1000) : limit_(limit) {}
  Sleeper sleeper() {
    return [this](std::chrono::nanoseconds d, std::stop_token stop) {
      size_t n;
      {
        std::lock_guard lock(mu_);
        waits_.push_back(d);
        n = waits_.size();
        cv_.notify_all();
      }
      return sleepFor(n >= limit_ ? std::chrono::nanoseconds(std::chrono::hours(1)) : 5ms, stop);
    };
  }
  std::vector<std::chrono::nanoseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  bool waitCount(size_t n, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waits_.size() >= n; });
  }

 private:
  size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> waits_;
};

// Running: a tunnel client whose Run has its own thread for the life of the object.
class Running {
 public:
  explicit Running(TunnelOptions o) : client_(std::move(o)) {
    thread_ = std::jthread([this](std::stop_token st) { client_.Run(st); });
  }
  ~Running() { stop(); }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  TunnelClient& client() { return client_; }

 private:
  TunnelClient client_;
  std::jthread thread_;
};

// Certificates: a CA, a server certificate for "localhost" and one for "other.test".
struct Certificates {
  testing::TempDir dir;
  std::string ca, goodCert, goodKey, otherCert, otherKey;
  bool ok = false;

  Certificates() {
    const std::string d = dir.path();
    ca = d + "/ca.pem";
    goodCert = d + "/localhost.pem";
    goodKey = d + "/localhost.key";
    otherCert = d + "/other.pem";
    otherKey = d + "/other.key";
    std::ofstream(d + "/good.ext") << "subjectAltName=DNS:localhost\n";
    std::ofstream(d + "/other.ext") << "subjectAltName=DNS:other.test\n";
    const std::string script = fmt::format(
        "set -e; cd {0};"
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem;"
        "for n in localhost other; do"
        " openssl req -newkey rsa:2048 -nodes -subj /CN=$n -keyout $n.key -out $n.csr;"
        " ext=good.ext; [ $n = other ] && ext=other.ext;"
        " openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $ext -out $n.pem;"
        "done",
        d);
    auto r = runWithTimeout({.argv = {"sh", "-c", script}}, 60s);
    ok = r && r->exitCode == 0;
    EXPECT_TRUE(ok) << (r ? r->err : r.error().message());
  }
};

// portOf: the port of "host:port".
std::string portOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

bool isType(const Event& e, const char* t) { return FakeGateway::type(e) == t; }

// replyFor: the first reply frame from the agent (one with a status) for `id`.
std::optional<boost::json::object> replyFor(FakeGateway& gw, const std::string& id, std::chrono::milliseconds t = 20s) {
  auto e = gw.waitEvent([&](const Event& ev) {
    if (!isType(ev, "text")) return false;
    auto v = jsonParse(std::string(ev.at("data").as_string()));
    return v && v->is_object() && jsonString(v->as_object(), "id") == id &&
           jsonField(v->as_object(), "status") != nullptr;
  }, t);
  if (!e) return std::nullopt;
  return jsonParse(std::string(e->at("data").as_string()))->as_object();
}

// plainOptions: a tunnel to a plain ws:// fake on 127.0.0.1 (one endpoint).
TunnelOptions plainOptions(const FakeGateway& gw, RecordingSleeper& sleeper) {
  TunnelOptions o;
  o.gatewayURL = fmt::format("ws://{}/tunnel", gw.addr());
  o.token = kToken;
  o.localAddr = "127.0.0.1:1";  // nothing listens: a replayed request gets 502
  o.localToken = "local";
  o.agentName = "desk";
  o.agentID = "agent-uuid-1";
  o.version = "test";
  o.sleep = sleeper.sleeper();
  return o;
}

class TunnelClientTest : public ::testing::Test {
 protected:
  LogWatch log;
};

TEST_F(TunnelClientTest, GreetsServesAndSurvivesBadFrames) {
  FakeGateway gw(VANTLE_SOURCE_DIR, {.token = kToken});
  ASSERT_TRUE(gw.ok()) << gw.error();
  boost::json::object welcome{{"slug", "acct"}, {"agentId", "gw-1"}, {"ip", "203.0.113.7"},
                              {"caps", "cancel, binary"},
                              {"peers", boost::json::array{
                                            {{"agentId", "a-2"}, {"agentName", ""}, {"userAgent", "vantle/x/1"}},
                                            {{"agentId", "a-3"}, {"agentName", "desk"}, {"userAgent", "vantle/y/2"}},
                                        }}};
  ASSERT_TRUE(gw.command({{"cmd", "set"}, {"welcome", welcome}}));
  RecordingSleeper sleeper;
  ActiveRoute route;
  TunnelOptions o = plainOptions(gw, sleeper);
  o.route = &route;
  Running t(o);

  auto up = gw.waitEvent([](const Event& e) { return isType(e, "upgrade"); });
  ASSERT_TRUE(up);
  const auto& h = up->at("headers").as_object();
  EXPECT_EQ(jsonString(h, "authorization"), "Bearer login-t0k");
  EXPECT_EQ(jsonString(h, "user-agent"), "vantle/Linux-amd64/test");
  EXPECT_EQ(jsonString(h, "x-agent-id"), "agent-uuid-1");
  EXPECT_EQ(jsonString(h, "x-tunnel-caps"), "cancel,binary");
  EXPECT_EQ(jsonString(h, "x-agent-name"), "desk");
  EXPECT_NE(jsonString(h, "sec-websocket-extensions").find("permessage-deflate"), std::string::npos);

  ASSERT_TRUE(log.wait("[tunnel] connected (ip: 203.0.113.7)"));
  ASSERT_TRUE(log.waitCount("WARNING", 3));
  auto lines = log.tunnelLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[tunnel] connected (ip: 203.0.113.7)");
  EXPECT_EQ(lines[1], "[tunnel] WARNING: another agent is online on this account: a-2 (vantle/x/1)");
  EXPECT_EQ(lines[2], "[tunnel] WARNING: another agent is online on this account: desk (vantle/y/2)");
  EXPECT_EQ(lines[3], "[tunnel] WARNING: it has the SAME agent name - the gateway revokes duplicate-name "
                      "tokens; give each agent a distinct name");
  EXPECT_TRUE(t.client().binaryOK());
  EXPECT_EQ(t.client().slug(), "acct");
  EXPECT_EQ(t.client().agentId(), "gw-1");
  ASSERT_TRUE(route.current());
  EXPECT_EQ(route.current()->label, "cdn");
  EXPECT_EQ(route.current()->origin, "http://" + gw.addr());

  // Bad frames are logged and dropped; the connection stays.
  ASSERT_TRUE(gw.command({{"cmd", "text"}, {"data", "not json"}}));
  ASSERT_TRUE(log.wait("[tunnel] invalid request frame: invalid JSON"));
  ASSERT_TRUE(gw.command({{"cmd", "text"}, {"data", R"({"id": 5})"}}));
  ASSERT_TRUE(log.wait("[tunnel] invalid request frame: id is not a string"));
  ASSERT_TRUE(gw.command({{"cmd", "binary"}, {"hex", "01010000"}}));
  ASSERT_TRUE(log.wait("[tunnel] tunnel: malformed binary frame"));
  ASSERT_TRUE(gw.command({{"cmd", "binary"}, {"hex", "0201000001616263"}}));
  ASSERT_TRUE(log.wait("[tunnel] tunnel: frame version 2, want 1"));
  ASSERT_TRUE(gw.command({{"cmd", "binary"}, {"hex", "010100010161"}}));
  ASSERT_TRUE(log.wait("[tunnel] tunnel: unknown frame flags 0x0001"));
  // Frames for nobody, and a cancel for nobody, do nothing.
  ASSERT_TRUE(gw.command({{"cmd", "window"}, {"id", "ghost"}, {"credit", 100}}));
  ASSERT_TRUE(gw.command({{"cmd", "data"}, {"id", "ghost"}, {"size", 10}, {"count", 1}}));
  ASSERT_TRUE(gw.command({{"cmd", "request"}, {"frame", {{"id", "ghost"}, {"cancel", true}}}}));

  // A request is replayed on its own task; with no local API it gets a 502.
  ASSERT_TRUE(gw.command({{"cmd", "request"}, {"frame", {{"id", "r1"}, {"method", "GET"}, {"path", "/v2/info"}}}}));
  auto reply = replyFor(gw, "r1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(jsonEncode(*reply), R"({"id":"r1","status":502})");
  EXPECT_TRUE(log.wait("[tunnel] open on your phone: https://app.vantle.invalid/login"));
  EXPECT_EQ(gw.count([](const Event& e) { return isType(e, "upgrade"); }), 1u);
  EXPECT_EQ(log.count("disconnected"), 0u);
  EXPECT_TRUE(sleeper.waits().empty());

  // Stopping the server while connected: the stopped line, and a normal close.
  t.stop();
  EXPECT_TRUE(log.wait("[tunnel] stopped: context canceled"));
}

TEST_F(TunnelClientTest, BinaryCapabilityLowersTheReadLimit) {
  FakeGateway gw(VANTLE_SOURCE_DIR, {.token = kToken});
  ASSERT_TRUE(gw.ok()) << gw.error();
  RecordingSleeper sleeper(1);
  const std::string big(1'500'000, 'x');
  for (const char* caps : {"cancel,Binary", "cancel, binary"}) {
    ASSERT_TRUE(gw.command({{"cmd", "set"}, {"welcome", {{"caps", caps}}}}));
    Running t(plainOptions(gw, sleeper));
    ASSERT_TRUE(log.waitCount("[tunnel] connected", std::string_view(caps) == "cancel,Binary" ? 1 : 2));
    ASSERT_TRUE(gw.command({{"cmd", "text"}, {"data", big}}));
    if (std::string_view(caps) == "cancel,Binary") {
      // 64 MiB limit: the frame arrives (and is no request).
      EXPECT_TRUE(log.wait("[tunnel] invalid request frame"));
      EXPECT_FALSE(t.client().binaryOK());
    } else {
      EXPECT_TRUE(log.wait("[tunnel] disconnected: read: websocket: read limit exceeded"));
    }
  }
}

TEST_F(TunnelClientTest, WelcomeProblemsEndTheConnection) {
  FakeGateway gw(VANTLE_SOURCE_DIR, {.token = kToken});
  ASSERT_TRUE(gw.ok()) << gw.error();
  RecordingSleeper sleeper(1);
  {
    ASSERT_TRUE(gw.command({{"cmd", "set"}, {"welcome", "hello"}}));
    Running t(plainOptions(gw, sleeper));
    EXPECT_TRUE(log.wait("[tunnel] disconnected: parse welcome: invalid JSON"));
  }
  {
    ASSERT_TRUE(gw.command({{"cmd", "set"}, {"welcome", R"({"slug": 1})"}}));
    Running t(plainOptions(gw, sleeper));
    EXPECT_TRUE(log.wait("[tunnel] disconnected: parse welcome: slug is not a string"));
  }
  {
    // A gateway that never greets is given up on after the welcome time-out.
    ASSERT_TRUE(gw.command({{"cmd", "set"}, {"onConnect", "silent"}}));
    TunnelOptions o = plainOptions(gw, sleeper);
    o.timings.welcomeTimeout = 300ms;
    Running t(o);
    EXPECT_TRUE(log.wait("[tunnel] disconnected: read welcome: no welcome within 300ms - reconnecting in"));
  }
  {
    // Missing members are empty: connected without an address; a wrong token is refused.
    ASSERT_TRUE(gw.command({{"cmd", "set"}, {"onConnect", "welcome"}, {"welcome", "{}"}}));
    TunnelOptions o = plainOptions(gw, sleeper);
    Running t(o);
    EXPECT_TRUE(log.wait("[tunnel] connected"));
    EXPECT_EQ(log.count("[tunnel] connected ("), 0u);
    o.token = "wrong";
    Running refused(o);
    EXPECT_TRUE(log.wait("[tunnel] disconnected: dial: websocket: bad handshake (status 401)"));
  }
  // A gateway URL that cannot be dialled at all fails like any dial.
  for (auto [url, line] : {std::pair{"https://gw.example/tunnel", "dial: websocket: unsupported scheme \"https\""},
                           std::pair{"gw.example/tunnel", "dial: parse url \"gw.example/tunnel\": no scheme"}}) {
    TunnelOptions o = plainOptions(gw, sleeper);
    o.gatewayURL = url;
    Running t(o);
    EXPECT_TRUE(log.wait(std::string("[tunnel] disconnected: ") + line)) << url;
  }
}

TEST_F(TunnelClientTest, RotatesAfterThreeFailuresAndChecksPinnedCertificates) {
  Certificates certs;
  ASSERT_TRUE(certs.ok);
  // 127.0.0.3 answers with a certificate for another name, 127.0.0.2 with the right one.
  FakeGateway gw(VANTLE_SOURCE_DIR,
                 {.token = kToken,
                  .listen = {{.host = "127.0.0.3", .port = 0, .cert = certs.otherCert, .key = certs.otherKey},
                             {.host = "127.0.0.2", .port = 0, .cert = certs.goodCert, .key = certs.goodKey}}});
  ASSERT_TRUE(gw.ok()) << gw.error();
  const int closedPort = [] {
    auto st = runWithTimeout({.argv = {"sh", "-c", "python3 -c 'import socket;s=socket.socket();"
                                                   "s.bind((\"127.0.0.1\",0));print(s.getsockname()[1])'"}},
                             10s);
    return st ? std::atoi(st->out.c_str()) : 1;
  }();
  RecordingSleeper sleeper(8);
  ActiveRoute route({.caFile = certs.ca});
  TunnelOptions o = plainOptions(gw, sleeper);
  o.gatewayURL = fmt::format("wss://localhost:{}/tunnel", closedPort);
  o.tls.caFile = certs.ca;
  o.route = &route;
  o.settings.domain = "localhost";
  o.settings.relayHost = "";
  o.settings.edgeAddrs = {gw.addr(0), gw.addr(1)};
  o.settings.originAddr = "";
  o.settings.env = [](const char*) { return std::nullopt; };
  Running t(o);

  ASSERT_TRUE(log.wait("[tunnel] connected", 60s)) << fmt::format("{}", fmt::join(log.tunnelLines(), "\n"));
  auto lines = log.tunnelLines();
  std::vector<std::string> rotations;
  for (const auto& l : lines) {
    if (l.find("failures on") != std::string::npos) rotations.push_back(l);
  }
  ASSERT_EQ(rotations.size(), 2u);
  EXPECT_EQ(rotations[0], "[tunnel] 3 failures on cdn - trying edge " + gw.addr(0));
  EXPECT_EQ(rotations[1], fmt::format("[tunnel] 3 failures on edge {} - trying edge {}", gw.addr(0), gw.addr(1)));
  // Three refused dials on cdn, then three certificate failures on the wrong edge.
  EXPECT_EQ(log.count("reconnecting in"), 6u);
  EXPECT_EQ(log.count("[tunnel] disconnected: dial: tls handshake"), 3u);
  // The fake records the upgrade before it greets, but its record can still be on the way.
  ASSERT_TRUE(gw.sync());
  EXPECT_EQ(gw.count([](const Event& e) { return isType(e, "upgrade"); }), 1u);
  auto up = gw.waitEvent([](const Event& e) { return isType(e, "upgrade"); });
  EXPECT_EQ(up->at("listener").to_number<int>(), 1);
  EXPECT_EQ(jsonString(up->at("headers").as_object(), "host"), fmt::format("localhost:{}", closedPort));
  // The pinned dial still names the URL's host in TLS.
  EXPECT_EQ(jsonString(*up, "sni"), "localhost");
  // Waits of a fresh start: 1, 2, 4, 8, 16, 30 s, each within ±25 %.
  auto waits = sleeper.waits();
  ASSERT_EQ(waits.size(), 6u);
  const std::vector<double> base = {1, 2, 4, 8, 16, 30};
  for (size_t i = 0; i < waits.size(); ++i) {
    double s = std::chrono::duration<double>(waits[i]).count();
    EXPECT_GE(s, 0.75 * base[i]) << i;
    EXPECT_LT(s, 1.25 * base[i]) << i;
  }
  ASSERT_TRUE(route.current());
  EXPECT_EQ(route.current()->label, "edge " + gw.addr(1));
  EXPECT_EQ(route.current()->origin, fmt::format("https://localhost:{}", closedPort));

  // After a welcome the next drop waits about 1 s, whatever the back-off was.
  ASSERT_TRUE(gw.command({{"cmd", "drop"}}));
  ASSERT_TRUE(sleeper.waitCount(7));
  double after = std::chrono::duration<double>(sleeper.waits()[6]).count();
  EXPECT_GE(after, 0.75);
  EXPECT_LT(after, 1.25);
  // The counter counts that drop too: it is the first of three on this edge.
  EXPECT_EQ(log.count("failures on"), 2u);
}

// proxyLog: the requests the loopback proxy of tests/fakes/connect_proxy.js saw.
std::vector<boost::json::object> proxyLog(const std::string& path) {
  std::vector<boost::json::object> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (auto v = jsonParse(line); v && v->is_object()) out.push_back(v->as_object());
  }
  return out;
}

TEST_F(TunnelClientTest, DialsAndCallsThroughTheEnvironmentsProxy) {
  Certificates certs;
  ASSERT_TRUE(certs.ok);
  // The gateway's names exist only in the proxy, which connects them to loopback.
  FakeGateway gw(VANTLE_SOURCE_DIR,
                 {.token = kToken,
                  .listen = {{.host = "127.0.0.3", .port = 0, .cert = certs.otherCert, .key = certs.otherKey},
                             {.host = "127.0.0.2", .port = 0}}});
  ASSERT_TRUE(gw.ok()) << gw.error();
  const std::string logPath = certs.dir.path() + "/proxy.log";
  testing::NodeFake proxy("connect_proxy.js",
                          {logPath, R"({"other.test": "127.0.0.3", "plain.test": "127.0.0.2"})", "agent:s3cret"},
                          "connect proxy");
  const std::string proxyURL = fmt::format("http://agent:s3cret@127.0.0.1:{}", proxy.port());
  const std::string auth = "Basic " + base64Encode("agent:s3cret");
  RecordingSleeper sleeper(1);

  // The tunnel, over TLS and in plain: both through a CONNECT tunnel.
  struct Case {
    std::string url, variable, target;
  } cases[] = {
      {fmt::format("wss://other.test:{}/tunnel", portOf(gw.addr(0))), "HTTPS_PROXY", "other.test:" + portOf(gw.addr(0))},
      {fmt::format("ws://plain.test:{}/tunnel", portOf(gw.addr(1))), "HTTP_PROXY", "plain.test:" + portOf(gw.addr(1))},
  };
  for (const auto& c : cases) {
    TunnelOptions o = plainOptions(gw, sleeper);
    o.gatewayURL = c.url;
    o.tls.caFile = certs.ca;
    o.settings.env = [&](const char* name) -> std::optional<std::string> {
      if (name == c.variable) return proxyURL;
      return std::nullopt;
    };
    const size_t before = log.count("[tunnel] connected");
    Running t(o);
    ASSERT_TRUE(log.waitCount("[tunnel] connected", before + 1)) << fmt::format("{}", fmt::join(log.tunnelLines(), "\n"));
    auto seen = proxyLog(logPath);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(jsonString(seen.back(), "method"), "CONNECT");
    EXPECT_EQ(jsonString(seen.back(), "target"), c.target);
    EXPECT_EQ(jsonString(seen.back(), "auth"), auth);
  }
  auto up = gw.waitEvent([](const Event& e) { return isType(e, "upgrade"); });
  EXPECT_EQ(jsonString(up->at("headers").as_object(), "host"), "other.test:" + portOf(gw.addr(0)));
  EXPECT_EQ(jsonString(*up, "sni"), "other.test");

  // REST calls: through a tunnel for https, in absolute form for http.
  HttpClient client({.tls = {.caFile = certs.ca}, .proxy = {.httpsProxy = proxyURL, .httpProxy = proxyURL}});
  for (const std::string& origin : {"https://other.test:" + portOf(gw.addr(0)), "http://plain.test:" + portOf(gw.addr(1))}) {
    auto r = client.send({.method = "POST", .url = origin + "/api/push/send", .body = "{}", .timeout = 10s});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->status, 200) << origin;
  }
  auto seen = proxyLog(logPath);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(jsonString(seen[seen.size() - 2], "target"), "other.test:" + portOf(gw.addr(0)));
  EXPECT_EQ(jsonString(seen.back(), "method"), "POST");
  EXPECT_EQ(jsonString(seen.back(), "target"), "http://plain.test:" + portOf(gw.addr(1)) + "/api/push/send");
  EXPECT_EQ(jsonString(seen.back(), "auth"), auth);
  // The fake records a call before it answers, but its record can still be on the way.
  ASSERT_TRUE(gw.sync());
  EXPECT_EQ(gw.count([](const Event& e) { return isType(e, "rest"); }), 2u);

  // A proxy that refuses, and a proxy of a scheme we do not speak, fail the dial.
  for (auto [value, line] : {std::pair{fmt::format("http://127.0.0.1:{}", proxy.port()), "status 407"},
                             std::pair{std::string("socks5://127.0.0.1:1"), "scheme \"socks5\" is not supported"}}) {
    TunnelOptions o = plainOptions(gw, sleeper);
    o.gatewayURL = cases[0].url;
    o.tls.caFile = certs.ca;
    o.settings.env = [v = value](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HTTPS_PROXY") return v;
      return std::nullopt;
    };
    Running t(o);
    EXPECT_TRUE(log.wait(std::string("[tunnel] disconnected: dial: ") )) << value;
    EXPECT_TRUE(log.wait(line)) << value;
  }
}

TEST_F(TunnelClientTest, RevokedTokenPausesTwoMinutesWithoutRotation) {
  Certificates certs;
  ASSERT_TRUE(certs.ok);
  FakeGateway gw(VANTLE_SOURCE_DIR,
                 {.token = kToken,
                  .listen = {{.host = "127.0.0.1", .port = 0, .cert = certs.goodCert, .key = certs.goodKey},
                             {.host = "127.0.0.2", .port = 0, .cert = certs.goodCert, .key = certs.goodKey}}});
  ASSERT_TRUE(gw.ok()) << gw.error();
  ASSERT_TRUE(gw.command({{"cmd", "set"}, {"onConnect", "close"}, {"closeCode", 4401}, {"closeReason", "revoked"}}));
  RecordingSleeper sleeper(5);
  TunnelOptions o = plainOptions(gw, sleeper);
  o.gatewayURL = fmt::format("wss://localhost:{}/tunnel", portOf(gw.addr(0)));
  o.tls.caFile = certs.ca;
  o.settings.domain = "localhost";
  o.settings.edgeAddrs = {gw.addr(1)};
  o.settings.env = [](const char*) { return std::nullopt; };
  Running t(o);
  ASSERT_TRUE(sleeper.waitCount(5));
  for (auto w : sleeper.waits()) EXPECT_EQ(w, std::chrono::seconds(120));
  EXPECT_EQ(log.count("[tunnel] gateway closed us as revoked (superseded by a same-named agent, or revoked by "
                      "the owner) - retrying in 2m0s; if this repeats, run `vantle login`"),
            5u);
  EXPECT_EQ(log.count("failures on"), 0u);
  EXPECT_EQ(log.count("disconnected"), 0u);
  for (const auto& e : gw.events()) {
    if (isType(e, "upgrade")) {
      EXPECT_EQ(e.at("listener").to_number<int>(), 0);
    }
  }
  // Stopping during the pause ends Run without the stopped line.
  t.stop();
  EXPECT_EQ(log.count("stopped"), 0u);
}

TEST_F(TunnelClientTest, PingFailsAfterASilentGateway) {
  FakeGateway gw(VANTLE_SOURCE_DIR, {.token = kToken});
  ASSERT_TRUE(gw.ok()) << gw.error();
  RecordingSleeper sleeper(1);
  TunnelOptions o = plainOptions(gw, sleeper);
  o.timings.keepaliveInterval = 200ms;
  o.timings.pingTimeout = 1s;
  // Every ping goes at least one interval after the start, and the one that fails (which
  // may have gone just before the stall) waited its whole time-out.
  const auto started = std::chrono::steady_clock::now();
  Running t(o);
  ASSERT_TRUE(gw.waitEvent([](const Event& e) { return isType(e, "ping"); }));
  ASSERT_TRUE(gw.command({{"cmd", "stall"}}));
  ASSERT_TRUE(log.wait("[tunnel] keepalive ping failed: websocket ping: timeout - reconnecting"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, o.timings.keepaliveInterval + o.timings.pingTimeout);
  ASSERT_TRUE(sleeper.waitCount(1));
  double wait = std::chrono::duration<double>(sleeper.waits()[0]).count();
  EXPECT_GE(wait, 0.75);
  EXPECT_LT(wait, 1.25);
  EXPECT_TRUE(log.wait("[tunnel] disconnected: read: websocket read: canceled - reconnecting in"));
  // Stopping during the back-off wait ends Run without the stopped line.
  t.stop();
  EXPECT_EQ(log.count("stopped"), 0u);
}

// Request handlers that stand in for the replay, to drive uploads and binary replies.
void replyText(TunnelRequestTask& task, int status, const std::string& body) {
  (void)task.conn->sendText(encodeTunnelResponse({.id = task.request.id, .status = status, .body = body}),
                            kWriteTimeout);
}

void readUpload(TunnelRequestTask& task) {
  auto body = task.client->bodies().lookupBody(task.request.id);
  if (!body) return replyText(task, 500, "no body");
  size_t total = 0;
  char buf[16384];
  for (;;) {
    auto n = body->pipe()->read(buf, sizeof buf);
    if (!n) return replyText(task, 400, fmt::format("after {}: {}", total, n.error().message()));
    if (*n == 0) return replyText(task, 200, std::to_string(total));
    // Tell the test that the body is being read.
    if (total == 0) {
      (void)task.conn->sendText(encodeTunnelResponse({.id = task.request.id, .chunk = "reading"}), kWriteTimeout);
    }
    total += *n;
  }
}

TEST_F(TunnelClientTest, UploadsAreCreditedAndCancelled) {
  FakeGateway gw(VANTLE_SOURCE_DIR, {.token = kToken});
  ASSERT_TRUE(gw.ok()) << gw.error();
  RecordingSleeper sleeper(1);
  TunnelOptions o = plainOptions(gw, sleeper);
  o.handler = readUpload;
  Running t(o);
  ASSERT_TRUE(log.wait("[tunnel] connected"));

  ASSERT_TRUE(gw.command({{"cmd", "request"}, {"frame", {{"id", "u1"}, {"method", "POST"}, {"path", "/api/x"},
                                                          {"bodyStream", true}}}}));
  ASSERT_TRUE(gw.command({{"cmd", "data"}, {"id", "u1"}, {"size", 65536}, {"count", 8}}));
  ASSERT_TRUE(gw.command({{"cmd", "end"}, {"id", "u1"}}));
  auto done = replyFor(gw, "u1");
  ASSERT_TRUE(done);
  EXPECT_EQ(jsonString(*done, "body"), "524288");
  auto credit = gw.waitEvent([](const Event& e) { return isType(e, "binary") && e.at("type").to_number<int>() == 3; });
  ASSERT_TRUE(credit);
  EXPECT_EQ(jsonString(*credit, "id"), "u1");
  EXPECT_EQ(credit->at("credit").to_number<int64_t>(), 524288);

  // A cancel frame while the upload is pumped ends it: the body read fails.
  ASSERT_TRUE(gw.command({{"cmd", "request"}, {"frame", {{"id", "u2"}, {"method", "POST"}, {"path", "/api/x"},
                                                          {"bodyStream", true}}}}));
  ASSERT_TRUE(gw.command({{"cmd", "data"}, {"id", "u2"}, {"size", 1000}, {"count", 1}}));
  ASSERT_TRUE(gw.waitEvent([](const Event& e) {
    return isType(e, "text") && e.at("data").as_string() == R"({"id":"u2","chunk":"reading"})";
  }));
  ASSERT_TRUE(gw.command({{"cmd", "request"}, {"frame", {{"id", "u2"}, {"cancel", true}}}}));
  auto cancelled = replyFor(gw, "u2");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(toInt64(jsonField(*cancelled, "status")), 400);
  EXPECT_NE(jsonString(*cancelled, "body").find("canceled"), std::string::npos) << jsonString(*cancelled, "body");
  EXPECT_EQ(gw.count([](const Event& e) { return isType(e, "binary") && e.at("type").to_number<int>() == 3; }), 1u);
}

TEST_F(TunnelClientTest, BinaryRepliesWaitForCredit) {
  FakeGateway gw(VANTLE_SOURCE_DIR, {.token = kToken});
  ASSERT_TRUE(gw.ok()) << gw.error();
  RecordingSleeper sleeper(1);
  TunnelOptions o = plainOptions(gw, sleeper);
  o.handler = [](TunnelRequestTask& task) {
    PatternReader body(2u << 20);
    streamBinaryBody(task.stop, *task.conn, task.client->windows(), task.request.id, body);
  };
  Running t(o);
  ASSERT_TRUE(log.wait("[tunnel] connected"));
  ASSERT_TRUE(gw.command({{"cmd", "request"}, {"frame", {{"id", "b1"}, {"method", "GET"}, {"path", "/x"}}}}));
  auto dataFrames = [&] {
    return gw.count([](const Event& e) { return isType(e, "binary") && e.at("type").to_number<int>() == 1; });
  };
  auto waitFrames = [&](size_t n) {
    for (int i = 0; i < 2000 && dataFrames() < n; ++i) std::this_thread::sleep_for(10ms);
    return dataFrames();
  };
  ASSERT_EQ(waitFrames(16), 16u);  // 1 MiB without credit
  ASSERT_TRUE(gw.command({{"cmd", "window"}, {"id", "b1"}, {"credit", 1 << 20}}));
  // The fake logs frames in the order they came: none arrived before the credit went out
  // (whose acknowledgement is the last one logged).
  auto sent = gw.events();
  auto credited = std::find_if(sent.rbegin(), sent.rend(), [](const Event& e) { return isType(e, "ack"); });
  ASSERT_NE(credited, sent.rend());
  EXPECT_EQ(std::count_if(sent.begin(), credited.base(), [](const Event& e) {
              return isType(e, "binary") && e.at("type").to_number<int>() == 1;
            }), 16);
  auto end = gw.waitEvent([](const Event& e) { return isType(e, "binary") && e.at("type").to_number<int>() == 2; });
  ASSERT_TRUE(end);
  EXPECT_EQ(dataFrames(), 32u);
}

}  // namespace
}  // namespace vantle::gateway
