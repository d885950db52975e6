// End-to-end: the command-line manager run as a user runs it: on a console (tmux) where
// that matters, against a real second `vantle run`, the fake gateway and a fake xdg-open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/config/config_test_support.h"
#include "agent/platform/crypto.h"
#include "agent/platform/fs.h"
#include "agent/platform/net/http_server.h"
#include "agent/platform/process.h"
#include "e2e_support.h"
#include "tests/fakes/download_site.h"
#include "tests/fakes/fake_gateway.h"
#include "tmux_console.h"

namespace vantle {
namespace {

using core::testing::modeOf;
using namespace e2e;

// Tests use this path both to read what the agent wrote and to plant files of their own, so it has
// to stay the path the program itself uses.
std::string pidFile(const HomeSandbox& s) { return s.configDir() + "/.vantle.pid"; }

// writeLogin: credentials, so that a start on a console does not go on to the login.
void writeLogin(const HomeSandbox& s) {
  (void)mkdirAll(s.configDir(), 0700);
  // The token is a dummy that only has to exist: the tests that use this helper have no gateway, a
  // placeholder, or an address where no tunnel is expected to open.
  writeText(s.configDir() + "/credentials.json", R"({"token":"t","slug":"me"})", 0600);
}

// stopAgent: ends a background agent a test started, by its PID file.
void stopAgent(const HomeSandbox& s, const std::vector<std::string>& env) {
  // A stop that worked has removed the PID file, so the kill below is the fallback for one that
  // did not. It comes before the check of the exit code and uses no ASSERT, so a failing test
  // still tries to leave no agent behind.
  RunOutput out = runVantle(s, {"stop"}, env);
  auto pid = readText(pidFile(s));
  if (pid) ::kill(std::atoi(pid->c_str()), SIGKILL);
  EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
}

// Sleeper: a live process that is not the agent, killed when the test ends. It sleeps far
// past any test's length, so that it is still alive however slowly the test runs.
struct Sleeper {
  Sleeper() : child(*ChildProcess::Spawn({.argv = {"/bin/sleep", "3600"}})) {}
  ~Sleeper() { child.KillGroup(SIGKILL); }
  // A wait of zero length only polls: it has no value while the child still runs, which is what
  // the tests read as "was not signalled".
  bool alive() { return !child.WaitFor(0ms); }
  ChildProcess child;
};

// copyOfVantle: the built program at another path of the sandbox (a hard link, a copy
// where that fails), as a user's saved download is beside the installed copy.
std::string copyOfVantle(const HomeSandbox& s, const std::string& folder) {
  // What matters is the second path, not a second content: tests use it to show that a manager
  // started from one path controls an agent started from another. A hard link cannot cross file
  // systems, which is when the copy is made.
  const std::string path = s.dir / (folder + "/vantle");
  EXPECT_TRUE(mkdirAll(s.dir / folder, 0755));
  if (::link(kVantle.c_str(), path.c_str()) != 0) {
    EXPECT_TRUE(writeFileInPlace(path, readText(kVantle).value_or(""), 0755));
  }
  return path;
}

// runProgram: like runVantle, for another copy of the program.
RunOutput runProgram(const std::string& exe, const HomeSandbox& s, std::vector<std::string> args,
                     const std::vector<std::string>& env) {
  // The program goes in front as argv[0], with the sandbox's environment plus `env`. A run past
  // 120 s, or one that could not start, fails the test here but still returns a value, so the
  // caller's own checks print their context too.
  args.insert(args.begin(), exe);
  auto run = runWithTimeout({.argv = std::move(args), .env = vantleEnv(s, env)}, 120s);
  EXPECT_TRUE(run && !run->timedOut);
  return run ? *run : RunOutput{};
}

// gone: whether process `pid` has ended (and been reaped) within 10 s.
bool gone(pid_t pid) {
  // The loop's condition is the process itself, polled every 50 ms, so the common case returns
  // well before the limit. A PID that has already ended gives true at once.
  for (auto end = std::chrono::steady_clock::now() + 10s; processAlive(pid);) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Gives 0 when there is no file or no number in it, and atoi stops at the newline that ends the
// file. Comparing two results therefore shows a restart only when both files were there.
pid_t pidOf(const HomeSandbox& s) { return std::atoi(readText(pidFile(s)).value_or("0").c_str()); }

TEST(CliProcessControl, StatusAndStopAgainstARealServer) {
  HomeSandbox sandbox;
  // The gateway and web app addresses go only to the manager's commands, through `env`; the server
  // gets just its port. With both addresses set and no credentials in the sandbox, the tunnel line
  // has to ask for a login instead of saying "not configured".
  const int port = testutil::freePort();
  // A gateway and a hosted web app that are not placeholders, as status judges them.
  const std::vector<std::string> env = {"VANTLE_PORT=" + std::to_string(port), "VANTLE_GATEWAY_URL=ws://127.0.0.1:9/tunnel",
                                        "VANTLE_APP_URL=https://app.vantle.test"};
  Server server(sandbox, port);
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  ASSERT_TRUE(readText(pidFile(sandbox)));

  RunOutput status = runVantle(sandbox, {"status"}, env);
  EXPECT_EQ(status.out, "Status: running (PID " + std::to_string(server.pid()) +
                            ")\n  Version: dev\n  Mode: daemon\n  http://localhost:" +
                            std::to_string(port) +
                            "\n  Tunnel: not connected (run 'vantle login')\n");
  EXPECT_EQ(status.exitCode, 0);

  RunOutput stop = runVantle(sandbox, {"stop"}, env);
  EXPECT_EQ(stop.out, "Stopping Vantle (PID " + std::to_string(server.pid()) + ")...\nStopped.\n");
  EXPECT_EQ(stop.exitCode, 0);
  // SIGTERM: the server's own graceful shutdown ran.
  EXPECT_EQ(server.exitCode(), 0);
  // Together with exit code 0 this tells a handled SIGTERM from a kill: a process ended by the
  // signal itself would have no normal exit code and no such log line.
  EXPECT_THAT(server.err(), HasSubstr("received terminated - shutting down..."));
  EXPECT_FALSE(pathExists(pidFile(sandbox)));

  // Both commands are run again with the agent gone: the same port and folder must now read as
  // nothing running, without a stale PID file to mislead them.
  EXPECT_EQ(runVantle(sandbox, {"status"}, env).out, "Status: not running\n");
  EXPECT_EQ(runVantle(sandbox, {"stop"}, env).out, "Vantle is not running.\n");
}

TEST(CliProcessControl, APIDFileThatNamesNoAgentIsStaleAndNeverSignalled) {
  HomeSandbox sandbox;
  const std::vector<std::string> env = {"VANTLE_PORT=" + std::to_string(testutil::freePort())};
  // The stranger is the hardest of the four contents: its PID is alive and belongs to the same
  // user, so a manager that only checked for a live process would kill it. PID 1 is always alive
  // as well, and 999999999 is above the highest PID Linux can give out.
  Sleeper stranger;
  // Not a number, PID 1, a process that is gone, a live process of another program.
  for (std::string content : {std::string("abc\n"), std::string("1\n"), std::string("999999999\n"),
                              std::to_string(stranger.child.pid()) + "\n"}) {
    (void)mkdirAll(sandbox.configDir(), 0700);
    // Each command deletes the stale file it finds, so the file is written again before `status`;
    // otherwise the second command would see no file and prove nothing about stale ones.
    writeText(pidFile(sandbox), content, 0600);
    RunOutput stop = runVantle(sandbox, {"stop"}, env);
    EXPECT_EQ(stop.out, "Vantle is not running.\n") << content;
    EXPECT_EQ(stop.exitCode, 0);
    EXPECT_FALSE(pathExists(pidFile(sandbox))) << content;
    writeText(pidFile(sandbox), content, 0600);
    EXPECT_EQ(runVantle(sandbox, {"status"}, env).out, "Status: not running\n") << content;
    EXPECT_FALSE(pathExists(pidFile(sandbox))) << content;
  }
  // Checked once after the loop, so it covers both commands and all four contents: a signal sent
  // to the sleeper by any of them would have ended it.
  EXPECT_TRUE(stranger.alive());
}

TEST(CliProcessControl, TheAgentOfAnotherConfigurationFolderIsNeverTakenForThisOne) {
  // Two homes on one machine, each with its agent's port; B's agent runs. A stale PID file
  // of A's that a crash left names B's agent once its number is reused.
  HomeSandbox a;
  // B's server is a real agent, so neither "is the process alive" nor "is it this program" tells
  // it from A's own. Only its configuration folder does, and that is the distinction this test
  // holds the manager to.
  HomeSandbox b;
  const std::vector<std::string> envA = {"VANTLE_PORT=" + std::to_string(testutil::freePort())};
  const int portB = testutil::freePort();
  Server agentB(b, portB);
  ASSERT_TRUE(waitHealthy(agentB, portB)) << agentB.err();
  const std::string stale = std::to_string(agentB.pid()) + "\n";
  (void)mkdirAll(a.configDir(), 0700);
  // Written anew before `status`, `stop` and `install`, since a command that finds the file stale
  // removes it. Each of the three thus meets the misleading PID for itself.
  writeText(pidFile(a), stale, 0600);
  EXPECT_THAT(runVantle(a, {"status"}, envA).out, ::testing::StartsWith("Status: not running\n"));
  EXPECT_FALSE(pathExists(pidFile(a)));
  writeText(pidFile(a), stale, 0600);
  RunOutput stop = runVantle(a, {"stop"}, envA);
  EXPECT_EQ(stop.out, "Vantle is not running.\n") << stop.err;
  EXPECT_EQ(stop.exitCode, 0);
  EXPECT_FALSE(pathExists(pidFile(a)));
  writeText(pidFile(a), stale, 0600);
  // A's port is free, so the install can start an agent of A's. It must do so without the
  // "Stopping existing agent" step, which here could only have meant B's agent.
  RunOutput install = runVantle(a, {"install"}, envA);
  EXPECT_THAT(install.out, HasSubstr("Agent started (PID ")) << install.err;
  EXPECT_THAT(install.out, Not(HasSubstr("Stopping existing agent")));
  stopAgent(a, envA);
  // No exit code within 0 ms means B's agent still runs, after all of A's commands and also after
  // the stop of A's own new agent.
  EXPECT_FALSE(agentB.exitCode(0ms));
  // B's own manager still controls it.
  RunOutput stopB = runVantle(b, {"stop"}, {"VANTLE_PORT=" + std::to_string(portB)});
  EXPECT_EQ(stopB.out, "Stopping Vantle (PID " + std::to_string(agentB.pid()) + ")...\nStopped.\n");
  EXPECT_EQ(agentB.exitCode(), 0);
}

TEST(CliProcessControl, AStopThatLeavesAServerAnsweringWarns) {
  HomeSandbox sandbox;
  const int port = testutil::freePort();
  const std::vector<std::string> env = {"VANTLE_PORT=" + std::to_string(port)};
  Server server(sandbox, port);
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  Sleeper stranger;
  // Overwrites the PID file the healthy server wrote, so the folder now names a process that is
  // not the agent while the agent's port still answers. In the stale-file test nothing answered on
  // the port, and there the same `stop` reports "not running" and exits 0.
  writeText(pidFile(sandbox), std::to_string(stranger.child.pid()) + "\n", 0600);

  RunOutput stop = runVantle(sandbox, {"stop"}, env);
  EXPECT_EQ(stop.out, "Stopping Vantle...\n");
  // The manager may not guess which process to signal, so it signals none, says that something
  // still answers and exits 1. The next checks hold both sides to that: the sleeper and the server
  // are each still alive.
  EXPECT_THAT(stop.err, HasSubstr("warning: a server still answers on http://localhost:" +
                                  std::to_string(port)));
  EXPECT_EQ(stop.exitCode, 1);
  EXPECT_TRUE(stranger.alive());
  EXPECT_FALSE(server.exitCode(0ms));
  // The manager had no PID to stop, so the test ends the server itself, and the exit code 0 shows
  // that it was still in working order.
  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(), 0);
}

TEST(CliProcessControl, StartOnAConsoleRunsADetachedAgent) {
  HomeSandbox sandbox;
  writeLogin(sandbox);
  const int port = testutil::freePort();
  const std::vector<std::string> env = {"VANTLE_PORT=" + std::to_string(port),
                                        "VANTLE_GATEWAY_URL="};
  {
    // The inner block ends the console before the agent is looked at again. That is the point of
    // the test: an agent still tied to its terminal would go with it, and the status below would
    // find nothing.
    TmuxConsole tty(vantleEnv(sandbox, env), {kVantle, "start"});
    ASSERT_EQ(tty.exitCode(), 0) << tty.screen();
    EXPECT_THAT(tty.screen(), HasSubstr("Welcome to Vantle!"));
    EXPECT_THAT(tty.screen(), HasSubstr("Vantle started (PID "));
    EXPECT_THAT(tty.screen(), HasSubstr("  Logs: " + sandbox.configDir() + "/vantle.log"));
  }
  // The agent outlives the console it was started from.
  auto pid = readText(pidFile(sandbox));
  ASSERT_TRUE(pid);
  RunOutput status = runVantle(sandbox, {"status"}, env);
  // The PID file ends in a newline, which the substr drops: "4711\n" has 5 characters, and the
  // first 4 are compared with the text in the brackets.
  EXPECT_THAT(status.out, HasSubstr("Status: running (PID " + pid->substr(0, pid->size() - 1) + ")"));
  // No gateway, and the build's web app a placeholder: never shown as the tunnel.
  EXPECT_THAT(status.out, HasSubstr("  Tunnel: not configured\n"));
  EXPECT_EQ(status.exitCode, 0);
  {
    // Without a command word the program also starts the agent, so a second run meets the first
    // one's agent. It must exit 0, name the same PID and leave out the welcome.
    TmuxConsole tty(vantleEnv(sandbox, env), {kVantle});
    ASSERT_EQ(tty.exitCode(), 0) << tty.screen();
    EXPECT_THAT(tty.screen(), HasSubstr("Vantle is already running (PID " +
                                        pid->substr(0, pid->size() - 1) + ")"));
    EXPECT_THAT(tty.screen(), Not(HasSubstr("Welcome")));
  }
  stopAgent(sandbox, env);
}

TEST(CliProcessControl, AStopDuringAStartWaitsForItAndStopsTheAgent) {
  HomeSandbox sandbox;
  writeLogin(sandbox);
  // The server asks the CLI for its version before it listens: a slow answer holds the
  // start open long enough for the stop to land in it.
  const std::string claude = sandbox.addScript(
      "slow-claude", "if [ \"$1\" = --version ]; then : > \"$HOME/asked\"; /bin/sleep 2; fi\necho 2.0.0\n");
  const std::vector<std::string> env = {"VANTLE_PORT=" + std::to_string(testutil::freePort()),
                                        "VANTLE_GATEWAY_URL=", "VANTLE_CLAUDE_BIN=" + claude};
  TmuxConsole tty(vantleEnv(sandbox, env), {kVantle, "start"});
  // The marker file shows that the server has begun to ask for the version, and the script then
  // sleeps 2 s before it answers. A stop sent now lands while the start is still open. Without
  // this wait it could come before there was anything to stop.
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !pathExists(sandbox.home() + "/asked") && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(pathExists(sandbox.home() + "/asked")) << tty.screen();

  RunOutput stop = runVantle(sandbox, {"stop"}, env);
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  // MatchesRegex has to match the whole output, so this also rules out "Vantle is not running."
  // and any warning. The PID is a pattern because the agent wrote its file only while the stop was
  // waiting.
  EXPECT_THAT(stop.out, ::testing::MatchesRegex("Stopping Vantle \\(PID [0-9]+\\)\\.\\.\\.\nStopped\\.\n"));
  // The start is not cut off by the stop: it finishes, reports its agent and exits 0, and only
  // then is the agent ended. The status after it shows that the stop did not miss the late agent.
  EXPECT_EQ(tty.exitCode(), 0) << tty.screen();
  EXPECT_THAT(tty.screen(), HasSubstr("Vantle started (PID "));
  EXPECT_EQ(runVantle(sandbox, {"status"}, env).out, "Status: not running\n");
}

TEST(CliProcessControl, TheManagerProbesThePortTheServerServes) {
  HomeSandbox sandbox;
  writeLogin(sandbox);
  const int port = testutil::freePort();
  const std::string p = std::to_string(port);
  // A port written as the server reads it, which the manager once did not.
  const std::vector<std::string> env = {"VANTLE_PORT=+" + p, "VANTLE_GATEWAY_URL="};
  // The port is given as "+" and the number. The server accepts that form, so the manager has to
  // read the same number from it: the address printed by `setup` and by `status` must be without
  // the plus, and both must find the server there.
  RunOutput setup = runVantle(sandbox, {"setup"}, env);
  EXPECT_EQ(setup.exitCode, 0) << setup.out << setup.err;
  EXPECT_THAT(setup.out, HasSubstr("Vantle started (PID " + std::to_string(pidOf(sandbox)) +
                                   ")\n  http://localhost:" + p + "\n"));
  EXPECT_THAT(runVantle(sandbox, {"status"}, env).out, HasSubstr("  http://localhost:" + p + "\n"));
  stopAgent(sandbox, env);

  // Another program on 127.0.0.1: no start, and no server left behind on [::1].
  Listener taken(port, false);
  // The listener holds the port on IPv4 only. A server content with its IPv6 socket alone would
  // come up on the same number, out of reach of the manager's address, so the start has to fail as
  // a whole. The RawConn check below then tries the IPv6 side.
  ASSERT_TRUE(taken.ok());
  RunOutput again = runVantle(sandbox, {"setup"}, env);
  EXPECT_EQ(again.exitCode, 1) << again.out;
  EXPECT_THAT(again.err, HasSubstr("error: server did not start, check "));
  EXPECT_FALSE(RawConn(port, true).ok());
  EXPECT_EQ(runVantle(sandbox, {"status"}, env).out, "Status: not running\n");
}

TEST(CliCommands, HelpUnknownWordsAndSetupOptions) {
  HomeSandbox sandbox;
  RunOutput help = runVantle(sandbox, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: vantle [command]"));
  EXPECT_THAT(help.out, HasSubstr("  service uninstall  "));
  EXPECT_THAT(help.out, HasSubstr("\n  The running agent also checks for updates once a day and installs them\n"));
  EXPECT_THAT(help.out, HasSubstr("Disable with \"autoUpdate\": false in config.json\n  or VANTLE_AUTO_UPDATE=0.\n"));
  // Lines fit 80 columns, with the placeholder notes and with real addresses.
  const RunOutput configured = runVantle(sandbox, {"help"}, {"VANTLE_APP_URL=https://app.vantle.test",
                                                             "VANTLE_GATEWAY_URL=wss://gw.vantle.test/tunnel",
                                                             "VANTLE_UPDATE_URL=https://dl.vantle.test/dl"});
  for (const std::string& text : {help.out, configured.out}) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx, so masking
      // with 0xC0 gives 0x80 and they are left out. The ellipsis in the placeholder notes is three
      // bytes and counts as one column.
      const auto width = std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
      EXPECT_LE(width, 80) << line;
    }
  }
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"restart"}, {"stop", "now"}, {"status", "-x"}, {"login", "--device"}, {"service"},
           {"service", "restart"}, {"install", "--force"}, {"upgrade", "latest"}, {"run", "--port=1"}}) {
    RunOutput out = runVantle(sandbox, words);
    // A wrong first word is reported by the program itself, as "vantle: ...", while a wrong
    // argument is reported by its command, as "vantle stop: ...". The hint in the second line
    // follows the same name, so it points to the help that fits.
    const std::string command = words[0] == "restart" ? "vantle" : "vantle " + words[0];
    EXPECT_EQ(out.exitCode, 2) << words[0];
    EXPECT_EQ(out.out, "");
    // The whole error stream has to be these two lines, and standard output stays empty, so a
    // script that reads the output gets no usage text mixed in.
    EXPECT_THAT(out.err, ::testing::MatchesRegex(command + ": [^\n]+\nTry '" + command + " --help' for more information.\n"));
  }

  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" for the usage on standard output
  };
  // The arguments are taken from left to right and the first that decides wins: "--bogus -h" is an
  // error, "-h --bogus" is the help. "--portal" must not pass as a form of "--port". An empty
  // value is worded differently for "--port=" and for "--port" followed by an empty argument, and
  // both wordings are pinned here.
  for (const Case& c : std::vector<Case>{
           {{"setup", "--port", "70000"}, "--port must be a number from 1 to 65535"},
           {{"setup", "--port="}, "--port must be a number from 1 to 65535"},
           {{"setup", "--projects-dir"}, "--projects-dir requires a value"},
           {{"setup", "--projects-dir="}, "--projects-dir requires a non-empty value"},
           {{"setup", "--port", ""}, "--port requires a non-empty value"},
           {{"setup", "--portal"}, "unknown setup option: --portal"},
           {{"setup", "--bogus", "-h"}, "unknown setup option: --bogus"},
           {{"setup", "-h", "--bogus"}, ""}}) {
    RunOutput out = runVantle(sandbox, c.args);
    if (c.error.empty()) {
      EXPECT_EQ(out.exitCode, 0);
      EXPECT_THAT(out.out, HasSubstr("Usage: vantle setup [options]"));
    } else {
      EXPECT_EQ(out.exitCode, 2) << c.error;
      EXPECT_THAT(out.err, ::testing::StartsWith("error: " + c.error + "\n\nUsage: vantle setup"));
    }
  }
  // None of the refused commands, nor the help, may have saved a setting on the way: a setup that
  // wrote its valid options before it met the bad one would leave a file here.
  EXPECT_FALSE(pathExists(sandbox.configFile()));
}

