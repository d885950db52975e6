/*
 * Pins the exact bytes of the live event payloads by comparing each builder's result with a
 * literal. The tests build tables of name, result and expected text and hand them to one shared
 * checker, which also requires a single line that parses as JSON. Three conventions are held
 * apart: connect-time payloads with raw HTML characters, session events with sorted keys and
 * escaped ones, and envelopes whose keys follow a fixed order of their own. The last test covers
 * the inner objects that a stream envelope carries as its data. Nothing is shared between tests,
 * so they can run in any order.
 */
#include "agent/core/events/live_events.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/platform/json.h"

namespace vantle::core {
namespace {

namespace json = boost::json;

// One table row. The builder has already run when the row is made, so a builder that throws ends
// the test before any row is checked.
struct Golden {
  std::string name;
  std::string got;
  std::string want;
};

// Compares text rather than parsed values, because key order and escaping are part of what is
// tested and a parsed comparison would hide a change in either. The checks are EXPECT, so one bad
// row does not keep later rows from being reported; the row's name tells them apart.
void expectGolden(const std::vector<Golden>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
    // This looks for a raw newline byte. A newline inside a value is fine once encoded: the tool
    // progress row passes "line\n" and gets a backslash followed by n.
    EXPECT_EQ(c.got.find('\n'), std::string::npos) << c.name;
    EXPECT_TRUE(jsonParse(c.got).has_value()) << c.name;
  }
}

// The sessions list and the rate limit arrive as ready JSON text and appear unchanged inside the
// payload, so x<y>&z keeps its characters. Empty sessions text has to become [], since nothing
// after the colon would not parse.
TEST(LiveEvents, ConnectAndPingPayloadsLeaveHtmlCharactersUnescaped) {
  expectGolden({
      {"hello", helloPayload("c-1"), R"({"clientId":"c-1"})"},
      {"sessions_update", sessionsUpdatePayload(R"([{"id":"a","name":"x<y>&z"}])"),
       R"({"sessions":[{"id":"a","name":"x<y>&z"}],"type":"sessions_update"})"},
      {"sessions_update empty", sessionsUpdatePayload(""),
       R"({"sessions":[],"type":"sessions_update"})"},
      {"rate_limit", rateLimitPayload(R"({"status":"rejected","resetsAt":1700000000})"),
       R"({"rateLimit":{"status":"rejected","resetsAt":1700000000},"type":"rate_limit"})"},
      {"ping", pingPayload(1700000000123), R"({"ts":1700000000123,"type":"ping"})"},
  });
}

TEST(LiveEvents, SessionEventsHaveSortedKeysAndEscapedHtml) {
  // The title is set but empty, and the expected record still has "title":"". Together with the
  // next fixture this separates an empty optional from an unset one.
  PermissionRequestFields claude{.sessionId = "s1",
                                 .requestId = "req-1",
                                 .toolName = "Bash",
                                 .toolInput = json::object{{"command", "ls <dir> && echo"}},
                                 .toolUseId = "toolu_1",
                                 .title = "",
                                 .description = "Run ls"};
  // Title and description stay unset here and their keys vanish, while the empty toolUseId is
  // still written as "".
  PermissionRequestFields codex{.sessionId = "s1",
                                .requestId = "codex-7",
                                .toolName = "AskUserQuestion",
                                .toolInput = json::object{{"questions", json::array{}}},
                                .toolUseId = ""};
  expectGolden({
      {"permission_request claude", permissionRequestRecord(claude),
       R"({"description":"Run ls","requestId":"req-1","sessionId":"s1","title":"",)"
       R"("toolInput":{"command":"ls \u003cdir\u003e \u0026\u0026 echo"},"toolName":"Bash",)"
       R"("toolUseId":"toolu_1","type":"permission_request"})"},
      {"permission_request codex", permissionRequestRecord(codex),
       R"({"requestId":"codex-7","sessionId":"s1","toolInput":{"questions":[]},)"
       R"("toolName":"AskUserQuestion","toolUseId":"","type":"permission_request"})"},
      {"permission_resolved", permissionResolvedPayload("s1", "req-1"),
       R"({"requestId":"req-1","sessionId":"s1","type":"permission_resolved"})"},
      {"permission_resolved all", permissionResolvedPayload("s1", ""),
       R"({"sessionId":"s1","type":"permission_resolved"})"},
      {"processing", processingPayload("s1", 4),
       R"({"msgSeq":4,"sessionId":"s1","type":"processing"})"},
      {"plan_dismissed", planDismissedPayload("s1"),
       R"({"sessionId":"s1","type":"plan_dismissed"})"},
      {"session_killed", sessionKilledPayload("s1"),
       R"({"sessionId":"s1","type":"session_killed"})"},
  });
}

// Keys come in envelope order, starting with type and sessionId, so sorting them would break these
// rows. Left out are an empty clientId, absent images and a stream seq of 0; the row with seq 0
// goes straight from data to ts.
TEST(LiveEvents, EnvelopesKeepFieldOrderAndLeaveOutEmptyFields) {
  json::array images{json::object{{"path", "/tmp/a.png"}}};
  // The usage has 100 input tokens and 0 output tokens, and only input_tokens is expected: a zero
  // count is dropped without dropping the usage object around it.
  TurnDoneFields full{.sessionId = "s1",
                      .seq = 12,
                      .exitCode = 1,
                      .durationMs = 5300,
                      .numTurns = 3,
                      .usage = TurnUsage{.inputTokens = 100, .outputTokens = 0},
                      .outcome = "error"};
  // With exit code, duration, turn count and usage unset, only type, sessionId, seq and outcome
  // remain.
  TurnDoneFields empty{.sessionId = "s1", .seq = 13, .outcome = "empty"};
  // Usage is set but all its counts are zero, so the result has "usage":{}. Whether the key
  // appears depends on usage being set, not on its numbers.
  TurnDoneFields zeroUsage{.sessionId = "s1", .seq = 14, .usage = TurnUsage{}, .outcome = "ok"};
  // Has type before message, which is not sorted order, so the stream row would fail if relayed
  // data were sorted on the way through.
  auto data = jsonParse(R"({"type":"assistant","message":{"id":"m1","content":[]}})").value();
  expectGolden({
      {"user_message", userMessagePayload("s1", "hi <there>", "web-1", 7, 3, images),
       R"({"type":"user_message","sessionId":"s1","text":"hi \u003cthere\u003e",)"
       R"("clientId":"web-1","seq":7,"msgSeq":3,"images":[{"path":"/tmp/a.png"}]})"},
      {"user_message bare", userMessagePayload("s1", "hi", "", 8, 4),
       R"({"type":"user_message","sessionId":"s1","text":"hi","seq":8,"msgSeq":4})"},
      // A relayed line keeps the key order the CLI wrote.
      {"stream", streamPayload("s1", data, 9, 1700000000000),
       R"({"type":"stream","sessionId":"s1","data":{"type":"assistant","message":)"
       R"({"id":"m1","content":[]}},"seq":9,"ts":1700000000000})"},
      {"stream without seq", streamPayload("s1", taskStartedPayload("wf:run", "Build"), 0, 5),
       R"({"type":"stream","sessionId":"s1","data":{"description":"Build",)"
       R"("subtype":"task_started","task_id":"wf:run","type":"system"},"ts":5})"},
      {"turn_done full", turnDonePayload(full),
       R"({"type":"turn_done","sessionId":"s1","seq":12,"exitCode":1,"duration_ms":5300,)"
       R"("num_turns":3,"usage":{"input_tokens":100},"outcome":"error"})"},
      {"turn_done empty", turnDonePayload(empty),
       R"({"type":"turn_done","sessionId":"s1","seq":13,"outcome":"empty"})"},
      {"turn_done zero usage", turnDonePayload(zeroUsage),
       R"({"type":"turn_done","sessionId":"s1","seq":14,"usage":{},"outcome":"ok"})"},
      {"compaction", compactionPayload("s1", 15, "claude-opus-4", 180000, 40000),
       R"({"type":"compaction","sessionId":"s1","seq":15,"model":"claude-opus-4",)"
       R"("prevContext":180000,"newContext":40000})"},
  });
}

// Start and done share the type compaction_status and differ by phase. Keys are sorted by their
// characters, which puts phase before postTokens and preTokens, and seq before sessionId.
TEST(LiveEvents, CompactionStatusPhases) {
  CompactionDoneFields claude{.sessionId = "s1",
                              .seq = 3,
                              .ts = 100,
                              .preTokens = 170000,
                              .postTokens = 30000,
                              .durationMs = 4200,
                              .trigger = "auto"};
  // Sets just the session, seq and ts. Token counts, duration and trigger must then be missing
  // from the output rather than appear as 0 or "".
  CompactionDoneFields codex{.sessionId = "s1", .seq = 4, .ts = 200};
  expectGolden({
      {"start", compactionStartPayload("s1", 2, 50, "claude-sonnet-4", 171000),
       R"({"model":"claude-sonnet-4","phase":"start","preTokens":171000,"seq":2,)"
       R"("sessionId":"s1","ts":50,"type":"compaction_status"})"},
      {"done claude", compactionDonePayload(claude),
       R"({"durationMs":4200,"phase":"done","postTokens":30000,"preTokens":170000,"seq":3,)"
       R"("sessionId":"s1","trigger":"auto","ts":100,"type":"compaction_status"})"},
      {"done codex", compactionDonePayload(codex),
       R"({"phase":"done","seq":4,"sessionId":"s1","ts":200,"type":"compaction_status"})"},
  });
}

// Two rows are easy to misread. The input delta carries {"cmd": as an escaped string, because a
// fragment of JSON is not valid by itself. Tool progress called without an elapsed time omits that
// key but keeps an empty output.
TEST(LiveEvents, StreamInnerPayloads) {
  // One block of each kind, in an order the assistant row expects back unchanged: keys are sorted
  // inside a block, blocks are not.
  json::array content{textBlock("Done."), thinkingBlock("hmm"),
                      toolUseBlock("t1", "TodoWrite", json::object{{"todos", json::array{}}})};
  // These builders return objects, so that streamPayload can nest them as data; they are encoded
  // here to get text for the table.
  auto enc = [](const json::object& o) { return jsonEncode(o); };
  expectGolden({
      {"error result", enc(errorResultPayload("Cannot persist turn dispatch")),
       R"({"error":"Cannot persist turn dispatch","subtype":"error_response","type":"result"})"},
      {"message_start", enc(messageStartEvent("cursor-message-1", "gpt-5")),
       R"({"event":{"message":{"id":"cursor-message-1","model":"gpt-5","role":"assistant"},)"
       R"("type":"message_start"},"type":"stream_event"})"},
      {"thinking start", enc(thinkingBlockStartEvent(0)),
       R"({"event":{"content_block":{"type":"thinking"},"index":0,"type":"content_block_start"},)"
       R"("type":"stream_event"})"},
      {"tool_use start", enc(toolUseBlockStartEvent(1, "call_1", "Bash")),
       R"({"event":{"content_block":{"id":"call_1","input":{},"name":"Bash","type":"tool_use"},)"
       R"("index":1,"type":"content_block_start"},"type":"stream_event"})"},
      {"text delta", enc(textDeltaEvent(2, "Hel")),
       R"({"event":{"delta":{"text":"Hel","type":"text_delta"},"index":2,)"
       R"("type":"content_block_delta"},"type":"stream_event"})"},
      {"thinking delta", enc(thinkingDeltaEvent(0, "so")),
       R"({"event":{"delta":{"thinking":"so","type":"thinking_delta"},"index":0,)"
       R"("type":"content_block_delta"},"type":"stream_event"})"},
      {"input delta", enc(inputJsonDeltaEvent(1, R"({"cmd":)")),
       R"({"event":{"delta":{"partial_json":"{\"cmd\":","type":"input_json_delta"},"index":1,)"
       R"("type":"content_block_delta"},"type":"stream_event"})"},
      {"block stop", enc(blockStopEvent(1)),
       R"({"event":{"index":1,"type":"content_block_stop"},"type":"stream_event"})"},
      {"message delta", enc(messageDeltaEvent(42)),
       R"({"event":{"type":"message_delta","usage":{"output_tokens":42}},"type":"stream_event"})"},
      {"assistant", enc(assistantMessagePayload("m1", "gpt-5", content)),
       R"({"message":{"content":[{"text":"Done.","type":"text"},)"
       R"({"thinking":"hmm","type":"thinking"},)"
       R"({"id":"t1","input":{"todos":[]},"name":"TodoWrite","type":"tool_use"}],)"
       R"("id":"m1","model":"gpt-5","role":"assistant"},"type":"assistant"})"},
      {"tool result", enc(toolResultPayload("call_1", "exit 0", false)),
       R"({"content":"exit 0","is_error":false,"subtype":"result","tool_use_id":"call_1",)"
       R"("type":"tool"})"},
      {"tool progress", enc(toolProgressPayload("Bash", "call_1", "line\n", 1.5)),
       R"({"elapsed_time_seconds":1.5,"output":"line\n","tool_name":"Bash",)"
       R"("tool_use_id":"call_1","type":"tool_progress"})"},
      {"tool progress bare", enc(toolProgressPayload("Bash", "call_1", "")),
       R"({"output":"","tool_name":"Bash","tool_use_id":"call_1","type":"tool_progress"})"},
      {"task notification", enc(taskNotificationPayload("wf:run", "completed", "ok", 900)),
       R"({"status":"completed","subtype":"task_notification","summary":"ok","task_id":"wf:run",)"
       R"("type":"system","usage":{"duration_ms":900}})"},
  });
}

}  // namespace
}  // namespace vantle::core
