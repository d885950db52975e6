// The Cursor backend on the fake Cursor agent: a request that waits for the phone holds
// the prompt past its idle limit, the phone's answer reaches the agent, and deleting the
// session answers what is still open.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/cursor/cursor_backend.h"
#include "agent/cursor/cursor_test_support.h"
#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"

namespace vantle::cursor {
namespace {

using namespace std::chrono_literals;
using vantle::testing::waitUntil;

// Rig: the backend, with a short idle limit, and one Cursor session.
struct Rig {
  // The registration comes before Create, which asks for the backend by the name "cursor".
  explicit Rig(std::string fakeMode = "") : mode(std::move(fakeMode)) {
    EXPECT_TRUE(mkdirAll(dir / "projects/app", 0755));
    registry->Register(backend);
    session = manager.Create({.project = dir / "projects/app", .backend = "cursor"});
  }
  // Returns the ID of the request the phone is being shown, or an empty string when there is none.
  // It takes the session's mu itself, so a caller that holds permissionMu nests the two as
  // permissionMu, then mu.
  std::string shown() {
    std::lock_guard lock(session->mu);
    return session->pendingPermission ? session->pendingPermission->requestId : std::string();
  }
  // Runs the turn on its own thread so that the test can answer, stop or delete while the prompt
  // is open. The turn is captured by copy because the local is gone once this returns. The
  // future's destructor waits for RunTurn, so each test declares it after the rig, which then
  // outlives the turn even when an assertion returns early.
  std::future<int> run(const std::string& prompt) {
    core::QueuedTurn turn;
    turn.prompt = prompt;
    turn.userMsgSeq = 1;
    return std::async(std::launch::async, [this, turn] { return backend->RunTurn(*session, turn, true); });
  }
  std::string log() { return readFile(logPath).value_or(""); }

  // Declaration order matters from here on: the backend's initializer reads mode and logPath, and
  // the manager's reads dir, events and registry.
  std::string mode;
  vantle::testing::TempDir dir;
  std::string logPath = dir / "cursor.log";
  core::testing::EventRecorder events;
  // Only the idle limit is shortened; the other time-outs, such as the 3 s stop grace, keep their
  // defaults.
  std::shared_ptr<CursorBackend> backend = std::make_shared<CursorBackend>(
      CursorOptions{.bin = testing::fakeAgent(),
                    .version = "1.2.3",
                    .command = testing::fakeEnvironment(mode, logPath),
                    .timeouts = {.promptIdle = 300ms}});
  std::shared_ptr<core::BackendRegistry> registry = std::make_shared<core::BackendRegistry>();
  core::SessionManager manager{{.dataDir = dir / "data",
                                .projectsDir = dir / "projects",
                                .services = {.hub = &events.hub(), .backends = registry}}};
  std::shared_ptr<core::Session> session;
};

TEST(CursorBackendRequests, APromptWaitingForThePhoneIsNotStalledAndItsAnswerGoesThrough) {
  Rig rig;
  auto turn = rig.run("[[permission execute allow_once,reject_once]] [[text done]]");
  ASSERT_TRUE(waitUntil([&] { return !rig.shown().empty(); }, 60s)) << rig.log();
  // Many idle limits pass while the phone has not answered.
  EXPECT_EQ(turn.wait_for(2s), std::future_status::timeout);
  {
    std::lock_guard lock(rig.session->permissionMu);
    // A denial names no option itself: of the offered allow_once and reject_once, "deny" must
    // reach the agent as its own option ID, opt-reject_once, which the log check below looks for.
    EXPECT_TRUE(rig.backend->ResolvePermission(*rig.session, rig.shown(), "deny", "", nullptr));
  }
  ASSERT_EQ(turn.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(turn.get(), 0);
  EXPECT_NE(rig.log().find(R"(reply permission {"outcome":{"outcome":"selected","optionId":"opt-reject_once"}})"),
            std::string::npos)
      << rig.log();
  // Nothing is open any more.
  EXPECT_FALSE(rig.backend->ResolvePermission(*rig.session, "cursor-1", "allow", "", nullptr));
}

TEST(CursorBackendRequests, AnAgentThatEndsThePromptOnADenialEndsTheTurnWithoutAnError) {
  Rig rig("endondeny");
  // The hold would keep the prompt open and silent until the idle limit failed the turn with 1, so
  // a result of 0 shows that the denial ended it.
  auto turn = rig.run("[[permission execute allow_once,reject_once]] [[hold]]");
  ASSERT_TRUE(waitUntil([&] { return !rig.shown().empty(); }, 60s)) << rig.log();
  {
    std::lock_guard lock(rig.session->permissionMu);
    EXPECT_TRUE(rig.backend->ResolvePermission(*rig.session, rig.shown(), "deny", "", nullptr));
  }
  ASSERT_EQ(turn.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(turn.get(), 0);
}

TEST(CursorBackendRequests, StopCancelsThePromptBeforeAnsweringItsOpenRequest) {
  Rig rig;
  auto turn = rig.run("[[permission execute allow_once,reject_once]] [[hold]]");
  ASSERT_TRUE(waitUntil([&] { return !rig.shown().empty(); }, 60s)) << rig.log();
  rig.backend->Stop(*rig.session);
  ASSERT_EQ(turn.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(turn.get(), 1);
  // One snapshot is taken after the turn has ended, so both offsets below refer to the same text
  // and can be compared.
  const std::string log = rig.log();
  const size_t cancel = log.find("in session/cancel\n");
  const size_t answer = log.find(R"(in reply {"outcome":{"outcome":"cancelled"}})");
  ASSERT_NE(cancel, std::string::npos) << log;
  ASSERT_NE(answer, std::string::npos) << log;
  // An agent that read the answer first could carry on with the prompt before it learned of the
  // stop.
  EXPECT_LT(cancel, answer) << log;
}

TEST(CursorBackendRequests, DeletingTheSessionAnswersItsOpenRequest) {
  Rig rig;
  auto turn = rig.run("[[createplan]] [[hold]]");
  ASSERT_TRUE(waitUntil([&] { return !rig.shown().empty(); }, 60s)) << rig.log();
  // The turn is still running here; the rig's own shared_ptr keeps the session alive for it,
  // whatever the manager drops.
  rig.manager.Delete(rig.session->id);
  // The agent is a separate process that writes its log in its own time, so the entry is polled
  // for.
  EXPECT_TRUE(waitUntil([&] { return rig.log().find(R"(reply createplan {"outcome":{"outcome":"cancelled"}})") != std::string::npos; }))
      << rig.log();
  ASSERT_EQ(turn.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(turn.get(), 1);
}

}  // namespace
}  // namespace vantle::cursor