// filesUnder: every path below `root`, relative to it, each with its size.
std::vector<std::string> filesUnder(const std::string& root, const std::string& below = "") {
  // Walks depth first, a folder's entry before its contents. A folder "a" holding a 3-byte file
  // "b" gives "/a 0" and "/a/b 3". A folder that cannot be listed counts as empty, so it shows as
  // its own entry only.
  std::vector<std::string> found;
  for (const std::string& name : listDir(root + below).value_or(std::vector<std::string>{})) {
    const std::string path = below + "/" + name;
    // lstat does not follow links, so a link to a folder is listed and not walked into, which also
    // keeps a loop of links from recursing forever. An entry that vanished since the listing is
    // left out.
    struct stat st {};
    if (::lstat((root + path).c_str(), &st) != 0) continue;
    // A folder is given size 0 because its real size depends on the file system. Files carry
    // theirs, so the comparison of two lists finds added, removed and resized files, but not a
    // rewrite of the same length.
    found.push_back(path + " " + std::to_string(S_ISDIR(st.st_mode) ? 0 : st.st_size));
    if (S_ISDIR(st.st_mode)) {
      std::vector<std::string> inner = filesUnder(root, path);
      found.insert(found.end(), inner.begin(), inner.end());
    }
  }
  return found;
}

