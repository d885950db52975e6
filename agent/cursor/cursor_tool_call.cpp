/*
 * Turns the agent's JSON about tool calls and plans into records, and those records into Claude
 * tool names, inputs, outputs and to-dos. A fragment is decoded leniently, merged into the record
 * kept by the caller, and only then named and rendered, because name and input depend on fields
 * that may come in different fragments. The functions hold no state, so the caller must keep the
 * merged record between updates.
 */
#include "agent/cursor/cursor_tool_call.h"

#include <boost/json.hpp>

#include "agent/platform/json.h"
#include "agent/platform/text.h"

namespace vantle::cursor {

namespace json = boost::json;

namespace {

// Missing, null and non-string all give nullopt, which is kept apart from "": for oldText the
// first means a new file, the second an existing but empty text.
std::optional<std::string> optionalString(const json::object& o, std::string_view key) {
  const json::value* v = jsonField(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::vector<CursorToolContent> toolContentFrom(const json::array& list) {
  std::vector<CursorToolContent> out;
  for (const json::value& v : list) {
    if (!v.is_object()) continue;
    const json::object& o = v.as_object();
    CursorToolContent item{.type = jsonString(o, "type"),
                           .path = jsonString(o, "path"),
                           .oldText = optionalString(o, "oldText"),
                           .newText = jsonString(o, "newText")};
    // An inner content that is no object leaves the item with an empty CursorContent, and the item
    // itself is kept.
    if (const json::value* inner = jsonField(o, "content")) {
      if (auto c = cursorContentFrom(*inner)) item.content = std::move(*c);
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<CursorToolLocation> locationsFrom(const json::array& list) {
  std::vector<CursorToolLocation> out;
  for (const json::value& v : list) {
    if (!v.is_object()) continue;
    const json::object& o = v.as_object();
    CursorToolLocation loc{.path = jsonString(o, "path")};
    // A line that is no number stays unset; the location still counts for its path.
    if (const json::value* line = jsonField(o, "line"); line && jsonNumber(*line)) loc.line = toInt64(line);
    out.push_back(std::move(loc));
  }
  return out;
}

// The pointer leads into `call`, so it is valid only while that call lives and its content list is
// unchanged.
const CursorToolContent* firstDiff(const CursorToolCall& call) {
  if (!call.content) return nullptr;
  for (const CursorToolContent& c : *call.content) {
    if (c.type == "diff") return &c;
  }
  return nullptr;
}

// Looks at every diff, not just the first: a single one without oldText is enough.
bool createsFile(const CursorToolCall& call) {
  if (!call.content) return false;
  for (const CursorToolContent& c : *call.content) {
    if (c.type == "diff" && !c.oldText) return true;
  }
  return false;
}

}  // namespace

std::optional<CursorContent> cursorContentFrom(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const json::object& o = v.as_object();
  return CursorContent{.type = jsonString(o, "type"),
                       .text = jsonString(o, "text"),
                       .data = jsonString(o, "data"),
                       .mimeType = jsonString(o, "mimeType"),
                       .uri = jsonString(o, "uri")};
}

CursorToolCall cursorToolCallFrom(const json::object& o) {
  CursorToolCall call{.toolCallId = jsonString(o, "toolCallId"),
                      .title = jsonString(o, "title"),
                      .name = jsonString(o, "name"),
                      .kind = jsonString(o, "kind"),
                      .status = jsonString(o, "status")};
  if (const json::array* content = jsonArray(o, "content")) call.content = toolContentFrom(*content);
  if (const json::array* locations = jsonArray(o, "locations")) call.locations = locationsFrom(*locations);
  // An explicit null ends up the same as a field not given, which mergeCursorTool relies on.
  if (const json::value* in = jsonField(o, "rawInput")) call.rawInput = *in;
  if (const json::value* out = jsonField(o, "rawOutput")) call.rawOutput = *out;
  return call;
}

std::vector<CursorPlanEntry> cursorPlanEntriesFrom(const json::value* v) {
  std::vector<CursorPlanEntry> out;
  if (!v || !v->is_array()) return out;
  for (const json::value& e : v->as_array()) {
    if (!e.is_object()) continue;
    const json::object& o = e.as_object();
    out.push_back({.id = jsonString(o, "id"),
                   .content = jsonString(o, "content"),
                   .priority = jsonString(o, "priority"),
                   .status = jsonString(o, "status")});
  }
  return out;
}

CursorToolCall mergeCursorTool(CursorToolCall previous, const CursorToolCall& update) {
  if (previous.toolCallId.empty()) previous.toolCallId = update.toolCallId;
  for (auto [into, from] : {std::pair{&previous.title, &update.title}, std::pair{&previous.name, &update.name},
                            std::pair{&previous.kind, &update.kind}, std::pair{&previous.status, &update.status}}) {
    // An empty string means "not given", so an update can change these four fields but not clear
    // them.
    if (!from->empty()) *into = *from;
  }
  if (update.content) previous.content = update.content;
  if (update.locations) previous.locations = update.locations;
  if (!update.rawInput.is_null()) previous.rawInput = update.rawInput;
  if (!update.rawOutput.is_null()) previous.rawOutput = update.rawOutput;
  return previous;
}

bool cursorToolDone(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

std::string cursorToolName(const CursorToolCall& call) {
  const std::string& k = call.kind;
  if (k == "read") return "Read";
  // The same kind can change name as fragments arrive: "edit" without content is "Edit", and
  // becomes "Write" once a diff without oldText is merged in.
  if (k == "edit" || k == "move") return createsFile(call) ? "Write" : "Edit";
  if (k == "delete") return "Edit";
  // Only the name tells a web search from a file search; it is compared in lower case, so
  // "webSearch" matches.
  if (k == "search") return asciiLower(call.name) == "websearch" ? "WebSearch" : "Grep";
  if (k == "fetch") return "WebFetch";
  if (k == "execute") return "Bash";
  if (k == "think") return "Agent";
  if (k == "switch_mode") return "EnterPlanMode";
  // Kinds are matched exactly, so "Read" with a capital lands here too and gives the call's own
  // name, or "Tool" without one.
  return call.name.empty() ? "Tool" : call.name;
}

// Later layers overwrite earlier ones, so the order matters: with file_path "raw" in the raw
// input, a location "/p/a" and a diff for "/p/b", the result is "/p/b". Raw input that is no
// object is ignored.
json::object cursorToolInput(const CursorToolCall& call) {
  json::object input;
  if (call.rawInput.is_object()) input = call.rawInput.as_object();
  if (call.locations && !call.locations->empty() && !call.locations->front().path.empty()) {
    input["file_path"] = call.locations->front().path;
  }
  if (const CursorToolContent* diff = firstDiff(call)) {
    input["file_path"] = diff->path;
    // A new file has no old text and gets an empty old_string, so the key is there for every diff.
    input["old_string"] = diff->oldText.value_or("");
    input["new_string"] = diff->newText;
  }
  if (!call.title.empty()) input["description"] = call.title;
  return input;
}

std::string cursorToolOutput(const CursorToolCall& call) {
  std::vector<std::string> parts;
  if (call.content) {
    for (const CursorToolContent& c : *call.content) {
      if (c.type == "diff") {
        parts.push_back("Updated " + c.path);
      } else if (c.type == "content" && c.content.type == "text" && !c.content.text.empty()) {
        parts.push_back(c.content.text);
      }
    }
  }
  // The raw output is a fallback, used only when no diff or text item gave a part. A string is
  // taken as it is, without JSON quotes; anything else is encoded.
  if (parts.empty() && !call.rawOutput.is_null()) {
    parts.push_back(call.rawOutput.is_string() ? std::string(call.rawOutput.as_string())
                                               : jsonEncode(call.rawOutput, JsonEscape::kRaw));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Line feeds go between parts only, so a single part comes out unchanged.
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

std::string cursorTodoStatus(std::string_view status) {
  // Lower case first, so that "inProgress" matches "inprogress" and "Done" matches "done".
  const std::string s = asciiLower(status);
  if (s == "done" || s == "complete" || s == "completed") return "completed";
  if (s == "active" || s == "running" || s == "inprogress" || s == "in_progress") return "in_progress";
  return "pending";
}

json::array cursorPlanTodos(const std::vector<CursorPlanEntry>& entries) {
  json::array todos;
  for (const CursorPlanEntry& e : entries) {
    // The plan has one text per entry, which serves as both activeForm and content; ID and
    // priority are not carried over.
    todos.push_back(
        json::object{{"activeForm", e.content}, {"content", e.content}, {"status", cursorTodoStatus(e.status)}});
  }
  return todos;
}

}  // namespace vantle::cursor
