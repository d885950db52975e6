// End-to-end: `vantle run` serves the local API in a fresh home until it is terminated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/config/config_test_support.h"
#include "agent/platform/net/net_test_util.h"
#include "agent/platform/process.h"

namespace vantle {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using core::testing::firstStartConfigText;
using core::testing::HomeSandbox;
using core::testing::modeOf;
using core::testing::readText;
using core::testing::writeText;
using testutil::RawConn;
using namespace std::chrono_literals;

const std::string kVantle = std::string(VANTLE_BINARY_DIR) + "/agent/vantle";

// vantleEnv: the sandbox's home and folders, and `extraEnv` ("K=V"); nothing else of this
// process's environment but what the sanitizers read.
std::vector<std::string> vantleEnv(const HomeSandbox& sandbox,
                                   const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env = {
      "HOME=" + sandbox.home(),
      "XDG_CONFIG_HOME=" + (sandbox.dir / "config"),
      "XDG_DATA_HOME=" + (sandbox.dir / "data"),
      "PATH=" + sandbox.bin() + ":/usr/bin:/bin",
  };
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return env;
}

// runVantle: runs the executable to its end (for commands that return at once).
RunOutput runVantle(const HomeSandbox& sandbox, std::vector<std::string> args,
                    const std::vector<std::string>& extraEnv = {}) {
  args.insert(args.begin(), kVantle);
  SpawnOptions opt{.argv = std::move(args), .env = vantleEnv(sandbox, extraEnv)};
  auto run = runWithTimeout(opt, 30s);
  EXPECT_TRUE(run) << (run ? "" : run.error().message());
  EXPECT_FALSE(run && run->timedOut);
  return run ? *run : RunOutput{};
}

// Server: `vantle run` as a running child whose output is collected as it comes.
class Server {
 public:
  Server(const HomeSandbox& sandbox, int port, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env = vantleEnv(sandbox, extraEnv);
    env.push_back("VANTLE_PORT=" + std::to_string(port));
    auto child = ChildProcess::Spawn({.argv = {kVantle, "run"}, .env = std::move(env)});
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    child_->closeStdin();
    outReader_ = std::jthread([this] { drain(&ChildProcess::readStdout, out_); });
    errReader_ = std::jthread([this] { drain(&ChildProcess::readStderr, err_); });
  }
  ~Server() {
    if (child_ && !child_->exited()) child_->KillGroup(SIGKILL);
  }

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  void signal(int sig) const {
    if (child_) ::kill(child_->pid(), sig);
  }
  // exitCode: waits up to `limit` for the process to end; nullopt when it did not.
  std::optional<int> exitCode(std::chrono::milliseconds limit = 20s) {
    if (!child_) return std::nullopt;
    auto code = child_->WaitFor(limit);
    if (code) {
      outReader_ = {};  // joins once the pipes hit their end
      errReader_ = {};
    }
    return code;
  }
  // waitForLog: whether the standard error shows `text` within `limit`.
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (err().find(text) != std::string::npos) return true;
      if (child_ && child_->exited()) return err().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void drain(Result<size_t> (ChildProcess::*read)(char*, size_t), std::string& into) {
    char buf[4096];
    for (;;) {
      auto n = ((*child_).*read)(buf, sizeof buf);
      if (!n || *n == 0) return;
      std::lock_guard lock(mu_);
      into.append(buf, *n);
    }
  }

  std::optional<ChildProcess> child_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::jthread outReader_, errReader_;
};

// Reply: a raw HTTP reply: its status and everything after the status line.
struct Reply {
  int status = 0;
  std::string rest;
};

// request: one GET over a fresh loopback connection with the given Host and extra header
// lines. `until` stops reading once seen (for streams); otherwise reads to the close.
Reply request(int port, const std::string& target, const std::string& host,
              const std::string& headers = "", bool v6 = false, const std::string& until = "") {
  RawConn conn(port, v6);
  if (!conn.ok()) return {};
  conn.send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
            "Connection: close\r\n\r\n");
  std::string text = until.empty() ? conn.recvUntil("\x01never", 5s) : conn.recvUntil(until, 5s);
  Reply r;
  if (text.starts_with("HTTP/1.1 ") && text.size() >= 12) {
    r.status = std::stoi(text.substr(9, 3));
    r.rest = text.substr(text.find("\r\n") + 2);
  }
  return r;
}

