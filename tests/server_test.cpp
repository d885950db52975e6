// End-to-end: the guards, routes and shutdown of the running server, over real sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "agent/platform/json.h"
#include "e2e_support.h"
#include "running_server.h"

namespace vantle {
namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

boost::json::object jsonBody(const Reply& r) {
  auto v = jsonParse(body(r));
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

TEST(Server, HostGuardAdmitsOnlyTheLoopbackNames) {
  HomeSandbox sandbox;
  Running s(sandbox);
  ASSERT_TRUE(s.ready) << s.server.err();
  const std::string p = std::to_string(s.port);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"localhost:" + p, 200}, {"127.0.0.1:" + p, 200}, {"[::1]:" + p, 200},
      {"localhost", 200},      {"[::1]", 421},          {"LOCALHOST", 421},
      {"127.0.0.1.evil", 421}, {"192.168.1.5:" + p, 421},
  };
  for (const Case& c : cases) {
    for (const std::string& target : {std::string("/health"), std::string("/v2/info"),
                                      std::string("/")}) {
      Reply r = request(s.port, target, c.host, s.bearer());
      if (c.status == 421) {
        EXPECT_EQ(r.status, 421) << c.host << " " << target;
        EXPECT_EQ(body(r), "Invalid Host\n") << c.host << " " << target;
        EXPECT_THAT(r.rest, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
      } else {
        EXPECT_EQ(r.status, 200) << c.host << " " << target;
      }
    }
  }
  // The IPv6 listener guards the same way.
  EXPECT_EQ(request(s.port, "/health", "[::1]:" + p, "", true).status, 200);
  EXPECT_EQ(request(s.port, "/health", "[::1]", "", true).status, 421);
}

TEST(Server, TokenInHeaderOrQueryAndAWrongHeaderWins) {
  HomeSandbox sandbox;
  Running s(sandbox);
  ASSERT_TRUE(s.ready) << s.server.err();
  const std::string& tok = s.token;
  struct Case {
    std::string target;
    std::string headers;
    int status;
  } cases[] = {
      {"/v2/info", "Authorization: Bearer " + tok + "\r\n", 200},
      {"/api/info", "Authorization: " + tok + "\r\n", 200},
      {"/v2/info?token=" + tok, "", 200},
      {"/api/info?token=" + tok, "Authorization: Bearer wrong\r\n", 401},
      {"/v2/info?token=" + tok, "Authorization: " + tok + "x\r\n", 401},
      {"/v2/info", "Authorization: bearer " + tok + "\r\n", 401},
      {"/v2/info", "", 401},
      {"/v2/info?token=wrong", "", 401},
      {"/uploads/x.png", "", 401},
  };
  for (const Case& c : cases) {
    Reply r = request(s.port, c.target, s.host(), c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.headers;
    if (c.status == 401) {
      EXPECT_EQ(body(r), "Unauthorized\n") << c.target;
    }
  }

  // A refused request is answered before its body arrives: nothing of it is read.
  RawConn conn(s.port);
  ASSERT_TRUE(conn.ok());
  conn.send("POST /v2/info HTTP/1.1\r\nHost: " + s.host() +
            "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{");
  std::string reply = conn.recvUntil("Unauthorized\n", kReplyLimit);
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 401 "));

  // No request target reaches the log, so neither does a token in a query.
  s.server.signal(SIGTERM);
  EXPECT_EQ(s.server.exitCode(), 0) << s.server.err();
  EXPECT_THAT(s.server.out() + s.server.err(), Not(HasSubstr(tok)));
  EXPECT_THAT(s.server.err(), Not(HasSubstr("/v2/info")));
}

TEST(Server, InfoDescribesTheAgent) {
  HomeSandbox sandbox;
  std::string claude = sandbox.addScript("claude", "echo '1.2.3 (Fake Claude)'\n");
  {
    Running s(sandbox);
    ASSERT_TRUE(s.ready) << s.server.err();
    Reply r = request(s.port, "/v2/info", s.host(), s.bearer());
    ASSERT_EQ(r.status, 200);
    boost::json::object info = jsonBody(r);
    ASSERT_EQ(info.at("agents").as_array().size(), 1u);
    const auto& agent = info.at("agents").as_array()[0].as_object();
    std::string id = readText(sandbox.dataDir() + "/agent_id").value_or("").substr(0, 36);
    EXPECT_EQ(agent.at("agentId").as_string(), id);
    EXPECT_EQ(agent.at("claudeStatus").as_string(), "ok");
    EXPECT_EQ(agent.at("claudeVersion").as_string(), "1.2.3");
    EXPECT_FALSE(agent.contains("claudeError"));
    EXPECT_EQ(agent.at("online"), true);
    std::string version(agent.at("version").as_string());
    EXPECT_EQ(agent.at("userAgent").as_string(), "vantle/Linux-amd64/" + version);
    EXPECT_EQ(info.at("backends").as_array()[0].at("id").as_string(), "claude");
    EXPECT_EQ(info.at("mcpServers"), boost::json::array{});
    EXPECT_EQ(info.at("models").as_array()[0].at("id").as_string(), "sonnet");
    EXPECT_FALSE(info.contains("rateLimit"));  // no rate-limit event in this run
    s.server.signal(SIGTERM);
    EXPECT_EQ(s.server.exitCode(), 0);
  }
  Running s(sandbox, {"VANTLE_CLAUDE_BIN=" + sandbox.bin() + "/missing-claude"});
  ASSERT_TRUE(s.ready) << s.server.err();
  boost::json::object info = jsonBody(request(s.port, "/api/info", s.host(), s.bearer()));
  const auto& agent = info.at("agents").as_array()[0].as_object();
  EXPECT_EQ(agent.at("claudeStatus").as_string(), "not_found");
  EXPECT_EQ(agent.at("claudeError").as_string(),
            "Claude CLI not found at \"" + sandbox.bin() + "/missing-claude\"");
  EXPECT_FALSE(agent.contains("claudeVersion"));
  // The start-up log agrees, and says what to do.
  EXPECT_THAT(s.server.err(),
              HasSubstr("claude: not found (install it on PATH or set VANTLE_CLAUDE_BIN)\n"));
}

TEST(Server, RoutePrecedenceAndUploads) {
  HomeSandbox sandbox;
  Running s(sandbox);
  ASSERT_TRUE(s.ready) << s.server.err();
  ASSERT_TRUE(writeText(sandbox.dataDir() + "/.uploads/a.png", "PNGDATA"));
  EXPECT_EQ(core::testing::modeOf(sandbox.dataDir() + "/.uploads"), 0755);

  Reply upload = request(s.port, "/uploads/a.png", s.host(), s.bearer());
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(body(upload), "PNGDATA");
  EXPECT_THAT(upload.rest, HasSubstr("Content-Type: image/png\r\n"));
  EXPECT_THAT(upload.rest, Not(HasSubstr("Content-Disposition")));
  for (std::string target : {"/uploads/sub/x", "/uploads/..%5Cx", "/uploads/missing.png",
                             "/v2/health", "/api/health", "/v2/sessions/abc/view/t/index.html"}) {
    Reply r = request(s.port, target, s.host(), s.bearer());
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(body(r), "404 page not found\n") << target;
  }
  // Cleaned before any handler, so before the token check too.
  Reply dotted = request(s.port, "/uploads/../x", s.host());
  EXPECT_EQ(dotted.status, 301);
  EXPECT_THAT(dotted.rest, HasSubstr("Location: /x\r\n"));
  EXPECT_EQ(request(s.port, "/v2//info", s.host()).status, 301);
}

// writeMeta: puts a session's metadata file in place; gives its path.
std::string writeMeta(const HomeSandbox& sandbox, const std::string& id, const std::string& text) {
  const std::string dir = sandbox.dataDir() + "/.sessions";
  EXPECT_TRUE(mkdirAll(dir, 0700));
  const std::string path = dir + "/" + id + ".meta.json";
  EXPECT_TRUE(writeText(path, text));
  return path;
}

// metaWithQueue: a session of `project` whose queue holds one turn, resumed at start-up.
std::string metaWithQueue(const std::string& id, const std::string& project) {
  return R"({"queue":[{"prompt":"work","msgSeq":2,"acceptedAt":1}],"id":")" + id +
         R"(","name":"n","project":)" + jsonQuote(project) + R"(,"permissionMode":"default",)"
         R"("createdAt":"2026-01-02T15:04:05Z","updatedAt":"2026-01-02T15:04:05Z",)"
         R"("messageCount":1})";
}

