// End-to-end: Codex sessions of `vantle run` driven as the phone drives them: permissions
// answered, a stop during a running command, a steer, sandboxed commands, and what the
// history keeps of a failed or stopped turn, also across a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/process.h"
#include "agent/platform/test_support.h"
#include "e2e_support.h"
#include "running_server.h"
#include "tests/fakes/fake_responses_server.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSession = "6c2d3a9e-5b7d-4c1e-8a2b-9d0e1f2a3b4c";

// messages: the session's history as the phone reads it.
std::string messages(const Running& s) { return body(s.get("/v2/sessions/" + kSession + "/messages")); }

json::object parsed(const std::optional<std::string>& text) {
  auto v = jsonParse(text.value_or(""));
  return v && v->is_object() ? v->as_object() : json::object{};
}

// shown: the history, one line per message (shownMessages).
std::vector<std::string> shown(const Running& s) {
  const json::object reply = parsed(messages(s));
  const json::value* list = jsonField(reply, "messages");
  return shownMessages(list && list->is_array() ? list->as_array() : json::array{});
}

// RealCodexSession: `vantle run` on the real Codex CLI and the fake Responses API, with an
// idle Codex session (kSession) in the project "app" that the phone drives.
struct RealCodexSession {
  explicit RealCodexSession(const std::string& mode = "default") {
    EXPECT_TRUE(mkdirAll(project, 0755));
    EXPECT_TRUE(mkdirAll(codexHome, 0700));
    EXPECT_TRUE(mkdirAll(tmp, 0700));
    EXPECT_TRUE(writeFileInPlace(codexHome + "/config.toml", testing::codexConfigToml(api), 0600));
    const std::string meta = writeQueuedSession(
        sandbox, {.id = kSession, .name = "codex", .project = project, .prompt = "", .backend = "codex"});
    auto v = jsonParse(readFile(meta).value_or(""));
    EXPECT_TRUE(v && v->is_object());
    json::object o = v->as_object();
    o.erase("queue");
    o.erase("acceptedMsgSeq");
    o["permissionMode"] = mode;
    // A model the CLI's catalogue does not know gets the plain shell tool, which asks.
    o["model"] = "vantle-test-model";
    EXPECT_TRUE(writeFileInPlace(meta, jsonEncode(o), 0600));
  }
  // send: a message from the phone; the reply's status (its msgSeq in sentSeq).
  int send(const std::string& text) {
    Reply r = agent->post("/v2/sessions/" + kSession + "/send",
                          jsonEncode(json::object{{"txnId", "t" + std::to_string(++sent)}, {"text", text}}));
    sentSeq = toInt64(jsonField(parsed(body(r)), "msgSeq"));
    return r.status;
  }
  // stopOnce: once the turn's command has made `file` in the project, the phone stops the
  // turn; the outcome of its end.
  std::string stopOnce(const std::string& file) {
    if (!vantle::testing::waitUntil([&] { return pathExists(project + "/" + file); }, 150s)) {
      return "no " + file + ": " + agent->server.err();
    }
    EXPECT_EQ(agent->post("/v2/sessions/" + kSession + "/stop", "").status, 200);
    return turnDone();
  }
  // turnDone: the outcome of the next turn that ends.
  std::string turnDone() { return jsonString(parsed(events->next("turn_done", kSession, 150s)), "outcome"); }

  // start: `vantle run`, with TMPDIR unless `withTmpDir` is false (as a user's desktop
  // session may start it), on the real CLI unless `codex` names another program.
  void start(bool withTmpDir = true, std::string codex = "") {
    if (codex.empty()) codex = std::string(VANTLE_SOURCE_DIR) + "/.tools/npm/node_modules/.bin/codex";
    std::vector<std::string> env = {"VANTLE_CODEX_BIN=" + codex, "CODEX_HOME=" + codexHome, "FAKE_KEY=test"};
    if (withTmpDir) env.push_back("TMPDIR=" + tmp);
    agent.emplace(sandbox, env);
    events.emplace(agent->port, agent->token);
  }
  // stop: the agent ends as a signal ends it.
  void stop() {
    agent->server.signal(SIGTERM);
    EXPECT_TRUE(agent->server.exitCode(30s).has_value());
    events.reset();
    agent.reset();
  }
  // restart: the agent ends as a signal ends it and starts again (on `codex`, as start).
  void restart(const std::string& codex = "") {
    stop();
    start(true, codex);
    EXPECT_TRUE(agent->ready) << agent->server.err();
  }

