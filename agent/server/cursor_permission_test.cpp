// The permission endpoint for a Cursor session, as start-up wires it, on the fake Cursor
// agent.
#include <gtest/gtest.h>

#include <future>

#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/events/live_events.h"
#include "agent/core/events/permission_queue.h"
#include "agent/cursor/cursor_backend.h"
#include "agent/cursor/cursor_test_support.h"
#include "agent/platform/fs.h"
#include "agent/server/message_api_test_util.h"
#include "agent/server/permission.h"
#include "agent/server/startup_backends.h"

namespace vantle::server {
namespace {

using namespace std::chrono_literals;
using vantle::testing::TempDir;
using vantle::testing::waitUntil;

// Covers the refusals before any agent runs, using a prompt queued by hand, and then a real turn
// whose prompt is answered.
TEST(CursorPermissionEndpoint, AnswersTheShownPromptOrSaysWhyNot) {
  TempDir dir;
  ASSERT_TRUE(mkdirAll(dir / "projects/app", 0755));
  // Declared before the manager, which is given a pointer to its hub, so the hub is destroyed
  // after the manager.
  core::testing::EventRecorder events;
  auto backend = std::make_shared<cursor::CursorBackend>(cursor::CursorOptions{
      .bin = cursor::testing::fakeAgent(), .version = "1", .command = cursor::testing::fakeEnvironment("")});
  auto registry = std::make_shared<core::BackendRegistry>();
  // The backend has to be in the registry before a session is created that names "cursor".
  registry->Register(backend);
  core::SessionManager manager(
      {.dataDir = dir / "data", .projectsDir = dir / "projects", .services = {.hub = &events.hub(), .backends = registry}});
  auto s = manager.Create({.project = dir / "projects/app", .backend = "cursor"});
  ASSERT_TRUE(s);
  PermissionContext ctx{.manager = &manager};
  auto post = [&](const std::string& body) { return testing::postPermission(ctx, *s, body); };
  auto shown = [&] { return testing::shownRequestId(*s); };

  auto nothing = post(R"({"behavior":"allow"})");
  EXPECT_EQ(nothing.code, 400);
  EXPECT_EQ(testing::replyError(nothing), "No pending permission");

  // A prompt the session shows but no agent asked for (its agent is gone): not delivered,
  // and it stays shown.
  ASSERT_TRUE(core::enqueuePermission(
      *s, core::permissionRequestRecord({.sessionId = s->id, .requestId = "cursor-1", .toolName = "Bash"})));
  // The ID is compared before delivery is tried: "cursor-0" gives 409 although no agent could take
  // the answer, while the matching "cursor-1" gets as far as delivery and gives 502.
  auto stale = post(R"({"behavior":"allow","requestId":"cursor-0"})");
  EXPECT_EQ(stale.code, 409);
  EXPECT_EQ(testing::replyError(stale), "Permission request changed");
  auto lost = post(R"({"behavior":"allow","requestId":"cursor-1"})");
  EXPECT_EQ(lost.code, 502);
  EXPECT_EQ(testing::replyError(lost), "Could not deliver the answer to the CLI");
  EXPECT_EQ(shown(), "cursor-1");
  // The undelivered prompt is still shown. Left there, it would end the wait below at once and
  // receive the answer meant for the real one.
  core::clearPermissions(*s);

  core::QueuedTurn turn;
  // The prompt text is the fake agent's script: ask for permission with two options, then reply
  // with text.
  turn.prompt = "[[permission execute allow_once,reject_once]] [[text done]]";
  // The thread uses `turn` and `s` by reference. Both are declared before `run`, whose destructor
  // waits for the thread, so they outlive it even if an assertion returns early.
  auto run = std::async(std::launch::async, [&] { return backend->RunTurn(*s, turn, true); });
  ASSERT_TRUE(waitUntil([&] { return !shown().empty(); }, 60s));
  // Without a requestId the answer goes to whichever prompt is shown, so the test need not know
  // the ID the agent's request was given.
  auto ok = post(R"({"behavior":"allow"})");
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.body.substr(0, 11), R"({"ok":true})");
  // Checked straight after the reply without waiting, so the prompt must be gone by the time the
  // endpoint answers 200.
  EXPECT_EQ(shown(), "");
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  // The turn ending with 0 shows that the answer reached the agent and let its script run on to
  // the end.
  EXPECT_EQ(run.get(), 0);
}

}  // namespace
}  // namespace vantle::server