TEST(CliCommands, HelpAndVersionOfEveryCommandRunNothing) {
  HomeSandbox sandbox;
  const int port = testutil::freePort();
  const std::vector<std::string> env = {"VANTLE_PORT=" + std::to_string(port)};
  writeLogin(sandbox);
  Server server(sandbox, port);
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  // Taken once the server is healthy, so its own start-up files are part of the list and do not
  // count as a change made by a command.
  const std::vector<std::string> before = filesUnder(sandbox.dir.path());

  RunOutput version = runVantle(sandbox, {"--version"}, env);
  EXPECT_EQ(version.out, "vantle dev\n");
  EXPECT_EQ(version.exitCode, 0);
  for (const char* word : {"-V", "version"}) EXPECT_EQ(runVantle(sandbox, {word}, env).out, version.out) << word;
  for (const std::string command : {"run", "start", "setup", "stop", "status", "login", "install", "service",
                                    "upgrade", "share", "help"}) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {command, "--help"}, {command, "-h"}, {command, "--version"}}) {
      // Puts a real action between the command and the flag, as in "login --browser --help" and
      // "service install --version". The flag comes last and must still win over the action before
      // it.
      if (command == "login" || command == "service") args.insert(args.begin() + 1, command == "login" ? "--browser" : "install");
      RunOutput out = runVantle(sandbox, args, env);
      EXPECT_EQ(out.exitCode, 0) << command << " " << args.back() << "\n" << out.out << out.err;
      EXPECT_EQ(out.err, "") << command << " " << args.back();
      if (args.back() == "--version") {
        // "help" is left out of the check of the usage line below, though its exit code, its empty
        // error stream and its --version are still checked.
        EXPECT_EQ(out.out, version.out) << command;
      } else if (command != "help") {
        EXPECT_THAT(out.out, ::testing::StartsWith("Usage: vantle " + command)) << command;
      }
      // These three run after each command line, so a failure names the one that did it. A stop, a
      // restart or a second start would change the process or the PID file; a login or an install
      // would leave files.
      EXPECT_TRUE(processAlive(server.pid())) << command << " " << args.back();
      EXPECT_EQ(pidOf(sandbox), server.pid());
      EXPECT_EQ(filesUnder(sandbox.dir.path()), before) << command << " " << args.back();
    }
  }
  EXPECT_EQ(request(port, "/health", "localhost:" + std::to_string(port)).status, 200);
}

TEST(CliCommands, SetupWritesTheOptionsAndRestartsOnlyForAChange) {
  HomeSandbox sandbox;
  const int port = testutil::freePort();
  const std::vector<std::string> env = {"VANTLE_GATEWAY_URL="};
  const std::string portText = std::to_string(port);
  // No shell is involved, so the program gets the tilde as it is typed and has to expand it to the
  // sandbox's home. The run below gives the same folder as an absolute path, which must count as
  // no change.
  RunOutput first = runVantle(sandbox, {"setup", "--projects-dir", "~/work", "--port", portText}, env);
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("Welcome to Vantle!"));
  EXPECT_THAT(first.out, HasSubstr("  Projects: " + sandbox.home() + "/work\n"));
  EXPECT_THAT(first.out, HasSubstr("Vantle started (PID "));
  // Without a gateway a login cannot work: what it needs, once, instead.
  EXPECT_THAT(first.out, HasSubstr("\nLocal only for now: remote access needs VANTLE_GATEWAY_URL (the gateway's "
                                   "wss://…/tunnel URL) and VANTLE_APP_URL (the hosted web app's https:// address): "
                                   "a .invalid address is a placeholder and never resolves; then run `vantle login`.\n"));
  EXPECT_TRUE(isDir(sandbox.home() + "/work"));
  EXPECT_THAT(readText(sandbox.configFile()).value_or(""), HasSubstr("\"port\": " + portText));
  const std::string pid1 = readText(pidFile(sandbox)).value_or("");

  // The same options again: nothing changes, nothing restarts.
  RunOutput again = runVantle(sandbox, {"setup", "--projects-dir", sandbox.home() + "/work", "--port", portText}, env);
  EXPECT_THAT(again.out, Not(HasSubstr("configuration updated")));
  EXPECT_THAT(again.out, Not(HasSubstr("remote access")));
  EXPECT_THAT(again.out, HasSubstr("Vantle is already running (PID "));
  EXPECT_EQ(readText(pidFile(sandbox)).value_or(""), pid1);

  // A new folder: saved, announced, and the running agent restarted.
  RunOutput changed = runVantle(sandbox, {"setup", "--projects-dir=" + sandbox.home() + "/other"}, env);
  EXPECT_THAT(changed.out, HasSubstr("Vantle configuration updated:\n  Projects: " +
                                     sandbox.home() + "/other\n  Port:     " + portText + "\n\n"));
  EXPECT_THAT(changed.out, HasSubstr("Restarting the agent...\n"));
  EXPECT_THAT(changed.out, HasSubstr("Vantle started (PID "));
  EXPECT_NE(readText(pidFile(sandbox)).value_or(""), pid1);

  // With the variables set, their values are in force (shown, and served), and said to be,
  // beside what the file now holds.
  const std::string envPort = std::to_string(testutil::freePort());
  std::vector<std::string> withPort = env;
  // The two variables disagree with the file on purpose. The option's folder "work" goes to
  // config.json, while "envwork" is what the agent uses, so the summary has to name both values or
  // the user would think the option was ignored.
  withPort.push_back("VANTLE_PORT=" + envPort);
  withPort.push_back("VANTLE_PROJECTS_DIR=" + sandbox.home() + "/envwork");
  (void)mkdirAll(sandbox.home() + "/envwork", 0755);
  RunOutput overridden = runVantle(sandbox, {"setup", "--projects-dir", sandbox.home() + "/work"}, withPort);
  EXPECT_THAT(overridden.out, HasSubstr("Vantle configuration updated:\n  Projects: " + sandbox.home() +
                                        "/envwork (from VANTLE_PROJECTS_DIR, which wins over config.json's " +
                                        sandbox.home() + "/work)\n  Port:     " + envPort +
                                        " (from VANTLE_PORT, which wins over config.json's " + portText + ")\n\n"));
  EXPECT_THAT(overridden.out, HasSubstr("  http://localhost:" + envPort + "\n"));
  // The agent now serves the port from the variable and not the file's, so the stop has to be
  // given the same variable to look in the right place.
  stopAgent(sandbox, {"VANTLE_PORT=" + envPort});
}

// LoginFixture: the fake gateway with the login routes and a fake xdg-open that records
// the links it gets (and, with FOLLOW set, fetches them as a browser would).
struct LoginFixture {
  LoginFixture() : gw(VANTLE_SOURCE_DIR, {.token = "tok-2"}) {
    // The recorded link goes to a file in the sandbox's home, one line for each call, so a test
    // can prove that no browser was opened by finding the file absent. curl follows redirects with
    // -L, which is how a browser gets from the gateway back to the waiting program.
    sandbox.addScript("xdg-open",
                      "echo \"$1\" >> \"$HOME/opened.txt\"\n"
                      "if [ -n \"$FOLLOW\" ]; then /usr/bin/curl -s -L \"$1\" > \"$HOME/page.html\"; fi\n");
  }
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    // The gateway's address is put after the caller's variables. No update site or web app is set
    // here, so a test that needs those passes them in `more`.
    more.push_back("VANTLE_GATEWAY_URL=ws://" + gw.addr() + "/tunnel");
    return more;
  }
  std::string opened() const { return readText(sandbox.home() + "/opened.txt").value_or(""); }
  // The gateway first: the sandbox's PATH has no node.
  fakes::FakeGateway gw;
  HomeSandbox sandbox;
};

// The code the gateway sends holds ESC [2J, the terminal sequence that clears the screen, so the
// tests that print it also check that a gateway cannot drive the user's terminal. `expiresIn` and
// `pollInterval` are in seconds.
boost::json::object deviceCode(std::string verificationUrl, int expiresIn, int pollInterval) {
  return {{"status", 200},
          {"body", {{"userCode", "AB\x1b[2J-CD"}, {"deviceSecret", "s3cret"},
                    {"verificationUrl", std::move(verificationUrl)}, {"expiresIn", expiresIn},
                    {"pollInterval", pollInterval}}}};
}

TEST(CliLogin, DeviceCodeWithRetriesAndControlCharacters) {
  LoginFixture f;
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  // Each entry answers one poll, in order. The first 404 brings the message about the unknown
  // code, the next two a dot each, the 500 its own message, "pending" one more dot, and
  // "completed" ends the login: six polls in all, one second apart.
  boost::json::array polls = {404, 404, 404, 500,
                              boost::json::object{{"status", 200}, {"body", {{"status", "pending"}}}},
                              boost::json::object{{"status", 200},
                                                  {"body", {{"status", "completed"}, {"token", "tok-1"},
                                                            {"slug", "acct\x07"}}}}};
  ASSERT_TRUE(f.gw.command({{"cmd", "set"},
                            {"restStatus", {{"/auth/device/code", deviceCode("https://login.example/auth/device", 119, 1)},
                                            {"/auth/device/poll", polls}}}}));
  RunOutput login = runVantle(f.sandbox, {"login"}, f.env());
  EXPECT_EQ(login.exitCode, 0) << login.err;
  // A link with a control character is shown without it and never handed to a browser.
  EXPECT_EQ(login.out,
            "\n  Open this link on any device:\n"
            "  https://login.example/auth/device?code=AB[2J-CD\n\n"
            "  Code:  AB[2J-CD\n\n"
            "  Waiting for authentication... (expires in 1 minutes)\n"
            "\n  The gateway does not know this code. Press Ctrl+C and run `vantle login` again.\n"
            "..\n  gateway returned HTTP 500 — retrying\n.\n  Logged in as acct\n"
            "  Run `vantle` to finish setup and start the agent.\n");
  EXPECT_EQ(f.opened(), "");
  // The file keeps the slug exactly as the gateway sent it, with the control character escaped as
  // JSON needs; only the printed "acct" is stripped. The mode check after it matters because the
  // file holds the token.
  EXPECT_EQ(readText(f.sandbox.configDir() + "/credentials.json"),
            "{\n  \"token\": \"tok-1\",\n  \"slug\": \"acct\\u0007\"\n}\n");
  EXPECT_EQ(modeOf(f.sandbox.configDir() + "/credentials.json"), 0600);
  EXPECT_THAT(readText(f.sandbox.configFile()).value_or(""),
              HasSubstr("\"gatewayURL\": \"ws://" + f.gw.addr() + "/tunnel\""));
  // Asks for all six polls, then looks at the first: the program proves itself by the device
  // secret alone and does not send the user code with it.
  auto bodies = f.gw.restBodies("/auth/device/poll", 6);
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(boost::json::serialize(bodies[0]), R"({"deviceSecret":"s3cret"})");
}