  testing::FakeResponsesServer api;
  HomeSandbox sandbox;
  std::string project = sandbox.dir / "projects/app";
  std::string codexHome = sandbox.dir / "codex-home";
  std::string tmp = sandbox.dir / "tmp";
  std::optional<Running> agent;
  std::optional<Events> events;
  int sent = 0;
  int64_t sentSeq = 0;
};

TEST(CodexSession, ATurnWhoseAppServerDiedKeepsItsErrorInTheHistory) {
  HomeSandbox sandbox;
  const std::string project = sandbox.dir / "projects/app";
  ASSERT_TRUE(mkdirAll(project, 0755));
  const std::string history = sandbox.dir / "history.json";
  ASSERT_TRUE(writeFileInPlace(history, R"({"items":[],"turns":[]})", 0600));
  const std::string meta = writeQueuedSession(
      sandbox, {.id = kSession, .name = "dies", .project = project, .prompt = "hello", .backend = "codex"});
  Running s(sandbox, {"VANTLE_CODEX_BIN=" + std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_codex_app_server.js",
                      "FAKE_CODEX_MODE=die", "FAKE_CODEX_HISTORY=" + history});
  ASSERT_TRUE(s.ready) << s.server.err();
  json::object saved = waitForTurnEnd(meta);
  ASSERT_FALSE(saved.empty()) << s.server.err();
  EXPECT_EQ(saved["lastTurn"].at("outcome"), "error");
  // The thread never recorded the failure: the agent keeps it.
  EXPECT_THAT(messages(s), HasSubstr("codex app-server exited mid-turn")) << s.server.err();
}

// killAppServer: ends the Codex app server that `agent` runs (the direct child whose command
// line names codex) as a crash ends it, with its process group.
bool killAppServer(const Running& agent) {
  const pid_t parent = agent.server.pid();
  for (const std::string& entry : listDir("/proc").value_or(std::vector<std::string>{})) {
    const pid_t pid = std::atoi(entry.c_str());
    if (pid <= 0) continue;
    const std::string stat = readFile("/proc/" + entry + "/stat").value_or("");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || std::atoi(stat.c_str() + std::min(paren + 4, stat.size())) != parent) continue;
    if (readFile("/proc/" + entry + "/cmdline").value_or("").find("codex") == std::string::npos) continue;
    return ::kill(-pid, SIGKILL) == 0;
  }
  return false;
}

