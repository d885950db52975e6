/*
 * Drives the permission queue of a real session against recording services and checks which events
 * and pushes come out, and in what order. Helpers build the expected events, so a test reads as a
 * list of announcements. Taking the recorded events also empties the recorder, which is why tests
 * do it after their setup steps. Events are recorded before a queue call returns, whereas pushes
 * come from a background thread and have to be waited for.
 */
#include "agent/core/events/permission_queue.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/events/live_events.h"
#include "agent/core/session/session.h"

namespace vantle::core {
namespace {

using testing::EventRecorder;
using testing::RecordedEvent;
using testing::RecordedPush;

// The session list is empty in these tests, so each list broadcast has these same bytes.
const std::string kSessionsUpdate = R"({"sessions":[],"type":"sessions_update"})";

// Uses the real record builder, so the tests compare the bytes a backend would offer. The tool use
// ID follows from the request ID: "r1" gives "tu-r1".
std::string record(const std::string& requestId, const std::string& tool) {
  return permissionRequestRecord({.sessionId = "s1",
                                  .requestId = requestId,
                                  .toolName = tool,
                                  .toolInput = boost::json::object{{"command", "ls <dir>"}},
                                  .toolUseId = "tu-" + requestId,
                                  .title = std::nullopt,
                                  .description = std::nullopt});
}

// These values come back in the expected pushes, so a change here needs the same change in the
// push helper.
void makeSession(Session& s) {
  s.id = "s1";
  s.name = "Fix login";
  s.project = "app";
  s.emoji = "🐑";
}

// PermissionQueueTest: one session "s1" wired to recording services.
class PermissionQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w.attach(s);
    makeSession(s);
  }
  // Declared before the references bound to it and before the session, so it is built first and
  // destroyed last.
  testing::Wiring w;
  testing::EventRecorder& rec = w.events();
  testing::PushRecorder& pushes = w.pushes();
  Session s;
};

RecordedEvent shown(const std::string& rec) { return {"permission_request", rec}; }
RecordedEvent resolved(const std::string& requestId) {
  return {"permission_resolved",
          R"({"requestId":")" + requestId + R"(","sessionId":"s1","type":"permission_resolved"})"};
}
RecordedEvent list() { return {"sessions_update", kSessionsUpdate}; }

// Holds permissionMu as resolvePermissionID requires; calling that function directly would break
// its precondition.
void resolve(Session& s, const std::string& id) {
  std::lock_guard lock(s.permissionMu);
  resolvePermissionID(s, id);
}

// The 0 is the sequence number shared by all permission pushes, and the last field is the encoded
// data with its two keys.
RecordedPush push(const std::string& requestId, const std::string& tool) {
  return {"s1", "🐑", "app", "Fix login", "permission_request", 0,
          R"({"requestId":")" + requestId + R"(","toolName":")" + tool + R"("})"};
}

TEST_F(PermissionQueueTest, TwoInARowAreShownOneAfterTheOther) {
  const std::string r1 = record("r1", "Bash"), r2 = record("r2", "AskUserQuestion");

  EXPECT_TRUE(enqueuePermission(s, r1));
  EXPECT_EQ(rec.take(), (std::vector<RecordedEvent>{shown(r1), list()}));
  // Waits because the push is sent by a detached thread and may arrive after enqueuePermission has
  // returned.
  EXPECT_EQ(pushes.waitFor(1), (std::vector<RecordedPush>{push("r1", "Bash")}));

  EXPECT_TRUE(enqueuePermission(s, r2));  // waits behind r1: nothing announced
  EXPECT_EQ(rec.take(), std::vector<RecordedEvent>{});
  EXPECT_EQ(shownPermissionRecord(s), r1);

  resolve(s, "r1");  // resolution first, then the waiting one is announced
  EXPECT_EQ(rec.take(), (std::vector<RecordedEvent>{resolved("r1"), shown(r2), list()}));
  EXPECT_EQ(shownPermissionRecord(s), r2);

  resolve(s, "r2");
  EXPECT_EQ(rec.take(), (std::vector<RecordedEvent>{resolved("r2"), list()}));
  EXPECT_EQ(shownPermissionRecord(s), "");
  EXPECT_EQ(pushes.waitFor(2),
            (std::vector<RecordedPush>{push("r1", "Bash"), push("r2", "AskUserQuestion")}));
}

TEST_F(PermissionQueueTest, DuplicatesAndUnknownIDsChangeNothing) {
  const std::string r1 = record("r1", "Bash"), r2 = record("r2", "Edit");
  ASSERT_TRUE(enqueuePermission(s, r1));
  ASSERT_TRUE(enqueuePermission(s, r2));
  // Discards the events of r1 being shown, so the later empty result speaks only for the
  // duplicates and the unknown ID.
  rec.take();

  // The same requestId again, shown or waiting, even with other content: accepted, ignored.
  EXPECT_TRUE(enqueuePermission(s, record("r1", "Write")));
  EXPECT_TRUE(enqueuePermission(s, r2));
  resolve(s, "nobody");
  EXPECT_EQ(rec.take(), std::vector<RecordedEvent>{});
  {
    std::lock_guard lock(s.mu);
    EXPECT_EQ(s.pendingPermission->record, r1);
    ASSERT_EQ(s.permissionQueue.size(), 1u);
    EXPECT_EQ(s.permissionQueue[0]->record, r2);
  }
  // Only r1 was ever shown, so one push is due; r2 is still waiting.
  EXPECT_EQ(pushes.waitFor(1).size(), 1u);
}

