// live_events.h: every live event's name and payload, built in one place.
//
// Emitters decide only when to send; the bytes come from here, are encoded once and handed
// to Hub::BroadcastAll, which shares them with every client. Envelope events ("stream",
// "turn_done", "user_message", "compaction") go through HistoryEntry; the others are small
// objects with sorted keys. Every payload is compact JSON on one line. The stream's own
// connect frames ("hello", "sessions_update", "rate_limit", "ping") leave <, > and &
// unescaped; every other payload escapes them as \u003c, \u003e and \u0026.
//
//   hub.BroadcastAll(kEventProcessing, processingPayload(id, msgSeq));
//   boost::json::object inner = errorResultPayload("Cannot persist turn dispatch");
//   hub.BroadcastAll(kEventStream, streamPayload(id, inner, seq, nowUnixMillis()));
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/turn/usage_types.h"

namespace vantle::core {

// Event names of the live-event stream.
inline constexpr std::string_view kEventHello = "hello";
inline constexpr std::string_view kEventSessionsUpdate = "sessions_update";
inline constexpr std::string_view kEventPermissionRequest = "permission_request";
inline constexpr std::string_view kEventRateLimit = "rate_limit";
inline constexpr std::string_view kEventPing = "ping";
inline constexpr std::string_view kEventUserMessage = "user_message";
inline constexpr std::string_view kEventProcessing = "processing";
inline constexpr std::string_view kEventStream = "stream";
inline constexpr std::string_view kEventCompactionStatus = "compaction_status";
inline constexpr std::string_view kEventCompaction = "compaction";
inline constexpr std::string_view kEventTurnDone = "turn_done";
inline constexpr std::string_view kEventPermissionResolved = "permission_resolved";
inline constexpr std::string_view kEventPlanDismissed = "plan_dismissed";
inline constexpr std::string_view kEventSessionKilled = "session_killed";

// HistoryEntry: the envelope of "stream", "turn_done", "user_message" and "compaction".
// Encoded with the keys in the order of the fields below; every field is left out when
// empty or zero (`data` when null, `usage` when unset; a set `usage` is written even when
// both counts are zero, as {}).
struct HistoryEntry {
  std::string type{};                // "type": the event name
  std::string sessionId{};           // "sessionId"
  boost::json::value data{};         // "data": the inner payload of "stream", embedded as is
  std::string text{};                // "text": "user_message"
  std::string clientId{};            // "clientId": "user_message"
  int64_t seq = 0;                   // "seq": the session's event counter after this event
  int64_t msgSeq = 0;                // "msgSeq": "user_message"
  int64_t ts = 0;                    // "ts": "stream", Unix milliseconds
  int64_t exitCode = 0;              // "exitCode": "turn_done"
  std::string model{};               // "model": "compaction"
  int64_t prevContext = 0;           // "prevContext": "compaction"
  int64_t newContext = 0;            // "newContext": "compaction"
  boost::json::array images{};       // "images": "user_message", as the client sent them
  int64_t durationMs = 0;            // "duration_ms": "turn_done"
  int64_t numTurns = 0;              // "num_turns": "turn_done"
  std::optional<TurnUsage> usage{};  // "usage": "turn_done"
  std::string outcome{};             // "outcome": "turn_done"
};

// historyEntryJson: the entry as a JSON object, keys in field order, empty ones left out.
boost::json::object historyEntryJson(const HistoryEntry& e);

// encodeHistoryEntry: compact JSON of the entry, <, > and & escaped.
std::string encodeHistoryEntry(const HistoryEntry& e);

// --- Payloads of the stream's connect sequence and ping (<, > and & unescaped). ---

// helloPayload: {"clientId": id}.
std::string helloPayload(std::string_view clientId);

// sessionsUpdatePayload: {"sessions": <sessionsJson>, "type": "sessions_update"}, where
// `sessionsJson` is the JSON array text of the session list, embedded as is; empty text
// gives [].
std::string sessionsUpdatePayload(std::string_view sessionsJson);

// rateLimitPayload: {"rateLimit": <rawJson>, "type": "rate_limit"}, the raw value embedded
// as is; empty text gives null.
std::string rateLimitPayload(std::string_view rawJson);

// pingPayload: {"ts": tsMs, "type": "ping"}.
std::string pingPayload(int64_t tsMs);

// --- Session events (<, > and & escaped). ---

// PermissionRequestFields: the members of one permission, question or plan prompt.
// `title` and `description` are written only when set (the Claude backend sets both,
// empty when the CLI gave none); `toolUseId` is always written, possibly empty.
struct PermissionRequestFields {
  std::string sessionId{};
  std::string requestId{};
  std::string toolName{};
  boost::json::value toolInput{};  // the tool's input as the CLI gave it
  std::string toolUseId{};
  std::optional<std::string> title{};
  std::optional<std::string> description{};
};

// permissionRequestRecord: the stored PermissionRequest bytes, keys sorted, "type"
// "permission_request". The queue keeps these bytes and they are the event's data as is.
std::string permissionRequestRecord(const PermissionRequestFields& f);

// permissionResolvedPayload: {"requestId", "sessionId", "type": "permission_resolved"};
// an empty `requestId` leaves the key out (all of the session's requests were dropped).
std::string permissionResolvedPayload(std::string_view sessionId, std::string_view requestId);

// processingPayload: {"msgSeq", "sessionId", "type": "processing"}.
std::string processingPayload(std::string_view sessionId, int64_t msgSeq);

// planDismissedPayload: {"sessionId", "type": "plan_dismissed"}.
std::string planDismissedPayload(std::string_view sessionId);

// sessionKilledPayload: {"sessionId", "type": "session_killed"}.
std::string sessionKilledPayload(std::string_view sessionId);

// userMessagePayload: the "user_message" entry; `clientId` and `images` left out when empty.
std::string userMessagePayload(std::string_view sessionId, std::string_view text,
                               std::string_view clientId, int64_t seq, int64_t msgSeq,
                               const boost::json::array& images = {});

// streamPayload: the "stream" entry carrying `data` with "seq" and "ts". A `seq` of 0
// (the workflow watcher's task events) leaves "seq" out. `data` is embedded in the order
// the caller built it: a relayed CLI line keeps its order, a synthesized map is passed
// through sortedKeysDeep by its emitter.
std::string streamPayload(std::string_view sessionId, const boost::json::value& data, int64_t seq,
                          int64_t tsMs);

// TurnDoneFields: what the turn completion reports. Zero counts are left out; `usage` is
// written only when the backend's result had a "usage" object.
struct TurnDoneFields {
  std::string sessionId{};
  int64_t seq = 0;
  int64_t exitCode = 0;
  int64_t durationMs = 0;
  int64_t numTurns = 0;
  std::optional<TurnUsage> usage{};
  std::string outcome{};  // "ok", "empty", "error" or "interrupted"
};

// turnDonePayload: the "turn_done" entry (no "ts").
std::string turnDonePayload(const TurnDoneFields& f);

// compactionPayload: the "compaction" entry {"type", "sessionId", "seq", "model",
// "prevContext", "newContext"} (no "ts").
std::string compactionPayload(std::string_view sessionId, int64_t seq, std::string_view model,
                              int64_t prevContext, int64_t newContext);

// compactionStartPayload: {"model", "phase": "start", "preTokens", "seq", "sessionId",
// "ts", "type": "compaction_status"}, every key present.
std::string compactionStartPayload(std::string_view sessionId, int64_t seq, int64_t tsMs,
                                   std::string_view model, int64_t preTokens);

// CompactionDoneFields: a finished compaction. Counts of 0 and an empty trigger are left
// out, so a backend that knows none of them (Codex) sends only phase, seq, sessionId, ts
// and type.
struct CompactionDoneFields {
  std::string sessionId{};
  int64_t seq = 0;
  int64_t ts = 0;
  int64_t preTokens = 0;
  int64_t postTokens = 0;
  int64_t durationMs = 0;
  std::string trigger{};
};

// compactionDonePayload: {"durationMs", "phase": "done", "postTokens", "preTokens", "seq",
// "sessionId", "trigger", "ts", "type": "compaction_status"} minus the unknown keys.
std::string compactionDonePayload(const CompactionDoneFields& f);

// --- Inner payloads of "stream" events, shaped like the Claude CLI's stream-json lines.
// Synthesizing backends (and the agent's own error paths) build them here; each object's
// keys are already in sorted order. Values passed in (inputs, content) are kept as given.

// errorResultPayload: {"error": message, "subtype": "error_response", "type": "result"}.
boost::json::object errorResultPayload(std::string_view message);

// messageStartEvent: a "stream_event" whose event is "message_start" with
// {"id", "model", "role": "assistant"}.
boost::json::object messageStartEvent(std::string_view id, std::string_view model);

// thinkingBlockStartEvent: "content_block_start" of a {"type": "thinking"} block.
boost::json::object thinkingBlockStartEvent(int64_t index);

// toolUseBlockStartEvent: "content_block_start" of a tool_use block; a null `input` is
// written as {}.
boost::json::object toolUseBlockStartEvent(int64_t index, std::string_view id,
                                           std::string_view name,
                                           const boost::json::value& input = {});

// textDeltaEvent, thinkingDeltaEvent, inputJsonDeltaEvent: "content_block_delta" with a
// "text_delta" {"text"}, "thinking_delta" {"thinking"} or "input_json_delta"
// {"partial_json"} delta.
boost::json::object textDeltaEvent(int64_t index, std::string_view text);
boost::json::object thinkingDeltaEvent(int64_t index, std::string_view thinking);
boost::json::object inputJsonDeltaEvent(int64_t index, std::string_view partialJson);

// blockStopEvent: "content_block_stop" naming the index of its start.
boost::json::object blockStopEvent(int64_t index);

// messageDeltaEvent: "message_delta" with {"usage": {"output_tokens"}}.
boost::json::object messageDeltaEvent(int64_t outputTokens);

// textBlock, thinkingBlock, toolUseBlock: content blocks of an "assistant" message; a null
// tool `input` is written as {}.
boost::json::object textBlock(std::string_view text);
boost::json::object thinkingBlock(std::string_view thinking);
boost::json::object toolUseBlock(std::string_view id, std::string_view name,
                                 const boost::json::value& input = {});

// assistantMessagePayload: {"message": {"content", "id", "model", "role": "assistant"},
// "type": "assistant"}, a finished message.
boost::json::object assistantMessagePayload(std::string_view id, std::string_view model,
                                            boost::json::array content);

// toolResultPayload: {"content", "is_error", "subtype": "result", "tool_use_id",
// "type": "tool"}; `content` is text or a list of blocks.
boost::json::object toolResultPayload(std::string_view toolUseId, boost::json::value content,
                                      bool isError);

// toolProgressPayload: {"elapsed_time_seconds" (only when set), "output", "tool_name",
// "tool_use_id", "type": "tool_progress"}.
boost::json::object toolProgressPayload(std::string_view toolName, std::string_view toolUseId,
                                        std::string_view output,
                                        std::optional<double> elapsedSeconds = {});

// taskStartedPayload: {"description", "subtype": "task_started", "task_id", "type": "system"}.
boost::json::object taskStartedPayload(std::string_view taskId, std::string_view description);

// taskNotificationPayload: {"status", "subtype": "task_notification", "summary", "task_id",
// "type": "system", "usage": {"duration_ms"} only when `durationMs` is set}.
boost::json::object taskNotificationPayload(std::string_view taskId, std::string_view status,
                                            std::string_view summary,
                                            std::optional<int64_t> durationMs = {});

}  // namespace vantle::core
