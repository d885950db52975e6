// cursor_transcript.h: a Cursor session's history as the agent shows it, kept in memory.
//
// The Cursor agent holds the conversation itself; the agent stores none of it. Each
// session's client rebuilds it here from what the agent reports: the replay of
// "session/load", the updates of every later prompt and the user's own prompts. Chunks
// become messages (a known message ID always goes to its own message, a chunk without one
// continues the last message of its role), tool calls become tool-use blocks that later
// updates replace in place, and the to-do plan is one "TodoWrite" block. The transcript has
// no lock: its owner's lock guards every call.
//
//   CursorTranscript t(uploadsDir);
//   t.applyUpdate(update, "cursor");          // one "update" of a session/update
//   t.appendUserPrompt("fix it", nowUnixMillis());
//   std::vector<core::Message> history = t.messagesSnapshot();
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/store/history.h"

namespace vantle::cursor {

// CursorContent: one content item of a message chunk or of a tool call.
struct CursorContent {
  std::string type{};
  std::string text{};
  std::string data{};
  std::string mimeType{};
  std::string uri{};
};

// CursorPlanEntry: one entry of the agent's plan or to-do list.
struct CursorPlanEntry {
  std::string id{};
  std::string content{};
  std::string priority{};
  std::string status{};
};

// cursorContentFrom, cursorPlanEntryFrom: the record of one JSON object (missing or
// non-string members are empty).
CursorContent cursorContentFrom(const boost::json::object& o);
CursorPlanEntry cursorPlanEntryFrom(const boost::json::object& o);

// cursorContentBlock: the history block of one content item: text (or thinking), an
// uploaded image named by `uri` inside `uploadsDir`, "[image] <uri>" for any other image,
// a resource link's URI as text; nullopt for content that is not shown.
std::optional<core::ContentBlock> cursorContentBlock(bool thinking, const CursorContent& content,
                                                     std::string_view uploadsDir);

// cursorTodos: the plan as "TodoWrite" to-dos: {content, activeForm, status} per entry,
// the status folded to "pending", "in_progress" or "completed".
boost::json::array cursorTodos(const std::vector<CursorPlanEntry>& entries);

// kCursorRecoveryMarker: marks the hidden prompt of an idle recovery, never shown.
inline constexpr std::string_view kCursorRecoveryMarker = "<vantle-cursor-recovery>";

class CursorTranscript {
 public:
  explicit CursorTranscript(std::string uploadsDir = {}) : uploadsDir_(std::move(uploadsDir)) {}

  // reset: forgets everything; before a replay.
  void reset();

  // message: the index of the message a piece of content of `role` with `messageId`
  // belongs to, made when there is none.
  size_t message(const std::string& role, const std::string& messageId, const std::string& model);

  // appendUserPrompt: the user's prompt of a new turn, unless it is blank or one of the
  // trailing user messages already holds exactly this text.
  void appendUserPrompt(const std::string& prompt, int64_t tsMs);

  // appendContent: one message or thought chunk; text and thinking continue the last
  // block of their type.
  void appendContent(const std::string& role, const std::string& messageId, const std::string& model,
                     bool thinking, const CursorContent& content);

  // applyTool: sets the block of tool call `toolCallId`: in place when it is still where
  // it was put, else appended to the last assistant message (a new one when the last
  // message is the user's).
  void applyTool(const std::string& model, const std::string& toolCallId, core::ContentBlock block);

  // applyPlan: sets the plan block: in place when the trailing assistant messages hold
  // one, else (for a non-empty plan) in a new message.
  void applyPlan(const std::vector<CursorPlanEntry>& entries, const std::string& model);

  // applyUpdate: what one "update" of a session/update adds: user, message and thought
  // chunks, tool calls and their updates (merged with what came before), and the plan.
  // Other kinds change nothing here.
  void applyUpdate(const boost::json::object& update, const std::string& model);

  // messagesSnapshot: a copy of the history without empty messages, msgSeq 1 to n.
  std::vector<core::Message> messagesSnapshot() const;

 private:
  struct ToolPosition {
    size_t message = 0;
    size_t block = 0;
  };

  std::string uploadsDir_;
  std::vector<core::Message> messages_;
  std::map<std::string, size_t> byID_;  // role, '\0', message ID -> index
  std::map<std::string, ToolPosition> tools_;
  std::map<std::string, boost::json::object> calls_;  // tool-call ID -> merged call
};

}  // namespace vantle::cursor