// A reply streams when its app server ends: the reply that had come stays, once and marked
// interrupted, and why it ended follows, live and after a restart. An app server that dies
// ends the turn with its error; the agent's own shutdown (SIGTERM, which closes the app
// server after the grace period) ends it interrupted, saying that the agent stopped.
TEST(CodexSession, ATurnWhoseAppServerEndsKeepsThePartialAndWhy) {
  struct Case {
    bool agentStops;
    std::string outcome, why, notWhy;
  } cases[] = {
      {false, "error", "codex app-server exited mid-turn", "The agent stopped"},
      {true, "interrupted", "The agent stopped while this turn was running", "exited mid-turn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    RealCodexSession run("bypassPermissions");
    run.start();
    ASSERT_TRUE(run.agent->ready) << run.agent->server.err();
    ASSERT_EQ(run.send("[slow] count"), 200);
    ASSERT_TRUE(run.events->next("stream", "tick 2 ", 150s)) << run.agent->server.err();
    if (c.agentStops) {
      run.agent->server.signal(SIGTERM);
      ASSERT_TRUE(run.agent->server.exitCode(60s).has_value()) << run.agent->server.err();
      EXPECT_THAT(run.agent->server.err(), Not(HasSubstr(c.notWhy)));
      const json::object saved =
          parsed(readFile(run.sandbox.dataDir() + "/.sessions/" + kSession + ".meta.json").value_or(""));
      ASSERT_TRUE(saved.contains("lastTurn")) << run.agent->server.err();
      EXPECT_EQ(jsonString(saved.at("lastTurn").as_object(), "outcome"), c.outcome) << run.agent->server.err();
      run.events.reset();
      run.agent.reset();
      run.start();
      ASSERT_TRUE(run.agent->ready) << run.agent->server.err();
    } else {
      ASSERT_TRUE(killAppServer(*run.agent));
      EXPECT_EQ(run.turnDone(), c.outcome) << run.agent->server.err();
    }
    std::vector<std::string> cut;
    // A stopped turn's partial gives way to the next turn; a failed one's stays, with why.
    std::vector<std::string> whens = {"live", "after a restart"};
    if (!c.agentStops) whens.push_back("after the next turn");
    for (const std::string& when : whens) {
      SCOPED_TRACE(when);
      const std::vector<std::string> history = shown(*run.agent);
      EXPECT_EQ(countLines(history, "assistant interrupted: tick 1 tick 2 "), 1) << ::testing::PrintToString(history);
      EXPECT_EQ(countLines(history, "tick 1 "), 1) << ::testing::PrintToString(history);
      EXPECT_EQ(countLines(history, c.why), 1) << ::testing::PrintToString(history);
      EXPECT_EQ(countLines(history, c.notWhy), 0) << ::testing::PrintToString(history);
      if (when == "live") {
        cut = history;
        run.restart();
      } else if (when == "after a restart") {
        ASSERT_EQ(run.send("Say hello."), 200);
        EXPECT_EQ(run.turnDone(), "ok") << run.agent->server.err();
      } else {
        ASSERT_GE(history.size(), cut.size()) << ::testing::PrintToString(history);
        EXPECT_EQ(std::vector<std::string>(history.begin(), history.begin() + cut.size()), cut)
            << ::testing::PrintToString(history);
        EXPECT_THAT(history, Contains(std::to_string(run.sentSeq) + " user complete: Say hello."));
      }
    }
  }
}

TEST(CodexSession, ThePhoneAllowsDeniesAndAllowsAlways) {
  RealCodexSession run;
  run.start();
  ASSERT_TRUE(run.agent->ready) << run.agent->server.err();
  for (const std::string behavior : {"allow", "deny", "allowAlways"}) {
    SCOPED_TRACE(behavior);
    ASSERT_EQ(run.send("[shell] list for " + behavior), 200);
    json::object prompt = parsed(run.events->next("permission_request", R"("toolName":"Bash")", 150s));
    ASSERT_FALSE(prompt.empty()) << run.agent->server.err();
    Reply answered = run.agent->post("/v2/sessions/" + kSession + "/permission",
                                     jsonEncode(json::object{{"behavior", behavior}, {"requestId", prompt["requestId"]}}));
    EXPECT_EQ(answered.status, 200) << body(answered);
    EXPECT_EQ(run.turnDone(), "ok") << run.agent->server.err();
  }
  // Allowed for the session: the same command runs again without asking.
  ASSERT_EQ(run.send("[shell] list again"), 200);
  EXPECT_EQ(run.turnDone(), "ok") << run.agent->server.err();
  // What ran is in the history: the output of the three allowed runs, the refusal.
  const std::string history = messages(*run.agent);
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = history.find(part); at != std::string::npos; at = history.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(R"({"type":"text","text":"one\ntwo"})"), 3u) << history;
  EXPECT_EQ(count("rejected by user"), 1u) << history;
  // Each turn's last reply carries the turn's token counts, as the live footer showed them.
  EXPECT_EQ(count(R"("usage":{"in":)"), 4u) << history;
}

// runsIn: some process works in `folder` (a sandboxed command has a process ID of its own
// namespace, so it is found by its working folder).
bool runsIn(const std::string& folder) {
  for (const std::string& entry : listDir("/proc").value_or(std::vector<std::string>{})) {
    if (std::atoi(entry.c_str()) <= 0) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + entry + "/cwd", ec) == folder) return true;
  }
  return false;
}