TEST(CliLogin, ALoginAfterSetupRestartsTheAgentForTheTunnel) {
  LoginFixture f;
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  ASSERT_TRUE(f.gw.command(
      {{"cmd", "set"},
       {"restStatus", {{"/auth/device/code", deviceCode("https://login.example/d", 60, 1)},
                       {"/auth/device/poll", boost::json::object{{"status", 200},
                                                                 {"body", {{"status", "completed"}, {"token", "tok-2"}, {"slug", "acct"}}}}}}}}));
  const std::string port = std::to_string(testutil::freePort());
  // The port is saved in config.json by this setup, so the login below finds the running agent
  // without a VANTLE_PORT in its environment.
  RunOutput setup = runVantle(f.sandbox, {"setup", "--port", port}, f.env());
  ASSERT_EQ(setup.exitCode, 0) << setup.err;
  const std::string pid1 = readText(pidFile(f.sandbox)).value_or("");
  RunOutput login = runVantle(f.sandbox, {"login"}, f.env());
  EXPECT_EQ(login.exitCode, 0) << login.err;
  EXPECT_THAT(login.out, HasSubstr("  Logged in as acct\nRestarting the agent...\nVantle started (PID "));
  // A server reads its login when it starts, so a new token needs a new process. The changed PID
  // shows the restart, and the tunnel's upgrade request after it shows that the new process really
  // used the token.
  EXPECT_NE(readText(pidFile(f.sandbox)).value_or(""), pid1);
  // The new server opens the tunnel with the new login (the fake takes only "tok-2").
  EXPECT_TRUE(f.gw.waitEvent([](auto& e) { return fakes::FakeGateway::type(e) == "upgrade"; }, 30s));
  stopAgent(f.sandbox, f.env({"VANTLE_PORT=" + port}));
}

TEST(CliLogin, OnlyWebLinksAreOpenedAndAnExpiredCodeFails) {
  LoginFixture f;
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  ASSERT_TRUE(f.gw.command({{"cmd", "set"},
                            {"restStatus", {{"/auth/device/code", deviceCode("file:///etc/passwd", 0, 0)}}}}));
  // With a lifetime of 0 seconds the code has expired before the first poll, so the login has to
  // fail without asking the gateway for it. The link has the file scheme, which is printed for the
  // user to see but not handed to xdg-open.
  RunOutput login = runVantle(f.sandbox, {"login"}, f.env());
  EXPECT_EQ(login.exitCode, 1);
  EXPECT_THAT(login.out, HasSubstr("  Open this link on any device:\n  file:///etc/passwd?code="));
  EXPECT_THAT(login.err, HasSubstr("login timed out or cancelled"));
  EXPECT_EQ(f.opened(), "");
  // Waits until the fake's events are in before they are counted; without it a poll still under
  // way could be missed, and the count of 0 would mean little.
  ASSERT_TRUE(f.gw.sync());
  EXPECT_EQ(f.gw.count([](auto& e) { return fakes::FakeGateway::field(e, "path") == "/auth/device/poll"; }), 0u);
  EXPECT_FALSE(pathExists(f.sandbox.configDir() + "/credentials.json"));

  ASSERT_TRUE(f.gw.command({{"cmd", "set"}, {"restStatus", {{"/auth/device/code", 503}}}}));
  login = runVantle(f.sandbox, {"login"}, f.env());
  EXPECT_EQ(login.exitCode, 1);
  // Said as every command says its errors, not as a log line with a time.
  EXPECT_THAT(login.err, ::testing::MatchesRegex("error: [^\n]*device code request failed: HTTP 503[^\n]*\n"));
}

TEST(CliLogin, TheRowOfDotsEndsBeforeTheError) {
  LoginFixture f;
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  ASSERT_TRUE(f.gw.command({{"cmd", "set"},
                            {"restStatus", {{"/auth/device/code", deviceCode("https://login.example/d", 3, 1)},
                                            {"/auth/device/poll", boost::json::object{{"status", 200},
                                                                                      {"body", {{"status", "pending"}}}}}}}}));
  // The code lives 3 seconds and each poll, one second apart, answers "pending", so a few dots are
  // on the line when the time runs out. It runs on a console because that is where output and
  // errors share one screen and could run together.
  TmuxConsole tty(vantleEnv(f.sandbox, f.env()), {kVantle, "login"});
  ASSERT_EQ(tty.exitCode(), 1) << tty.screen();
  // The error stands on a line of its own, after the dots.
  EXPECT_THAT(tty.screen(), HasSubstr(".\nerror: login timed out or cancelled\n"));
}

TEST(CliLogin, CtrlCDuringTheFirstStartKeepsTheAgentRunning) {
  LoginFixture f;
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  ASSERT_TRUE(f.gw.command({{"cmd", "set"},
                            {"restStatus", {{"/auth/device/code", deviceCode("http://127.0.0.1/d", 600, 1)},
                                            {"/auth/device/poll", 429}}}}));
  const std::string port = std::to_string(testutil::freePort());
  const auto env = f.env({"VANTLE_PORT=" + port});
  // The bare command starts the agent first and goes on to the login, as there are no credentials
  // yet. The lifetime of 600 seconds leaves ample time for Ctrl+C to arrive before the code
  // expires by itself.
  TmuxConsole tty(vantleEnv(f.sandbox, env), {kVantle});
  ASSERT_TRUE(tty.waitFor("expires in 10 minutes")) << tty.screen();
  ASSERT_TRUE(tty.waitFor("..")) << tty.screen();
  tty.keys("C-c");
  // Exit code 0, since the start succeeded and only the optional login was given up. The plain
  // `vantle login` cancelled in the next test exits 1. The status check after it shows that Ctrl+C
  // did not reach the agent.
  ASSERT_EQ(tty.exitCode(), 0) << tty.screen();
  EXPECT_THAT(tty.screen(), HasSubstr("Account connection skipped: login timed out or cancelled"));
  EXPECT_THAT(tty.screen(), HasSubstr("The agent is still running locally. Run `vantle login` later."));
  EXPECT_THAT(runVantle(f.sandbox, {"status"}, env).out, HasSubstr("Status: running"));
  stopAgent(f.sandbox, env);
}

TEST(CliLogin, CtrlCCancelsARequestTheGatewayNeverAnswers) {
  LoginFixture f;
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  ASSERT_TRUE(f.gw.command({{"cmd", "set"}, {"restStatus", {{"/auth/device/code", "hang"}}}}));
  TmuxConsole tty(vantleEnv(f.sandbox, f.env()), {kVantle, "login"});
  // Waits for the request to arrive at the gateway, so that Ctrl+C falls inside a call that gets
  // no answer. Sent earlier, it would only end a program that was still starting up.
  ASSERT_TRUE(f.gw.waitEvent([](auto& e) { return fakes::FakeGateway::field(e, "path") == "/auth/device/code"; }));
  tty.keys("C-c");
  // The limit of 20 s is part of the check: the key has to break off the open request instead of
  // waiting for the gateway to answer.
  ASSERT_EQ(tty.exitCode(std::chrono::seconds(20)), 1) << tty.screen();
  EXPECT_THAT(tty.screen(), HasSubstr("failed to request device code: "));
  EXPECT_FALSE(pathExists(f.sandbox.configDir() + "/credentials.json"));
}

TEST(CliLogin, BrowserLoginTakesTheTokenOnlyWithItsState) {
  LoginFixture f;
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  ASSERT_TRUE(f.gw.command({{"cmd", "set"}, {"browserLogin", {{"token", "tok-b"}, {"slug", "bee"}}}}));
  // With FOLLOW set, the fake browser fetches the link and follows the gateway's redirect to the
  // program's own loopback address, carrying the token and the state. The page it ends on is
  // saved, so the test sees what the user would see.
  RunOutput login = runVantle(f.sandbox, {"login", "--browser"}, f.env({"FOLLOW=1"}));
  EXPECT_EQ(login.exitCode, 0) << login.err;
  EXPECT_THAT(login.out, HasSubstr("Browser opened. If it didn't work, visit:\n  http://" + f.gw.addr() +
                                   "/auth/login?redirect=http%3A%2F%2F127.0.0.1%3A"));
  EXPECT_THAT(login.out, HasSubstr("Logged in as bee\nRun `vantle start` to start the server.\n"));
  EXPECT_THAT(readText(f.sandbox.home() + "/page.html").value_or(""), HasSubstr("Logged in!"));
  EXPECT_EQ(readText(f.sandbox.configDir() + "/credentials.json"),
            "{\n  \"token\": \"tok-b\",\n  \"slug\": \"bee\"\n}\n");

  // A callback whose state is not the one drawn stores nothing.
  (void)removeFile(f.sandbox.configDir() + "/credentials.json");
  // Takes the place of the fixture's script. It cuts the callback address out of the link, decodes
  // its %3A, %2F, %3F and %3D, drops everything from "state=" on and calls it with a forged state
  // and the token "x". It thus acts as another local page that knows the port but not the state.
  f.sandbox.addScript("xdg-open",
                      "u=$(echo \"$1\" | sed 's/.*redirect=//; s/%3A/:/g; s/%2F/\\//g; s/%3F/?/g; s/%3D/=/g')\n"
                      "/usr/bin/curl -s \"${u%%state=*}state=forged&token=x\" > \"$HOME/page.html\"\n");
  login = runVantle(f.sandbox, {"login", "--browser"}, f.env());
  EXPECT_EQ(login.exitCode, 0);
  EXPECT_THAT(login.out, Not(HasSubstr("Logged in")));
  // The callback did arrive, as the page shows, so the missing credentials file below is a refusal
  // and not a request that went astray.
  EXPECT_THAT(readText(f.sandbox.home() + "/page.html").value_or(""), HasSubstr("Login failed"));
  EXPECT_FALSE(pathExists(f.sandbox.configDir() + "/credentials.json"));
}

