// The Cursor backend on the fake Cursor agent: what a prompt's chunks become as live events.
#include "agent/cursor/cursor_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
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

TEST(CursorBackend, ChunksBecomeTheLiveStreamEventsOfTheOtherBackends) {
  testing::BackendRig rig(CursorOptions{.bin = testing::fakeAgent(), .version = "1.2.3", .command = testing::fakeEnvironment("")});
  auto& backend = rig.backend;
  auto& events = rig.events;
  auto& s = rig.s;
  ASSERT_TRUE(s);
  {
    std::lock_guard lock(s->mu);
    s->inFlightTurn = core::InFlightTurn{};
  }
  core::queuedTurn turn;
  turn.prompt = "[[tick 2 1]] [[text hi]] [[text there]]";
  turn.userMsgSeq = 1;
  EXPECT_EQ(backend->RunTurn(*s, turn, true), 0);
  std::vector<std::string> streamed;
  for (auto& e : events.take()) {
    if (e.name != "stream") continue;
    auto v = jsonParse(e.data);
    ASSERT_TRUE(v);
    streamed.push_back(jsonEncode(v->as_object().at("data")));
  }
  // Chunks without message IDs: one thought block and one message, closed at the prompt's end.
  const std::string message = R"(cursor-message-[0-9]+)";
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
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->cliSessionId, "fake-session-1");
  EXPECT_EQ(s->model, "auto");
  EXPECT_NE(s->firstTokenAt, std::chrono::system_clock::time_point{});
}

TEST(CursorBackend, AStopTheAgentDoesNotHonourClosesItsProcess) {
  // The prompt would wait out a long idle limit, were the process not closed.
  testing::BackendRig rig(CursorOptions{
      .bin = testing::fakeAgent(),
      .version = "1.2.3",
      .command = testing::fakeEnvironment("deaf"),
      .timeouts = {.promptIdle = std::chrono::minutes(10), .stopGrace = std::chrono::milliseconds(200)}});
  auto& backend = rig.backend;
  auto& s = rig.s;
  ASSERT_TRUE(s);
  {
    std::lock_guard lock(s->mu);
    s->processing = true;
    s->inFlightTurn = core::InFlightTurn{.userMsgSeq = 1, .liveText = {}, .startedAt = std::chrono::system_clock::now()};
  }
  core::queuedTurn turn;
  turn.prompt = "[[text started]] [[hold]]";
  turn.userMsgSeq = 1;
  auto code = std::async(std::launch::async, [&] { return backend->RunTurn(*s, turn, true); });
  auto streaming = [&] {
    std::lock_guard lock(s->mu);
    return s->firstTokenAt != std::chrono::system_clock::time_point{};
  };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !streaming() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(streaming());
  backend->Stop(*s);
  ASSERT_EQ(code.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(code.get(), 1);
}

}  // namespace
}  // namespace vantle::cursor
