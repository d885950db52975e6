#include "agent/cursor/cursor_tool_call.h"

#include <boost/json.hpp>

#include "agent/platform/json.h"

namespace vantle::cursor {

namespace json = boost::json;

namespace {

bool present(const json::value* v) { return v && !v->is_null(); }

// firstDiff: the first content item of type "diff", or nullptr.
const json::object* firstDiff(const json::object& call) {
  const json::array* content = jsonArray(call, "content");
  if (!content) return nullptr;
  for (const json::value& item : *content) {
    if (item.is_object() && jsonString(item.as_object(), "type") == "diff") return &item.as_object();
  }
  return nullptr;
}

bool writesNewFile(const json::object& call) {
  const json::array* content = jsonArray(call, "content");
  if (!content) return false;
  for (const json::value& item : *content) {
    if (!item.is_object() || jsonString(item.as_object(), "type") != "diff") continue;
    const json::value* old = jsonField(item.as_object(), "oldText");
    if (!old || old->is_null()) return true;
  }
  return false;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

json::object mergeCursorTool(const json::object& previous, const json::object& update) {
  json::object merged = previous;
  if (jsonString(merged, "toolCallId").empty()) {
    if (std::string id = jsonString(update, "toolCallId"); !id.empty()) merged["toolCallId"] = id;
  }
  for (std::string_view key : {"title", "name", "kind", "status"}) {
    if (std::string v = jsonString(update, key); !v.empty()) merged[key] = v;
  }
  for (std::string_view key : {"content", "locations"}) {
    if (const json::value* v = jsonField(update, key); v && v->is_array()) merged[key] = *v;
  }
  for (std::string_view key : {"rawInput", "rawOutput"}) {
    if (const json::value* v = jsonField(update, key); present(v)) merged[key] = *v;
  }
  return merged;
}

std::string cursorToolName(const json::object& call) {
  const std::string kind = jsonString(call, "kind");
  if (kind == "read") return "Read";
  if (kind == "edit" || kind == "move") return writesNewFile(call) ? "Write" : "Edit";
  if (kind == "delete") return "Edit";
  if (kind == "search") return lower(jsonString(call, "name")) == "websearch" ? "WebSearch" : "Grep";
  if (kind == "fetch") return "WebFetch";
  if (kind == "execute") return "Bash";
  if (kind == "think") return "Agent";
  if (kind == "switch_mode") return "EnterPlanMode";
  std::string name = jsonString(call, "name");
  return name.empty() ? "Tool" : name;
}

json::object cursorToolInput(const json::object& call) {
  json::object input;
  if (const json::value* raw = jsonField(call, "rawInput"); raw && raw->is_object()) input = raw->as_object();
  if (const json::array* locations = jsonArray(call, "locations"); locations && !locations->empty()) {
    const json::value& first = locations->front();
    if (std::string path = first.is_object() ? jsonString(first.as_object(), "path") : ""; !path.empty()) {
      input["file_path"] = path;
    }
  }
  if (const json::object* diff = firstDiff(call)) {
    input["file_path"] = jsonString(*diff, "path");
    input["old_string"] = jsonString(*diff, "oldText");
    input["new_string"] = jsonString(*diff, "newText");
  }
  if (std::string title = jsonString(call, "title"); !title.empty()) input["description"] = title;
  return input;
}

}  // namespace vantle::cursor
