// End-to-end: histories as users' CLIs write them and as faults leave them. A conversation
// the real Claude CLI wrote under many steered messages shows its messages; a message whose
// CLI could not be started (for want of file descriptors, or on any backend a program that
// may not be run) keeps its place with the reason, or waits to run where the reason could
// not be written;
// on a full disk, creating and renaming sessions are refused and kept nowhere, and failed
// sends use up no message numbers.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "e2e_support.h"
#include "running_server.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/fakes/fake_responses_server.h"

namespace vantle {
namespace {

namespace json = boost::json;
using namespace e2e;

json::object objectOf(const Reply& r) {
  auto v = jsonParse(body(r));
  return v && v->is_object() ? v->as_object() : json::object{};
}

// Agent: `vantle run` with the real Claude CLI against the fake model server, optionally
// started through `launcher` (such as prlimit).
struct Agent {
  Agent(HomeSandbox& sandbox, const testing::FakeModelServer& model,
        std::vector<std::string> launcher = {})
      : running(sandbox, claudeServerEnv(sandbox, model), std::move(launcher)) {}
  // Agent: `vantle run` with the environment `env`, for a backend of its choice.
  Agent(HomeSandbox& sandbox, const std::vector<std::string>& env) : running(sandbox, env) {}

  std::string create(const std::string& project) { return running.session(project); }
  Reply send(const std::string& id, const std::string& txn, const std::string& text) {
    return running.post("/v2/sessions/" + id + "/send",
                        jsonEncode(json::object{{"txnId", txn}, {"text", text}}));
  }
  int64_t msgSeqOf(const Reply& r) { return toInt64(jsonField(objectOf(r), "msgSeq")); }
  std::vector<std::string> history(const std::string& id) {
    json::object page = objectOf(running.get("/v2/sessions/" + id + "/messages"));
    const json::value* messages = jsonField(page, "messages");
    return messages && messages->is_array() ? shownMessages(messages->as_array())
                                            : std::vector<std::string>{};
  }
  // settled: the history once the session is idle again.
  // settled: the history once no turn runs and it holds `atLeast` messages (a send just
  // answered may not have started its turn yet).
  std::vector<std::string> settled(const std::string& id, size_t atLeast = 0) {
    for (auto end = std::chrono::steady_clock::now() + kReplyLimit; std::chrono::steady_clock::now() < end;) {
      json::object page = objectOf(running.get("/v2/sessions/" + id + "/messages"));
      if (page.contains("processing") && page.at("processing") == false) {
        std::vector<std::string> shown = history(id);
        if (shown.size() >= atLeast) return shown;
      }
      std::this_thread::sleep_for(100ms);
    }
    return {"still processing"};
  }
  void stop() {
    running.server.signal(SIGTERM);
    EXPECT_EQ(running.server.exitCode(std::chrono::seconds(30)), 0);
  }

