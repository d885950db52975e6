/*
 * Builds the JSON of live events in two layers. Functions that return a json::object make inner
 * values, which a caller can hand to streamPayload as its data; functions that return a string
 * produce the finished text of one event. The four envelope events fill a HistoryEntry and go
 * through historyEntryJson, which drops unset fields, while the rest assemble their objects
 * directly and decide key by key what may be missing. A Boost.JSON object keeps its keys in
 * insertion order, so the order of the statements and initializers below is the order of the
 * output. No state is kept between calls.
 */
#include "agent/core/events/live_events.h"

#include <utility>

#include "agent/platform/json.h"

namespace vantle::core {
namespace {

namespace json = boost::json;

// streamEvent: wraps one Anthropic-style event object as a "stream_event" line.
json::object streamEvent(json::object event) {
  return json::object{{"event", std::move(event)}, {"type", "stream_event"}};
}

json::object blockDelta(int64_t index, json::object delta) {
  return streamEvent(
      json::object{{"delta", std::move(delta)}, {"index", index}, {"type", "content_block_delta"}});
}

// Replaces only null: an empty array or string passes through unchanged. The result is a new
// value, so the caller's input is never altered.
json::value inputOrEmpty(const json::value& input) {
  return input.is_null() ? json::value(json::object{}) : input;
}

// Payloads that must keep <, > and & as they are bypass this helper and call the encoder with kRaw
// themselves.
std::string encode(const json::object& o) { return jsonEncode(o, JsonEscape::kHtmlSafe); }

}  // namespace

// A reader has to treat a missing key as zero or empty: an exitCode of 0 produces no "exitCode" at
// all. A new field must be inserted at the place where its key should appear.
json::object historyEntryJson(const HistoryEntry& e) {
  json::object o;
  putIfSet(o, "type", e.type);
  putIfSet(o, "sessionId", e.sessionId);
  // Tested for null rather than emptiness, so an empty object or array is still written.
  if (!e.data.is_null()) o["data"] = e.data;
  putIfSet(o, "text", e.text);
  putIfSet(o, "clientId", e.clientId);
  putIfSet(o, "seq", e.seq);
  putIfSet(o, "msgSeq", e.msgSeq);
  putIfSet(o, "ts", e.ts);
  putIfSet(o, "exitCode", e.exitCode);
  putIfSet(o, "model", e.model);
  putIfSet(o, "prevContext", e.prevContext);
  putIfSet(o, "newContext", e.newContext);
  if (!e.images.empty()) o["images"] = e.images;
  putIfSet(o, "duration_ms", e.durationMs);
  putIfSet(o, "num_turns", e.numTurns);
  // Presence decides here, not the counts. Counts of 12 and 0 give {"input_tokens":12}, and a set
  // usage with two zeros still gives {}, which keeps it distinct from no usage at all.
  if (e.usage) {
    json::object u;
    putIfSet(u, "input_tokens", e.usage->inputTokens);
    putIfSet(u, "output_tokens", e.usage->outputTokens);
    o["usage"] = std::move(u);
  }
  putIfSet(o, "outcome", e.outcome);
  return o;
}

std::string encodeHistoryEntry(const HistoryEntry& e) { return encode(historyEntryJson(e)); }

std::string helloPayload(std::string_view clientId) {
  return jsonEncode(json::object{{"clientId", clientId}}, JsonEscape::kRaw);
}

std::string sessionsUpdatePayload(std::string_view sessionsJson) {
  // The null holds the key's place, so the raw text lands ahead of "type".
  json::object o{{"sessions", nullptr}, {"type", "sessions_update"}};
  // The text goes in without being parsed here, so the caller must pass valid JSON or the whole
  // payload becomes unreadable. Empty text is swapped for [] so that clients still get an array.
  return jsonEncodeWithRaw(o, "sessions", sessionsJson.empty() ? "[]" : sessionsJson,
                           JsonEscape::kRaw);
}

std::string rateLimitPayload(std::string_view rawJson) {
  json::object o{{"rateLimit", nullptr}, {"type", "rate_limit"}};
  // Unlike the session list, empty text is passed on unchanged; the documented null for that case
  // depends on jsonEncodeWithRaw.
  return jsonEncodeWithRaw(o, "rateLimit", rawJson, JsonEscape::kRaw);
}

std::string pingPayload(int64_t tsMs) {
  return jsonEncode(json::object{{"ts", tsMs}, {"type", "ping"}}, JsonEscape::kRaw);
}

// Optional members are inserted at their sorted position instead of being appended, which keeps
// the keys ordered whether or not they are set. The test is for presence, so a title set to an
// empty string is written as "title":"". A null toolInput is written as null, not as {}.
std::string permissionRequestRecord(const PermissionRequestFields& f) {
  json::object o;
  if (f.description) o["description"] = *f.description;
  o["requestId"] = f.requestId;
  o["sessionId"] = f.sessionId;
  if (f.title) o["title"] = *f.title;
  o["toolInput"] = f.toolInput;
  o["toolName"] = f.toolName;
  o["toolUseId"] = f.toolUseId;
  o["type"] = "permission_request";
  return encode(o);
}

std::string permissionResolvedPayload(std::string_view sessionId, std::string_view requestId) {
  json::object o;
  putIfSet(o, "requestId", requestId);
  o["sessionId"] = sessionId;
  o["type"] = "permission_resolved";
  return encode(o);
}

// Built directly, so a msgSeq of 0 is written, whereas the user_message envelope would leave it
// out.
std::string processingPayload(std::string_view sessionId, int64_t msgSeq) {
  return encode(json::object{{"msgSeq", msgSeq}, {"sessionId", sessionId}, {"type", "processing"}});
}

std::string planDismissedPayload(std::string_view sessionId) {
  return encode(json::object{{"sessionId", sessionId}, {"type", "plan_dismissed"}});
}

std::string sessionKilledPayload(std::string_view sessionId) {
  return encode(json::object{{"sessionId", sessionId}, {"type", "session_killed"}});
}

// Fields left at their defaults vanish in encoding. Empty text is dropped too, so a message made
// only of images has no "text" key.
std::string userMessagePayload(std::string_view sessionId, std::string_view text,
                               std::string_view clientId, int64_t seq, int64_t msgSeq,
                               const json::array& images) {
  HistoryEntry e;
  e.type = kEventUserMessage;
  e.sessionId = sessionId;
  e.text = text;
  e.clientId = clientId;
  e.seq = seq;
  e.msgSeq = msgSeq;
  e.images = images;
  return encodeHistoryEntry(e);
}

// The data is copied into the entry, so the caller's value stays usable afterwards. Null data
// leaves out the "data" key.
std::string streamPayload(std::string_view sessionId, const json::value& data, int64_t seq,
                          int64_t tsMs) {
  HistoryEntry e;
  e.type = kEventStream;
  e.sessionId = sessionId;
  e.data = data;
  e.seq = seq;
  e.ts = tsMs;
  return encodeHistoryEntry(e);
}

std::string turnDonePayload(const TurnDoneFields& f) {
  HistoryEntry e;
  e.type = kEventTurnDone;
  e.sessionId = f.sessionId;
  e.seq = f.seq;
  e.exitCode = f.exitCode;
  e.durationMs = f.durationMs;
  e.numTurns = f.numTurns;
  e.usage = f.usage;
  e.outcome = f.outcome;
  return encodeHistoryEntry(e);
}

// A zero context size is dropped: prevContext 9000 with newContext 0 yields only "prevContext".
std::string compactionPayload(std::string_view sessionId, int64_t seq, std::string_view model,
                              int64_t prevContext, int64_t newContext) {
  HistoryEntry e;
  e.type = kEventCompaction;
  e.sessionId = sessionId;
  e.seq = seq;
  e.model = model;
  e.prevContext = prevContext;
  e.newContext = newContext;
  return encodeHistoryEntry(e);
}

std::string compactionStartPayload(std::string_view sessionId, int64_t seq, int64_t tsMs,
                                   std::string_view model, int64_t preTokens) {
  return encode(json::object{{"model", model},
                             {"phase", "start"},
                             {"preTokens", preTokens},
                             {"seq", seq},
                             {"sessionId", sessionId},
                             {"ts", tsMs},
                             {"type", "compaction_status"}});
}

// The > 0 tests drop negative numbers as well as zero. With durationMs 1500, preTokens 9000 and
// postTokens 0, the output has "durationMs", "phase" and "preTokens" but no "postTokens". By
// contrast, compactionStartPayload writes preTokens even when it is 0.
std::string compactionDonePayload(const CompactionDoneFields& f) {
  json::object o;
  if (f.durationMs > 0) o["durationMs"] = f.durationMs;
  o["phase"] = "done";
  if (f.postTokens > 0) o["postTokens"] = f.postTokens;
  if (f.preTokens > 0) o["preTokens"] = f.preTokens;
  o["seq"] = f.seq;
  o["sessionId"] = f.sessionId;
  putIfSet(o, "trigger", f.trigger);
  o["ts"] = f.ts;
  o["type"] = "compaction_status";
  return encode(o);
}

// Returns an object rather than text so that it is encoded once, as part of the surrounding
// envelope. The characters behind the view are copied, so the result may outlive the argument.
json::object errorResultPayload(std::string_view message) {
  return json::object{{"error", message}, {"subtype", "error_response"}, {"type", "result"}};
}

json::object messageStartEvent(std::string_view id, std::string_view model) {
  return streamEvent(
      json::object{{"message", json::object{{"id", id}, {"model", model}, {"role", "assistant"}}},
                   {"type", "message_start"}});
}

json::object thinkingBlockStartEvent(int64_t index) {
  return streamEvent(json::object{{"content_block", json::object{{"type", "thinking"}}},
                                  {"index", index},
                                  {"type", "content_block_start"}});
}

// Shares toolUseBlock with finished messages, so both give a tool call the same shape and the same
// handling of null input.
json::object toolUseBlockStartEvent(int64_t index, std::string_view id, std::string_view name,
                                    const json::value& input) {
  return streamEvent(json::object{{"content_block", toolUseBlock(id, name, input)},
                                  {"index", index},
                                  {"type", "content_block_start"}});
}

json::object textDeltaEvent(int64_t index, std::string_view text) {
  return blockDelta(index, json::object{{"text", text}, {"type", "text_delta"}});
}

json::object thinkingDeltaEvent(int64_t index, std::string_view thinking) {
  return blockDelta(index, json::object{{"thinking", thinking}, {"type", "thinking_delta"}});
}

// The fragment is carried as a JSON string, so it need not be valid JSON by itself: {"a": is sent
// as "{\"a\":".
json::object inputJsonDeltaEvent(int64_t index, std::string_view partialJson) {
  return blockDelta(index,
                    json::object{{"partial_json", partialJson}, {"type", "input_json_delta"}});
}

json::object blockStopEvent(int64_t index) {
  return streamEvent(json::object{{"index", index}, {"type", "content_block_stop"}});
}

// Carries no index, because the count belongs to the message and not to one block.
json::object messageDeltaEvent(int64_t outputTokens) {
  return streamEvent(json::object{{"type", "message_delta"},
                                  {"usage", json::object{{"output_tokens", outputTokens}}}});
}

json::object textBlock(std::string_view text) {
  return json::object{{"text", text}, {"type", "text"}};
}

json::object thinkingBlock(std::string_view thinking) {
  return json::object{{"thinking", thinking}, {"type", "thinking"}};
}

json::object toolUseBlock(std::string_view id, std::string_view name, const json::value& input) {
  return json::object{
      {"id", id}, {"input", inputOrEmpty(input)}, {"name", name}, {"type", "tool_use"}};
}

// Takes the content by value and moves it in, so a caller that is done with its array can pass it
// with std::move and avoid a copy.
json::object assistantMessagePayload(std::string_view id, std::string_view model,
                                     json::array content) {
  return json::object{
      {"message",
       json::object{
           {"content", std::move(content)}, {"id", id}, {"model", model}, {"role", "assistant"}}},
      {"type", "assistant"}};
}

json::object toolResultPayload(std::string_view toolUseId, json::value content, bool isError) {
  return json::object{{"content", std::move(content)},
                      {"is_error", isError},
                      {"subtype", "result"},
                      {"tool_use_id", toolUseId},
                      {"type", "tool"}};
}

// The elapsed time goes in first because its key sorts first. An elapsed time set to 0 is still
// written; only an unset one is left out.
json::object toolProgressPayload(std::string_view toolName, std::string_view toolUseId,
                                 std::string_view output, std::optional<double> elapsedSeconds) {
  json::object o;
  if (elapsedSeconds) o["elapsed_time_seconds"] = *elapsedSeconds;
  o["output"] = output;
  o["tool_name"] = toolName;
  o["tool_use_id"] = toolUseId;
  o["type"] = "tool_progress";
  return o;
}

json::object taskStartedPayload(std::string_view taskId, std::string_view description) {
  return json::object{{"description", description},
                      {"subtype", "task_started"},
                      {"task_id", taskId},
                      {"type", "system"}};
}

json::object taskNotificationPayload(std::string_view taskId, std::string_view status,
                                     std::string_view summary, std::optional<int64_t> durationMs) {
  json::object o{{"status", status},
                 {"subtype", "task_notification"},
                 {"summary", summary},
                 {"task_id", taskId},
                 {"type", "system"}};
  // Appending last keeps the order sorted, since "usage" follows "type". A duration set to 0 gives
  // {"duration_ms":0}, unlike the turn_done envelope, where a zero duration disappears.
  if (durationMs) o["usage"] = json::object{{"duration_ms", *durationMs}};
  return o;
}

}  // namespace vantle::core
