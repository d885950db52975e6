/*
 * Turns each notification of the Cursor agent into a change of the session's history and, while a
 * prompt runs, into the events the phone shows. cursorNotificationLocked picks the handler by
 * method; the handler updates the shared CursorUpdateState, passes the result to the transcript
 * and returns events, which cursorEmit sends in order. A replay takes the same path but returns no
 * events. The state remembers which message, thought and tools are open, so resetPrompt has to run
 * between prompts, and cursorFinishLiveLocked closes what is still open at the end of one. The
 * session's own fields are touched only under session.mu.
 */
#include "agent/cursor/cursor_updates.h"

#include <boost/json.hpp>

#include <chrono>
#include <mutex>

#include "agent/core/events/live_events.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/core/turn/cli_command.h"
#include "agent/platform/json.h"

namespace vantle::cursor {

namespace json = boost::json;

namespace {

using Events = std::vector<json::object>;

// The IDs made up for messages and thoughts use nanoseconds, those of plan messages milliseconds.
template <typename Unit>
std::string unixNow() {
  return std::to_string(
      std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// noteToken: the first token's time and, for message text, the in-flight turn's live text.
void noteToken(core::Session& session, std::string_view text) {
  std::lock_guard lock(session.mu);
  if (session.inFlightTurn) session.inFlightTurn->liveText += text;
  // The clock's epoch stands for "no token yet", so only the first call sets the time. A thought
  // calls this with empty text: it counts as the first token but adds nothing to the live text.
  if (session.firstTokenAt == std::chrono::system_clock::time_point{}) {
    session.firstTokenAt = std::chrono::system_clock::now();
  }
}

void clearLiveText(core::Session& session) {
  std::lock_guard lock(session.mu);
  if (session.inFlightTurn) session.inFlightTurn->liveText.clear();
}

// finishLiveText: the closed message's text joins the turn's finished text, which the turn
// keeps as its interrupted reply when it was stopped or failed.
void finishLiveText(core::Session& session, std::string_view text) {
  std::lock_guard lock(session.mu);
  if (!session.inFlightTurn) return;
  session.inFlightTurn->text += text;
  session.inFlightTurn->liveText.clear();
}

json::object assistantText(std::string_view id, std::string_view model, std::string_view text) {
  return core::assistantMessagePayload(id, model, json::array{core::textBlock(text)});
}

// toolResultWire: the output alone; the phone puts it under the latest tool block.
json::object toolResultWire(std::string_view output) {
  return json::object{{"content", output}, {"subtype", "result"}, {"type", "tool"}};
}

// A chunk without an ID continues the live message, even one the agent named; only when there is
// none is an ID made up. When the ID changes, the old message is sent whole before the new one
// starts. Chunks m1 "a", m1 "b", m2 "c" give: start m1, delta "a", delta "b", full text "ab",
// start m2, delta "c".
void messageChunk(CursorUpdateState& st, core::Session& session, std::string_view model,
                  const std::string& messageId, const CursorContent& content, Events& out) {
  const std::string id = !messageId.empty()          ? messageId
                         : !st.liveMessageID.empty() ? st.liveMessageID
                                                     : "cursor-message-" + unixNow<std::chrono::nanoseconds>();
  if (id != st.liveMessageID) {
    if (!st.liveMessageID.empty() && !st.liveText.empty()) out.push_back(assistantText(st.liveMessageID, model, st.liveText));
    clearLiveText(session);
    st.liveMessageID = id;
    st.liveText.clear();
    out.push_back(core::messageStartEvent(id, model));
  }
  // Checked after the switch, so an image as a message's first chunk still closes the old message
  // and starts the new one, just without a delta.
  if (content.type != "text" || content.text.empty()) return;
  st.liveText += content.text;
  out.push_back(core::textDeltaEvent(st.blockIndex("text:" + id), content.text));
  noteToken(session, content.text);
}

void thoughtChunk(CursorUpdateState& st, core::Session& session, const std::string& messageId,
                  const CursorContent& content, Events& out) {
  // Checked first here, unlike in messageChunk: an empty thought opens no thinking block.
  if (content.type != "text" || content.text.empty()) return;
  const std::string id = !messageId.empty()          ? messageId
                         : !st.liveThoughtID.empty() ? st.liveThoughtID
                                                     : "cursor-thought-" + unixNow<std::chrono::nanoseconds>();
  if (id != st.liveThoughtID) {
    // Has to use the old ID before it is overwritten: the key leads to the index the block was
    // started with.
    if (!st.liveThoughtID.empty()) out.push_back(core::blockStopEvent(st.blockIndex("thought:" + st.liveThoughtID)));
    st.liveThoughtID = id;
    st.liveThought.clear();
    out.push_back(core::thinkingBlockStartEvent(st.blockIndex("thought:" + id)));
  }
  st.liveThought += content.text;
  noteToken(session, "");
  if (const auto& append = session.services().turnHooks.appendThinking) append(session.id, id, content.text);
  out.push_back(core::thinkingDeltaEvent(st.blockIndex("thought:" + id), content.text));
}

void toolUpdate(CursorUpdateState& st, std::string_view model, const json::object& update, bool replaying,
                Events& out) {
  // The fragment may hold only what changed, so it is merged into the kept call first, and
  // transcript and events both see the whole call. This happens in a replay too, as later
  // fragments build on it.
  const CursorToolCall& call = st.mergeTool(cursorToolCallFrom(update));
  if (st.transcript) st.transcript->applyTool(model, call);
  if (replaying) return;
  const std::string key = "tool:" + call.toolCallId;
  // A permission request may have brought the call in before its first update; the block
  // starts with the first update either way.
  if (st.startedTools.insert(call.toolCallId).second) {
    out.push_back(core::toolUseBlockStartEvent(st.blockIndex(key), call.toolCallId, cursorToolName(call),
                                               cursorToolInput(call)));
  }
  // The set lets the end go out once, however often a final status is repeated. A call whose first
  // update is already "completed" gives start, stop and result in one go.
  if (cursorToolDone(call.status) && st.closedTools.insert(call.toolCallId).second) {
    out.push_back(core::blockStopEvent(st.blockIndex(key)));
    out.push_back(toolResultWire(cursorToolOutput(call)));
  }
}

// applyUsageLocked: the last usage report into the session's statistics.
void applyUsageLocked(const CursorUsage& usage, core::Session& session, const std::string& model) {
  // Both at zero means the report carried no numbers, and the earlier statistics stay.
  if (usage.used == 0 && usage.size == 0) return;
  std::lock_guard lock(session.mu);
  core::ModelUsage& entry = session.cachedStats.models[model];
  entry.input = usage.used;
  // A missing size reads as 0 and must not wipe out a window already known.
  if (usage.size > 0) entry.contextWindow = usage.size;
  if (usage.cost && (usage.currency.empty() || usage.currency == "USD")) {
    // The amounts are assigned, not added, so a repeated report does not count twice. A cost in a
    // currency other than USD is left out, since the total has no currency of its own.
    entry.cost = *usage.cost;
    session.cachedStats.totalCost = *usage.cost;
  }
  session.ctxTracking[model] = usage.used;
}

void sessionUpdate(CursorUpdateState& st, core::Session& session, std::string_view model,
                   const json::object& update, bool replaying, Events& out) {
  const std::string kind = jsonString(update, "sessionUpdate");
  const std::string messageId = jsonString(update, "messageId");
  if (kind == "user_message_chunk" || kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    const json::value* raw = jsonField(update, "content");
    auto content = raw ? cursorContentFrom(*raw) : std::nullopt;
    if (!content) return;
    const bool user = kind == "user_message_chunk", thinking = kind == "agent_thought_chunk";
    if (st.transcript) st.transcript->appendContent(user ? "user" : "assistant", messageId, model, thinking, *content);
    // The transcript has the chunk by now. A user's chunk ends here even in a live prompt, so an
    // echoed prompt produces no event.
    if (replaying || user) return;
    if (thinking) {
      thoughtChunk(st, session, messageId, *content, out);
    } else {
      messageChunk(st, session, model, messageId, *content, out);
    }
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    toolUpdate(st, model, update, replaying, out);
  } else if (kind == "plan") {
    st.todos = cursorPlanEntriesFrom(jsonField(update, "entries"));
    if (st.transcript) st.transcript->applyPlan(st.todos, model);
    if (!replaying) out.push_back(cursorPlanWire(st.todos));
  } else if (kind == "usage_update") {
    CursorUsage usage{.used = toInt64(jsonField(update, "used")), .size = toInt64(jsonField(update, "size"))};
    if (const json::object* cost = jsonObject(update, "cost")) {
      if (const json::value* amount = jsonField(*cost, "amount")) usage.cost = jsonNumber(*amount);
      usage.currency = jsonString(*cost, "currency");
    }
    // Not tied to `replaying`, so the usage reports in a replay fill the statistics as well.
    st.lastUsage = std::move(usage);
    applyUsageLocked(st.lastUsage, session, std::string(model));
  }
}

// todoNotification: the to-do list, replaced or (with "merge") updated entry by entry.
void todoNotification(CursorUpdateState& st, std::string_view model, const json::object& params, bool replaying,
                      Events& out) {
  std::vector<CursorPlanEntry> incoming = cursorPlanEntriesFrom(jsonField(params, "todos"));
  if (jsonBool(params, "merge")) {
    std::map<std::string, size_t> at;
    // try_emplace keeps the first position when two entries share an ID. Merging b and c into the
    // list a, b replaces b where it stands and appends c: a, b, c.
    for (size_t i = 0; i < st.todos.size(); ++i) at.try_emplace(st.todos[i].id, i);
    for (CursorPlanEntry& e : incoming) {
      // Entries without an ID cannot be matched and are appended each time.
      if (auto it = at.find(e.id); !e.id.empty() && it != at.end()) {
        st.todos[it->second] = std::move(e);
        continue;
      }
      // Runs before the push, while size() is still the index the entry will get and e.id has not
      // been moved away. A second incoming entry with this ID then replaces the first.
      at.try_emplace(e.id, st.todos.size());
      st.todos.push_back(std::move(e));
    }
  } else {
    st.todos = std::move(incoming);
  }
  if (st.transcript) st.transcript->applyPlan(st.todos, model);
  if (!replaying) out.push_back(cursorPlanWire(st.todos));
}

json::object taskNotification(const json::object& params) {
  std::string task = jsonString(params, "agentId");
  if (task.empty()) task = jsonString(params, "toolCallId");
  return core::taskNotificationPayload(task, "completed", jsonString(params, "description"),
                                       toInt64(jsonField(params, "durationMs")));
}

}  // namespace

std::string CursorUpdateState::activeToolName() const {
  // Gives the first unfinished call in the container's order, which need not be the one started
  // last; empty when all are done.
  for (const auto& [id, call] : tools) {
    if (!cursorToolDone(call.status)) return cursorToolName(call);
  }
  return {};
}

// The to-do list, the last usage and the transcript pointer are kept, so a "merge" in a later
// prompt still finds the earlier entries. Block indices start again at 0.
void CursorUpdateState::resetPrompt() {
  liveMessageID.clear();
  liveText.clear();
  liveThoughtID.clear();
  liveThought.clear();
  blockIndices.clear();
  tools.clear();
  startedTools.clear();
  closedTools.clear();
}

int64_t CursorUpdateState::blockIndex(const std::string& key) {
  // The size is read before the insertion, so new keys get 0, 1, 2 and so on, and a known key
  // keeps its number.
  auto [it, added] = blockIndices.try_emplace(key, static_cast<int64_t>(blockIndices.size()));
  return it->second;
}

const CursorToolCall& CursorUpdateState::mergeTool(const CursorToolCall& fragment) {
  CursorToolCall& kept = tools[fragment.toolCallId];
  kept = mergeCursorTool(std::move(kept), fragment);
  return kept;
}

std::string cursorModelLabel(core::Session& session) {
  std::lock_guard lock(session.mu);
  return session.model.empty() || session.model == "auto" ? std::string("cursor") : session.model;
}

Events cursorNotificationLocked(CursorUpdateState& state, core::Session& session, std::string_view model,
                                std::string_view method, const json::value& params, bool replaying) {
  Events out;
  if (!params.is_object()) return out;
  const json::object& p = params.as_object();
  if (method == "session/update") {
    if (const json::object* update = jsonObject(p, "update")) sessionUpdate(state, session, model, *update, replaying, out);
  } else if (method == "cursor/update_todos") {
    todoNotification(state, model, p, replaying, out);
  } else if (method == "cursor/task" && !replaying) {
    // The task's status is fixed as "completed", and its ID is the agent's or, without one, the
    // tool call's.
    out.push_back(taskNotification(p));
  }
  return out;
}

Events cursorFinishLiveLocked(CursorUpdateState& st, core::Session& session, std::string_view model) {
  Events out;
  if (!st.liveThoughtID.empty()) {
    out.push_back(core::blockStopEvent(st.blockIndex("thought:" + st.liveThoughtID)));
    // A thought is sent as a message of its own only when the live message has no text. The state
    // is left as it is, so its live ID can still be used after this call.
    if (st.liveText.empty() && !st.liveThought.empty()) {
      out.push_back(core::assistantMessagePayload(st.liveThoughtID, model, json::array{core::thinkingBlock(st.liveThought)}));
    }
  }
  if (!st.liveMessageID.empty() && !st.liveText.empty()) {
    out.push_back(assistantText(st.liveMessageID, model, st.liveText));
    finishLiveText(session, st.liveText);
  }
  return out;
}

json::object cursorPlanWire(const std::vector<CursorPlanEntry>& entries) {
  json::object block = core::toolUseBlock("cursor-plan", "TodoWrite", json::object{{"todos", cursorPlanTodos(entries)}});
  return json::object{{"message", json::object{{"content", json::array{std::move(block)}},
                                               {"id", "cursor-plan-" + unixNow<std::chrono::milliseconds>()},
                                               {"role", "assistant"}}},
                      {"type", "assistant"}};
}

void cursorEmit(core::Session& session, const std::vector<json::object>& events) {
  for (const json::object& e : events) core::emitBackendWire(session, e);
}

}  // namespace vantle::cursor