  Running running;
};

// openFds: how many descriptors the process has open.
int openFds(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(HistoryFaults, ConversationOfTheRealCliWithManySteersShowsItsMessages) {
  HomeSandbox sandbox;
  // scripts/claude-steer-fixture: a queued-message record for each steer comes before the
  // first record that names the project.
  const std::string id = "5d0c7a43-9e2b-4f61-8c3a-1b7e6f2d9a04";
  auto fixture = readFile(std::string(VANTLE_SOURCE_DIR) + "/agent/claude/testdata/steered.jsonl");
  ASSERT_TRUE(fixture);
  const std::string folder = sandbox.home() + "/.claude/projects/-home-user-project";
  ASSERT_TRUE(mkdirAll(folder, 0755));
  ASSERT_TRUE(writeFileInPlace(folder + "/" + id + ".jsonl", *fixture, 0644));

  Running agent(sandbox);
  ASSERT_TRUE(agent.ready) << agent.server.err();
  json::object page = objectOf(agent.get("/v2/sessions/" + id + "/messages"));
  EXPECT_EQ(toInt64(jsonField(page, "msgSeq")), 8);
  std::vector<std::string> shown = shownMessages(page.at("messages").as_array());
  ASSERT_EQ(shown.size(), 8u);
  EXPECT_EQ(shown[0], "1 user complete: Tell me a long story. [[slow]]");
  EXPECT_THAT(shown[2], HasSubstr("steered message 1\nsteered message 2\n"));
  EXPECT_THAT(body(agent.get("/v2/sessions")), HasSubstr(R"("project":"/home/user/project")"));
}

// cliStartFailed: whether the agent's first turn failed at the CLI's start, rather than
// ending otherwise (a save that found no descriptor, a CLI that ran) or not within 20 s.
bool cliStartFailed(Agent& agent, const std::string& metaPath) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    const std::string log = agent.running.server.err();
    if (log.find("start error: spawn ") != std::string::npos) return true;
    if (log.find("metadata save failed") != std::string::npos) return false;
    if (readFile(metaPath).value_or("").find("\"lastTurn\"") != std::string::npos) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(HistoryFaults, SendWhoseCliCouldNotStartKeepsItsPlaceWithTheReason) {
  vantle::testing::TempDir modelDir;
  testing::FakeModelServer model(modelDir.path());
  const std::string id = "6b2d3c4e-5f60-4718-8293-a4b5c6d7e8f9";
  // The descriptors an idle agent holds.
  int idle = 0;
  {
    HomeSandbox sandbox;
    Agent agent(sandbox, model);
    ASSERT_TRUE(agent.running.ready) << agent.running.server.err();
    idle = openFds(agent.running.server.pid());
    agent.stop();
  }
  // A queued message runs as the agent starts, under a limit `spare` descriptors above the
  // idle agent's, in a home of its own. What runs out first depends on what else the agent
  // has open just then: only an attempt in which the turn's save fitted and the CLI's pipes
  // did not counts. With `recordBlocked`, a folder stands where the failed send's record
  // goes, as the limit itself sometimes keeps the record from its file.
  struct Attempt {
    std::unique_ptr<HomeSandbox> home = std::make_unique<HomeSandbox>();
    json::object saved{};    // the metadata once the failed start ended its turn
    bool recorded = false;   // the failed send's record was written
  };
  auto attempt = [&](int spare, bool recordBlocked) {
    Attempt a;
    const std::string project = a.home->dir / "projects/app";
    EXPECT_TRUE(mkdirAll(project, 0755));
    const std::string meta = writeQueuedSession(
        *a.home, {.id = id, .name = "fds", .project = project, .prompt = "under fd pressure"});
    if (recordBlocked) {
      EXPECT_TRUE(mkdirAll(joinPath(a.home->dataDir(), ".sessions/" + id + ".failed.jsonl"), 0755));
    }
    Agent agent(*a.home, model, {"/usr/bin/prlimit", "--nofile=" + std::to_string(idle + spare)});
    if (!agent.running.ready) return a;
    if (cliStartFailed(agent, meta)) a.saved = waitForTurnEnd(meta, 20s);
    a.recorded = agent.running.server.err().find("not recorded") == std::string::npos;
    agent.stop();
    return a;
  };
  // A failed send whose record could not be written is not lost: it waits in the queue and
  // runs once the agent starts again without the limit (and the folder).
  int unrecorded = 0;
  auto expectStillWaiting = [&](Attempt& a) {
    ++unrecorded;
    (void)::rmdir(joinPath(a.home->dataDir(), ".sessions/" + id + ".failed.jsonl").c_str());
    Agent agent(*a.home, model);
    ASSERT_TRUE(agent.running.ready) << agent.running.server.err();
    EXPECT_EQ(agent.settled(id, 2), (std::vector<std::string>{"1 user complete: under fd pressure",
                                                              "2 assistant complete: Hello from the fake model."}))
        << agent.running.server.err();
    agent.stop();
  };
  std::unique_ptr<HomeSandbox> home;
  json::object saved;
  for (bool recordBlocked : {false, true}) {
    for (int spare = 1; spare <= 12; ++spare) {
      Attempt a = attempt(spare, recordBlocked);
      if (a.saved.empty()) continue;
      if (!a.recorded) {
        expectStillWaiting(a);
        if (recordBlocked) break;
      } else if (!recordBlocked) {
        saved = std::move(a.saved);
        home = std::move(a.home);
        break;
      }
    }
  }
  RecordProperty("unrecorded", unrecorded);
  EXPECT_GE(unrecorded, 1);
  ASSERT_FALSE(saved.empty());
  ASSERT_EQ(saved["lastTurn"].at("outcome"), "error");
  HomeSandbox& sandbox = *home;

  Agent agent(sandbox, model);
  ASSERT_TRUE(agent.running.ready) << agent.running.server.err();
  Reply after = agent.send(id, "t-after", "after");
  ASSERT_EQ(after.status, 200) << after.rest;
  EXPECT_EQ(agent.msgSeqOf(after), 3) << ::testing::PrintToString(agent.history(id));
  std::vector<std::string> shown = agent.settled(id, 4);
  ASSERT_EQ(shown.size(), 4u) << agent.running.server.err();
  EXPECT_EQ(shown[0], "1 user complete: under fd pressure");
  EXPECT_THAT(shown[1], HasSubstr("2 assistant error: Failed to start Claude CLI: "));
  EXPECT_THAT(shown[1], HasSubstr("too many open files"));
  EXPECT_EQ(shown[2], "3 user complete: after");
  EXPECT_EQ(shown[3], "4 assistant complete: Hello from the fake model.");
  agent.stop();
  Agent again(sandbox, model);
  ASSERT_TRUE(again.running.ready) << again.running.server.err();
  EXPECT_EQ(again.settled(id), shown);
  again.stop();
}

// withBin: `env` with the CLI variable `variable` (such as "VANTLE_CODEX_BIN") set to `bin`.
std::vector<std::string> withBin(std::vector<std::string> env, const std::string& variable,
                                 const std::string& bin) {
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(variable + "="); });
  env.push_back(variable + "=" + bin);
  return env;
}

// Every backend: a message whose CLI cannot be started (its program is there but may not
// be run) keeps its place, followed by the reason, after a restart too, and before the
// messages sent once the CLI runs again.
TEST(HistoryFaults, SendWhoseCliCouldNotStartKeepsItsPlaceOnEveryBackend) {
  vantle::testing::TempDir modelDir;
  testing::FakeModelServer model(modelDir.path());
  testing::FakeResponsesServer responses;
  const std::string cli = std::string(VANTLE_SOURCE_DIR) + "/.tools/npm/node_modules/.bin/";
  const std::string fakes = std::string(VANTLE_SOURCE_DIR) + "/tests/fakes/";
  struct Case {
    std::string backend;
    std::string variable;  // the CLI's variable
    std::function<std::vector<std::string>(HomeSandbox&)> env;  // with a CLI that runs
    std::string reason;    // how the reason begins
    std::string reply;     // the CLI's reply to "after"
  };
  const Case cases[] = {
      {"", "VANTLE_CLAUDE_BIN", [&](HomeSandbox& sb) { return claudeServerEnv(sb, model); },
       "Failed to start Claude CLI: spawn ", "Hello from the fake model."},
      {"codex", "VANTLE_CODEX_BIN",
       [&](HomeSandbox& sb) {
         const std::string home = sb.dir / "codex-home";
         EXPECT_TRUE(mkdirAll(home, 0700));
         EXPECT_TRUE(writeFileInPlace(home + "/config.toml", testing::codexConfigToml(responses), 0600));
         return std::vector<std::string>{"VANTLE_CODEX_BIN=" + cli + "codex", "CODEX_HOME=" + home, "FAKE_KEY=test"};
       },
       "spawn ", "Done."},
      {"cursor", "VANTLE_CURSOR_BIN",
       [&](HomeSandbox&) { return std::vector<std::string>{"VANTLE_CURSOR_BIN=" + fakes + "fake_cursor_agent.js"}; },
       "spawn ", "hello"},
  };
  const std::string id = "7c3e4d5f-6a71-4829-93a4-b5c6d7e8f901";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend.empty() ? "claude" : c.backend);
    HomeSandbox sandbox;
    const std::string project = sandbox.dir / "projects/app";
    ASSERT_TRUE(mkdirAll(project, 0755));
    const std::string meta = writeQueuedSession(
        sandbox, {.id = id, .name = "start", .project = project, .prompt = "first", .backend = c.backend});
    const std::string notRunnable = sandbox.dir / "not-runnable";
    ASSERT_TRUE(writeFileInPlace(notRunnable, "#!/bin/sh\n", 0644));
    const std::vector<std::string> env = c.env(sandbox);
    std::vector<std::string> failedStart;
    {
      Agent agent(sandbox, withBin(env, c.variable, notRunnable));
      ASSERT_TRUE(agent.running.ready) << agent.running.server.err();
      json::object saved = waitForTurnEnd(meta, kReplyLimit);
      ASSERT_FALSE(saved.empty()) << agent.running.server.err();
      EXPECT_EQ(saved["lastTurn"].at("outcome"), "error");
      failedStart = agent.settled(id);
      agent.stop();
    }
    ASSERT_EQ(failedStart.size(), 2u) << ::testing::PrintToString(failedStart);
    EXPECT_EQ(failedStart[0], "1 user complete: first");
    EXPECT_THAT(failedStart[1], HasSubstr("2 assistant error: " + c.reason));
    EXPECT_THAT(failedStart[1], HasSubstr("permission denied"));

