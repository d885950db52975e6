#include "agent/cursor/cursor_transcript.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/json.hpp>

#include <chrono>

#include "agent/core/store/upload_image.h"
#include "agent/platform/json.h"
#include "agent/platform/time_util.h"

namespace vantle::cursor {

namespace json = boost::json;

namespace {

constexpr std::string_view kPlanBlockID = "cursor-plan";

bool present(const json::value* v) { return v && !v->is_null(); }

core::ContentBlock textBlock(std::string text) { return {.type = "text", .text = std::move(text)}; }

// A tool call as the agent describes it, kept as its JSON object ("toolCallId", "title",
// "name", "kind", "status", "content", "locations", "rawInput", "rawOutput") and merged
// update by update; only what the history's tool-use block needs is read from it.

bool terminalStatus(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

// mergeCall: `update` over `previous`: texts when non-empty, the lists whenever the update
// carries one (an empty list too), raw input and output when given and not null.
json::object mergeCall(json::object previous, const json::object& update) {
  if (jsonString(previous, "toolCallId").empty()) previous["toolCallId"] = jsonString(update, "toolCallId");
  for (std::string_view key : {"title", "name", "kind", "status"}) {
    std::string value = jsonString(update, key);
    if (!value.empty()) previous[key] = value;
  }
  for (std::string_view key : {"content", "locations"}) {
    if (const json::array* list = jsonArray(update, key)) previous[key] = *list;
  }
  for (std::string_view key : {"rawInput", "rawOutput"}) {
    if (const json::value* v = jsonField(update, key); present(v)) previous[key] = *v;
  }
  return previous;
}

std::vector<const json::object*> callItems(const json::object& call) {
  std::vector<const json::object*> items;
  if (const json::array* content = jsonArray(call, "content")) {
    for (const json::value& item : *content) {
      if (item.is_object()) items.push_back(&item.as_object());
    }
  }
  return items;
}

// newFile: a diff without old text creates the file.
bool newFile(const json::object& item) {
  return jsonString(item, "type") == "diff" && !present(jsonField(item, "oldText"));
}

std::string callToolName(const json::object& call) {
  const std::string kind = jsonString(call, "kind");
  const std::string name = jsonString(call, "name");
  if (kind == "read") return "Read";
  if (kind == "edit" || kind == "move") {
    for (const json::object* item : callItems(call)) {
      if (newFile(*item)) return "Write";
    }
    return "Edit";
  }
  if (kind == "delete") return "Edit";
  if (kind == "search") return boost::algorithm::iequals(name, "WebSearch") ? "WebSearch" : "Grep";
  if (kind == "fetch") return "WebFetch";
  if (kind == "execute") return "Bash";
  if (kind == "think") return "Agent";
  if (kind == "switch_mode") return "EnterPlanMode";
  return name.empty() ? "Tool" : name;
}

json::object callToolInput(const json::object& call) {
  json::object input;
  if (const json::value* raw = jsonField(call, "rawInput"); present(raw) && raw->is_object()) {
    input = raw->as_object();
  }
  if (const json::array* locations = jsonArray(call, "locations"); locations && !locations->empty()) {
    std::string path = locations->front().is_object() ? jsonString(locations->front().as_object(), "path") : "";
    if (!path.empty()) input["file_path"] = path;
  }
  for (const json::object* item : callItems(call)) {
    if (jsonString(*item, "type") != "diff") continue;
    input["file_path"] = jsonString(*item, "path");
    input["old_string"] = jsonString(*item, "oldText");
    input["new_string"] = jsonString(*item, "newText");
    break;
  }
  if (std::string title = jsonString(call, "title"); !title.empty()) input["description"] = title;
  return input;
}

std::string callToolOutput(const json::object& call) {
  std::vector<std::string> parts;
  for (const json::object* item : callItems(call)) {
    const std::string type = jsonString(*item, "type");
    if (type == "diff") {
      parts.push_back("Updated " + jsonString(*item, "path"));
    } else if (type == "content") {
      const json::object* inner = jsonObject(*item, "content");
      std::string text = inner && jsonString(*inner, "type") == "text" ? jsonString(*inner, "text") : "";
      if (!text.empty()) parts.push_back(std::move(text));
    }
  }
  if (parts.empty()) {
    if (const json::value* raw = jsonField(call, "rawOutput"); present(raw)) {
      parts.push_back(raw->is_string() ? std::string(raw->as_string()) : jsonEncode(*raw));
    }
  }
  return boost::algorithm::join(parts, "\n");
}

core::ContentBlock callToolBlock(const json::object& call) {
  core::ContentBlock block{.type = "tool_use",
                           .id = jsonString(call, "toolCallId"),
                           .name = callToolName(call),
                           .input = jsonEncode(sortedKeysDeep(callToolInput(call)))};
  const std::string status = jsonString(call, "status");
  if (terminalStatus(status)) {
    core::ToolResult result{.content = {}, .isError = status != "completed"};
    if (std::string output = callToolOutput(call); !output.empty()) result.content.push_back(textBlock(output));
    block.result = std::move(result);
  }
  return block;
}

std::string todoStatus(std::string_view status) {
  const std::string lower = boost::algorithm::to_lower_copy(std::string(status));
  if (lower == "done" || lower == "complete" || lower == "completed") return "completed";
  if (lower == "active" || lower == "running" || lower == "inprogress" || lower == "in_progress") {
    return "in_progress";
  }
  return "pending";
}

std::string nowNanos() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

}  // namespace

CursorContent cursorContentFrom(const json::object& o) {
  return {.type = jsonString(o, "type"),
          .text = jsonString(o, "text"),
          .data = jsonString(o, "data"),
          .mimeType = jsonString(o, "mimeType"),
          .uri = jsonString(o, "uri")};
}

CursorPlanEntry cursorPlanEntryFrom(const json::object& o) {
  return {.id = jsonString(o, "id"),
          .content = jsonString(o, "content"),
          .priority = jsonString(o, "priority"),
          .status = jsonString(o, "status")};
}

std::optional<core::ContentBlock> cursorContentBlock(bool thinking, const CursorContent& content,
                                                     std::string_view uploadsDir) {
  if (content.type == "text") return core::ContentBlock{.type = thinking ? "thinking" : "text", .text = content.text};
  if (content.type == "image") {
    if (!uploadsDir.empty() && !content.uri.empty()) {
      if (auto image = core::uploadImageBlock(uploadsDir, content.uri)) return image;
    }
    return textBlock(content.uri.empty() ? "[image]" : "[image] " + content.uri);
  }
  if (content.type == "resource_link") return textBlock(content.uri);
  return std::nullopt;
}

json::array cursorTodos(const std::vector<CursorPlanEntry>& entries) {
  json::array todos;
  for (const CursorPlanEntry& e : entries) {
    todos.push_back(json::object{{"content", e.content}, {"activeForm", e.content}, {"status", todoStatus(e.status)}});
  }
  return todos;
}

void CursorTranscript::reset() {
  messages_.clear();
  byID_.clear();
  tools_.clear();
  calls_.clear();
}

size_t CursorTranscript::message(const std::string& role, const std::string& messageId, const std::string& model) {
  const std::string key = role + '\0' + messageId;
  if (!messageId.empty()) {
    if (auto it = byID_.find(key); it != byID_.end()) return it->second;
  } else if (!messages_.empty() && messages_.back().role == role) {
    return messages_.size() - 1;
  }
  messages_.push_back(core::Message{.role = role,
                                    .status = std::string(core::kStatusComplete),
                                    .ts = nowUnixMillis(),
                                    .cliUuid = messageId,
                                    .model = model});
  if (!messageId.empty()) byID_[key] = messages_.size() - 1;
  return messages_.size() - 1;
}

void CursorTranscript::appendUserPrompt(const std::string& prompt, int64_t tsMs) {
  if (boost::algorithm::trim_copy(prompt).empty()) return;
  for (auto it = messages_.rbegin(); it != messages_.rend() && it->role == "user"; ++it) {
    for (const core::ContentBlock& b : it->content) {
      if (b.type == "text" && b.text == prompt) return;
    }
  }
  messages_.push_back(core::Message{
      .role = "user", .status = std::string(core::kStatusComplete), .ts = tsMs, .content = {textBlock(prompt)}});
}

void CursorTranscript::appendContent(const std::string& role, const std::string& messageId,
                                     const std::string& model, bool thinking, const CursorContent& content) {
  // The hidden prompt of an idle recovery is the agent's business, not the user's.
  if (role == "user" && content.type == "text" && content.text.find(kCursorRecoveryMarker) != std::string::npos) {
    return;
  }
  core::Message& m = messages_[message(role, messageId, model)];
  std::optional<core::ContentBlock> block = cursorContentBlock(thinking, content, uploadsDir_);
  if (!block) return;
  if ((block->type == "text" || block->type == "thinking") && !m.content.empty() &&
      m.content.back().type == block->type) {
    m.content.back().text += block->text;
    return;
  }
  m.content.push_back(std::move(*block));
}

void CursorTranscript::applyTool(const std::string& model, const std::string& toolCallId, core::ContentBlock block) {
  if (auto it = tools_.find(toolCallId); it != tools_.end()) {
    const ToolPosition& at = it->second;
    if (at.message < messages_.size() && at.block < messages_[at.message].content.size()) {
      messages_[at.message].content[at.block] = std::move(block);
      return;
    }
  }
  size_t index = !messages_.empty() && messages_.back().role == "assistant"
                     ? messages_.size() - 1
                     : message("assistant", "cursor-tool-message-" + toolCallId, model);
  messages_[index].content.push_back(std::move(block));
  tools_[toolCallId] = ToolPosition{.message = index, .block = messages_[index].content.size() - 1};
}

void CursorTranscript::applyPlan(const std::vector<CursorPlanEntry>& entries, const std::string& model) {
  core::ContentBlock block{.type = "tool_use",
                           .id = std::string(kPlanBlockID),
                           .name = "TodoWrite",
                           .input = jsonEncode(sortedKeysDeep(json::object{{"todos", cursorTodos(entries)}}))};
  for (auto it = messages_.rbegin(); it != messages_.rend() && it->role == "assistant"; ++it) {
    for (core::ContentBlock& b : it->content) {
      if (b.id == kPlanBlockID) {
        b = std::move(block);
        return;
      }
    }
  }
  if (entries.empty()) return;
  messages_[message("assistant", "cursor-plan-" + nowNanos(), model)].content.push_back(std::move(block));
}

void CursorTranscript::applyUpdate(const json::object& update, const std::string& model) {
  const std::string kind = jsonString(update, "sessionUpdate");
  if (kind == "user_message_chunk" || kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    const json::object* content = jsonObject(update, "content");
    if (!content) return;
    appendContent(kind == "user_message_chunk" ? "user" : "assistant", jsonString(update, "messageId"), model,
                  kind == "agent_thought_chunk", cursorContentFrom(*content));
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    const std::string id = jsonString(update, "toolCallId");
    json::object& call = calls_[id];
    call = mergeCall(std::move(call), update);
    applyTool(model, id, callToolBlock(call));
  } else if (kind == "plan") {
    std::vector<CursorPlanEntry> entries;
    if (const json::array* list = jsonArray(update, "entries")) {
      for (const json::value& e : *list) {
        if (e.is_object()) entries.push_back(cursorPlanEntryFrom(e.as_object()));
      }
    }
    applyPlan(entries, model);
  }
}

std::vector<core::Message> CursorTranscript::messagesSnapshot() const {
  std::vector<core::Message> out;
  out.reserve(messages_.size());
  for (const core::Message& m : messages_) {
    if (m.content.empty()) continue;
    out.push_back(m);
    out.back().msgSeq = static_cast<int64_t>(out.size());
  }
  return out;
}

}  // namespace vantle::cursor