TEST(CliProcessControl, AnotherCopyOfTheProgramControlsTheAgent) {
  fakes::FakeGateway gw(VANTLE_SOURCE_DIR, {.token = "tok-2"});
  ASSERT_TRUE(gw.ok()) << gw.error();
  fakes::DownloadSite site;
  HomeSandbox sandbox;
  // Two paths of the same program: the agent is started from one and controlled from the other, in
  // both directions, so a manager that recognised the agent by its own path would fail at the
  // first status.
  const std::string first = copyOfVantle(sandbox, "downloads");
  const std::string second = copyOfVantle(sandbox, "elsewhere");
  const std::string port = std::to_string(testutil::freePort());
  const std::vector<std::string> env = {"VANTLE_PORT=" + port, "VANTLE_GATEWAY_URL=ws://" + gw.addr() + "/tunnel",
                                        "VANTLE_UPDATE_URL=" + site.url(), "SSL_CERT_FILE=" + site.caFile()};
  // The update site and its certificate are in the environment from the start, though only the
  // upgrade at the end uses them, so one environment serves all the commands.
  ASSERT_EQ(runProgram(first, sandbox, {"setup"}, env).exitCode, 0);
  const pid_t started = pidOf(sandbox);
  EXPECT_THAT(runProgram(second, sandbox, {"status"}, env).out,
              HasSubstr("Status: running (PID " + std::to_string(started) + ")"));

  // A login restarts it, so the tunnel takes the new token.
  ASSERT_TRUE(gw.command(
      {{"cmd", "set"},
       {"restStatus", {{"/auth/device/code", deviceCode("https://login.example/d", 60, 1)},
                       {"/auth/device/poll", boost::json::object{{"status", 200},
                                                                 {"body", {{"status", "completed"}, {"token", "tok-2"}, {"slug", "acct"}}}}}}}}));
  RunOutput login = runProgram(second, sandbox, {"login"}, env);
  EXPECT_EQ(login.exitCode, 0) << login.err;
  EXPECT_THAT(login.out, HasSubstr("Restarting the agent...\nVantle started (PID "));
  // The PID is kept from before the login: the old process must be gone, not merely replaced in
  // the PID file, or two agents would share one folder.
  EXPECT_TRUE(gone(started));
  EXPECT_TRUE(gw.waitEvent([](auto& e) { return fakes::FakeGateway::type(e) == "upgrade"; }, 30s));

  // The first copy stops what the second started.
  const pid_t restarted = pidOf(sandbox);
  RunOutput stop = runProgram(first, sandbox, {"stop"}, env);
  EXPECT_EQ(stop.out, "Stopping Vantle (PID " + std::to_string(restarted) + ")...\nStopped.\n") << stop.err;
  EXPECT_EQ(stop.exitCode, 0);
  EXPECT_TRUE(gone(restarted));

  // An upgrade run from the second copy replaces the agent the first one started.
  ASSERT_EQ(runProgram(first, sandbox, {"setup"}, env).exitCode, 0);
  const pid_t third = pidOf(sandbox);
  // The "release" is a small script that runs the second copy with the arguments it is given. The
  // upgrade calls the download with "install", so the installer is the real program, while the
  // asset stays small enough to write here.
  const std::string asset = "#!/bin/sh\nexec '" + second + "' \"$@\"\n";
  writeText(site.root() + "/vantle-linux-amd64", asset, 0644);
  // The size and checksum are computed from the script's text, since the upgrade refuses an asset
  // that does not match. The version differs from the running "dev", which is what makes it an
  // upgrade at all.
  writeText(site.root() + "/meta.json",
            R"({"version":"20991231","files":{"vantle-linux-amd64":{"size":)" + std::to_string(asset.size()) +
                R"(,"sha256":")" + sha256Hex(asset) + R"("}}})",
            0644);
  RunOutput upgrade = runProgram(second, sandbox, {"upgrade"}, env);
  EXPECT_EQ(upgrade.exitCode, 0) << upgrade.out << upgrade.err;
  EXPECT_THAT(upgrade.out, HasSubstr("Stopping existing agent...\n"));
  EXPECT_THAT(upgrade.out, HasSubstr("Agent started (PID "));
  // The agent the first copy started is gone and the PID file names another one, so the installer
  // run through the second copy found and replaced it.
  EXPECT_TRUE(gone(third));
  EXPECT_NE(pidOf(sandbox), third);
  stopAgent(sandbox, env);
}

TEST(CliInstall, InstallTwiceLeavesOneAgentAndAValidAutostartEntry) {
  HomeSandbox sandbox;
  writeLogin(sandbox);
  const std::string port = std::to_string(testutil::freePort());
  const std::vector<std::string> env = {"VANTLE_PORT=" + port, "VANTLE_GATEWAY_URL="};
  const std::string installed = sandbox.dataDir() + "/vantle-agent";
  const std::string entry = sandbox.dir / "config/autostart/vantle-agent.desktop";
  // A command-line copy the user keeps, refreshed by every install.
  (void)mkdirAll(sandbox.home() + "/bin", 0755);
  // The old content is three bytes, so the comparison with the built program further down can only
  // hold if the install really replaced this copy.
  writeText(sandbox.home() + "/bin/vantle", "old", 0755);

  RunOutput first = runVantle(sandbox, {"install"}, env);
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("Installing to " + installed + "\n"));
  EXPECT_THAT(first.out, HasSubstr("Updated CLI copy: " + sandbox.home() + "/bin/vantle\n"));
  EXPECT_THAT(first.out, HasSubstr("Autostart entry created: " + entry + "\n"));
  EXPECT_THAT(first.out, HasSubstr("Agent started (PID "));
  EXPECT_THAT(first.out, HasSubstr("  Binary:  " + installed + "\n"));
  EXPECT_THAT(first.out, Not(HasSubstr("Next: vantle login")));
  EXPECT_EQ(readText(installed), readText(kVantle));
  EXPECT_EQ(readText(sandbox.home() + "/bin/vantle"), readText(kVantle));
  EXPECT_EQ(modeOf(installed), 0755);
  // Compared as a whole, not by parts, so a new or lost key shows at once. This path has no
  // character that needs quoting and stands bare after Exec=; the test of quoted paths below
  // covers the others.
  EXPECT_EQ(readText(entry).value_or(""),
            "[Desktop Entry]\nType=Application\nName=Vantle Agent\n"
            "Comment=Vantle background agent for your phone\nExec=" + installed +
                " run\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // The exact text above could be wrong in the same way as the program, so the desktop's own
  // checker judges the format as well.
  auto validate = runWithTimeout({.argv = {"/usr/bin/desktop-file-validate", entry}}, 30s);
  ASSERT_TRUE(validate);
  EXPECT_EQ(validate->exitCode, 0) << validate->out << validate->err;
  const std::string pid1 = readText(pidFile(sandbox)).value_or("");
  ASSERT_FALSE(pid1.empty());

  // Again, and then from the installed copy itself as an update's installer: the running
  // agent is stopped (and has exited) before the new one starts, and nothing else changes.
  RunOutput second = runVantle(sandbox, {"install"}, env);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("Stopping existing agent...\n"));
  const std::string pid2 = readText(pidFile(sandbox)).value_or("");
  // Runs the installed file itself, so source and target are the same path. The copy must be
  // skipped ("Binary already at"), and the later comparison with the built program shows that it
  // was not truncated. With --from-update the summary is left out.
  SpawnOptions again{.argv = {installed, "install", "--from-update"}, .env = vantleEnv(sandbox, env)};
  auto third = runWithTimeout(again, 60s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->exitCode, 0) << third->out << third->err;
  EXPECT_THAT(third->out, ::testing::StartsWith("[update] installing Vantle dev\n"));
  EXPECT_THAT(third->out, HasSubstr("Binary already at " + installed + "\n"));
  EXPECT_THAT(third->out, HasSubstr("Stopping existing agent...\n"));
  EXPECT_THAT(third->out, HasSubstr("Agent started (PID "));
  EXPECT_THAT(third->out, Not(HasSubstr("  Binary:")));
  // Both earlier agents are checked by PID, because the final status would look right even if one
  // of them were still running without a PID file.
  EXPECT_FALSE(processAlive(std::atoi(pid1.c_str())));
  EXPECT_FALSE(processAlive(std::atoi(pid2.c_str())));
  EXPECT_EQ(readText(installed), readText(kVantle));
  EXPECT_THAT(runVantle(sandbox, {"status"}, env).out, HasSubstr("  Mode: autostart entry\n"));

  // Two at once: the second waits for the first and then replaces its agent; both succeed.
  std::vector<ChildProcess> both;
  // Both are spawned before either is read, so they overlap. Their standard input is closed, so
  // neither can wait for an answer.
  for (int i = 0; i < 2; ++i) {
    auto child = ChildProcess::Spawn({.argv = {kVantle, "install"}, .env = vantleEnv(sandbox, env)});
    ASSERT_TRUE(child);
    child->closeStdin();
    both.push_back(std::move(*child));
  }
  for (ChildProcess& child : both) {
    std::string out;
    char buf[4096];
    // Reads to the end of the output before waiting for the exit: a child whose pipe is full would
    // block in its write and not exit. Zero bytes mean the end, and an error ends the loop too.
    for (auto n = child.readStdout(buf, sizeof buf); n && *n > 0; n = child.readStdout(buf, sizeof buf)) out.append(buf, *n);
    EXPECT_EQ(child.WaitFor(120s), 0) << out;
    EXPECT_THAT(out, HasSubstr("Agent started (PID ")) << out;
  }
  // After the race the PID file has to name a running agent. Had the two mixed their steps, it
  // could name the one that was replaced.
  EXPECT_THAT(runVantle(sandbox, {"status"}, env).out, HasSubstr("Status: running (PID " + std::to_string(pidOf(sandbox))));
  stopAgent(sandbox, env);
  // The stop ends the agent but leaves the autostart entry, so `status` has to say that the agent
  // comes back at the next login.
  EXPECT_EQ(runVantle(sandbox, {"status"}, env).out,
            "Status: not running\n  Service: installed (will start on login)\n");
}

TEST(CliInstall, InstallStopsAnAgentWhosePIDFileIsGone) {
  HomeSandbox sandbox;
  writeLogin(sandbox);
  const std::string port = std::to_string(testutil::freePort());
  const std::vector<std::string> env = {"VANTLE_PORT=" + port, "VANTLE_GATEWAY_URL="};
  ASSERT_EQ(runVantle(sandbox, {"setup"}, env).exitCode, 0);
  const pid_t running = pidOf(sandbox);
  // The agent still runs and holds the port, but the file that names it is gone. The install has
  // to find it by other means; otherwise its new agent would meet a port in use and fail to start.
  ASSERT_TRUE(removeFile(pidFile(sandbox)));

  RunOutput install = runVantle(sandbox, {"install"}, env);
  EXPECT_EQ(install.exitCode, 0) << install.out << install.err;
  EXPECT_THAT(install.out, HasSubstr("Stopping existing agent...\n"));
  // The right side is read after the install, so this checks that the PID printed and the PID
  // stored agree, and the next line that the old agent has ended.
  EXPECT_THAT(install.out, HasSubstr("Agent started (PID " + std::to_string(pidOf(sandbox)) + ")"));
  EXPECT_TRUE(gone(running));
  stopAgent(sandbox, env);
}

TEST(CliInstall, AServerOfAnotherHomeOnThePortIsNotTakenForTheNewAgent) {
  HomeSandbox other;
  HomeSandbox sandbox;
  const int port = testutil::freePort();
  const std::vector<std::string> env = {"VANTLE_PORT=" + std::to_string(port), "VANTLE_GATEWAY_URL="};
  Server server(other, port);
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();

  // The other home's server answers on the port, so an install that only asked whether something
  // answers would report success. It has to see that its own agent did not come up, say so and
  // leave no PID file.
  RunOutput install = runVantle(sandbox, {"install"}, env);
  EXPECT_EQ(install.exitCode, 1) << install.err;
  EXPECT_THAT(install.err, HasSubstr("error: could not start agent: server did not start"));
  EXPECT_THAT(install.out, Not(HasSubstr("Agent started")));
  EXPECT_FALSE(pathExists(pidFile(sandbox)));
  // The foreign server takes the signal and exits 0, so the failed install had not stopped it.
  server.signal(SIGTERM);
  EXPECT_EQ(server.exitCode(), 0);
}