    Agent agent(sandbox, env);
    ASSERT_TRUE(agent.running.ready) << agent.running.server.err();
    EXPECT_EQ(agent.history(id), failedStart);
    Reply after = agent.send(id, "t-after", "after");
    ASSERT_EQ(after.status, 200) << after.rest;
    EXPECT_EQ(agent.msgSeqOf(after), 3);
    std::vector<std::string> shown = agent.settled(id, 4);
    ASSERT_EQ(shown.size(), 4u) << ::testing::PrintToString(shown) << agent.running.server.err();
    EXPECT_EQ(shown[0], failedStart[0]);
    EXPECT_EQ(shown[1], failedStart[1]);
    EXPECT_EQ(shown[2], "3 user complete: after");
    EXPECT_EQ(shown[3], "4 assistant complete: " + c.reply);
    agent.stop();
  }
}

// A restart with the CLI missing: the message whose turn the earlier run was killed in is
// still only a pending send, and the two queued behind it fail at their starts. Each keeps
// the place its receipt gave it, after the first; the reasons follow the three, each once.
TEST(HistoryFaults, QueuedSendsFailingAtARestartKeepTheirReceiptsPlaces) {
  HomeSandbox sandbox;
  const std::string project = sandbox.dir / "projects/app";
  ASSERT_TRUE(mkdirAll(project, 0755));
  const std::string id = "9e5a6f71-8c93-4b4a-b5c6-d7e8f90a1b23";
  const std::string sessions = joinPath(sandbox.dataDir(), ".sessions");
  ASSERT_TRUE(mkdirAll(sessions, 0700));
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto turn = [&](const char* prompt, int64_t seq) {
    return json::object{{"prompt", prompt}, {"msgSeq", seq}, {"txnId", "t" + std::to_string(seq)},
                        {"acceptedAt", now - 3000 + seq * 1000}};
  };
  json::object meta{{"activeSends", json::array{turn("first", 1)}},
                    {"queue", json::array{turn("queued A", 2), turn("queued B", 3)}},
                    {"acceptedMsgSeq", 3}, {"id", id}, {"name", "restart"}, {"project", project},
                    {"permissionMode", "default"}, {"createdAt", "2026-01-01T00:00:00Z"},
                    {"updatedAt", "2026-01-01T00:00:00Z"}, {"messageCount", 1}};
  const std::string metaPath = joinPath(sessions, id + ".meta.json");
  ASSERT_TRUE(writeFileInPlace(metaPath, jsonEncode(meta), 0600));
  std::string pending;
  for (const json::object& t : {turn("first", 1), turn("queued A", 2), turn("queued B", 3)}) {
    pending += jsonEncode(json::object{{"msgSeq", t.at("msgSeq")}, {"txnId", t.at("txnId")},
                                       {"text", t.at("prompt")}, {"ts", t.at("acceptedAt")}}) + "\n";
  }
  ASSERT_TRUE(writeFileInPlace(joinPath(sessions, id + ".pending.jsonl"), pending, 0644));

  Agent agent(sandbox, std::vector<std::string>{"VANTLE_CLAUDE_BIN=" + (sandbox.dir / "missing-claude")});
  ASSERT_TRUE(agent.running.ready) << agent.running.server.err();
  // Between the two failed starts no turn runs for a moment: wait for the second's reason.
  std::vector<std::string> shown;
  ASSERT_TRUE(vantle::testing::waitUntil([&] {
    shown = agent.settled(id, 5);
    return shown.size() >= 5 && shown.back().find(" assistant error: ") != std::string::npos;
  }, 60s)) << ::testing::PrintToString(shown) << agent.running.server.err();
  ASSERT_EQ(shown.size(), 5u) << ::testing::PrintToString(shown) << agent.running.server.err();
  EXPECT_EQ(shown[0], "1 user complete: first");
  EXPECT_EQ(shown[1], "2 user complete: queued A");
  EXPECT_EQ(shown[2], "3 user complete: queued B");
  EXPECT_EQ(shown[3], "4 assistant error: Stopped before the agent read it; send it again to continue.");
  EXPECT_THAT(shown[4], HasSubstr("5 assistant error: Claude CLI not found at "));
  Reply after = agent.send(id, "t-after", "after");
  ASSERT_EQ(after.status, 200) << after.rest;
  EXPECT_EQ(agent.msgSeqOf(after), 6);
  shown = agent.settled(id, 7);
  ASSERT_EQ(shown.size(), 7u) << ::testing::PrintToString(shown);
  EXPECT_EQ(shown[5], "6 user complete: after");
  EXPECT_THAT(shown[6], HasSubstr("7 assistant error: "));
  agent.stop();
}

