// The Cursor backend on the fake Cursor agent: what a prompt's chunks become as live events.
#include "agent/cursor/cursor_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/core/events/event_recorder_test_util.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/cursor/cursor_test_support.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"

namespace vantle::cursor {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Compares the complete "stream" payloads of one turn, in order. ElementsAre also fixes their
// number, so an added, dropped or reordered event fails the test.
TEST(CursorBackend, ChunksBecomeTheLiveStreamEventsOfTheOtherBackends) {
  vantle::testing::TempDir dir;
  ASSERT_TRUE(mkdirAll(dir / "projects/app", 0755));
  core::testing::EventRecorder events;
  auto backend = std::make_shared<CursorBackend>(
      CursorOptions{.bin = testing::fakeAgent(), .version = "1.2.3", .command = testing::fakeEnvironment("")});
  auto registry = std::make_shared<core::BackendRegistry>();
  registry->Register(backend);
  core::SessionManager manager({.dataDir = dir / "data",
                                .projectsDir = dir / "projects",
                                .services = {.hub = &events.hub(), .backends = registry}});
  auto s = manager.Create({.project = dir / "projects/app", .backend = "cursor"});
  ASSERT_TRUE(s);
  {
    // RunTurn is called directly, so the test puts the in-flight turn in place itself.
    std::lock_guard lock(s->mu);
    s->inFlightTurn = core::InFlightTurn{};
  }
  core::QueuedTurn turn;
  // The tick step yields two thought chunks, "tick 0" and "tick 1", and each text step yields one
  // message chunk.
  turn.prompt = "[[tick 2 1]] [[text hi]] [[text there]]";
  turn.userMsgSeq = 1;
  // This blocks until the prompt has ended, so the events can be taken straight afterwards without
  // polling.
  EXPECT_EQ(backend->RunTurn(*s, turn, true), 0);
  std::vector<std::string> streamed;
  for (auto& e : events.take()) {
    if (e.name != "stream") continue;
    auto v = jsonParse(e.data);
    ASSERT_TRUE(v);
    // The payload is encoded again to compare it as text. The patterns below therefore depend on
    // key order, which is alphabetical in each object.
    streamed.push_back(jsonEncode(v->as_object().at("data")));
  }
  // Chunks without message IDs: one thought block and one message, closed at the prompt's end.
  const std::string message = R"(cursor-message-[0-9]+)";
  // The thoughts use index 0 and the text index 1. Block 0 is stopped only after the last text
  // delta, and the text has no block start or stop of its own. The closing assistant message joins
  // the chunks without a separator, "hi" and "there" giving "hithere". Its ID is matched by
  // pattern, so the test does not check that it equals the one in message_start.
  EXPECT_THAT(
      streamed,
      ElementsAre(
          MatchesRegex(R"(\{"event":\{"content_block":\{"type":"thinking"\},"index":0,"type":"content_block_start"\},"type":"stream_event"\})"),
          MatchesRegex(R"(\{"event":\{"delta":\{"thinking":"tick 0","type":"thinking_delta"\},"index":0,"type":"content_block_delta"\},"type":"stream_event"\})"),
          MatchesRegex(R"(\{"event":\{"delta":\{"thinking":"tick 1","type":"thinking_delta"\},"index":0,"type":"content_block_delta"\},"type":"stream_event"\})"),
          MatchesRegex(R"(\{"event":\{"message":\{"id":")" + message + R"(","model":"cursor","role":"assistant"\},"type":"message_start"\},"type":"stream_event"\})"),
          MatchesRegex(R"(\{"event":\{"delta":\{"text":"hi","type":"text_delta"\},"index":1,"type":"content_block_delta"\},"type":"stream_event"\})"),
          MatchesRegex(R"(\{"event":\{"delta":\{"text":"there","type":"text_delta"\},"index":1,"type":"content_block_delta"\},"type":"stream_event"\})"),
          MatchesRegex(R"(\{"event":\{"index":0,"type":"content_block_stop"\},"type":"stream_event"\})"),
          MatchesRegex(R"(\{"message":\{"content":\[\{"text":"hithere","type":"text"\}\],"id":")" + message + R"(","model":"cursor","role":"assistant"\},"type":"assistant"\})")));
  // Declared last, the lock is released before the session and the manager are destroyed.
  std::lock_guard lock(s->mu);
  // The session began without a cliSessionId, so this is the ID of the conversation newly opened
  // at the agent.
  EXPECT_EQ(s->cliSessionId, "fake-session-1");
  EXPECT_EQ(s->model, "auto");
  // A default time_point is the clock's epoch, standing here for "no token yet".
  EXPECT_NE(s->firstTokenAt, std::chrono::system_clock::time_point{});
}

}  // namespace
}  // namespace vantle::cursor