// In the default mode the command waits for its approval, and Codex names no process for
// it until then; the stop ends it all the same.
TEST(CodexSession, StopDuringARunningCommandEndsTheCommand) {
  for (const std::string mode : {"default", "bypassPermissions"}) {
    SCOPED_TRACE(mode);
    RealCodexSession run(mode);
    run.start();
    ASSERT_TRUE(run.agent->ready) << run.agent->server.err();
    ASSERT_EQ(run.send("[long] wait"), 200);
    if (mode == "default") {
      json::object prompt = parsed(run.events->next("permission_request", R"("toolName":"Bash")", 150s));
      ASSERT_FALSE(prompt.empty()) << run.agent->server.err();
      Reply allowed = run.agent->post("/v2/sessions/" + kSession + "/permission",
                                      jsonEncode(json::object{{"behavior", "allow"}, {"requestId", prompt["requestId"]}}));
      ASSERT_EQ(allowed.status, 200) << body(allowed);
    }
    // The command runs on past its start in the project, then would create late.txt.
    ASSERT_TRUE(vantle::testing::waitUntil([&] { return pathExists(run.project + "/long.ready"); }, 150s))
        << run.agent->server.err();
    EXPECT_TRUE(runsIn(run.project));
    EXPECT_EQ(run.stopOnce("long.ready"), "interrupted") << run.agent->server.err();
    EXPECT_TRUE(vantle::testing::waitUntil([&] { return !runsIn(run.project); }, 20s)) << "the command runs on";
    EXPECT_FALSE(pathExists(run.project + "/late.txt"));
  }
}

