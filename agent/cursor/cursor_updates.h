// cursor_updates.h: what the Cursor agent reports while it works ("session/update",
// "cursor/update_todos", "cursor/task"), turned into the "stream" live events that the
// Claude backend's stream-json output would give, plus the session's usage statistics.
//
// Message and thought chunks become a message start, text or thinking deltas and, once
// the message ends, the whole assistant message; tool calls are merged by ID into one
// tool-use block each (start, then block stop and tool result when it ends); the plan and
// the to-do list become a "TodoWrite" assistant message; a task notice becomes a
// "task_notification". Every block of a prompt keeps the index given at its first use.
//
// A session's CursorUpdateState lives under its client's mutex: the handlers below are
// called with that mutex held and give back the events, which the caller emits after
// releasing it (cursorEmit). While a session/load replays, state and transcript change as
// usual and no event is made.
//
//   std::string model = cursorModelLabel(*session);
//   std::vector<json::object> events;
//   {
//     std::lock_guard lock(mu);
//     events = cursorNotificationLocked(live, *session, model, method, params, replaying);
//   }
//   cursorEmit(*session, events);
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cursor/cursor_tool_call.h"

namespace vantle::core {
class Session;
}  // namespace vantle::core

namespace vantle::cursor {

// CursorTranscriptSink: the session's history as the updates build it; called with the
// client's mutex held, during a replay as well as live.
class CursorTranscriptSink {
 public:
  virtual ~CursorTranscriptSink() = default;
  virtual void appendContent(std::string_view role, std::string_view messageId, std::string_view model,
                             bool thinking, const CursorContent& content) = 0;
  virtual void applyTool(std::string_view model, const CursorToolCall& call) = 0;
  virtual void applyPlan(const std::vector<CursorPlanEntry>& entries, std::string_view model) = 0;
};

// CursorUsage: the agent's last usage report: context tokens used, the context window and
// the cost so far, when it gave one.
struct CursorUsage {
  int64_t used = 0;
  int64_t size = 0;
  std::optional<double> cost{};
  std::string currency{};
};

struct CursorUpdateState {
  // Of the running prompt (resetPrompt at the start of each attempt).
  std::string liveMessageID{}, liveText{}, liveThoughtID{}, liveThought{};
  std::map<std::string, int64_t> blockIndices{};  // block key -> content-block index
  std::map<std::string, CursorToolCall> tools{};   // tool-call ID -> merged call
  std::set<std::string> startedTools{};            // IDs whose tool block was started
  std::set<std::string> closedTools{};             // IDs whose tool block was stopped

  // Of the client.
  std::vector<CursorPlanEntry> todos{};
  CursorUsage lastUsage{};
  CursorTranscriptSink* transcript = nullptr;                             // may be null

  void resetPrompt();
  // blockIndex: the index of a block key; a new key gets the next number.
  int64_t blockIndex(const std::string& key);
  // mergeTool: folds one fragment of a tool call (an update, or a permission request's
  // toolCall) into the call kept under its ID; gives the merged call.
  const CursorToolCall& mergeTool(const CursorToolCall& fragment);
  // activeToolName: the name of a tool call of this prompt that has not ended; "" when
  // none is running.
  std::string activeToolName() const;
};

// cursorModelLabel: the session's model as events name it; none or "auto" is "cursor".
std::string cursorModelLabel(core::Session& session);

// cursorNotificationLocked: one notification of the agent. Takes the session's lock
// briefly (live text, first token, statistics); unknown methods and kinds, and anything
// that does not decode, change nothing.
std::vector<boost::json::object> cursorNotificationLocked(CursorUpdateState& state, core::Session& session,
                                                          std::string_view model, std::string_view method,
                                                          const boost::json::value& params, bool replaying);

// cursorFinishLiveLocked: the closing events of a prompt whose call returned: the open
// thought's block stop (and the thought itself when no text followed), then the streamed
// message as a whole, whose text moves from the in-flight turn's liveText to its text.
// Changes no live state of `state`.
std::vector<boost::json::object> cursorFinishLiveLocked(CursorUpdateState& state, core::Session& session,
                                                        std::string_view model);

// cursorPlanWire: the plan or to-do list as an assistant message with one "TodoWrite" call.
boost::json::object cursorPlanWire(const std::vector<CursorPlanEntry>& entries);

// cursorEmit: each event as a "stream" live event of the session, in order.
void cursorEmit(core::Session& session, const std::vector<boost::json::object>& events);

}  // namespace vantle::cursor