// OneExchange: a session in which the agent answered one message ("one"), since stopped,
// with its saved metadata to edit before the next start.
struct OneExchange {
  std::string id;
  std::string sessions;  // the sessions folder
  std::string metaPath;
  json::object meta;
  int64_t now = 0;  // Unix milliseconds, once the agent stopped
};

void oneExchange(HomeSandbox& sandbox, const testing::FakeModelServer& model, OneExchange& out) {
  ASSERT_TRUE(mkdirAll(sandbox.dir / "projects/app", 0755));
  {
    Agent agent(sandbox, model);
    ASSERT_TRUE(agent.running.ready) << agent.running.server.err();
    out.id = agent.create("app");
    ASSERT_EQ(agent.msgSeqOf(agent.send(out.id, "t1", "one")), 1);
    ASSERT_EQ(agent.settled(out.id, 2).size(), 2u) << agent.running.server.err();
    agent.stop();
  }
  out.sessions = joinPath(sandbox.dataDir(), ".sessions");
  out.metaPath = joinPath(out.sessions, out.id + ".meta.json");
  auto meta = jsonParse(readFile(out.metaPath).value_or(""));
  ASSERT_TRUE(meta && meta->is_object());
  out.meta = std::move(meta->as_object());
  out.now = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
}

// What a kill -9 leaves of an acknowledged send: its pending line and its place in the
// metadata (queued, or in the turn that was running), but no record in the transcript. The
// first history served after the restart holds it; one of the turn the kill cut, which
// nothing runs again, stays as a send no CLI read.
TEST(HistoryFaults, SendAKillLeftInThePendingFileIsInTheFirstHistoryServed) {
  vantle::testing::TempDir modelDir;
  testing::FakeModelServer model(modelDir.path());
  for (const char* where : {"queue", "activeSends"}) {
    SCOPED_TRACE(where);
    HomeSandbox sandbox;
    OneExchange session;
    ASSERT_NO_FATAL_FAILURE(oneExchange(sandbox, model, session));
    const std::string& id = session.id;
    const int64_t now = session.now;
    // Accepted longer ago than an idle session's pending sends are kept, as a send that
    // waited behind a long turn may be.
    session.meta[where] = json::array{
        json::object{{"prompt", "two"}, {"msgSeq", 3}, {"txnId", "t2"}, {"acceptedAt", now - 100000}}};
    session.meta["acceptedMsgSeq"] = 3;
    ASSERT_TRUE(writeFileInPlace(session.metaPath, jsonEncode(session.meta), 0600));
    ASSERT_TRUE(writeFileInPlace(joinPath(session.sessions, id + ".pending.jsonl"),
                                 jsonEncode(json::object{{"msgSeq", 3}, {"txnId", "t2"}, {"text", "two"}, {"ts", now - 100000}}) + "\n",
                                 0644));

    Agent agent(sandbox, model);
    ASSERT_TRUE(agent.running.ready) << agent.running.server.err();
    const std::vector<std::string> first = agent.history(id);
    auto two = std::find_if(first.begin(), first.end(), [](const std::string& l) { return l.ends_with(" user complete: two"); });
    ASSERT_NE(two, first.end()) << ::testing::PrintToString(first);
    if (std::string(where) == "activeSends") {
      // Nothing runs it again: it stays as a send no CLI read.
      ASSERT_NE(two + 1, first.end());
      EXPECT_THAT(two[1], HasSubstr(" assistant error: Stopped before the agent read it"));
      EXPECT_EQ(agent.history(id), first);
    }
    agent.stop();
  }
}