TEST(CliInstall, ExecOfTheAutostartEntryIsQuotedAndRefusesControlCharacters) {
  HomeSandbox sandbox;
  struct Case {
    std::string dataHome;  // the install folder's parent
    std::string exec;      // "" when refused
  };
  const std::string base = sandbox.dir / "d";
  // A percent sign is doubled, since Exec gives it a meaning. Inside quotes "$" and "\" get a
  // backslash, and the file format then doubles each backslash: "$" becomes two backslashes and
  // "$", and "\" becomes four. "100%" without a space needs no quotes. These paths go through
  // `env`, unlike the plain one in the first install test.
  for (const Case& c : std::vector<Case>{
           {base + "/it's $x \\ 100%", "env \"" + base + "/it's \\\\$x \\\\\\\\ 100%%/vantle/vantle-agent\" run"},
           {base + "/50% off", "env \"" + base + "/50%% off/vantle/vantle-agent\" run"},
           {base + "/100%", "env " + base + "/100%%/vantle/vantle-agent run"},
           {base + "/tab\there", ""}}) {
    (void)mkdirAll(c.dataHome, 0755);
    std::vector<std::string> env = vantleEnv(
        sandbox, {"VANTLE_PORT=" + std::to_string(testutil::freePort()), "VANTLE_GATEWAY_URL="});
    // Swaps the one entry that equals the sandbox's own data folder. The text has to match in
    // full: otherwise nothing is replaced and each case installs to the same plain path.
    std::ranges::replace(env, "XDG_DATA_HOME=" + (sandbox.dir / "data"), "XDG_DATA_HOME=" + c.dataHome);
    auto run = [&](const std::string& command) {
      // Runs with this changed environment; runVantle would build the sandbox's own again and lose
      // the data folder of the case. A program that could not run gives an empty result, which the
      // callers' checks then reject.
      auto r = runWithTimeout({.argv = {kVantle, command}, .env = env}, 60s);
      return r ? *r : RunOutput{};
    };
    RunOutput out = run("install");
    const std::string entry = sandbox.dir / "config/autostart/vantle-agent.desktop";
    if (c.exec.empty()) {
      EXPECT_THAT(out.err, HasSubstr("warning: cannot create autostart entry: executable path holds a control character"));
      // This holds only because each earlier case removes its entry at the end; one left over from
      // it would look like an entry written for the refused path.
      EXPECT_FALSE(pathExists(entry));
    } else {
      EXPECT_THAT(readText(entry).value_or(""), HasSubstr("\nExec=" + c.exec + "\n")) << out.out << out.err;
      auto validate = runWithTimeout({.argv = {"/usr/bin/desktop-file-validate", entry}}, 30s);
      ASSERT_TRUE(validate);
      EXPECT_EQ(validate->exitCode, 0) << validate->out << validate->err;
      // What a desktop does at login: the entry starts the installed agent.
      EXPECT_EQ(run("stop").exitCode, 0);
      // Not through runWithTimeout, which would end the launched agent with gio's group.
      auto launch = ChildProcess::Spawn({.argv = {"/usr/bin/gio", "launch", entry}, .env = env,
                                         .outputFile = sandbox.dir / "gio.log"});
      ASSERT_TRUE(launch);
      EXPECT_EQ(launch->WaitFor(30s), 0) << c.dataHome << readText(sandbox.dir / "gio.log").value_or("");
      bool up = false;
      // gio returns once it has launched the command, before the agent answers, so the status is
      // polled every 200 ms for up to a minute. That the agent comes up is the proof that the
      // quoting was undone to the right path.
      for (auto end = std::chrono::steady_clock::now() + 60s; !up && std::chrono::steady_clock::now() < end;) {
        up = run("status").out.starts_with("Status: running (PID ");
        if (!up) std::this_thread::sleep_for(200ms);
      }
      EXPECT_TRUE(up) << c.dataHome;
      (void)removeFile(entry);
    }
    // Also runs after the refused case, where there may or may not be an agent: `stop` exits 0 in
    // either case, and the next case starts with none.
    EXPECT_EQ(run("stop").exitCode, 0);
  }
}

TEST(CliInstall, ServiceSubcommands) {
  HomeSandbox sandbox;
  RunOutput none = runVantle(sandbox, {"service"});
  EXPECT_EQ(none.err, "vantle service: missing subcommand\nTry 'vantle service --help' for more information.\n");
  EXPECT_EQ(none.exitCode, 2);
  RunOutput restart = runVantle(sandbox, {"service", "restart"});
  EXPECT_EQ(restart.err, "vantle service: unknown subcommand 'restart'\nTry 'vantle service --help' for more information.\n");
  EXPECT_EQ(restart.exitCode, 2);
  RunOutput install = runVantle(sandbox, {"service", "install"});
  EXPECT_EQ(install.exitCode, 0);
  // The subcommand prints a unit for the user to save and does not install it: the path is that of
  // the program being run, quoted so that a space in it would not split the command.
  EXPECT_THAT(install.out, HasSubstr("  ExecStart=\"" + kVantle + "\" run\n"));
  EXPECT_THAT(install.out, HasSubstr("systemctl --user enable --now vantle.service"));
  // The autostart entry `install` writes is said, not denied.
  EXPECT_THAT(install.out, ::testing::StartsWith("`vantle install` starts the agent on login with an XDG autostart entry:\n  " +
                                                 sandbox.dir / "config/autostart/vantle-agent.desktop\n"));
  // The text names the entry's path, but only `vantle install` writes the file, so it must not
  // exist here, and the status below has to call it not installed.
  EXPECT_FALSE(pathExists(sandbox.dir / "config/autostart/vantle-agent.desktop"));
  EXPECT_EQ(runVantle(sandbox, {"service", "status"}).out,
            "Autostart entry: not installed\nFor a systemd user service: systemctl --user status vantle.service\n");
}