// body: the part of a reply after its header.
std::string body(const Reply& r) {
  size_t at = r.rest.find("\r\n\r\n");
  return at == std::string::npos ? "" : r.rest.substr(at + 4);
}

// waitHealthy: polls /health until it answers 200 (or the server gave up).
bool waitHealthy(Server& server, int port) {
  if (!server.waitForLog("Vantle server running on http://localhost:" + std::to_string(port))) {
    return false;
  }
  return request(port, "/health", "localhost:" + std::to_string(port)).status == 200;
}

// Listener: a socket bound and listening on a loopback address, to take a port.
class Listener {
 public:
  Listener(int port, bool v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Our own earlier connections may leave the port in TIME_WAIT.
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ok_ = ok_ && ::listen(fd_, 4) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(RunCommand, ServesTheLocalAPIUntilTerminated) {
  HomeSandbox sandbox;
  std::string claude = sandbox.addScript("claude", "echo '1.2.3 (Fake Claude)'\n");
  const int port = testutil::freePort();
  const std::string host = "localhost:" + std::to_string(port);

  Server server(sandbox, port, {"VANTLE_GATEWAY_URL=wss://env.example/t"});
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();

  // The configuration and identity files, with their modes; the override is not saved.
  EXPECT_EQ(readText(sandbox.configFile()), firstStartConfigText(sandbox, claude));
  EXPECT_EQ(modeOf(sandbox.configDir()), 0700);
  EXPECT_EQ(modeOf(sandbox.configFile()), 0600);
  EXPECT_EQ(modeOf(sandbox.dataDir()), 0700);
  const std::string tokenFile = sandbox.dataDir() + "/.vantle-token";
  const std::string idFile = sandbox.dataDir() + "/agent_id";
  const std::string pidFile = sandbox.configDir() + "/.vantle.pid";
  EXPECT_EQ(modeOf(tokenFile), 0600);
  EXPECT_EQ(modeOf(idFile), 0600);
  EXPECT_EQ(modeOf(pidFile), 0600);
  EXPECT_EQ(readText(pidFile), std::to_string(server.pid()) + "\n");
  auto token = readText(tokenFile);
  auto agentID = readText(idFile);
  ASSERT_TRUE(token && agentID);
  ASSERT_THAT(*token, MatchesRegex("[A-Za-z0-9_-]{32}\n"));
  EXPECT_THAT(*agentID, MatchesRegex("[0-9a-f-]{36}\n"));
  const std::string tok = token->substr(0, 32);

  // /health needs no token and answers on both loopback addresses.
  Reply health = request(port, "/health", host);
  EXPECT_EQ(health.status, 200);
  EXPECT_THAT(body(health), StartsWith(R"({"sessions":0,"status":"ok","uptime":)"));
  boost::system::error_code ec;
  boost::json::value healthJson = boost::json::parse(body(health), ec);
  ASSERT_FALSE(ec) << body(health);
  EXPECT_GT(healthJson.at("uptime").to_number<double>(), 0);
  EXPECT_NE(healthJson.at("version").as_string(), "");
  EXPECT_EQ(request(port, "/health", "[::1]:" + std::to_string(port), "", true).status, 200);

  // The live-event stream: "hello" comes first, with the token in the header or the query.
  for (auto [target, header] : {std::pair<std::string, std::string>{"/v2/events",
                                                                    "Authorization: Bearer " +
                                                                        tok + "\r\n"},
                                {"/api/events?token=" + tok, ""}}) {
    Reply events = request(port, target, host, header, false, "\n\n");
    EXPECT_EQ(events.status, 200) << target;
    EXPECT_THAT(events.rest, HasSubstr("Content-Type: text/event-stream\r\n")) << target;
    // The body is chunked; the first event in it must be "hello".
    std::string b = body(events);
    EXPECT_EQ(b.find("event: "), b.find("event: hello")) << target;
    EXPECT_THAT(b, ContainsRegex("event: hello\ndata: \\{\"clientId\":\"[0-9a-f-]{36}\"\\}\n\n"))
        << target;
  }

  // The guards.
  Reply noToken = request(port, "/v2/events", host);
  EXPECT_EQ(noToken.status, 401);
  EXPECT_EQ(body(noToken), "Unauthorized\n");
  EXPECT_EQ(request(port, "/api/events", host, "Authorization: Bearer wrong\r\n").status, 401);
  for (std::string bad : {"evil.example:" + std::to_string(port), std::string("LOCALHOST"),
                          std::string("[::1]")}) {
    Reply refused = request(port, "/health", bad);
    EXPECT_EQ(refused.status, 421) << bad;
    EXPECT_EQ(body(refused), "Invalid Host\n") << bad;
  }

  // A hang-up is ignored; a terminate ends it cleanly.
  server.signal(SIGHUP);
  EXPECT_TRUE(server.waitForLog("received hangup - ignoring"));
  EXPECT_EQ(request(port, "/health", host).status, 200);
  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(), 0) << server.err();
  EXPECT_FALSE(pathExists(pidFile));
  EXPECT_THAT(server.err(), HasSubstr("received terminated - shutting down..."));
  EXPECT_THAT(server.err(), HasSubstr("claude: " + claude + " (version 1.2.3)"));
  EXPECT_THAT(server.err(), HasSubstr("gateway: wss://env.example/t"));
  EXPECT_THAT(server.err(), HasSubstr("agent ID " + agentID->substr(0, 36)));
  EXPECT_THAT(server.out() + server.err(), Not(HasSubstr(tok)));

  // Second start: the same identity, the configuration untouched, the override gone.
  std::string configBefore = readText(sandbox.configFile()).value_or("");
  Server second(sandbox, port);
  ASSERT_TRUE(waitHealthy(second, port)) << second.err();
  EXPECT_EQ(readText(tokenFile), token);
  EXPECT_EQ(readText(idFile), agentID);
  EXPECT_EQ(readText(sandbox.configFile()), configBefore);
  EXPECT_EQ(request(port, "/v2/events", host, "Authorization: " + tok + "\r\n", false, "\n\n")
                .status,
            200);
  second.signal(SIGINT);
  EXPECT_EQ(second.exitCode(), 0) << second.err();
  EXPECT_THAT(second.err(), HasSubstr("gateway: off"));
  EXPECT_THAT(second.err(), HasSubstr("received interrupt - shutting down..."));
  EXPECT_THAT(second.out() + second.err(), Not(HasSubstr(tok)));
}

TEST(RunCommand, DamagedConfigurationIsKeptAndDoesNotStopIt) {
  HomeSandbox sandbox;
  ASSERT_TRUE(mkdirAll(sandbox.configDir(), 0700));
  ASSERT_TRUE(writeText(sandbox.configFile(), "{\"port\": 4000,", 0600));
  const int port = testutil::freePort();
  Server server(sandbox, port);
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(), 0) << server.err();
  EXPECT_THAT(server.err(), HasSubstr("warning: failed to parse config file"));
  EXPECT_EQ(readText(sandbox.configFile()), "{\"port\": 4000,");
  EXPECT_EQ(modeOf(sandbox.dataDir() + "/.vantle-token"), 0600);
}