TEST(Server, FatalStartSavesEverySessionAndRemovesItsPIDFile) {
  HomeSandbox sandbox;
  const int port = testutil::freePort();
  Listener taken4(port, false), taken6(port, true);
  ASSERT_TRUE(taken4.ok() && taken6.ok());
  // An interrupted dispatch is settled on load; the fatal exit must not lose that.
  const std::string meta = writeMeta(sandbox, "s1", R"({"activeSends":[{"prompt":"a","msgSeq":2,"acceptedAt":1}],)"
                              R"("id":"s1","name":"n","project":"/p","permissionMode":"default",)"
                              R"("createdAt":"2026-01-02T15:04:05Z",)"
                              R"("updatedAt":"2026-01-02T15:04:05Z","messageCount":1})");
  Server server(sandbox, port);
  EXPECT_EQ(server.exitCode(), 1) << server.err();
  EXPECT_THAT(server.err(), HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(port) + ": "));
  EXPECT_FALSE(pathExists(sandbox.configDir() + "/.vantle.pid"));
  std::string saved = readText(meta).value_or("");
  EXPECT_THAT(saved, HasSubstr(R"("lastTurn":)"));
  EXPECT_THAT(saved, HasSubstr(R"("interrupted")"));
  EXPECT_THAT(saved, Not(HasSubstr("activeSends")));
}