// HalfSentSite: a download site on loopback (plain http is allowed there) whose release
// comes in two halves: the first at once, the second only once the test lets it go.
class HalfSentSite {
 public:
  // The handler refers to this object, and requests can come only after listen() in the body, when
  // the members are set up. A failed listen leaves port 0, to which the client cannot connect, so
  // the test fails on its own checks.
  explicit HalfSentSite(std::string asset)
      : asset_(std::move(asset)), server_([this](Request& r, ResponseWriter& w) { serve(r, w); }) {
    port_ = server_.listen("127.0.0.1:0").value_or(0);
  }
  ~HalfSentSite() {
    // A handler may still be waiting for the second half. It is let go first, without sending, or
    // the shutdown would have to wait for a request that does not end by itself.
    release(false);
    server_.shutdown(5s);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // release: the second half is sent (`send`), or the reply ends without it.
  void release(bool send) {
    // Both flags are set under the lock, so the handler cannot wake with released_ set and the old
    // send_. A call before the handler waits is not lost either, because the wait looks at
    // released_ first.
    std::lock_guard lock(mu_);
    released_ = true;
    send_ = send;
    cv_.notify_all();
  }

 private:
  void serve(Request& r, ResponseWriter& w) {
    if (r.path() == "/meta.json") {
      (void)w.Write(R"({"version":"20991231","files":{"vantle-linux-amd64":{"size":)" + std::to_string(asset_.size()) +
                    R"(,"sha256":")" + sha256Hex(asset_) + R"("}}})");
      return;
    }
    // The length promised is the whole asset, so the client can show progress against it and knows
    // that a reply ending after the first half is incomplete.
    w.Header().set("Content-Length", std::to_string(asset_.size()));
    w.WriteHeader(200);
    (void)w.Write(std::string_view(asset_).substr(0, asset_.size() / 2));
    (void)w.Flush();
    std::unique_lock lock(mu_);
    // Bounded, so that a test that fails without letting go does not hold the handler forever. If
    // the time runs out, send_ is still false and the reply ends short.
    cv_.wait_for(lock, 120s, [this] { return released_; });
    if (send_) (void)w.Write(std::string_view(asset_).substr(asset_.size() / 2));
  }

  std::string asset_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false, send_ = false;
  // Declared after the mutex, the condition and the flags its handler uses, so it is destroyed
  // before them.
  HttpServer server_;
  int port_ = 0;
};

TEST(CliUpgrade, ADownloadShowsItsProgressAndEndsCleanlyWhenStoppedOrStalled) {
  HomeSandbox sandbox;
  // The bulk is one long line of "#", a comment to the shell, so the file is large enough to be
  // shown as 4.0 MB and still runs as a script that prints its own path and arguments.
  const std::string asset = "#!/bin/sh\necho \"installer: $0 $*\"\n" + std::string(4 << 20, '#') + "\n";
  // What is left in the data folder, where the download is kept. A folder that does not exist
  // counts as empty, since a cancelled upgrade need not have made it.
  const auto parts = [&] {
    auto left = listDir(sandbox.dataDir());
    return left ? *left : std::vector<std::string>{};
  };
  {
    // On a terminal: one line, redrawn, while the second half waits; Ctrl+C then ends the
    // download and leaves no partial file.
    HalfSentSite site(asset);
    TmuxConsole tty(vantleEnv(sandbox, {"VANTLE_UPDATE_URL=" + site.url()}), {kVantle, "upgrade"});
    ASSERT_TRUE(tty.waitFor(" of 4.0 MB (")) << tty.screen();
    tty.keys("C-c");
    // 130 is the shell's convention for an end by Ctrl+C, 128 plus the signal number 2, so a
    // script can tell a cancelled upgrade from a failed one, which exits 1.
    ASSERT_EQ(tty.exitCode(), 130) << tty.screen();
    EXPECT_THAT(tty.screen(), HasSubstr("Upgrade cancelled; nothing was installed.\n"));
    EXPECT_THAT(parts(), ::testing::IsEmpty());
  }
  {
    // A site that stops sending: given up on after the stall limit, nothing left behind.
    HalfSentSite site(asset);
    // The stall limit is lowered to 1 s for the test. It measures silence, not the total time: the
    // first half arrives at once, then nothing does, and the site would keep the connection open
    // far longer.
    RunOutput stalled = runVantle(sandbox, {"upgrade"}, {"VANTLE_UPDATE_URL=" + site.url(), "VANTLE_STALL_TIMEOUT=1"});
    EXPECT_EQ(stalled.exitCode, 1) << stalled.err;
    EXPECT_THAT(stalled.err, ::testing::EndsWith("error: download failed: the download site sent nothing for 1 s\n"));
    EXPECT_THAT(parts(), ::testing::IsEmpty());
  }
  {
    // Without a terminal nothing is drawn over itself, and the verified download is installed.
    HalfSentSite site(asset);
    auto child = ChildProcess::Spawn({.argv = {kVantle, "upgrade"}, .env = vantleEnv(sandbox, {"VANTLE_UPDATE_URL=" + site.url()})});
    ASSERT_TRUE(child);
    child->closeStdin();
    std::string out, err;
    char buf[4096];
    for (auto n = child->readStdout(buf, sizeof buf); n && *n > 0; n = child->readStdout(buf, sizeof buf)) {
      out.append(buf, *n);
      // The second half is let go only when the announcement has been read, which shows that it is
      // written out before the download ends. Later reads call this again, which changes nothing.
      if (out.find("Downloading...\n") != std::string::npos) site.release(true);
    }
    for (auto n = child->readStderr(buf, sizeof buf); n && *n > 0; n = child->readStderr(buf, sizeof buf)) err.append(buf, *n);
    EXPECT_EQ(child->WaitFor(120s), 0) << out << err;
    EXPECT_THAT(out, HasSubstr("installer: " + sandbox.dataDir() + "/vantle-update-20991231 install\n"));
    // A carriage return is what redraws a line on a terminal. In a file or pipe it would only
    // leave clutter, so the error stream must hold none.
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
  }
}

TEST(CliUpgrade, OnlyAVerifiedReleaseIsInstalled) {
  fakes::DownloadSite site;
  HomeSandbox sandbox;
  const std::string asset = "#!/bin/sh\necho \"installer: $0 $*\"\n";
  writeText(site.root() + "/vantle-linux-amd64", asset, 0644);
  const std::string sha = sha256Hex(asset);
  std::string upper = sha;
  // The same checksum in capitals: meta.json is compared as text in lower case, so this case is
  // refused as a mismatch and stands for a wrong checksum.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string download = sandbox.dataDir() + "/vantle-update-20991231";
  // The address ends in extra slashes on purpose; the manager has to drop them before it adds
  // "meta.json" and the asset's name.
  const std::vector<std::string> env = {"VANTLE_UPDATE_URL=" + site.url() + "//",
                                        "SSL_CERT_FILE=" + site.caFile()};
  struct Case {
    std::string meta;
    int exitCode;
    std::string expect;  // on standard output for 0, else on standard error
  };
  // The middle part shared by several cases: it follows an opened object with a version and stops
  // after the size, so that each case adds its own checksum and the closing brackets.
  const std::string files = R"(,"files":{"vantle-linux-amd64":{"size":)" + std::to_string(asset.size());
  // Each case replaces meta.json while the asset stays the same. The version becomes part of a
  // file name, so "../../x" is refused before it can lead out of the data folder. The stated sizes
  // bracket the limit: 3 GiB is over the 1 GiB allowed, and 5 bytes is less than the site really
  // sends.
  for (const Case& c : std::vector<Case>{
           {R"({"version":"dev"})", 0, "Already up to date (vdev).\n"},
           {R"({"version":"20991231","files":{"vantle-linux-amd64":{"size":3}}})", 1,
            "error: download failed: release asset vantle-linux-amd64 has no sha256 in meta.json\n"},
           {R"({"version":"20991231")" + files + R"(,"sha256":")" + upper + R"("}}})", 1,
            "error: download failed: download: sha256 mismatch\n"},
           {R"({"version":"../../x")" + files + R"(,"sha256":")" + sha + R"("}}})", 1,
            "error: download failed: release version is not usable as a file name\n"},
           // Refused on the size meta.json states, before a byte is fetched; a site that
           // sends more than it stated is cut off there.
           {R"({"version":"20991231","files":{"vantle-linux-amd64":{"size":3221225472,"sha256":")" + sha + R"("}}})", 1,
            "error: download failed: release asset of 3221225472 bytes is larger than 1073741824 bytes\n"},
           {R"({"version":"20991231","files":{"vantle-linux-amd64":{"size":5,"sha256":")" + sha + R"("}}})", 1,
            "error: download failed: download: the site sent more than the 5 bytes meta.json states\n"},
           {R"({"version":"20991231")" + files + R"(,"sha256":")" + sha + R"("}}})", 0,
            "New version available: dev → 20991231\nDownloading...\ninstaller: " + download +
                " install\n"}}) {
    writeText(site.root() + "/meta.json", c.meta, 0644);
    RunOutput out = runVantle(sandbox, {"upgrade"}, env);
    EXPECT_EQ(out.exitCode, c.exitCode) << c.meta << out.err;
    EXPECT_THAT(c.exitCode == 0 ? out.out : out.err, HasSubstr(c.expect)) << c.meta;
    // Also checked after the case that succeeds: the download is removed once its installer has
    // run. The installer here only prints a line, so the folder must be empty in every case.
    EXPECT_FALSE(pathExists(download)) << c.meta;
    auto left = listDir(sandbox.dataDir());
    EXPECT_TRUE(!left || left->empty()) << c.meta;
  }

  // The installer's output shows as it comes: this one goes on only once its first line
  // has been seen.
  const std::string waiting =
      "#!/bin/sh\necho 'installer: waiting'\ni=0\n"
      "while [ ! -e \"$HOME/go\" ] && [ $i -lt 300 ]; do /bin/sleep 0.1; i=$((i+1)); done\n"
      "if [ -e \"$HOME/go\" ]; then echo 'installer: went on'; else echo 'installer: gave up'; fi\n";
  writeText(site.root() + "/vantle-linux-amd64", waiting, 0644);
  writeText(site.root() + "/meta.json",
            R"({"version":"20991231","files":{"vantle-linux-amd64":{"size":)" + std::to_string(waiting.size()) +
                R"(,"sha256":")" + sha256Hex(waiting) + R"("}}})",
            0644);
  // Spawned and read piece by piece, because a helper that returns the output at the end could not
  // show when a line arrived.
  auto upgrade = ChildProcess::Spawn({.argv = {kVantle, "upgrade"}, .env = vantleEnv(sandbox, env)});
  ASSERT_TRUE(upgrade);
  upgrade->closeStdin();
  std::string shown;
  char buf[4096];
  // Leaves the loop when the installer's first line has come, or at the end of the output if it
  // never does; the test then goes on to the final check and fails there instead of hanging.
  while (shown.find("installer: waiting\n") == std::string::npos) {
    auto n = upgrade->readStdout(buf, sizeof buf);
    if (!n || *n == 0) break;
    shown.append(buf, *n);
  }
  // Lets the installer go on. It looks for this file every 0.1 s, at most 300 times, about 30 s.
  // If the manager held the output back until the end, the file would be made too late and the
  // script would print "gave up".
  writeText(sandbox.home() + "/go", "", 0600);
  for (;;) {
    auto n = upgrade->readStdout(buf, sizeof buf);
    if (!n || *n == 0) break;
    shown.append(buf, *n);
  }
  EXPECT_EQ(upgrade->WaitFor(60s), 0);
  EXPECT_THAT(shown, HasSubstr("installer: waiting\ninstaller: went on\n"));

  // Plain http only to a loopback address; an untrusted certificate is refused.
  RunOutput http = runVantle(sandbox, {"upgrade"}, {"VANTLE_UPDATE_URL=http://192.0.2.1/dl"});
  // The address is refused for its scheme before anything is sent, so the test does not depend on
  // the network or wait for a connection to time out.
  EXPECT_EQ(http.exitCode, 1);
  EXPECT_THAT(http.err, HasSubstr("error: cannot reach update server: refusing http://192.0.2.1/dl/meta.json: "
                                  "the update site must use https"));
  // Without SSL_CERT_FILE the test site's own authority is unknown to the program, so the site
  // that served the upgrades above is now refused.
  RunOutput untrusted = runVantle(sandbox, {"upgrade"}, {"VANTLE_UPDATE_URL=" + site.url()});
  EXPECT_EQ(untrusted.exitCode, 1);
  EXPECT_THAT(untrusted.err, HasSubstr("error: cannot reach update server: "));
}

// kNeedsBoth: what remote access needs while the gateway and the hosted web app in force
// are the build's placeholders.
const std::string kNeedsBoth =
    "remote access needs VANTLE_GATEWAY_URL (the gateway's wss://…/tunnel URL) and VANTLE_APP_URL (the hosted web "
    "app's https:// address): a .invalid address is a placeholder and never resolves";
// Used where only the gateway is missing. The three texts are separate so that each case can
// demand exactly the variable still needed: naming one that is already set would send the user the
// wrong way.
const std::string kNeedsGateway =
    "remote access needs VANTLE_GATEWAY_URL (the gateway's wss://…/tunnel URL): a .invalid address is a "
    "placeholder and never resolves";
const std::string kNeedsWebApp =
    "remote access needs VANTLE_APP_URL (the hosted web app's https:// address): a .invalid address is a "
    "placeholder and never resolves";
// Ends with its newline, unlike the texts around it, because the reason follows it on a line of
// its own.
const std::string kShareNeeds = "share needs the cloud gateway (the phone downloads from it) and none is configured.\n";
const std::string kUpdatesNeed =
    "updates need VANTLE_UPDATE_URL (the download site's https:// address): a .invalid address is a placeholder "
    "and never resolves";

TEST(CliRemoteAccess, PlaceholderAddressesAreNotConfiguredAndNeverAsked) {
  HomeSandbox sandbox;
  const std::string port = "VANTLE_PORT=" + std::to_string(testutil::freePort());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;       // the whole error stream; for `stamped`, after "error: "
    bool stamped = false;  // an error line: "error: " first
    std::string out = "";
    int exitCode = 1;
  };
  // The cases take one address away at a time. A host counts as a placeholder whatever its case
  // and with a final dot, as DNS reads names, hence "GW.example.INVALID.". `status` gives its
  // answer on standard output and only a note on the error stream, so its exit code stays 0.
  for (const Case& c : std::vector<Case>{
           {{"login"}, {}, kNeedsBoth + "\n", true},
           {{"login", "--browser"}, {}, kNeedsBoth + "\n", true},
           {{"login"}, {"VANTLE_GATEWAY_URL=wss://gw.example.invalid/tunnel"}, kNeedsGateway + "\n", true},
           // Another gateway domain is a real built-in gateway; the login's origin, the
           // hosted web app, is still a placeholder.
           {{"login"}, {"VANTLE_GATEWAY_DOMAIN=gateway.vantle.test"}, kNeedsWebApp + "\n", true},
           {{"share", "--list"}, {}, kShareNeeds + kNeedsGateway + "\n"},
           {{"share", "--list"}, {"VANTLE_GATEWAY_URL=wss://GW.example.INVALID./tunnel"}, kShareNeeds + kNeedsGateway + "\n"},
           // status says it and exits as always.
           {{"status"}, {port}, "note: " + kNeedsBoth + "\n", false, "Status: not running\n", 0},
           {{"status"}, {port, "VANTLE_GATEWAY_URL=ws://127.0.0.1:9/tunnel"}, "note: " + kNeedsWebApp + "\n", false,
            "Status: not running\n", 0},
           {{"upgrade"}, {}, "error: " + kUpdatesNeed + "\n"},
           {{"upgrade"}, {"VANTLE_UPDATE_URL=https://dl.example.invalid/dl/"}, "error: " + kUpdatesNeed + "\n"}}) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    for (const auto& e : c.env) label += e + " ";
    RunOutput run = runVantle(sandbox, c.args, c.env);
    EXPECT_EQ(run.exitCode, c.exitCode) << label;
    // Both streams are compared as a whole, so a line from an attempt to connect, such as a failed
    // lookup, would show up as a difference.
    EXPECT_EQ(run.out, c.out) << label;
    if (c.stamped) {
      // Said as the other commands say their errors, not as a log line with a time.
      EXPECT_EQ(run.err, "error: " + c.err) << label;
    } else {
      EXPECT_EQ(run.err, c.err) << label;
    }
  }
  // Nothing was asked, so nothing was stored.
  EXPECT_FALSE(pathExists(sandbox.configDir() + "/credentials.json"));
  EXPECT_FALSE(pathExists(sandbox.configFile()));

  // The addresses of a real remote access take the placeholders' place: help names
  // what is still missing.
  const RunOutput placeholders = runVantle(sandbox, {"help"});
  EXPECT_THAT(placeholders.out, HasSubstr("  VANTLE_APP_URL        Hosted web app address (https://...)\n"));
  // Where the user acts, never a placeholder: what is not configured and what to set.
  EXPECT_THAT(placeholders.out, HasSubstr("Tunnel URL (not configured: set VANTLE_APP_URL)"));
  // Read with the breaks of its wrapping at 80 columns taken out.
  const std::string joined = std::regex_replace(placeholders.out, std::regex("\n +"), " ");
  EXPECT_THAT(joined, HasSubstr("Generates a device code - enter it at the gateway's /auth/device page (not configured: "
                                "set VANTLE_GATEWAY_URL)"));
  EXPECT_THAT(joined, HasSubstr("Download the latest version from the download site and install it (not configured: "
                                "set VANTLE_UPDATE_URL)."));
  EXPECT_THAT(joined, HasSubstr("Access from your phone at the hosted web app (not configured: set VANTLE_APP_URL) or "
                                "via native iOS/Android"));
  EXPECT_THAT(joined, HasSubstr("Downloads the latest binary from the download site (not configured: set "
                                "VANTLE_UPDATE_URL), stops the old agent,"));
  EXPECT_THAT(placeholders.out, Not(HasSubstr("vantle.invalid")));
  EXPECT_THAT(joined, ::testing::EndsWith("\n\nNote: " + kNeedsBoth + ".\nNote: " + kUpdatesNeed + ".\n"));
  // The gateway domain alone supplies both the gateway and the download site, so with the web app
  // set nothing is missing and no note may remain. The final slash of the web app's address is
  // dropped where it is shown.
  const RunOutput real = runVantle(sandbox, {"help"}, {"VANTLE_GATEWAY_DOMAIN=gateway.vantle.test",
                                                       "VANTLE_APP_URL=https://app.vantle.test/"});
  EXPECT_THAT(real.out, HasSubstr("Tunnel URL (https://app.vantle.test)"));
  const std::string realJoined = std::regex_replace(real.out, std::regex("\n +"), " ");
  EXPECT_THAT(realJoined, HasSubstr("enter it at gateway.vantle.test/auth/device from any browser"));
  EXPECT_THAT(realJoined, HasSubstr("Download the latest version from gateway.vantle.test and install it. Checks"));
  EXPECT_THAT(real.out, HasSubstr("Access from your phone at https://app.vantle.test or via native iOS/Android\n"));
  EXPECT_THAT(real.out, Not(HasSubstr("Note: ")));
}