// Sends queued when the agent went down run at its restart, one after the other: each
// keeps the place its receipt gave it, and the replies written after those receipts take
// the places after them, also in a later run.
TEST(HistoryFaults, QueuedSendsAtARestartKeepTheirReceiptsPlaces) {
  vantle::testing::TempDir modelDir;
  testing::FakeModelServer model(modelDir.path());
  HomeSandbox sandbox;
  OneExchange session;
  ASSERT_NO_FATAL_FAILURE(oneExchange(sandbox, model, session));
  const std::string& id = session.id;
  const int64_t now = session.now;
  json::array queue;
  std::string pending;
  for (const auto& [seq, text] : std::vector<std::pair<int64_t, std::string>>{{3, "queued A"}, {4, "queued B"}}) {
    const std::string txn = "q" + std::to_string(seq);
    queue.push_back(json::object{{"prompt", text}, {"msgSeq", seq}, {"txnId", txn}, {"acceptedAt", now}});
    pending += jsonEncode(json::object{{"msgSeq", seq}, {"txnId", txn}, {"text", text}, {"ts", now}}) + "\n";
  }
  session.meta["queue"] = queue;
  session.meta["acceptedMsgSeq"] = 4;
  ASSERT_TRUE(writeFileInPlace(session.metaPath, jsonEncode(session.meta), 0600));
  ASSERT_TRUE(writeFileInPlace(joinPath(session.sessions, id + ".pending.jsonl"), pending, 0644));

  std::vector<std::string> shown;
  {
    Agent agent(sandbox, model);
    ASSERT_TRUE(agent.running.ready) << agent.running.server.err();
    shown = agent.settled(id, 6);
    ASSERT_EQ(shown.size(), 6u) << ::testing::PrintToString(shown);
    EXPECT_EQ(shown[2], "3 user complete: queued A") << ::testing::PrintToString(shown);
    EXPECT_EQ(shown[3], "4 user complete: queued B") << ::testing::PrintToString(shown);
    EXPECT_EQ(countLines(shown, " assistant complete: "), 3) << ::testing::PrintToString(shown);
    agent.stop();
  }
  Agent again(sandbox, model);
  ASSERT_TRUE(again.running.ready) << again.running.server.err();
  EXPECT_EQ(again.settled(id), shown);
  again.stop();
}

