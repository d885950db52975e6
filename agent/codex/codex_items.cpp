/*
 * Reads an app server's thread item from JSON into a CodexItem and presents that struct as a tool
 * call with a name, an input object and a result text. codexItemFrom does the JSON reading for
 * items; the tool functions after it branch on item.type and look only at the struct. Plans and
 * reasoning summaries take another path, straight from their JSON value to a to-do list or a text.
 * No function here keeps state between calls.
 */
#include "agent/codex/codex_items.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include "agent/platform/json.h"
#include "agent/platform/text.h"

namespace vantle::codex {

namespace json = boost::json;

bool codexIsToolType(std::string_view type) {
  return type == "commandExecution" || type == "fileChange" || type == "mcpToolCall" ||
         type == "webSearch" || type == "plan";
}

std::optional<CodexItem> codexItemFrom(const json::object& o) {
  CodexItem item;
  item.type = jsonString(o, "type");
  if (item.type.empty()) return std::nullopt;
  item.id = jsonString(o, "id");
  item.clientId = jsonString(o, "clientId");
  item.text = jsonString(o, "text");
  item.phase = jsonString(o, "phase");
  item.command = jsonString(o, "command");
  item.cwd = jsonString(o, "cwd");
  item.aggregatedOutput = jsonString(o, "aggregatedOutput");
  // exitCode stays unset unless the field passes the number check, so an item without one does not
  // count as failed in codexToolFailed.
  if (const json::value* code = jsonField(o, "exitCode"); code && jsonNumber(*code)) {
    item.exitCode = toInt64(code);
  }
  if (const json::array* changes = jsonArray(o, "changes")) {
    for (const json::value& c : *changes) {
      // An unreadable entry is skipped and the others are kept, whereas codexPlanTodos gives up
      // the whole list.
      if (!c.is_object()) continue;
      const json::object& co = c.as_object();
      CodexFileChange change{.path = jsonString(co, "path"), .kind = "", .diff = jsonString(co, "diff")};
      // The kind is nested, as in {"kind": {"type": "add"}}. Without that object it stays "",
      // which codexToolName treats as an edit.
      if (const json::object* kind = jsonObject(co, "kind")) change.kind = jsonString(*kind, "type");
      item.changes.push_back(std::move(change));
    }
  }
  item.server = jsonString(o, "server");
  item.tool = jsonString(o, "tool");
  item.query = jsonString(o, "query");
  item.processId = jsonString(o, "processId");
  return item;
}

std::optional<CodexItem> codexParseItem(const json::object& params) {
  const json::object* item = jsonObject(params, "item");
  return item ? codexItemFrom(*item) : std::nullopt;
}

std::string codexToolName(const CodexItem& item) {
  if (item.type == "commandExecution") return "Bash";
  if (item.type == "fileChange") {
    // One change that is not an "add" decides for the whole item: add, add, update gives "Edit".
    // An item with no changes falls through to "Write".
    for (const auto& c : item.changes) {
      if (c.kind != "add") return "Edit";
    }
    return "Write";
  }
  if (item.type == "mcpToolCall") {
    if (item.tool.empty()) return "Tool";
    if (item.server.empty()) return item.tool;
    return "mcp__" + item.server + "__" + item.tool;
  }
  if (item.type == "webSearch") return "WebSearch";
  if (item.type == "plan") return "TodoWrite";
  return item.type;
}

json::object codexToolInput(const CodexItem& item) {
  json::object in;
  if (item.type == "commandExecution") {
    in["command"] = item.command;
    if (!item.cwd.empty()) in["cwd"] = item.cwd;
  } else if (item.type == "fileChange") {
    if (item.changes.empty()) return in;
    // file_path holds the first change only. With two or more changes, paths lists them all, the
    // first included.
    in["file_path"] = item.changes.front().path;
    if (item.changes.size() > 1) {
      json::array paths;
      for (const auto& c : item.changes) paths.emplace_back(c.path);
      in["paths"] = std::move(paths);
    }
  } else if (item.type == "webSearch") {
    in["query"] = item.query;
  }
  return in;
}

std::string codexToolResult(const CodexItem& item) {
  if (item.type == "commandExecution") {
    std::string out(trimSpace(item.aggregatedOutput));
    // exitCode may be dereferenced because codexToolFailed is true only when it holds a value.
    // Exit code 2 with output " no file\n" gives "exit 2\nno file".
    if (codexToolFailed(item)) return fmt::format("exit {}\n{}", *item.exitCode, out);
    return out;
  }
  if (item.type == "fileChange") {
    std::string lines;
    for (const auto& c : item.changes) lines += fmt::format("{} {}\n", c.kind, c.path);
    return std::string(trimSpace(lines));
  }
  return {};
}

std::string codexOutputTail(std::string s) {
  if (s.size() <= kCodexOutputTail) return s;
  // The cut may land inside a UTF-8 character, so it moves forward past continuation bytes
  // (10xxxxxx). For 16390 bytes from starts at 6; if bytes 6 and 7 are continuations it ends at 8
  // and 16382 bytes remain.
  size_t from = s.size() - kCodexOutputTail;
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  return s.substr(from);
}

std::string codexPlanStatus(std::string_view status) {
  // Lower-casing first lets "inProgress" match "inprogress". An empty or unknown status ends as
  // "pending".
  std::string s = asciiLower(status);
  if (s == "done" || s == "complete" || s == "completed") return "completed";
  if (s == "active" || s == "running" || s == "inprogress" || s == "in_progress") return "in_progress";
  return "pending";
}

json::array codexPlanTodos(const json::value* plan) {
  json::array todos;
  if (!plan || !plan->is_array()) return todos;
  for (const json::value& step : plan->as_array()) {
    // A plan with a step we cannot read is not shown in part: the list would mislead.
    if (!step.is_object()) return {};
    const json::object& o = step.as_object();
    std::string text = jsonString(o, "step");
    // "step" wins over "text". An object with neither still adds an entry, with empty content.
    if (text.empty()) text = jsonString(o, "text");
    todos.push_back(json::object{{"activeForm", text},
                                 {"content", text},
                                 {"status", codexPlanStatus(jsonString(o, "status"))}});
  }
  return todos;
}

std::string codexReasoningText(const json::value* summary) {
  if (!summary || !summary->is_array()) return {};
  std::string joined;
  auto add = [&](std::string_view piece) {
    if (piece.empty()) return;
    if (!joined.empty()) joined += '\n';
    joined += piece;
  };
  for (const json::value& part : summary->as_array()) {
    if (part.is_object()) add(jsonString(part.as_object(), "text"));
  }
  // Texts from objects take precedence: ["a", {"text": "b"}] gives "b". The plain-string reading
  // below runs only when the objects gave nothing, and one element that is no string then makes
  // the result empty.
  if (!joined.empty()) return joined;
  for (const json::value& part : summary->as_array()) {
    if (!part.is_string()) return {};
  }
  // The separator depends on the index, so empty strings keep their line here: ["a", "", "b"]
  // gives "a\n\nb", while add drops empty pieces.
  for (size_t i = 0; i < summary->as_array().size(); ++i) {
    if (i > 0) joined += '\n';
    joined += summary->as_array()[i].as_string();
  }
  return joined;
}

}  // namespace vantle::codex