TEST_F(PermissionQueueTest, ResolvingAWaitingRequestIsSilent) {
  const std::string r1 = record("r1", "Bash"), r2 = record("r2", "Edit"),
                    r3 = record("r3", "ExitPlanMode");
  // Three are offered but only r1 is announced; r2 and r3 wait in that order.
  for (const auto& r : {r1, r2, r3}) ASSERT_TRUE(enqueuePermission(s, r));
  rec.take();

  resolve(s, "r2");
  EXPECT_EQ(rec.take(), std::vector<RecordedEvent>{});
  EXPECT_EQ(shownPermissionRecord(s), r1);

  resolve(s, "r1");  // r3 is next: r2 is gone
  EXPECT_EQ(rec.take(), (std::vector<RecordedEvent>{resolved("r1"), shown(r3), list()}));
  // Two pushes for three requests: r2 was withdrawn while waiting, so it never reached the phone.
  EXPECT_EQ(pushes.waitFor(2), (std::vector<RecordedPush>{push("r1", "Bash"),
                                                           push("r3", "ExitPlanMode")}));
}

// However many requests are dropped, one resolution without a requestId covers them. Clearing an
// empty queue sends nothing, not even the session list.
TEST_F(PermissionQueueTest, ClearSendsOneResolutionOnlyWhenSomethingWasShown) {
  clearPermissions(s);
  EXPECT_EQ(rec.take(), std::vector<RecordedEvent>{});

  for (const char* id : {"r1", "r2", "r3"}) ASSERT_TRUE(enqueuePermission(s, record(id, "Bash")));
  rec.take();
  clearPermissions(s);
  EXPECT_EQ(rec.take(),
            (std::vector<RecordedEvent>{
                {"permission_resolved", R"({"sessionId":"s1","type":"permission_resolved"})"},
                list()}));
  {
    std::lock_guard lock(s.mu);
    EXPECT_EQ(s.pendingPermission, nullptr);
    EXPECT_TRUE(s.permissionQueue.empty());
  }
  // After clearing, a new request is shown at once.
  ASSERT_TRUE(enqueuePermission(s, record("r2", "Bash")));
  // The ID r2 was waiting before the clear and is accepted as new here, so clearing also forgets
  // the IDs used to detect duplicates.
  EXPECT_EQ(rec.take(), (std::vector<RecordedEvent>{shown(record("r2", "Bash")), list()}));
  // Two requests were shown in this test, the first r1 and the new r2, so two pushes are due.
  pushes.waitFor(2);
}

// Each flag is tried alone on a fresh session that already shows r1. The refusal must leave r1 in
// place: setting a flag does not clear the queue, which is the job of clearPermissions.
TEST(PermissionQueue, RefusedWhileStoppingOrDeleted) {
  testing::Wiring w;
  auto& rec = w.events();
  auto& pushes = w.pushes();
  for (bool deleted : {false, true}) {
    Session s;
    w.attach(s);
    makeSession(s);
    ASSERT_TRUE(enqueuePermission(s, record("r1", "Bash")));
    rec.take();
    {
      std::lock_guard lock(s.mu);
      (deleted ? s.deleted : s.stopRequested) = true;
    }
    EXPECT_FALSE(enqueuePermission(s, record("r2", "Bash")));
    EXPECT_EQ(rec.take(), std::vector<RecordedEvent>{});
    // Locked only now because enqueuePermission takes mu itself. Declared after the session, the
    // lock is released before the session is destroyed.
    std::lock_guard lock(s.mu);
    EXPECT_EQ(s.pendingPermission->requestId, "r1");
    EXPECT_TRUE(s.permissionQueue.empty());
  }
  // One push per pass of the loop, both for r1; the refused r2 adds none.
  pushes.waitFor(2);
}

// A numeric requestId counts as not text and gives "", yet toolName beside it is still read. Text
// that is not JSON, or is an array, leaves both keys empty, and the record keeps its bytes in
// every case.
TEST(PermissionQueue, ParseReadsTheTwoKeys) {
  struct Case {
    std::string record, requestId, toolName;
  } cases[] = {
      {record("r1", "Bash"), "r1", "Bash"},
      {R"({"requestId":7,"toolName":"Bash"})", "", "Bash"},
      {"not json", "", ""},
      {"[1,2]", "", ""},
  };
  for (const auto& c : cases) {
    PermissionRequest p = parsePermissionRequest(c.record);
    EXPECT_EQ(p.record, c.record);
    EXPECT_EQ(p.requestId, c.requestId) << c.record;
    EXPECT_EQ(p.toolName, c.toolName) << c.record;
  }
}

}  // namespace
}  // namespace vantle::core
