// The work-dir tracker: init, EnterWorktree and ExitWorktree events move the session's work
// folder, with the branch from the event or from real git.
#include "agent/claude/work_dir.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agent/claude/claude_test_fixture.h"
#include "agent/core/session/session.h"
#include "agent/platform/fs.h"
#include "agent/platform/process.h"
#include "agent/platform/test_support.h"

namespace vantle::claude {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

void git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@t"});
  auto out = runWithTimeout({.argv = args, .dir = dir}, 60s);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->exitCode, 0) << out->err;
}

class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkdirAll(project(), 0755));
    ASSERT_TRUE(mkdirAll(tree(), 0755));
    git(tree(), {"init", "-q", "-b", "feature-x"});
    git(tree(), {"commit", "-q", "--allow-empty", "-m", "start"});
    session->id = "s1";
    session->project = project();
  }

  std::string project() const { return dir_ / "project"; }
  std::string tree() const { return dir_ / "project/.claude/worktrees/wt1"; }

  void note(const std::string& line) {
    json::object event = json::parse(line).as_object();
    tracker.note(*session, jsonString(event, "type"), jsonString(event, "subtype"), event);
  }

  void announce(std::string_view id, std::string_view tool) {
    note(R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"},)"
         R"({"type":"tool_use","id":")" + std::string(id) + R"(","name":")" + std::string(tool) + R"("}]}})");
  }

  void result(std::string_view id, const json::object& toolResult, std::string_view parent = "") {
    json::object event{{"type", "user"},
                       {"message", {{"content", json::array{json::object{{"type", "tool_result"},
                                                                         {"tool_use_id", id}}}}}},
                       {"tool_use_result", toolResult}};
    if (!parent.empty()) event["parent_tool_use_id"] = parent;
    note(jsonEncode(event));
  }

  std::optional<core::WorktreeInfo> worktree() {
    auto wt = session->worktree.load();
    return wt ? std::optional(*wt) : std::nullopt;
  }

  size_t listBroadcasts() { return live.named("sessions_update").size(); }

  vantle::testing::TempDir dir_;
  testing::LiveRecorder live;
  std::shared_ptr<core::Session> session = std::make_shared<core::Session>();
  WorkDirTracker tracker{&live.hub()};
};

TEST_F(WorkDirTest, InitCwdSetsAndClearsTheWorkTree) {
  note(R"({"type":"system","subtype":"init","cwd":")" + tree() + R"(/"})");
  ASSERT_TRUE(worktree());
  EXPECT_EQ(worktree()->path, tree());          // cleaned
  EXPECT_EQ(worktree()->branch, "feature-x");  // from git
  EXPECT_EQ(session->WorkPath(), tree());

  // The project folder through a link is the project folder.
  const std::string link = dir_ / "link";
  ASSERT_EQ(::symlink(project().c_str(), link.c_str()), 0);
  note(R"({"type":"system","subtype":"init","cwd":")" + link + R"("})");
  EXPECT_FALSE(worktree());
  EXPECT_EQ(session->WorkPath(), project());
}

TEST_F(WorkDirTest, EnterAndExitResults) {
  announce("t1", "EnterWorktree");
  result("t1", {{"worktreePath", tree()}, {"worktreeBranch", "given"}});
  ASSERT_TRUE(worktree());
  EXPECT_EQ(worktree()->branch, "given");
  EXPECT_EQ(tracker.pending(), 0u);

  // Without a branch in the result, git names it.
  announce("t2", "EnterWorktree");
  result("t2", {{"worktreePath", tree()}});
  EXPECT_EQ(worktree()->branch, "feature-x");

  // The same folder and branch again: no save, no broadcast.
  ASSERT_TRUE(live.waitFor([&] { return listBroadcasts() == 2; }, 10s));
  announce("t3", "EnterWorktree");
  result("t3", {{"worktreePath", tree()}, {"worktreeBranch", "feature-x"}});
  ASSERT_TRUE(live.sync());
  EXPECT_EQ(listBroadcasts(), 2u);

  announce("t4", "ExitWorktree");
  result("t4", {{"restoredCwd", ""}, {"originalCwd", project()}});
  EXPECT_FALSE(worktree());
  EXPECT_TRUE(live.waitFor([&] { return listBroadcasts() == 3; }, 10s));
}

TEST_F(WorkDirTest, EventsThatMustNotMoveTheFolder) {
  // A result for a tool call never announced.
  result("never", {{"worktreePath", tree()}});
  EXPECT_FALSE(worktree());

  // A sub-agent's init and its work-tree calls.
  note(R"({"type":"system","subtype":"init","cwd":")" + tree() + R"(","parent_tool_use_id":"task1"})");
  EXPECT_FALSE(worktree());
  announce("t1", "EnterWorktree");
  result("t1", {{"worktreePath", tree()}}, "task1");
  EXPECT_FALSE(worktree());
  EXPECT_EQ(tracker.pending(), 1u);  // still awaited from the session's own output

  // A user event without a tool_use_result object keeps the call awaited.
  note(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]}})");
  EXPECT_EQ(tracker.pending(), 1u);
  // Another tool's name is not tracked.
  announce("t2", "Bash");
  EXPECT_EQ(tracker.pending(), 1u);
  EXPECT_EQ(listBroadcasts(), 0u);
}

TEST_F(WorkDirTest, DeletedWorkTreeFallsBackToTheProject) {
  ASSERT_TRUE(followWorkDir(*session, tree(), "b"));
  EXPECT_EQ(session->WorkPath(), tree());
  ASSERT_TRUE(removeAllNoFollow(tree()));
  EXPECT_EQ(session->WorkPath(), project());
  EXPECT_TRUE(worktree());  // still stored: the folder may come back
  ASSERT_TRUE(mkdirAll(tree(), 0755));
  EXPECT_EQ(session->WorkPath(), tree());
}

TEST(SameDir, CleanedTextOrResolvedLinks) {
  vantle::testing::TempDir dir;
  ASSERT_TRUE(mkdirAll(dir / "a", 0755));
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "l").c_str()), 0);
  EXPECT_TRUE(sameDir(dir / "a", dir.path() + "//a/."));
  EXPECT_TRUE(sameDir(dir / "l", dir / "a"));
  EXPECT_FALSE(sameDir(dir / "a", dir / "missing"));
  EXPECT_TRUE(sameDir("/no/such", "/no/such/"));  // equal text needs no folder
}

}  // namespace
}  // namespace vantle::claude
