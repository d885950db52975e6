// The workflow watcher: journal lines into sub-agent entries and task events, the run's
// own entry, quiet and stale journals, and when the watcher ends.
#include "agent/claude/workflow_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <thread>

#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/session/session.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::claude {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// setAge: makes the file look last written `age` ago.
void setAge(const std::string& path, std::chrono::seconds age) {
  const auto t = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class WorkflowWatchTest : public ::testing::Test {
 protected:
  WorkflowWatchTest() {
    session->id = "s1";
    wiring.attach(*session);
  }

  // watcher: ticks of 20 ms; the real ages, which the tests reach by dating the journal.
  std::unique_ptr<WorkflowWatcher> watcher(std::chrono::milliseconds idle = 1h) {
    return std::make_unique<WorkflowWatcher>(WorkflowWatcher::Options{
        .timings = {.tick = 20ms, .idleLimit = idle},
        .folderOf = [this](const core::Session&) { return folder; },
        .afterTick = [this] { ticks.fetch_add(1); }});
  }

  // waitTicks: true once two more looks into the folder ended, the second begun after
  // the call, so whatever was written before has been seen.
  bool waitTicks() {
    const uint64_t from = ticks.load();
    return eventually([&] { return ticks.load() >= from + 2; });
  }

  std::string run(const std::string& name) {
    std::string dir = joinPath(folder, name);
    EXPECT_TRUE(mkdirAll(dir, 0755));
    return dir;
  }

  void journal(const std::string& runDir, std::string_view lines) {
    ASSERT_TRUE(writeFileInPlace(joinPath(runDir, "journal.jsonl"), lines, 0644));
  }

  // events: the stream events' data, "subtype task_id [description|status summary]";
  // each must come without a sequence number.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& e : wiring.events().take()) {
      if (e.name != "stream") continue;
      json::object o = json::parse(e.data).as_object();
      EXPECT_FALSE(o.contains("seq")) << e.data;
      EXPECT_EQ(o["sessionId"], "s1");
      json::object d = o["data"].as_object();
      EXPECT_EQ(d["type"], "system");
      std::string line = std::string(d["subtype"].as_string()) + " " + std::string(d["task_id"].as_string());
      if (d.contains("description")) line += " [" + std::string(d["description"].as_string()) + "]";
      if (d.contains("status")) {
        line += " [" + std::string(d["status"].as_string()) + " " + std::string(d["summary"].as_string()) + "]";
      }
      out.push_back(line);
    }
    return out;
  }

  // waitEvents: the events once there are `n` (or after the deadline).
  std::vector<std::string> waitEvents(size_t n) {
    std::vector<std::string> got;
    eventually([&] {
      auto more = events();
      got.insert(got.end(), more.begin(), more.end());
      return got.size() >= n;
    });
    return got;
  }

  std::vector<std::string> agentKeys() {
    std::lock_guard lock(session->mu);
    std::vector<std::string> keys;
    for (const auto& [k, v] : session->activeAgents) keys.push_back(k);
    return keys;
  }

  core::testing::Wiring wiring;
  testing::TempDir dir;
  std::string folder = dir / "workflows";
  std::shared_ptr<core::Session> session = std::make_shared<core::Session>();
  std::atomic<uint64_t> ticks{0};
};