TEST(CodexSession, AMessageSentDuringATurnIsSteeredIntoIt) {
  RealCodexSession run("bypassPermissions");
  run.start();
  ASSERT_TRUE(run.agent->ready) << run.agent->server.err();
  ASSERT_EQ(run.send("[slow] count"), 200);
  ASSERT_TRUE(run.events->next("stream", "text_delta", 150s)) << run.agent->server.err();
  ASSERT_EQ(run.send("That is enough."), 200);
  EXPECT_EQ(run.sentSeq, 2);
  EXPECT_TRUE(run.agent->server.waitForLog("steered a user message into codex turn", 60s)) << run.agent->server.err();
  // The steered text ends the slow reply, which Codex never completes: the phone gets it
  // closed with the text that came.
  const std::string closed = run.events->next("stream", R"("type":"assistant")", 150s).value_or("");
  EXPECT_THAT(closed, HasSubstr(R"("text":"tick 1 )")) << run.agent->server.err();
  // One turn, and its history keeps both messages and the cut reply: the steered message
  // at the place its receipt gave it (the cut reply was still streaming then, shown after
  // the messages sent so far, as it is here).
  EXPECT_EQ(run.turnDone(), "ok") << run.agent->server.err();
  const std::vector<std::string> history = shown(*run.agent);
  ASSERT_EQ(history.size(), 4u) << ::testing::PrintToString(history);
  EXPECT_EQ(history[0], "1 user complete: [slow] count");
  EXPECT_EQ(history[1], "2 user complete: That is enough.");
  EXPECT_THAT(history[2], ::testing::StartsWith("3 assistant complete: tick 1 "));
  EXPECT_EQ(history[3], "4 assistant complete: Done.");
}

// Stopped while its command runs, after two finished replies: each reply stays a message
// of its own, in its place, and nothing of them becomes an interrupted partial, before and
// after a restart.
TEST(CodexSession, ATurnStoppedAfterTwoRepliesKeepsEachReplyInItsPlace) {
  RealCodexSession run("bypassPermissions");
  run.start();
  ASSERT_TRUE(run.agent->ready) << run.agent->server.err();
  ASSERT_EQ(run.send("[two] go"), 200);
  ASSERT_EQ(run.stopOnce("two.ready"), "interrupted") << run.agent->server.err();
  const auto expected = ElementsAre("1 user complete: [two] go", "2 assistant complete: First reply.",
                                    "3 assistant complete: Second reply.");
  EXPECT_THAT(shown(*run.agent), expected);
  run.restart();
  EXPECT_THAT(shown(*run.agent), expected);
}

// The message sent after a restart takes the place of the stopped turn's partial reply,
// and the send's receipt names that place.
TEST(CodexSession, AfterARestartASendTakesThePlaceOfAStoppedTurnsPartial) {
  RealCodexSession run("bypassPermissions");
  run.start();
  ASSERT_TRUE(run.agent->ready) << run.agent->server.err();
  ASSERT_EQ(run.send("[slow] count"), 200);
  ASSERT_TRUE(run.events->next("stream", "tick 2 ", 150s)) << run.agent->server.err();
  EXPECT_EQ(run.agent->post("/v2/sessions/" + kSession + "/stop", "").status, 200);
  EXPECT_EQ(run.turnDone(), "interrupted") << run.agent->server.err();
  run.restart();
  const std::vector<std::string> before = shown(*run.agent);
  EXPECT_EQ(countLines(before, "assistant interrupted: tick 1 tick 2 "), 1) << ::testing::PrintToString(before);
  ASSERT_EQ(run.send("Say hello."), 200);
  EXPECT_EQ(run.turnDone(), "ok") << run.agent->server.err();
  EXPECT_THAT(shown(*run.agent), Contains(std::to_string(run.sentSeq) + " user complete: Say hello."));
}

// Codex will not link its sandbox helper under the system's temporary folder, which holds
// its home here (and for a user whose home is there): started without TMPDIR, the agent
// gives the app server a temporary folder of its own, and sandboxed commands run.
TEST(CodexSession, SandboxedCommandsRunWithoutTMPDIR) {
  RealCodexSession run("acceptEdits");
  run.start(false);
  ASSERT_TRUE(run.agent->ready) << run.agent->server.err();
  ASSERT_EQ(run.send("[shell] list"), 200);
  EXPECT_EQ(run.turnDone(), "ok") << run.agent->server.err();
  const std::string history = messages(*run.agent);
  EXPECT_THAT(history, HasSubstr(R"({"type":"text","text":"one\ntwo"})"));
  EXPECT_THAT(history, Not(HasSubstr("codex-linux-sandbox")));
}

// brokenCodex: a program in the sandbox that reports the supported version and, run as the
// app server, does `then` (a shell command).
std::string brokenCodex(const HomeSandbox& sandbox, const std::string& name, const std::string& then) {
  const std::string path = sandbox.dir / name;
  EXPECT_TRUE(writeFileInPlace(path,
                               "#!/bin/sh\n"
                               "if [ \"$1\" = --version ]; then echo 'codex-cli 0.177.3'; exit 0; fi\n" +
                                   then + "\n",
                               0755));
  return path;
}

// A conversation stays readable when its CLI is not: with a Codex CLI that never answers,
// that exits at once or that is missing, the history last read is shown with why Codex
// cannot be reached; once the CLI answers again its own history is shown.
TEST(CodexSession, TheHistoryStaysReadableWhenTheCliIsNot) {
  RealCodexSession run("bypassPermissions");
  run.start();
  ASSERT_TRUE(run.agent->ready) << run.agent->server.err();
  ASSERT_EQ(run.send("Say hello."), 200);
  EXPECT_EQ(run.turnDone(), "ok") << run.agent->server.err();
  const std::vector<std::string> before = shown(*run.agent);
  ASSERT_GE(before.size(), 2u) << ::testing::PrintToString(before);
  struct Case {
    std::string name, codex, why;
  };
  const std::vector<Case> cases = {
      {"never answers", brokenCodex(run.sandbox, "silent-codex", "exec sleep 600"), "timed out"},
      {"exits at once", brokenCodex(run.sandbox, "exiting-codex", "echo 'Error: broken install' >&2; exit 3"),
       "codex initialize failed"},
      {"missing", run.sandbox.dir / "no-such-codex", "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run.restart(c.codex);
    const Reply r = run.agent->get("/v2/sessions/" + kSession + "/messages");
    EXPECT_EQ(r.status, 200) << body(r);
    const json::object page = parsed(body(r));
    const json::value* list = jsonField(page, "messages");
    EXPECT_EQ(shownMessages(list && list->is_array() ? list->as_array() : json::array{}), before);
    EXPECT_THAT(jsonString(page, "notice"), HasSubstr("Codex cannot be reached (")) << body(r);
    EXPECT_THAT(jsonString(page, "notice"), HasSubstr(c.why)) << body(r);
    EXPECT_THAT(body(r), Not(HasSubstr("parse error")));
  }
  run.restart();
  const json::object page = parsed(messages(*run.agent));
  EXPECT_EQ(shown(*run.agent), before);
  EXPECT_FALSE(page.contains("notice")) << jsonEncode(page);
}

// The first read after a start, with no copy of the history kept yet, does not wait for a
// Codex CLI that never answers: it says that Codex is slow, and neither a second read nor
// the session list waits for the first.
TEST(CodexSession, AFirstReadDoesNotWaitForASilentCli) {
  RealCodexSession run("bypassPermissions");
  run.start();
  ASSERT_TRUE(run.agent->ready) << run.agent->server.err();
  ASSERT_EQ(run.send("Say hello."), 200);
  EXPECT_EQ(run.turnDone(), "ok") << run.agent->server.err();
  run.stop();
  ASSERT_TRUE(removeFile(run.sandbox.dataDir() + "/.sessions/" + kSession + ".history.jsonl"));
  run.start(true, brokenCodex(run.sandbox, "silent-codex", "exec sleep 600"));
  ASSERT_TRUE(run.agent->ready) << run.agent->server.err();
  for (const char* read : {"first", "second"}) {
    SCOPED_TRACE(read);
    const Reply r = run.agent->get("/v2/sessions/" + kSession + "/messages");
    EXPECT_EQ(r.status, 200) << body(r);
    EXPECT_THAT(jsonString(parsed(body(r)), "notice"), HasSubstr("Codex is slow to answer")) << body(r);
    const Reply list = run.agent->get("/v2/sessions");
    EXPECT_EQ(list.status, 200);
    EXPECT_THAT(body(list), HasSubstr(kSession));
  }
  // Nor does the agent's shutdown wait for it.
  run.agent->server.signal(SIGTERM);
  EXPECT_TRUE(run.agent->server.exitCode(10s).has_value()) << run.agent->server.err();
}

// A Codex CLI whose `--version` told nothing at start-up (as one too slow under load) is
// not taken for an old one: a session is made at once, and the CLI, asked again, tells its
// version, which the report then shows.
TEST(CodexSession, ACliThatToldNoVersionAtStartIsNotTakenForAnOldOne) {
  HomeSandbox sandbox;
  ASSERT_TRUE(mkdirAll(sandbox.dir / "projects/app", 0755));
  const std::string asked = sandbox.dir / "asked-once";
  const std::string codex = sandbox.dir / "slow-codex";
  ASSERT_TRUE(writeFileInPlace(codex,
                               "#!/bin/sh\n"
                               "if [ \"$1\" = --version ]; then\n"
                               "  [ -e '" + asked + "' ] && echo 'codex-cli 0.177.3'\n"
                               "  touch '" + asked + "'; exit 0\n"
                               "fi\n"
                               "exec '" + std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/fake_codex_app_server.js' \"$@\"\n",
                               0755));
  Running s(sandbox, {"VANTLE_CODEX_BIN=" + codex});
  ASSERT_TRUE(s.ready) << s.server.err();
  const Reply created = s.post("/v2/sessions", R"({"project": "app", "backend": "codex"})");
  EXPECT_EQ(created.status, 200) << body(created);
  EXPECT_TRUE(vantle::testing::waitUntil(
      [&] { return body(s.get("/v2/info")).find(R"("version":"0.177.3")") != std::string::npos; }, 60s))
      << body(s.get("/v2/info"));
  EXPECT_THAT(s.server.err(), Not(HasSubstr("older than")));
}

// A conversation `codex exec` had in the project is one of its threads, as the
// interactive ones are.
TEST(CodexSession, AThreadThatCodexExecRanIsListed) {
  RealCodexSession run;
  const std::vector<std::string> env = {"HOME=" + run.sandbox.home(), "CODEX_HOME=" + run.codexHome, "FAKE_KEY=test",
                                        "TMPDIR=" + run.tmp, "PATH=/usr/bin:/bin"};
  auto exec = runWithTimeout({.argv = {std::string(VANTLE_SOURCE_DIR) + "/.tools/npm/node_modules/.bin/codex", "exec",
                                       "--skip-git-repo-check", "Say hello."},
                              .dir = run.project,
                              .env = env},
                             150s);
  ASSERT_TRUE(exec);
  ASSERT_EQ(exec->exitCode, 0) << exec->out << exec->err;
  run.start();
  ASSERT_TRUE(run.agent->ready) << run.agent->server.err();
  const std::string threads = body(run.agent->get("/v2/threads?backend=codex&project=app"));
  EXPECT_THAT(threads, HasSubstr("Say hello.")) << threads << run.agent->server.err();
}

}  // namespace
}  // namespace vantle
