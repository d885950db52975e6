// cursor_tool_call.h: what the Cursor agent says about a tool call or its plan, told in the
// Claude vocabulary that every backend's events and history share.
//
// A tool call arrives in fragments (tool_call, tool_call_update, the toolCall of a permission
// request), all under one toolCallId; each fragment is read with cursorToolCallFrom and folded
// into the record kept so far with mergeCursorTool. Live events, history blocks and
// permission prompts then name the merged call the same way: "Read", "Edit"/"Write",
// "Bash", "Grep", ... with an input object and an output text. The agent's plan and to-do
// entries become the to-do objects of a "TodoWrite" call.
//
//   CursorToolCall merged = mergeCursorTool(tools[id], cursorToolCallFrom(update));
//   auto start = toolUseBlockStartEvent(i, merged.toolCallId, cursorToolName(merged),
//                                       cursorToolInput(merged));
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::cursor {

// CursorContent: one content item of a message chunk or of a tool call.
struct CursorContent {
  std::string type{};
  std::string text{};
  std::string data{};
  std::string mimeType{};
  std::string uri{};
};

// CursorToolContent: one content item of a tool call: "content" (with `content`), "diff"
// (with `path`, `oldText`, `newText`; no `oldText` means a new file) or another type.
struct CursorToolContent {
  std::string type{};
  CursorContent content{};
  std::string path{};
  std::optional<std::string> oldText{};
  std::string newText{};
};

struct CursorToolLocation {
  std::string path{};
  std::optional<int64_t> line{};
};

// CursorToolCall: one tool call as merged so far. `content` and `locations` are unset when
// no fragment carried the list; `rawInput` and `rawOutput` are null when none carried them.
struct CursorToolCall {
  std::string toolCallId{};
  std::string title{};
  std::string name{};
  std::string kind{};
  std::string status{};
  std::optional<std::vector<CursorToolContent>> content{};
  std::optional<std::vector<CursorToolLocation>> locations{};
  boost::json::value rawInput{};
  boost::json::value rawOutput{};
};

// CursorPlanEntry: one entry of the agent's plan or to-do list.
struct CursorPlanEntry {
  std::string id{};
  std::string content{};
  std::string priority{};
  std::string status{};
};

// cursorContentFrom: one content item; nullopt when `v` is no object.
std::optional<CursorContent> cursorContentFrom(const boost::json::value& v);

// cursorToolCallFrom: one fragment of a tool call (an update, or a permission's toolCall).
// A content or location list that is no list counts as not given.
CursorToolCall cursorToolCallFrom(const boost::json::object& o);

// cursorPlanEntriesFrom: the entries of a list; items that are no object are skipped and
// anything that is no list gives none.
std::vector<CursorPlanEntry> cursorPlanEntriesFrom(const boost::json::value* v);

// mergeCursorTool: `previous` updated by `update`: the ID only when none was known; title,
// name, kind and status when given; content and locations when the update carries the
// list (an empty list replaces too); raw input and output when given and not null.
CursorToolCall mergeCursorTool(CursorToolCall previous, const CursorToolCall& update);

// cursorToolDone: the status ends the call ("completed", "failed", "cancelled").
bool cursorToolDone(std::string_view status);

// cursorToolName, cursorToolInput, cursorToolOutput: the call as a Claude tool: its name,
// its input object (the raw input, then file_path, old_string/new_string of the first
// diff and description from the title) and its output text (diffs as "Updated <path>",
// text items, else the raw output; joined by line feeds).
std::string cursorToolName(const CursorToolCall& call);
boost::json::object cursorToolInput(const CursorToolCall& call);
std::string cursorToolOutput(const CursorToolCall& call);

// cursorTodoStatus: an entry's status as a to-do status: "completed", "in_progress" or
// "pending" (anything unknown, the empty status too).
std::string cursorTodoStatus(std::string_view status);

// cursorPlanTodos: one to-do object {"activeForm", "content", "status"} per entry, in order.
boost::json::array cursorPlanTodos(const std::vector<CursorPlanEntry>& entries);

}  // namespace vantle::cursor