TEST_F(WorkflowWatchTest, JournalLinesBecomeSubAgentsAndTaskEventsOnce) {
  std::string r = run("wf_alpha");
  ASSERT_TRUE(writeFileInPlace(joinPath(r, "agent-agentA1234.meta.json"),
                               R"({"agentType":"researcher"})", 0644));
  journal(r, "{\"type\":\"started\",\"agentId\":\"agentA1234\"}\n"
             "not json\n"
             "{\"type\":\"started\"}\n"
             "{\"type\":\"started\",\"agentId\":\"\"}\n"
             "{\"type\":\"result\",\"agentId\":\"\"}\n"
             "{\"type\":\"result\",\"agentId\":\"ghost\"}\n"
             "{\"type\":\"progress\",\"agentId\":\"agentA1234\"}\n"
             "{\"type\":\"started\",\"agentId\":\"B\"}\n"
             "{\"type\":\"result\",\"agentId\":\"agentA1234\"}\n");
  auto w = watcher();
  w->startWorkflowWatch(session);
  EXPECT_THAT(waitEvents(4),
              ElementsAre("task_started wf:wf_alpha [Workflow]",
                          "task_started wf:wf_alpha:agentA1234 [researcher agentA]",
                          "task_started wf:wf_alpha:B [agent B]",
                          "task_notification wf:wf_alpha:agentA1234 [completed done]"));
  EXPECT_THAT(agentKeys(), ElementsAre("wf:wf_alpha", "wf:wf_alpha:B"));

  // Read again on later ticks: nothing new.
  ASSERT_TRUE(waitTicks());
  EXPECT_THAT(events(), IsEmpty());

  // B's result, then a journal quiet for more than 12 s: B done, then the run.
  journal(r, "{\"type\":\"started\",\"agentId\":\"agentA1234\"}\n"
             "{\"type\":\"started\",\"agentId\":\"B\"}\n"
             "{\"type\":\"result\",\"agentId\":\"agentA1234\"}\n"
             "{\"type\":\"result\",\"agentId\":\"B\"}\n");
  EXPECT_THAT(waitEvents(1), ElementsAre("task_notification wf:wf_alpha:B [completed done]"));
  setAge(joinPath(r, "journal.jsonl"), 13s);
  EXPECT_THAT(waitEvents(1),
              ElementsAre("task_notification wf:wf_alpha [completed workflow complete]"));
  EXPECT_THAT(agentKeys(), IsEmpty());

  // A finished run is not looked at again, even when written again.
  journal(r, "{\"type\":\"started\",\"agentId\":\"C\"}\n");
  ASSERT_TRUE(waitTicks());
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(WorkflowWatchTest, OldJournalsAndOtherFoldersAreNotTakenUp) {
  std::string old = run("wf_old");
  journal(old, "{\"type\":\"started\",\"agentId\":\"X\"}\n");
  setAge(joinPath(old, "journal.jsonl"), 16s);
  std::string other = run("run_other");
  journal(other, "{\"type\":\"started\",\"agentId\":\"Y\"}\n");
  auto w = watcher();
  w->startWorkflowWatch(session);
  ASSERT_TRUE(waitTicks());
  EXPECT_THAT(events(), IsEmpty());
  // Written again, it is taken up on a later tick.
  journal(old, "{\"type\":\"started\",\"agentId\":\"X\"}\n");
  EXPECT_THAT(waitEvents(2), ElementsAre("task_started wf:wf_old [Workflow]",
                                         "task_started wf:wf_old:X [agent X]"));
}

TEST_F(WorkflowWatchTest, AgentWithoutResultIsClosedOnceTheJournalIsStale) {
  std::string r = run("wf_lost");
  journal(r, "{\"type\":\"started\",\"agentId\":\"A\"}\n");
  auto w = watcher();
  w->startWorkflowWatch(session);
  EXPECT_EQ(waitEvents(2).size(), 2u);
  // Quiet past 12 s with A open: still active, nothing closed.
  setAge(joinPath(r, "journal.jsonl"), 20s);
  ASSERT_TRUE(waitTicks());
  EXPECT_THAT(events(), IsEmpty());
  EXPECT_THAT(agentKeys(), ElementsAre("wf:wf_lost", "wf:wf_lost:A"));
  // Past 30 s: A and the run are closed as stopped, and the session is no longer busy.
  setAge(joinPath(r, "journal.jsonl"), 31s);
  EXPECT_THAT(waitEvents(2), ElementsAre("task_notification wf:wf_lost:A [stopped no result]",
                                         "task_notification wf:wf_lost [stopped workflow stopped]"));
  EXPECT_THAT(agentKeys(), IsEmpty());
  // A's result written later is its real completion, and with it the run's.
  journal(r, "{\"type\":\"started\",\"agentId\":\"A\"}\n{\"type\":\"result\",\"agentId\":\"A\"}\n");
  EXPECT_THAT(waitEvents(2),
              ElementsAre("task_notification wf:wf_lost:A [completed done]",
                          "task_notification wf:wf_lost [completed workflow complete]"));
  EXPECT_THAT(agentKeys(), IsEmpty());
}

TEST_F(WorkflowWatchTest, AResultWrittenAfterTheCloseIsStillSent) {
  std::string r = run("wf_late");
  const std::string both = "{\"type\":\"started\",\"agentId\":\"A\"}\n"
                           "{\"type\":\"started\",\"agentId\":\"B\"}\n";
  journal(r, both);
  constexpr auto kIdle = 200ms;
  auto w = watcher(kIdle);
  w->startWorkflowWatch(session);
  EXPECT_EQ(waitEvents(3).size(), 3u);
  setAge(joinPath(r, "journal.jsonl"), 31s);
  EXPECT_THAT(waitEvents(3), ElementsAre("task_notification wf:wf_late:A [stopped no result]",
                                         "task_notification wf:wf_late:B [stopped no result]",
                                         "task_notification wf:wf_late [stopped workflow stopped]"));
  // The close was the run's last active moment, so from now on the watcher is idle.
  const auto idleFrom = std::chrono::steady_clock::now();
  EXPECT_THAT(agentKeys(), IsEmpty());
  // Past the watcher's idle limit, and looked again since, the watcher still follows the
  // closed run; A's real result then comes and is sent as its completion.
  std::this_thread::sleep_until(idleFrom + kIdle);
  ASSERT_TRUE(waitTicks());
  EXPECT_TRUE(session->wfWatching.load());
  journal(r, both + "{\"type\":\"result\",\"agentId\":\"A\"}\n");
  EXPECT_THAT(waitEvents(1), ElementsAre("task_notification wf:wf_late:A [completed done]"));
  EXPECT_THAT(agentKeys(), IsEmpty());
  EXPECT_TRUE(session->wfWatching.load());
  // The session's next turn ends the wait for B: the idle watcher then ends.
  w->startWorkflowWatch(session);
  EXPECT_TRUE(eventually([&] { return !session->wfWatching.load(); }));
}

TEST_F(WorkflowWatchTest, WatcherEndsAfterIdleLimitAndOneRunsAtATime) {
  auto w = watcher(300ms);  // no workflow folder at all
  w->startWorkflowWatch(session);
  EXPECT_TRUE(session->wfWatching.load());
  w->startWorkflowWatch(session);  // a second start while one runs starts none
  EXPECT_TRUE(eventually([&] { return !session->wfWatching.load(); }));
  EXPECT_THAT(events(), IsEmpty());

  // A new watcher after the end follows runs again.
  journal(run("wf_next"), "{\"type\":\"started\",\"agentId\":\"N\"}\n");
  w->startWorkflowWatch(session);
  EXPECT_EQ(waitEvents(2).size(), 2u);
}

TEST_F(WorkflowWatchTest, WatcherEndsWhenItsSessionIsDeleted) {
  std::string r = run("wf_busy");
  journal(r, "{\"type\":\"started\",\"agentId\":\"A\"}\n");
  auto w = watcher();
  w->startWorkflowWatch(session);
  EXPECT_EQ(waitEvents(2).size(), 2u);
  {
    std::lock_guard lock(session->mu);
    session->deleted = true;
  }
  EXPECT_TRUE(eventually([&] { return !session->wfWatching.load(); }));
}

TEST_F(WorkflowWatchTest, DestructionStopsRunningWatchers) {
  journal(run("wf_busy"), "{\"type\":\"started\",\"agentId\":\"A\"}\n");
  auto w = watcher();
  w->startWorkflowWatch(session);
  EXPECT_EQ(waitEvents(2).size(), 2u);
  w.reset();
  EXPECT_FALSE(session->wfWatching.load());
}

TEST(WorkflowPaths, FolderFromTranscriptOrProjectAndAgentDescriptions) {
  testing::TempDir home;
  testing::ScopedEnv env;
  env.set("HOME", home.path());
  core::Session s;
  s.id = "sess-1";
  s.project = "/srv/my_proj.v2 x";
  EXPECT_EQ(workflowsDir(s),
            home / ".claude/projects/-srv-my-proj-v2-x/sess-1/subagents/workflows");
  ASSERT_TRUE(mkdirAll(home / ".claude/projects/elsewhere", 0755));
  ASSERT_TRUE(writeFileInPlace(home / ".claude/projects/elsewhere/sess-1.jsonl",
                               "{\"cwd\":\"/elsewhere\"}\n", 0644));
  EXPECT_EQ(workflowsDir(s), home / ".claude/projects/elsewhere/sess-1/subagents/workflows");

  ASSERT_TRUE(writeFileInPlace(home / "agent-abcdefgh.meta.json", R"({"agentType":""})", 0644));
  ASSERT_TRUE(writeFileInPlace(home / "agent-xyz.meta.json", "{broken", 0644));
  ASSERT_TRUE(writeFileInPlace(home / "agent-typed.meta.json", R"({"agentType":"coder"})", 0644));
  EXPECT_EQ(agentDesc(home.path(), "abcdefgh"), "agent abcdef");
  EXPECT_EQ(agentDesc(home.path(), "xyz"), "agent xyz");
  EXPECT_EQ(agentDesc(home.path(), "typed"), "coder typed");
  EXPECT_EQ(agentDesc(home.path(), "missing12"), "agent missin");
}

}  // namespace
}  // namespace vantle::claude
