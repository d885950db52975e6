#include "agent/cursor/cursor_stall.h"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "agent/platform/json.h"

namespace vantle::cursor {

namespace json = boost::json;

namespace {

bool endedStatus(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

// createsFile: whether a content list holds a diff without an old text (a new file).
bool createsFile(const json::array& content) {
  return std::any_of(content.begin(), content.end(), [](const json::value& item) {
    if (!item.is_object() || jsonString(item.as_object(), "type") != "diff") return false;
    const json::value* old = item.as_object().if_contains("oldText");
    return old && old->is_null();
  });
}

}  // namespace

std::string recoveryPrompt(std::string_view toolName) {
  return fmt::format(
      "{}\nThe previous {} batch stalled and was cancelled. "
      "Continue the user's request using tool results already saved in the conversation. "
      "Do not call any tools again. If the results are incomplete, answer with the useful information available.",
      kRecoveryMarker, toolName);
}

std::string idleErrorText(std::string_view toolName) {
  if (toolName.empty()) return "Cursor stopped responding. The turn was cancelled; please retry it.";
  return fmt::format(
      "Cursor stopped responding while running {}. The turn was cancelled; retry it or use another source.",
      toolName);
}

std::string toolDisplayName(std::string_view kind, std::string_view name, bool createsFile) {
  if (kind == "read") return "Read";
  if (kind == "edit" || kind == "move") return createsFile ? "Write" : "Edit";
  if (kind == "delete") return "Edit";
  if (kind == "search") {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "websearch" ? "WebSearch" : "Grep";
  }
  if (kind == "fetch") return "WebFetch";
  if (kind == "execute") return "Bash";
  if (kind == "think") return "Agent";
  if (kind == "switch_mode") return "EnterPlanMode";
  return name.empty() ? std::string("Tool") : std::string(name);
}

void CursorOpenTools::onNotify(const std::string& method, const json::value& params) {
  if (method != "session/update" || !params.is_object()) return;
  const json::object* update = jsonObject(params.as_object(), "update");
  if (!update) return;
  const std::string kind = jsonString(*update, "sessionUpdate");
  if (kind != "tool_call" && kind != "tool_call_update") return;
  const std::string id = jsonString(*update, "toolCallId");
  std::lock_guard lock(mu_);
  Call& call = calls_[id];
  // An update names only what changed: empty fields keep the earlier value.
  for (auto [key, field] : {std::pair{"kind", &call.kind}, {"name", &call.name}, {"status", &call.status}}) {
    if (std::string v = jsonString(*update, key); !v.empty()) *field = std::move(v);
  }
  if (const json::array* content = jsonArray(*update, "content")) call.createsFile = createsFile(*content);
}

void CursorOpenTools::reset() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

std::string CursorOpenTools::activeName() const {
  std::lock_guard lock(mu_);
  for (const auto& [id, call] : calls_) {
    if (!endedStatus(call.status)) return toolDisplayName(call.kind, call.name, call.createsFile);
  }
  return {};
}

}  // namespace vantle::cursor
