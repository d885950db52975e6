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
#include "e2e_support.h"

namespace vantle {
namespace {

using ::testing::ContainsRegex;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using core::testing::firstStartConfigText;
using core::testing::modeOf;

using namespace e2e;

// Two servers run one after the other in the same sandbox and on the same port. What the first
// leaves on disk is compared with what the second reads, so the first must have exited before the
// second starts.
TEST(RunCommand, ServesTheLocalAPIUntilTerminated) {
  HomeSandbox sandbox;
  // The script stands in for the real CLI. Its output "1.2.3 (Fake Claude)" comes back in the log
  // as "(version 1.2.3)", next to the path returned here, which shows that the server found this
  // script and took only the number from it.
  std::string claude = sandbox.addScript("claude", "echo '1.2.3 (Fake Claude)'\n");
  const int port = testutil::freePort();
  const std::string host = "localhost:" + std::to_string(port);

  // The gateway address comes from the environment of this one process. The log must name it on
  // this start, and the second start, without the variable, must say "gateway: off".
  Server server(sandbox, port, {"VANTLE_GATEWAY_URL=wss://env.example/t"});
  // A start that fails ends the test here, because the files read below exist only once the server
  // has set itself up.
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
  // An assertion rather than an expectation, since the substr(0, 32) below relies on exactly 32
  // characters before the newline.
  ASSERT_THAT(*token, MatchesRegex("[A-Za-z0-9_-]{32}\n"));
  EXPECT_THAT(*agentID, MatchesRegex("[0-9a-f-]{36}\n"));
  // The newline stays behind: inside the Authorization header or the query it would break the
  // request.
  const std::string tok = token->substr(0, 32);

  // /health needs no token and answers on both loopback addresses.
  Reply health = request(port, "/health", host);
  EXPECT_EQ(health.status, 200);
  EXPECT_THAT(body(health), StartsWith(R"({"sessions":0,"status":"ok","uptime":)"));
  // With an error code, parse reports bad JSON through ec instead of throwing, so the failure can
  // print the body.
  boost::system::error_code ec;
  boost::json::value healthJson = boost::json::parse(body(health), ec);
  ASSERT_FALSE(ec) << body(health);
  EXPECT_GT(healthJson.at("uptime").to_number<double>(), 0);
  EXPECT_NE(healthJson.at("version").as_string(), "");
  // The final true selects the IPv6 loopback connection, and the Host header names that address in
  // brackets.
  EXPECT_EQ(request(port, "/health", "[::1]:" + std::to_string(port), "", true).status, 200);

  // The live-event stream: "hello" comes first, with the token in the header or the query.
  for (auto [target, header] : {std::pair<std::string, std::string>{"/v2/events",
                                                                    "Authorization: Bearer " +
                                                                        tok + "\r\n"},
                                {"/api/events?token=" + tok, ""}}) {
    // An event stream has no end to wait for, so reading stops at the first "\n\n", the blank line
    // that closes an event. The response headers cannot match it, because their lines end in
    // "\r\n".
    Reply events = request(port, target, host, header, false, "\n\n");
    EXPECT_EQ(events.status, 200) << target;
    EXPECT_THAT(events.rest, HasSubstr("Content-Type: text/event-stream\r\n")) << target;
    // The body is chunked; the first event in it must be "hello".
    std::string b = body(events);
    // Equal positions mean that no other event precedes "hello". They are also equal when neither
    // text is found, as both are then npos, so the regex below is what proves that the event is
    // there.
    EXPECT_EQ(b.find("event: "), b.find("event: hello")) << target;
    EXPECT_THAT(b, ContainsRegex("event: hello\ndata: \\{\"clientId\":\"[0-9a-f-]{36}\"\\}\n\n"))
        << target;
  }

  // The guards.
  Reply noToken = request(port, "/v2/events", host);
  EXPECT_EQ(noToken.status, 401);
  EXPECT_EQ(body(noToken), "Unauthorized\n");
  EXPECT_EQ(request(port, "/api/events", host, "Authorization: Bearer wrong\r\n").status, 401);
  // One foreign name with the right port, then two loopback names without a port. /health asks for
  // no token, so a refusal here comes from the Host check alone.
  for (std::string bad : {"evil.example:" + std::to_string(port), std::string("LOCALHOST"),
                          std::string("[::1]")}) {
    Reply refused = request(port, "/health", bad);
    EXPECT_EQ(refused.status, 421) << bad;
    EXPECT_EQ(body(refused), "Invalid Host\n") << bad;
  }

  // A hang-up is ignored; a terminate ends it cleanly.
  server.signal(SIGHUP);
  // Waiting for the log line puts the next request after the signal has been handled; sent
  // earlier, it could succeed without proving that the server survived the hang-up.
  EXPECT_TRUE(server.waitForLog("received hangup - ignoring"));
  EXPECT_EQ(request(port, "/health", host).status, 200);
  server.signal(SIGTERM);
  // The exit code is available only when the process has ended, so the PID file and the log are
  // checked after this, in their final state.
  EXPECT_EQ(server.exitCode(), 0) << server.err();
  EXPECT_FALSE(pathExists(pidFile));
  EXPECT_THAT(server.err(), HasSubstr("received terminated - shutting down..."));
  EXPECT_THAT(server.err(), HasSubstr("claude: " + claude + " (version 1.2.3)"));
  EXPECT_THAT(server.err(), HasSubstr("gateway: wss://env.example/t"));
  // The first 36 characters are the ID without the newline that ends its file.
  EXPECT_THAT(server.err(), HasSubstr("agent ID " + agentID->substr(0, 36)));
  // Neither output stream may contain the access token, since logs get copied to places where the
  // token must not go.
  EXPECT_THAT(server.out() + server.err(), Not(HasSubstr(tok)));

  // Second start: the same identity, the configuration untouched, the override gone.
  std::string configBefore = readText(sandbox.configFile()).value_or("");
  Server second(sandbox, port);
  ASSERT_TRUE(waitHealthy(second, port)) << second.err();
  // Both sides are optionals and token is known to hold a value, so a missing file fails here just
  // as a changed one does.
  EXPECT_EQ(readText(tokenFile), token);
  EXPECT_EQ(readText(idFile), agentID);
  EXPECT_EQ(readText(sandbox.configFile()), configBefore);
  // The header carries the bare token, without "Bearer ", and is accepted in this form too.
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
  // The object breaks off after the comma, so it cannot be parsed. The server must still start, on
  // the port given by the test, and leave these bytes as they are.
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

TEST(RunCommand, APortTakenOnEitherLoopbackAddressEndsTheStart) {
  HomeSandbox sandbox;
  const int port = testutil::freePort();
  const std::string p = std::to_string(port);
  // Serving only the other family would split "localhost" between two programs.
  struct Case {
    bool v4, v6;     // the addresses another program holds
    std::string address;
  };
  // When both addresses are taken, the message names the IPv4 one. The first two cases show that a
  // single taken address, of either family, is enough to end the start.
  for (const Case& c : std::vector<Case>{{false, true, "[::1]:" + p},
                                         {true, false, "127.0.0.1:" + p},
                                         {true, true, "127.0.0.1:" + p}}) {
    // Declared inside the loop, the listeners last for one pass, so each case holds only its own
    // addresses. An optional left empty means that the address stays free.
    std::optional<Listener> taken4, taken6;
    if (c.v4) taken4.emplace(port, false);
    if (c.v6) taken6.emplace(port, true);
    // Without this check, a listener that failed to bind would leave the port free, the server
    // would start, and the case would fail for the wrong reason.
    ASSERT_TRUE((!taken4 || taken4->ok()) && (!taken6 || taken6->ok()));
    Server server(sandbox, port);
    EXPECT_EQ(server.exitCode(), 1) << c.address << server.err();
    EXPECT_THAT(server.err(), HasSubstr("cannot listen on " + c.address + ": "));
    EXPECT_THAT(server.err(), Not(HasSubstr("Vantle server running")));
    EXPECT_FALSE(pathExists(sandbox.configDir() + "/.vantle.pid")) << c.address;
  }
}

// The configuration folder, not the port, decides whether a second server may run.
TEST(RunCommand, OnlyOneServerOfAConfigurationFolderRuns) {
  HomeSandbox sandbox;
  const int port = testutil::freePort();
  const std::string pidFile = sandbox.configDir() + "/.vantle.pid";
  Server first(sandbox, port);
  ASSERT_TRUE(waitHealthy(first, port)) << first.err();
  ASSERT_EQ(readText(pidFile), std::to_string(first.pid()) + "\n");

  // On the same port, and on another one: the same sessions either way.
  for (int secondPort : {port, testutil::freePort()}) {
    Server second(sandbox, secondPort);
    EXPECT_EQ(second.exitCode(), 1) << second.err();
    // In the first pass the port is taken as well, yet the message must be about the running
    // server and its PID, not about an address that cannot be listened on.
    EXPECT_THAT(second.err(), HasSubstr("another Vantle server runs for " + sandbox.configDir() +
                                        " (PID " + std::to_string(first.pid()) + ")"));
    EXPECT_THAT(second.err(), Not(HasSubstr("Vantle server running")));
    // The refused server must neither overwrite nor remove the PID file, which belongs to the
    // first one.
    EXPECT_EQ(readText(pidFile), std::to_string(first.pid()) + "\n");
  }

  first.signal(SIGTERM);
  EXPECT_EQ(first.exitCode(), 0) << first.err();
  EXPECT_FALSE(pathExists(pidFile));
}

TEST(RunCommand, PortOutOfRangeIsReportedAndEndsTheStart) {
  HomeSandbox sandbox;
  // Each value tests a different limit: 70000 is above 65535, 4294967297 is 2^32 + 1 and would
  // become 1 if cut to 32 bits, -1 is negative, and the last is too large for a 64-bit integer.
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
  // Failing to save the token does not stop the start: the server serves with the token it holds
  // in memory.
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(), 0) << server.err();
  EXPECT_THAT(server.err(), HasSubstr("warning: could not save token: "));
  EXPECT_THAT(server.err(), HasSubstr("access token not saved in " + sandbox.dataDir() +
                                      "/.vantle-token ("));
  EXPECT_THAT(server.err(), HasSubstr("it holds until this server stops"));
  EXPECT_THAT(server.err(), Not(HasSubstr("access token ready")));
}

TEST(RunCommand, DispatchesCommandsExactly) {
  HomeSandbox sandbox;
  const std::string tryHelp = "Try 'vantle --help' for more information.\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // exact standard error
    bool printsHelp;
    // The default lets a row leave this out. For a row that prints no help, that means standard
    // output must be empty.
    std::string out{};  // exact standard output when no help is printed
  } cases[] = {
      {{"bogus"}, 2, "vantle: unknown command 'bogus'\n" + tryHelp, false},
      {{"Run"}, 2, "vantle: unknown command 'Run'\n" + tryHelp, false},
      {{"help"}, 0, "", true},
      {{"--help"}, 0, "", true},
      {{"-h"}, 0, "", true},
      {{"stop"}, 0, "", false, "Vantle is not running.\n"},
      // The build's gateway and web app addresses are placeholders: said, not failed.
      {{"status"}, 0,
       "note: remote access needs VANTLE_GATEWAY_URL (the gateway's wss://…/tunnel URL) and VANTLE_APP_URL (the "
       "hosted web app's https:// address): a .invalid address is a placeholder and never resolves\n",
       false, "Status: not running\n"},
      {{"service"}, 2, "vantle service: missing subcommand\nTry 'vantle service --help' for more information.\n", false},
      {{"Service", "status"}, 2, "vantle: unknown command 'Service'\n" + tryHelp, false},
      {{"service", "status"}, 0, "", false,
       "Autostart entry: not installed\nFor a systemd user service: systemctl --user status "
       "vantle.service\n"},
      {{"share"}, 1,
       "share needs the cloud gateway (the phone downloads from it) and none is configured.\n"
       "remote access needs VANTLE_GATEWAY_URL (the gateway's wss://…/tunnel URL): a .invalid address is a "
       "placeholder and never resolves\n",
       false},
  };
  const std::vector<std::string> env = {"VANTLE_PORT=" + std::to_string(testutil::freePort())};
  for (const Case& c : cases) {
    // The label is only the first argument, so a failure in "service" and one in "service status"
    // carry the same name.
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    RunOutput run = runVantle(sandbox, c.args, env);
    EXPECT_EQ(run.exitCode, c.code) << name;
    // The whole of standard error is compared, so an extra warning from a command fails its row,
    // including the help rows, which expect none.
    EXPECT_EQ(run.err, c.err) << name;
    if (c.printsHelp) {
      EXPECT_THAT(run.out, StartsWith("Vantle ")) << name;
      EXPECT_THAT(run.out, HasSubstr("  PID file:   " + sandbox.configDir() + "/.vantle.pid\n"));
    } else {
      EXPECT_EQ(run.out, c.out) << name;
    }
  }
  EXPECT_FALSE(pathExists(sandbox.configFile()));  // no command touched the configuration
}

TEST(RunCommand, StartWithoutAConsoleIsTheServer) {
  HomeSandbox sandbox;
  const int port = testutil::freePort();
  // The last argument replaces the command line, so the process runs `vantle start`; the empty
  // list before it adds no environment variables.
  Server server(sandbox, port, {}, {kVantle, "start"});
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(), 0) << server.err();
}

}  // namespace
}  // namespace vantle