// A Claude CLI that ends with an error line and no result (it failed before taking the
// message) leaves the message in its place with that line, escaped and cut short, as the
// reason; after a restart too.
TEST(HistoryFaults, SendWhoseCliExitedWithAnErrorKeepsItsPlaceWithTheErrorLine) {
  HomeSandbox sandbox;
  const std::string project = sandbox.dir / "projects/app";
  ASSERT_TRUE(mkdirAll(project, 0755));
  const std::string id = "8d4f5e60-7b82-4a39-a4b5-c6d7e8f90a12";
  const std::string meta = writeQueuedSession(
      sandbox, {.id = id, .name = "fails", .project = project, .prompt = "first"});
  const std::string cli = sandbox.dir / "failing-claude";
  ASSERT_TRUE(writeFileInPlace(cli,
                               "#!/bin/sh\n"
                               "if [ \"$1\" = --version ]; then echo '2.1.0 (Claude Code)'; exit 0; fi\n"
                               "read line\n"
                               "echo 'loading settings' >&2\n"
                               "printf 'Error: \\033[31mmodel <m> unavailable\\033[0m %s\\n' "
                               "\"$(head -c 2000 /dev/zero | tr '\\0' y)\" >&2\n"
                               "exit 3\n",
                               0755));
  std::vector<std::string> shown;
  {
    Agent agent(sandbox, std::vector<std::string>{"VANTLE_CLAUDE_BIN=" + cli});
    ASSERT_TRUE(agent.running.ready) << agent.running.server.err();
    json::object saved = waitForTurnEnd(meta, kReplyLimit);
    ASSERT_FALSE(saved.empty()) << agent.running.server.err();
    EXPECT_EQ(saved["lastTurn"].at("outcome"), "error");
    shown = agent.settled(id);
    agent.stop();
  }
  ASSERT_EQ(shown.size(), 2u) << ::testing::PrintToString(shown);
  EXPECT_EQ(shown[0], "1 user complete: first");
  EXPECT_THAT(shown[1], HasSubstr("2 assistant error: Claude CLI exited with code 3: Error: \\x1B[31mmodel <m> "
                                  "unavailable\\x1B[0m yyy"));
  EXPECT_THAT(shown[1], Not(HasSubstr("loading settings")));
  EXPECT_LT(shown[1].size(), 700u);

  Agent agent(sandbox, std::vector<std::string>{"VANTLE_CLAUDE_BIN=" + cli});
  ASSERT_TRUE(agent.running.ready) << agent.running.server.err();
  EXPECT_EQ(agent.history(id), shown);
  agent.stop();
}