TEST(CliRemoteAccess, TheFirstStartSaysWhatTheLoginNeedsAndStatusSaysTheTunnelIsNotConfigured) {
  HomeSandbox sandbox;
  const std::string port = std::to_string(testutil::freePort());
  const std::vector<std::string> env = {"VANTLE_PORT=" + port};
  {
    TmuxConsole tty(vantleEnv(sandbox, env), {kVantle});
    ASSERT_EQ(tty.exitCode(), 0) << tty.screen();
    EXPECT_THAT(tty.screen(), HasSubstr("Vantle started (PID "));
    // The ellipsis may not show on the console: the text on either side of it.
    EXPECT_THAT(tty.screen(), HasSubstr("Local only for now: remote access needs VANTLE_GATEWAY_URL (the "
                                        "gateway's wss://"));
    EXPECT_THAT(tty.screen(), HasSubstr("/tunnel URL) and VANTLE_APP_URL (the hosted web app's https:// address): a "
                                        ".invalid address is a placeholder and never resolves; then run `vantle login`."));
    EXPECT_THAT(tty.screen(), Not(HasSubstr("Account connection skipped")));
  }
  // Said once: a later start on a console has nothing to add.
  {
    // The agent from the first block is still running and there is still no login. The advice must
    // nevertheless be left out, as it belongs to the start that brought the agent up.
    TmuxConsole tty(vantleEnv(sandbox, env), {kVantle, "start"});
    ASSERT_EQ(tty.exitCode(), 0) << tty.screen();
    EXPECT_THAT(tty.screen(), HasSubstr("Vantle is already running (PID "));
    EXPECT_THAT(tty.screen(), Not(HasSubstr("remote access")));
  }
  // Built once, since one agent runs through all the cases: only the tunnel line and the note may
  // differ between them.
  const std::string running = "Status: running (PID " + std::to_string(pidOf(sandbox)) +
                              ")\n  Version: dev\n  Mode: daemon\n  http://localhost:" + port + "\n";
  struct Case {
    std::vector<std::string> env;
    bool login;
    std::string tunnel;  // the status's tunnel line
    std::string note;    // what remote access needs, the last line
  };
  // The order of the checks shows here: a missing address is reported first, with or without a
  // login. Only when both addresses are real does the login decide between the web app's address
  // and the request to log in. Slashes at the end of the address are not shown.
  for (const Case& c : std::vector<Case>{
           {{}, false, "not configured", kNeedsBoth},
           {{}, true, "not configured", kNeedsBoth},
           {{"VANTLE_GATEWAY_URL=ws://127.0.0.1:9/tunnel"}, true, "not configured", kNeedsWebApp},
           {{"VANTLE_APP_URL=https://app.vantle.test//"}, true, "not configured", kNeedsGateway},
           {{"VANTLE_GATEWAY_URL=ws://127.0.0.1:9/tunnel", "VANTLE_APP_URL=https://app.vantle.test//"}, true,
            "https://app.vantle.test", ""},
           {{"VANTLE_GATEWAY_URL=ws://127.0.0.1:9/tunnel", "VANTLE_APP_URL=https://app.vantle.test"}, false,
            "not connected (run 'vantle login')", ""}}) {
    // Each case sets the login it needs or removes the one before it. The agent is not restarted,
    // so the tunnel line has to follow from the files and variables the manager reads at the time.
    if (c.login) {
      writeLogin(sandbox);
    } else {
      (void)removeFile(sandbox.configDir() + "/credentials.json");
    }
    std::vector<std::string> statusEnv = env;
    // The case's variables go to the `status` command alone; the agent keeps the environment it
    // was started with.
    statusEnv.insert(statusEnv.end(), c.env.begin(), c.env.end());
    RunOutput status = runVantle(sandbox, {"status"}, statusEnv);
    EXPECT_EQ(status.out, running + "  Tunnel: " + c.tunnel + "\n") << c.tunnel << " " << c.note;
    EXPECT_EQ(status.err, c.note.empty() ? "" : "note: " + c.note + "\n");
    // A running agent is status 0, configured or not.
    EXPECT_EQ(status.exitCode, 0) << c.note;
  }
  stopAgent(sandbox, env);
}

TEST(CliRemoteAccess, TheAddressesALoginLearnsServeAnAgentStartedWithoutTheShellsEnvironment) {
  LoginFixture f;
  ASSERT_TRUE(f.gw.ok()) << f.gw.error();
  fakes::DownloadSite site;
  writeText(site.root() + "/meta.json", R"({"version":"dev"})", 0644);
  ASSERT_TRUE(f.gw.command(
      {{"cmd", "set"},
       {"restStatus", {{"/auth/device/code", deviceCode("https://login.example/d", 60, 1)},
                       {"/auth/device/poll", boost::json::object{{"status", 200},
                                                                 {"body", {{"status", "completed"}, {"token", "tok-2"}, {"slug", "acct"}}}}}}}}));
  // The addresses are given only to this command. The agent and the commands after it run without
  // them, so whatever they know must have been saved by the login, as an entry started by the
  // desktop would need.
  RunOutput login = runVantle(f.sandbox, {"login"},
                              f.env({"VANTLE_APP_URL=https://app.vantle.test/", "VANTLE_UPDATE_URL=" + site.url()}));
  ASSERT_EQ(login.exitCode, 0) << login.err;
  const std::string saved = readText(f.sandbox.configFile()).value_or("");
  EXPECT_THAT(saved, HasSubstr("\"appURL\": \"https://app.vantle.test/\""));
  EXPECT_THAT(saved, HasSubstr("\"updateURL\": \"" + site.url() + "\""));

  // As the autostart entry starts it: none of the variables, only config.json.
  const int port = testutil::freePort();
  Server agent(f.sandbox, port);
  ASSERT_TRUE(waitHealthy(agent, port)) << agent.err();
  // The server is healthy before its tunnel is open, so the log is polled for the line. Running
  // out of time ends the loop quietly, and the check after it then prints the log.
  for (auto end = std::chrono::steady_clock::now() + 30s;
       agent.err().find("[tunnel] open on your phone:") == std::string::npos && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  // The saved address keeps its final slash, so the link shows that it is joined without doubling
  // it.
  EXPECT_THAT(agent.err(), HasSubstr("[tunnel] open on your phone: https://app.vantle.test/login\n"));
  EXPECT_THAT(agent.err(), Not(HasSubstr("remote access needs")));
  RunOutput status = runVantle(f.sandbox, {"status"}, {"VANTLE_PORT=" + std::to_string(port)});
  EXPECT_THAT(status.out, HasSubstr("  Tunnel: https://app.vantle.test\n"));
  EXPECT_EQ(status.exitCode, 0) << status.err;
  // Only the test site's certificate is passed. The address of the site comes from config.json;
  // without it the command would fail with the note on what updates need.
  RunOutput upgrade = runVantle(f.sandbox, {"upgrade"}, {"SSL_CERT_FILE=" + site.caFile()});
  EXPECT_EQ(upgrade.exitCode, 0) << upgrade.err;
  EXPECT_THAT(upgrade.out, HasSubstr("Already up to date (vdev).\n"));
  // The variable still wins over the file.
  RunOutput other = runVantle(f.sandbox, {"status"}, {"VANTLE_PORT=" + std::to_string(port),
                                                      "VANTLE_APP_URL=https://other.vantle.test"});
  EXPECT_THAT(other.out, HasSubstr("  Tunnel: https://other.vantle.test\n"));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.exitCode(), 0);
}

TEST(CliRemoteAccess, TheServerDialsNoPlaceholderGatewayAndSaysSoOnce) {
  HomeSandbox sandbox;
  writeLogin(sandbox);
  // What a login of an earlier build saved.
  writeText(sandbox.configFile(), R"({"gatewayURL":"wss://gateway.vantle.invalid/tunnel"})", 0600);
  const int port = testutil::freePort();
  Server server(sandbox, port);
  // Health is asked for first, so the missing gateway is shown not to stop the server from serving
  // locally.
  ASSERT_TRUE(waitHealthy(server, port)) << server.err();
  server.signal(SIGTERM);
  // The log is read only after the server has exited, so it is complete: a message repeated late,
  // or a tunnel attempt during the shutdown, would be in it.
  ASSERT_EQ(server.exitCode(), 0) << server.err();
  const std::string log = server.err();
  size_t said = 0;
  // Counts the occurrences by searching on from one past the last hit. The text must appear
  // exactly once: none would leave the user without a reason, more would mean that the server
  // repeats it.
  for (size_t at = log.find(kNeedsBoth); at != std::string::npos; at = log.find(kNeedsBoth, at + 1)) ++said;
  EXPECT_EQ(said, 1u) << log;
  EXPECT_THAT(log, HasSubstr(" gateway: off\n"));  // so no tunnel, push or telemetry
  EXPECT_THAT(log, Not(HasSubstr("[tunnel]")));
}

}  // namespace
}  // namespace vantle