TEST(RunCommand, ServesOnTheFreeLoopbackAddressAndFailsWhenNoneIsFree) {
  HomeSandbox sandbox;
  const int port = testutil::freePort();
  const std::string p = std::to_string(port);

  Listener taken4(port, false);
  ASSERT_TRUE(taken4.ok());
  {
    Server server(sandbox, port);
    ASSERT_TRUE(server.waitForLog("Vantle server running")) << server.err();
    EXPECT_EQ(request(port, "/health", "[::1]:" + p, "", true).status, 200);
    EXPECT_THAT(server.err(), HasSubstr("warning: cannot listen on 127.0.0.1:" + p + ": "));
    server.signal(SIGTERM);
    EXPECT_EQ(server.exitCode(), 0) << server.err();
  }

  Listener taken6(port, true);
  ASSERT_TRUE(taken6.ok());
  Server server(sandbox, port);
  EXPECT_EQ(server.exitCode(), 1) << server.err();
  EXPECT_THAT(server.err(), HasSubstr("warning: cannot listen on [::1]:" + p + ": "));
  EXPECT_THAT(server.err(), HasSubstr("could not bind any loopback address on port " + p));
  EXPECT_FALSE(pathExists(sandbox.configDir() + "/.vantle.pid"));
}

TEST(RunCommand, ASecondStartLeavesTheRunningServersPIDFile) {
  HomeSandbox sandbox;
  const int port = testutil::freePort();
  const std::string pidFile = sandbox.configDir() + "/.vantle.pid";
  Server first(sandbox, port);
  ASSERT_TRUE(waitHealthy(first, port)) << first.err();
  ASSERT_EQ(readText(pidFile), std::to_string(first.pid()) + "\n");

  Server second(sandbox, port);  // both addresses are taken by the first
  EXPECT_EQ(second.exitCode(), 1) << second.err();
  EXPECT_THAT(second.err(), HasSubstr("could not bind any loopback address on port "));
  EXPECT_EQ(readText(pidFile), std::to_string(first.pid()) + "\n");

  first.signal(SIGTERM);
  EXPECT_EQ(first.exitCode(), 0) << first.err();
  EXPECT_FALSE(pathExists(pidFile));
}