// ShutdownCase: a Claude turn running when SIGTERM arrives, with short waits. The CLI is
// the fake one, which ignores SIGINT, SIGTERM and SIGHUP.
struct ShutdownCase {
  bool hold;  // a process it started holds its output open even after it is killed
  std::chrono::milliseconds grace, afterKill;
};

// terminateDuringTurn: starts the test server with one queued session, waits for its turn
// to run, terminates it and gives how long the exit took; the server is left exited.
// `cliPid` gets the CLI's process ID.
std::chrono::milliseconds terminateDuringTurn(HomeSandbox& sandbox, const ShutdownCase& c,
                                              std::string* log, pid_t* cliPid) {
  const std::string project = sandbox.dir / "project";
  EXPECT_TRUE(mkdirAll(project, 0755));
  writeMeta(sandbox, "s1", metaWithQueue("s1", project));
  const std::string started = sandbox.dir / "cli-started";
  const int port = testutil::freePort();
  Server server(sandbox, port,
                {"VANTLE_CLAUDE_BIN=" + std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_claude.js",
                 "FAKE_CLAUDE_MODE=ignore-interrupt", "FAKE_CLAUDE_DEAF=1",
                 std::string("FAKE_CLAUDE_HOLD=") + (c.hold ? "1" : "0"), "FAKE_CLAUDE_STARTED=" + started,
                 "VANTLE_TEST_GRACE_MS=" + std::to_string(c.grace.count()),
                 "VANTLE_TEST_AFTER_KILL_MS=" + std::to_string(c.afterKill.count())},
                {kTestServer});
  std::string line;  // whole once it ends with its line feed
  EXPECT_TRUE(vantle::testing::waitUntil([&] {
    line = readText(started).value_or("");
    return line.ends_with("\n");
  }, 60s)) << server.err();
  *cliPid = line.starts_with("started ") ? std::atoi(line.c_str() + 8) : 0;
  auto sent = Clock::now();  // before the signal, so no wait of the server began earlier
  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(60s), 0) << server.err();
  *log = server.err();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
}

