/*
 * Checks the session summary and the sub-agent bookkeeping by comparing exact JSON text and exact
 * entry lists. A test fills a Session by hand, attaches it to a testing::Wiring where sources,
 * backends or recorded events matter, and encodes a fresh s.Info() through infoText, so key order
 * and left-out keys are part of what is asserted. The sub-agent tests change the session through
 * task events or activeAgents, then read the published agentsSnap and the event recorder. The
 * recorder's take() also empties it, so each check covers only the events since the one before.
 */
#include "agent/core/session/session_info.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/events/live_events.h"
#include "agent/core/session/session_test_util.h"
#include "agent/core/turn/backend_test_util.h"
#include "agent/core/events/permission_queue.h"
#include "agent/platform/json.h"

namespace vantle::core {
namespace {

using testing::RecordedEvent;

// Sets only plain text fields; counters, flags and optional parts keep their defaults, which the
// minimal row relies on. The angle brackets in the name show whether the encoder escapes them.
void fill(Session& s) {
  s.id = "s1";
  s.name = "Fix <login>";
  s.project = "/home/u/app";
  s.permissionMode = "default";
  s.createdAt = "2026-01-02T15:04:05Z";
  s.updatedAt = "2026-01-02T15:05:00Z";
}

// Each call takes a new snapshot, so a test can change the session and call it again. kRaw leaves
// < and > as they are, as the expected texts need.
std::string infoText(Session& s) { return jsonEncode(sessionInfoJson(s.Info()), JsonEscape::kRaw); }

// Zero counts and false flags such as messageCount and pendingPermission are still written, and so
// is an empty cachedStats. Without a temp folder projectPath repeats project, and the unset
// historyMark leaves no "history" key.
TEST(SessionInfo, MinimalRowLeavesOutEveryEmptyKey) {
  testing::Wiring w({.sessionInfo = {.agentId = "agent-1"}});
  Session s;
  w.attach(s);
  fill(s);
  EXPECT_EQ(infoText(s),
            R"({"id":"s1","agentId":"agent-1","name":"Fix <login>","project":"/home/u/app",)"
            R"("projectPath":"/home/u/app","permissionMode":"default",)"
            R"("createdAt":"2026-01-02T15:04:05Z","updatedAt":"2026-01-02T15:05:00Z",)"
            R"("messageCount":0,"processing":false,"cachedStats":{"models":{},"totalCost":0,)"
            R"("totalOutput":0,"turns":0},"pendingPermission":false,"status":"idle"})");
}

// ResumingBackend: a backend with a resume command, to show which IDs reach it.
class ResumingBackend : public testing::TurnOnlyBackend {
 public:
  std::string Name() const override { return "resuming"; }
  int RunTurn(Session&, const QueuedTurn&, bool) override { return 0; }
  void Stop(Session&) override {}
  // Puts the ID into the result, so a test sees both that the backend was asked and that the ID
  // arrived unchanged.
  std::string ResumeCommand(std::string_view id) const override {
    return "cli resume " + std::string(id);
  }
};

// McpBackend: the default backend, whose CLI sees two MCP servers in every project; it
// keeps the last project asked for.
class McpBackend : public testing::RecordingBackend, public McpServerList {
 public:
  // Takes the default backend's name, so sessions with an empty backend name resolve to it once it
  // is registered.
  McpBackend()
      : RecordingBackend(std::string(testing::kDefaultBackend), std::make_shared<testing::CallLog>()) {}
  std::vector<std::string> McpServers(const std::string& project) const override {
    std::lock_guard lock(mu_);
    seenProject_ = project;
    return {"db", "web"};
  }
  std::vector<std::string> UserMcpServers() const override { return {}; }
  std::string seenProject() const {
    std::lock_guard lock(mu_);
    return seenProject_;
  }