// SmallDisk: a tmpfs of a few MiB mounted on a folder for the test's life.
struct SmallDisk {
  explicit SmallDisk(const std::string& at) : path(at) {
    (void)mkdirAll(at, 0755);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  // fill: a file that takes every free byte.
  void fill() {
    std::string chunk(64 << 10, 'x');
    int fd = ::open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    for (size_t n = 4096; n > 0; n /= 2) {
      while (::write(fd, chunk.data(), n) > 0) {
      }
    }
    ::close(fd);
  }
  void free() { (void)removeFile(path + "/filler"); }

  std::string path;
  bool mounted = false;
};

TEST(HistoryFaults, FullDiskRefusesChangesAndFailedSendsTakeNoNumbers) {
  vantle::testing::TempDir modelDir;
  testing::FakeModelServer model(modelDir.path());
  HomeSandbox sandbox;
  SmallDisk disk(sandbox.dir / "data");
  if (!disk.mounted) GTEST_SKIP() << "mounting a small tmpfs needs root";
  ASSERT_TRUE(mkdirAll(sandbox.dir / "projects/app", 0755));
  std::string id;
  {
    Agent agent(sandbox, model);
    ASSERT_TRUE(agent.running.ready) << agent.running.server.err();
    id = agent.create("app");
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(agent.msgSeqOf(agent.send(id, "t1", "one")), 1);
    ASSERT_EQ(agent.settled(id, 2).size(), 2u) << agent.running.server.err();

    disk.fill();
    Reply created = agent.running.post("/v2/sessions", R"({"project":"app"})");
    EXPECT_EQ(created.status, 500);
    EXPECT_THAT(body(created), HasSubstr("Cannot save session: "));
    EXPECT_THAT(body(created), HasSubstr("no space left on device"));
    Reply renamed = agent.running.call("PATCH", "/v2/sessions/" + id, R"({"name":"renamed"})");
    EXPECT_EQ(renamed.status, 500);
    EXPECT_THAT(body(renamed), HasSubstr("no space left on device"));
    for (const char* txn : {"t2", "t3", "t4"}) {
      Reply refused = agent.send(id, txn, "refused");
      EXPECT_EQ(refused.status, 500);
      EXPECT_THAT(body(refused), HasSubstr("Cannot persist message"));
    }
    std::string list = body(agent.running.get("/v2/sessions"));
    EXPECT_THAT(list, Not(HasSubstr("renamed")));
    EXPECT_EQ(objectOf(agent.running.get("/v2/sessions")).at("sessions").as_array().size(), 1u) << list;

    disk.free();
    Reply three = agent.send(id, "t5", "three");
    ASSERT_EQ(three.status, 200) << three.rest;
    EXPECT_EQ(agent.msgSeqOf(three), 3);
    std::vector<std::string> shown = agent.settled(id, 3);
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[2], "3 user complete: three");
    agent.stop();
  }
  Agent again(sandbox, model);
  ASSERT_TRUE(again.running.ready) << again.running.server.err();
  json::array sessions = objectOf(again.running.get("/v2/sessions")).at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].at("title"), "app");
  again.stop();
}

}  // namespace
}  // namespace vantle