TEST(RunCommand, PortOutOfRangeIsReportedAndEndsTheStart) {
  HomeSandbox sandbox;
  for (const char* port : {"70000", "4294967297", "-1", "99999999999999999999"}) {
    RunOutput run = runVantle(sandbox, {"run"}, {std::string("VANTLE_PORT=") + port});
    EXPECT_EQ(run.exitCode, 1) << port;
    EXPECT_THAT(run.err, HasSubstr("invalid port ")) << port;
    EXPECT_THAT(run.err, HasSubstr("a port is a number from 1 to 65535")) << port;
    EXPECT_THAT(run.err, Not(HasSubstr("Vantle server running"))) << port;
    EXPECT_FALSE(pathExists(sandbox.configDir() + "/.vantle.pid")) << port;
  }
}

TEST(RunCommand, ATokenThatCannotBeSavedIsSaidSo) {
  HomeSandbox sandbox;
  // A folder where the token file belongs: the token is made but cannot be written.
  ASSERT_TRUE(mkdirAll(sandbox.dataDir() + "/.vantle-token", 0700));
  const int port = testutil::freePort();
  Server server(sandbox, port);
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(), 0) << server.err();
  EXPECT_THAT(server.err(), HasSubstr("warning: could not save token: "));
  EXPECT_THAT(server.err(), HasSubstr("access token not saved in " + sandbox.dataDir() +
                                      "/.vantle-token ("));
  EXPECT_THAT(server.err(), HasSubstr("it holds until this server stops"));
  EXPECT_THAT(server.err(), Not(HasSubstr("access token ready")));
}

TEST(RunCommand, UnknownCommandPrintsUsage) {
  HomeSandbox sandbox;
  for (std::vector<std::string> args : {std::vector<std::string>{"bogus"}, {}}) {
    RunOutput run = runVantle(sandbox, args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "usage: vantle run\n");
  }
  EXPECT_FALSE(pathExists(sandbox.configFile()));
}

}  // namespace
}  // namespace vantle