 private:
  // Both are mutable because the const McpServers records its argument under the lock.
  mutable std::mutex mu_;
  mutable std::string seenProject_;
};

// Sets nearly every input of the row at once, so that one comparison fixes the place of each key.
// mcpServers is checked at the end, since it needs another backend than resumeCommand does.
TEST(SessionInfo, FullRow) {
  // Start values that differ from the expected true and 5, so the later checks fail if historyMark
  // is not called.
  bool seenBusy = false;
  int64_t seenSeq = -1;
  auto backends = std::make_shared<BackendRegistry>();
  auto mcp = std::make_shared<McpBackend>();
  backends->Register(mcp);
  backends->Register(std::make_shared<ResumingBackend>());
  testing::Wiring w({.backends = backends,
                     .sessionInfo = {
      .agentId = "agent-1",
      .historyMark = [&](const std::string&, bool busy, int64_t seq) -> std::optional<HistoryMark> {
        seenBusy = busy;
        seenSeq = seq;
        return HistoryMark{9, 6, "boot-3"};
      },
  }});
  Session s;
  w.attach(s);
  fill(s);
  s.backend = "resuming";
  s.cliSessionId = "thr_1.a-b";
  s.messageCount = 4;
  s.model = "gpt-5";
  s.effort = "high";
  s.cachedStats.models["gpt-5"] = ModelUsage{1, 2, 3, 4, 0.5, 0};
  s.cachedStats.totalCost = 0.5;
  s.icon = "<svg/>";
  s.emoji = "🐑";
  // The row shows this path as projectPath while project keeps its own value; the "tempDir" key
  // itself is only the flag true.
  s.tempDir = "/tmp/vantle-session-x";
  s.lastTurn = LastTurnInfo{"ok", "2026-01-02T15:05:00Z"};
  s.processing = true;
  // 1767366245 seconds is 2026-01-02T15:04:05Z, the startedAt expected in the turn block. liveText
  // must not show up in the row.
  s.inFlightTurn = InFlightTurn{.userMsgSeq = 5, .liveText = "partial", .startedAt = std::chrono::system_clock::from_time_t(1767366245)};
  s.activeAgents["t1"] = AgentInfo{"t1", "explore", "Grep", "", 1000};
  rebuildAgentsSnap(s);
  // The row names a worktree only while its folder exists, and "/" exists on every host the test
  // runs on.
  s.worktree.store(std::make_shared<const WorktreeInfo>(WorktreeInfo{"/", "main"}));
  const std::string rec = permissionRequestRecord({.sessionId = "s1", .requestId = "r1",
                                                   .toolName = "ExitPlanMode",
                                                   .toolInput = boost::json::object{{"plan", "x"}},
                                                   .toolUseId = "", .title = std::nullopt,
                                                   .description = std::nullopt});
  // No other request is waiting, so this one is shown at once and the status becomes "awaiting"
  // although a turn is processing.
  ASSERT_TRUE(enqueuePermission(s, rec));
  EXPECT_EQ(infoText(s),
            R"({"id":"s1","agentId":"agent-1","name":"Fix <login>","project":"/home/u/app",)"
            R"("projectPath":"/tmp/vantle-session-x","worktree":{"path":"/","branch":"main"},)"
            R"("backend":"resuming","resumeCommand":"cli resume thr_1.a-b","permissionMode":"default",)"
            R"("createdAt":"2026-01-02T15:04:05Z","updatedAt":"2026-01-02T15:05:00Z",)"
            R"("messageCount":4,"processing":true,"model":"gpt-5","effort":"high",)"
            R"("cachedStats":{"models":{"gpt-5":{"input":1,"output":2,"cacheRead":3,"cacheCreate":4,)"
            R"("cost":0.5}},"totalCost":0.5,"totalOutput":0,"turns":0},"pendingPermission":true,)"
            R"("turn":{"startedAt":"2026-01-02T15:04:05Z","userMsgSeq":5},)"
            R"("awaiting":{"kind":"plan","toolName":"ExitPlanMode","requestId":"r1","request":)" +
                rec +
                R"(},"lastTurn":{"outcome":"ok","endedAt":"2026-01-02T15:05:00Z"},)"
                R"("agents":[{"id":"t1","description":"explore","lastTool":"Grep","startedAt":1000}],)"
                R"("status":"awaiting","icon":"<svg/>","emoji":"🐑","tempDir":true,)"
                R"("history":{"msgSeq":9,"stable":6,"rev":"boot-3"}})");
  // The source was told busy because processing is set, and got the in-flight turn's userMsgSeq.
  EXPECT_TRUE(seenBusy);
  EXPECT_EQ(seenSeq, 5);
  // The MCP servers are the session's own backend's: only its row names them.
  EXPECT_EQ(mcp->seenProject(), "");
  // An empty name and "claude" both lead to the McpBackend. It must be asked with project,
  // /home/u/app, and not with the temp folder that projectPath shows.
  for (std::string backend : {"", "claude"}) {
    s.backend = backend;
    EXPECT_NE(infoText(s).find(R"("tempDir":true,"mcpServers":["db","web"],"history")"), std::string::npos)
        << backend;
    EXPECT_EQ(mcp->seenProject(), "/home/u/app");
  }
}

// Goes through the order awaiting, working, done, idle, and checks that the turn and awaiting
// blocks depend on their own inputs and not on the status: the first case has both blocks.
TEST(SessionInfo, StatusRules) {
  struct Case {
    bool shown, processing;
    int64_t count, queued;
    std::string status;
    bool turn, awaiting;
  } cases[] = {
      {true, true, 3, 0, "awaiting", true, true},   // a shown request wins over a running turn
      {true, false, 0, 0, "awaiting", false, true},
      {false, true, 0, 0, "working", true, false},
      {false, false, 1, 0, "done", false, false},
      {false, false, 0, 0, "idle", false, false},
      {false, false, 0, 2, "idle", false, false},  // queued turns are not working
      {false, true, 1, 0, "working", true, false},
  };
  for (const auto& c : cases) {
    // This session is not attached to any wiring, so the case also shows that Info works without a
    // manager.
    Session s;
    fill(s);
    s.processing = c.processing;
    s.messageCount = c.count;
    // Default turns are enough, since only the queue's length matters here.
    s.queue.resize(c.queued);
    if (c.shown) s.pendingPermission = std::make_shared<PermissionRequest>(parsePermissionRequest(R"({"requestId":"r","toolName":"Bash"})"));
    SessionInfo info = s.Info();
    EXPECT_EQ(info.status, c.status);
    EXPECT_EQ(info.turn.has_value(), c.turn);
    if (c.turn) {
      EXPECT_EQ(*info.turn, TurnInfo{});  // no in-flight record: {}
    }
    EXPECT_EQ(info.awaiting.has_value(), c.awaiting);
    EXPECT_EQ(info.pendingPermission, c.shown);
  }
}

// The record is handed on byte for byte in each case, even when it cannot be parsed. A toolName
// that is a number counts as absent, so the kind falls back to "permission".
TEST(SessionInfo, AwaitingKinds) {
  struct Case {
    std::string record, kind, tool, requestId;
  } cases[] = {
      {R"({"requestId":"a","toolName":"ExitPlanMode"})", "plan", "ExitPlanMode", "a"},
      {R"({"requestId":"b","toolName":"ExitPlanModeV2"})", "plan", "ExitPlanModeV2", "b"},
      {R"({"requestId":"c","toolName":"AskUserQuestion"})", "question", "AskUserQuestion", "c"},
      {R"({"requestId":"d","toolName":"Bash"})", "permission", "Bash", "d"},
      {R"({"toolName":1})", "permission", "", ""},
      {"garbage", "permission", "", ""},
  };
  for (const auto& c : cases) {
    AwaitingInfo a = buildAwaiting(c.record);
    EXPECT_EQ(a, (AwaitingInfo{c.kind, c.tool, c.requestId, c.record})) << c.record;
  }
}

// The command is meant for a terminal, so an ID with a space, a semicolon or a non-ASCII letter
// gives no command at all instead of a quoted one.
TEST(SessionInfo, ResumeCommandTakesOnlySafeWords) {
  ResumingBackend resuming;
  struct Case {
    std::string id, want;
  } cases[] = {
      {"019a-b_c.d", "cli resume 019a-b_c.d"},
      {"", ""},
      {"a b", ""},
      {"a;rm -rf", ""},
      {"é", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backendResumeCommand(&resuming, c.id), c.want) << c.id;
  }
  EXPECT_EQ(backendResumeCommand(nullptr, "abc"), "");
}

// Leaves out each empty argument, so task("") builds an event without a task_id.
boost::json::object task(std::string_view id, std::string_view desc = "",
                         std::string_view tool = "", std::string_view summary = "") {
  boost::json::object o{{"type", "system"}};
  if (!id.empty()) o["task_id"] = id;
  if (!desc.empty()) o["description"] = desc;
  if (!tool.empty()) o["last_tool_name"] = tool;
  if (!summary.empty()) o["summary"] = summary;
  return o;
}

// Copies the published list; a session that has published nothing yet has a null pointer, read
// here as no agents.
std::vector<AgentInfo> agents(Session& s) {
  auto snap = s.agentsSnap.load();
  return snap ? *snap : std::vector<AgentInfo>{};
}

TEST(SessionInfo, SubAgentsFromCLITaskEvents) {
  testing::Wiring w;
  auto& rec = w.events();
  Session s;
  w.attach(s);
  fill(s);
  // The wiring lists no sessions, so the broadcasts look alike and the checks come down to how
  // many were sent.
  const RecordedEvent list{"sessions_update", R"({"sessions":[],"type":"sessions_update"})"};

  applyCLITaskEvent(s, "task_started", task("t1", "explore the code"));
  applyCLITaskEvent(s, "task_started", task("t1", "other words"));
  EXPECT_EQ(rec.take(), (std::vector<RecordedEvent>{list, list}));  // both broadcast
  auto a = agents(s);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].description, "explore the code");
  // The start time comes from the clock, so it is kept to prove below that progress events leave
  // it alone.
  const int64_t started = a[0].startedAt;
  EXPECT_GT(started, 0);