// A turn whose CLI ignores the signal gets its grace, then the kill ends it, also when a
// process the CLI started holds its output open past the kill.
TEST(Server, TerminateGivesARunningTurnItsGraceThenKillsIt) {
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "output held open" : "output closes at the kill");
    HomeSandbox sandbox;
    std::string log;
    // A long second wait: ending before it could run out shows the killed turn settled at
    // once.
    const ShutdownCase c{hold, 1500ms, 30s};
    pid_t cli = 0;
    auto took = terminateDuringTurn(sandbox, c, &log, &cli);
    EXPECT_GE(took, c.grace);
    EXPECT_LT(took, c.grace + c.afterKill);
    EXPECT_THAT(log, HasSubstr("shutdown: 1 turn(s) still active after"));
    EXPECT_THAT(log, HasSubstr("[s1] claude exited with code"));
    // The CLI that ignored the signals did not outlive the server.
    ASSERT_GT(cli, 0);
    EXPECT_TRUE(vantle::testing::waitUntil([&] { return ::kill(cli, 0) != 0; }));
    std::string saved = readText(sandbox.dataDir() + "/.sessions/s1.meta.json").value_or("");
    EXPECT_THAT(saved, HasSubstr(R"("lastTurn":)"));
    EXPECT_THAT(saved, Not(HasSubstr(R"("queue":)")));
    EXPECT_THAT(saved, Not(HasSubstr("activeSends")));
    EXPECT_FALSE(pathExists(sandbox.configDir() + "/.vantle.pid"));
  }
}

// A request under way when the agent is told to stop gets its whole answer before the
// connection closes: a send whose body is still arriving, which is then queued for the
// next start, and a download that its client reads only after the signal.
TEST(Server, TerminateAnswersTheRequestsInFlight) {
  HomeSandbox sandbox;
  Running s(sandbox, {"VANTLE_CLAUDE_BIN=" + std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_claude.js"});
  ASSERT_TRUE(s.ready) << s.server.err();
  ASSERT_TRUE(mkdirAll(s.projects + "/p", 0755));
  const std::string id = s.session("p");
  ASSERT_FALSE(id.empty());
  const std::string image(16 << 20, 'i');
  ASSERT_TRUE(writeText(sandbox.dataDir() + "/.uploads/big.png", image));
  const std::string json = R"({"txnId":"t1","text":"after the restart"})";
  testutil::RawConn send(s.port), download(s.port);
  ASSERT_TRUE(send.ok() && download.ok());
  download.setReceiveBuffer(64 << 10);
  ASSERT_TRUE(send.send("POST /v2/sessions/" + id + "/send HTTP/1.1\r\nHost: " + s.host() + "\r\n" + s.bearer() +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
                        "\r\nConnection: close\r\n\r\n" + json.substr(0, 10)));
  ASSERT_TRUE(download.send("GET /uploads/big.png HTTP/1.1\r\nHost: " + s.host() + "\r\n" + s.bearer() +
                            "Connection: close\r\n\r\n"));
  const std::string head = download.recvUntil("\r\n\r\n");  // under way
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  s.server.signal(SIGTERM);
  ASSERT_TRUE(vantle::testing::waitUntil(
      [&] { return s.server.err().find("received terminated - shutting down...") != std::string::npos; }));
  send.send(json.substr(10));
  const std::string sent = send.recvUntil("\x01never", e2e::kReplyLimit);
  EXPECT_TRUE(sent.starts_with("HTTP/1.1 200 ")) << sent;
  EXPECT_THAT(sent, HasSubstr(R"("queuedForNextStart":true)"));
  const std::string got = head + download.recvUntil("\x01never", e2e::kReplyLimit);
  EXPECT_EQ(got.size() - (got.find("\r\n\r\n") + 4), image.size()) << s.server.err();
  EXPECT_EQ(s.server.exitCode(60s), 0) << s.server.err();
  std::string saved = readText(sandbox.dataDir() + "/.sessions/" + id + ".meta.json").value_or("");
  EXPECT_THAT(saved, HasSubstr("after the restart"));
}

}  // namespace
}  // namespace vantle
