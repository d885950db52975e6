// The permission endpoint for a Codex session, as start-up wires it, on the fake app
// server.
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <future>

#include "agent/codex/codex_harness_test_util.h"
#include "agent/core/events/permission_queue.h"
#include "agent/server/message_api_test_util.h"
#include "agent/server/permission.h"
#include "agent/server/startup_backends.h"

namespace vantle::server {
namespace {

using namespace vantle::codex::testing;

// Takes one session through four answers in order: no prompt yet, a wrong ID, the right ID, and a
// prompt whose daemon is gone.
TEST(CodexPermissionEndpoint, AnswersTheShownPromptOrSaysWhyNot) {
  TempDir script;
  // The await step sits between the two requests, so the second prompt follows only after the
  // first is answered. The numeric ids 5 and 6 appear in the session as "codex-5" and "codex-6".
  Harness h(scriptedOptions(
      script,
      {R"({"id":5,"method":"item/commandExecution/requestApproval","params":{"threadId":"$THREAD","turnId":"$TURN","itemId":"c1","command":"ls"}})",
       R"({"await":5})",
       R"({"id":6,"method":"item/commandExecution/requestApproval","params":{"threadId":"$THREAD","turnId":"$TURN","itemId":"c2","command":"pwd"}})"}));
  PermissionContext ctx{.manager = h.manager.get()};
  auto s = h.session();
  auto post = [&](const std::string& body) { return testing::postPermission(ctx, *s, body); };
  auto shown = [&] { return testing::shownRequestId(*s); };

  auto nothing = post(R"({"behavior":"allow"})");
  EXPECT_EQ(nothing.code, 400);
  EXPECT_EQ(testing::replyError(nothing), "No pending permission");

  // The turn stays open while its prompt waits, so it runs on another thread and this one plays
  // the phone.
  auto run = std::async(std::launch::async, [&] { return h.backend->RunTurn(*s, message("hi"), true); });
  ASSERT_TRUE(waitUntil([&] { return shown() == "codex-5"; }));
  auto stale = post(R"({"behavior":"allow","requestId":"codex-4"})");
  EXPECT_EQ(stale.code, 409);
  EXPECT_EQ(testing::replyError(stale), "Permission request changed");
  // A refused answer must leave the prompt in place, or the next post would find nothing to
  // answer.
  EXPECT_EQ(shown(), "codex-5");
  auto ok = post(R"({"behavior":"allow","requestId":"codex-5"})");
  EXPECT_EQ(ok.code, 200);
  // `{"ok":true` with its closing brace is 11 characters; whatever follows it is left unchecked.
  EXPECT_EQ(ok.body.substr(0, 11), R"({"ok":true})");

  // The daemon goes away with the next prompt shown: the answer cannot be delivered and
  // the prompt stays.
  ASSERT_TRUE(waitUntil([&] { return shown() == "codex-6"; }));
  auto c = h.backend->client();
  ASSERT_TRUE(c);
  h.backend->replaceDaemon(c->gen);
  // Waiting for the turn to end first means the post below meets a daemon that is surely gone, not
  // one still closing.
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  auto lost = post(R"({"behavior":"allow","requestId":"codex-6"})");
  EXPECT_EQ(lost.code, 502);
  EXPECT_EQ(testing::replyError(lost), "Could not deliver the answer to the CLI");
  EXPECT_EQ(shown(), "codex-6");
}

}  // namespace
}  // namespace vantle::server