  applyCLITaskEvent(s, "task_progress", task("t1", "", "Grep", "found 3 files"));
  applyCLITaskEvent(s, "task_progress", task("t1", "", "Read", ""));  // summary kept
  applyCLITaskEvent(s, "task_progress", task("nobody", "", "Read", "x"));
  applyCLITaskEvent(s, "task_started", task(""));                        // no task_id
  applyCLITaskEvent(s, "task_started", boost::json::object{{"task_id", 5}});
  EXPECT_EQ(rec.take(), std::vector<RecordedEvent>{});  // progress is not broadcast
  EXPECT_EQ(agents(s), (std::vector<AgentInfo>{{"t1", "explore the code", "Read", "found 3 files", started}}));

  // The second notification finds no entry to remove and still broadcasts, hence two events.
  applyCLITaskEvent(s, "task_notification", task("t1"));
  applyCLITaskEvent(s, "task_notification", task("t1"));
  EXPECT_EQ(rec.take(), (std::vector<RecordedEvent>{list, list}));
  EXPECT_TRUE(agents(s).empty());
  // With no sub-agent the row has no "agents" key at all.
  EXPECT_EQ(infoText(s).find("\"agents\""), std::string::npos);
}

TEST(SessionInfo, TurnEndKeepsWorkflowAgents) {
  testing::Wiring w;
  auto& rec = w.events();
  Session s;
  w.attach(s);
  fill(s);
  {
    // The lock covers the direct map changes and the two calls that need mu held. It must end
    // before clearCLIAgents, which takes mu itself.
    std::lock_guard lock(s.mu);
    s.activeAgents["wf:build"] = AgentInfo{"wf:build", "", "", "", 30};
    s.activeAgents["wf:build:a1"] = AgentInfo{"wf:build:a1", "", "", "", 10};
    s.activeAgents["t1"] = AgentInfo{"t1", "", "", "", 20};
    s.activeAgents["wf"] = AgentInfo{"wf", "", "", "", 40};  // too short to be a workflow key
    rebuildAgentsSnap(s);
    EXPECT_TRUE(hasLiveCLIAgents(s));
  }
  std::vector<std::string> order;
  for (const auto& a : agents(s)) order.push_back(a.id);
  // Ordered by start time 10, 20, 30, 40, which differs from both the insertion order and the
  // order of the keys.
  EXPECT_EQ(order, (std::vector<std::string>{"wf:build:a1", "t1", "wf:build", "wf"}));

  clearCLIAgents(s);
  order.clear();
  for (const auto& a : agents(s)) order.push_back(a.id);
  // "wf" goes together with "t1" because it lacks the colon of the "wf:" prefix.
  EXPECT_EQ(order, (std::vector<std::string>{"wf:build:a1", "wf:build"}));
  std::lock_guard lock(s.mu);
  EXPECT_FALSE(hasLiveCLIAgents(s));
  EXPECT_EQ(rec.take(), std::vector<RecordedEvent>{});
}

}  // namespace
}  // namespace vantle::core
