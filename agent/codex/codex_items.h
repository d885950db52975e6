// codex_items.h: a thread item of the app server and how the agent names it as a tool.
//
// Live events, approval prompts and the history read back all name an item's tool the same
// way through these functions: a command is "Bash", a file change "Write" or "Edit", an
// MCP call "mcp__<server>__<tool>", a web search "WebSearch", a plan "TodoWrite".
//
//   auto item = codexParseItem(params);            // the "item" of item/started
//   if (item) block = toolUseBlock(item->id, codexToolName(*item), codexToolInput(*item));
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::codex {

struct CodexFileChange {
  std::string path{};
  std::string kind{};  // "add", "update", "delete"
  std::string diff{};
};

// CodexItem: one thread item ("item" of item/started and item/completed, and of history
// pages). A JSON null counts as absent.
struct CodexItem {
  std::string type{};
  std::string id{};
  std::string clientId{};
  std::string text{};
  std::string phase{};
  std::string command{};
  std::string cwd{};
  std::string aggregatedOutput{};
  std::optional<int64_t> exitCode{};
  std::vector<CodexFileChange> changes{};
  std::string server{};
  std::string tool{};
  std::string query{};
  std::string processId{};  // a running command's process, as the app server names it
};

// codexThreadID, codexEventTurnID: the thread and turn a notification or server request
// names ("threadId" / "turnId", else "thread"."id" / "turn"."id"; "" when none).
std::string codexThreadID(const boost::json::object& params);
std::string codexEventTurnID(const boost::json::object& params);

// codexIsToolType: the item types shown as tool calls.
bool codexIsToolType(std::string_view type);

// codexItemFrom: the item of one JSON object; nullopt when it has no type.
std::optional<CodexItem> codexItemFrom(const boost::json::object& o);

// codexParseItem: the item under "item" of a notification's params.
std::optional<CodexItem> codexParseItem(const boost::json::object& params);

// codexToolName, codexToolInput, codexToolResult: the item as a tool call: its name, its
// input object and its result text.
std::string codexToolName(const CodexItem& item);
boost::json::object codexToolInput(const CodexItem& item);
std::string codexToolResult(const CodexItem& item);

// codexToolFailed: the item has an exit code and it is not 0.
inline bool codexToolFailed(const CodexItem& item) { return item.exitCode && *item.exitCode != 0; }

// codexOutputTail: at most the last 16384 bytes of `s`, starting on a UTF-8 character.
inline constexpr size_t kCodexOutputTail = 16384;
std::string codexOutputTail(std::string s);

// codexPlanStatus: a plan step's status as a to-do status ("completed", "in_progress",
// "pending").
std::string codexPlanStatus(std::string_view status);

// codexPlanTodos: the to-do list of a plan ([{"step"|"text", "status"}]); empty when the
// value is no list, the list is empty or one of its steps is no object.
boost::json::array codexPlanTodos(const boost::json::value* plan);

// codexReasoningText: a reasoning summary (objects with "text", or texts) as one text.
std::string codexReasoningText(const boost::json::value* summary);

}  // namespace vantle::codex
