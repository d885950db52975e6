/*
 * Builds the message history of a Cursor session from prompts, content chunks, tool calls and
 * plans. Messages are kept in arrival order; byID_ and tools_ point into that list by index, so
 * code that removes messages or blocks must keep them in step. markPromptStart sets where the
 * current prompt begins, and interrupt and the snapshot treat only assistant text after it as
 * still streaming. An interrupted reply sits last until dropInterrupted removes it.
 */
#include "agent/cursor/cursor_transcript.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/json.hpp>

#include <chrono>

#include "agent/core/store/upload_image.h"
#include "agent/cursor/cursor_stall.h"
#include "agent/platform/json.h"
#include "agent/platform/time_util.h"

namespace vantle::cursor {

namespace json = boost::json;

namespace {

// One fixed ID for every plan block, by which applyPlan finds the block to replace.
constexpr std::string_view kPlanBlockID = "cursor-plan";

core::ContentBlock textBlock(std::string text) { return {.type = "text", .text = std::move(text)}; }

std::string nowNanos() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

}  // namespace

std::optional<core::ContentBlock> cursorContentBlock(bool thinking, const CursorContent& content,
                                                     std::string_view uploadsDir) {
  if (content.type == "text") return core::ContentBlock{.type = thinking ? "thinking" : "text", .text = content.text};
  if (content.type == "image") {
    // The upload is tried only with both a directory and a URI; when no image block comes back,
    // the image is shown as a text placeholder.
    if (!uploadsDir.empty() && !content.uri.empty()) {
      if (auto image = core::uploadImageBlock(uploadsDir, content.uri)) return image;
    }
    return textBlock(content.uri.empty() ? "[image]" : "[image] " + content.uri);
  }
  if (content.type == "resource_link") return textBlock(content.uri);
  return std::nullopt;
}

// The result is set only once the status ends the call, so a running tool has none. "failed" and
// "cancelled" both count as errors, and a finished call without output still gets a result with
// empty content.
core::ContentBlock cursorToolBlock(const CursorToolCall& call) {
  core::ContentBlock block{.type = "tool_use",
                           .id = call.toolCallId,
                           .name = cursorToolName(call),
                           .input = jsonEncode(sortedKeysDeep(cursorToolInput(call)))};
  if (cursorToolDone(call.status)) {
    core::ToolResult result{.content = {}, .isError = call.status != "completed"};
    if (std::string output = cursorToolOutput(call); !output.empty()) result.content.push_back(textBlock(output));
    block.result = std::move(result);
  }
  return block;
}

// All four go together, since the maps and promptStart_ are meaningless without the messages they
// index.
void CursorTranscript::reset() {
  messages_.clear();
  byID_.clear();
  tools_.clear();
  promptStart_ = 0;
}

void CursorTranscript::markPromptStart() { promptStart_ = messages_.size(); }

// Tells whether a block is text of the reply being streamed. If a message with the live ID exists,
// only its text counts; if not, all assistant text since the prompt start does. Thinking and tool
// blocks never count.
bool CursorTranscript::streamedText(size_t index, const core::ContentBlock& block,
                                    std::string_view liveMessageID) const {
  if (liveMessageID.empty() || block.type != "text" || index < promptStart_) return false;
  const core::Message& m = messages_[index];
  if (m.role != "assistant") return false;
  // The key must be built just as in add(), with the zero byte between role and ID.
  if (byID_.contains(std::string("assistant") + '\0' + std::string(liveMessageID))) return m.cliUuid == liveMessageID;
  return true;
}

// Swaps the text streamed since the prompt start for `reply`, marked as interrupted. An empty
// reply still removes the streamed text but adds no message.
void CursorTranscript::interrupt(std::string_view liveMessageID, const std::string& reply) {
  for (size_t i = promptStart_; i < messages_.size(); ++i) {
    std::vector<core::ContentBlock>& blocks = messages_[i].content;
    // Only blocks are erased; an emptied message stays, so the message indexes in byID_ and tools_
    // remain right.
    std::erase_if(blocks, [&](const core::ContentBlock& b) { return streamedText(i, b, liveMessageID); });
  }
  // Tool blocks may have moved.
  for (auto& [id, at] : tools_) {
    if (at.message < promptStart_ || at.message >= messages_.size()) continue;
    const auto& blocks = messages_[at.message].content;
    for (size_t b = 0; b < blocks.size(); ++b) {
      // With blocks [text, tool], erasing the text moves the tool from 1 to 0; without this
      // correction the next applyTool would miss it or overwrite another block.
      if (blocks[b].type == "tool_use" && blocks[b].id == id) at.block = b;
    }
  }
  if (reply.empty()) return;
  messages_.push_back(core::Message{.role = "assistant",
                                    .status = std::string(core::kStatusInterrupted),
                                    .ts = nowUnixMillis(),
                                    .content = {textBlock(reply)}});
}

void CursorTranscript::dropInterrupted() {
  // interrupt() adds it last and without an ID; a late tool update may have put its block
  // there, whose place then goes too.
  if (messages_.empty() || messages_.back().status != core::kStatusInterrupted) return;
  messages_.pop_back();
  std::erase_if(tools_, [&](const auto& entry) { return entry.second.message >= messages_.size(); });
}

// Finds or creates. With an ID the message is found wherever it stands, so late chunks reach the
// right one; without an ID only the last message is reused, and only for the same role.
size_t CursorTranscript::message(std::string_view role, std::string_view messageId, std::string_view model) {
  std::string key = std::string(role) + '\0' + std::string(messageId);
  if (!messageId.empty()) {
    if (auto it = byID_.find(key); it != byID_.end()) return it->second;
  } else if (!messages_.empty() && messages_.back().role == role) {
    return messages_.size() - 1;
  }
  return add(role, messageId, model);
}

size_t CursorTranscript::add(std::string_view role, std::string_view messageId, std::string_view model) {
  std::string key = std::string(role) + '\0' + std::string(messageId);
  messages_.push_back(core::Message{.role = std::string(role),
                                    .status = std::string(core::kStatusComplete),
                                    .ts = nowUnixMillis(),
                                    .cliUuid = std::string(messageId),
                                    .model = std::string(model)});
  // Messages without an ID are not indexed, as they would all share one key per role.
  if (!messageId.empty()) byID_[std::move(key)] = messages_.size() - 1;
  return messages_.size() - 1;
}

// Only the run of user messages at the end is searched, so a prompt already recorded there is not
// doubled, while the same words asked again after a reply are added. Trimming is just for the
// blank test; the text is stored as given.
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

void CursorTranscript::appendContent(std::string_view role, std::string_view messageId, std::string_view model,
                                     bool thinking, const CursorContent& content) {
  // The hidden prompt of an idle recovery is the agent's business, not the user's.
  if (role == "user" && content.type == "text" && content.text.find(kRecoveryMarker) != std::string::npos) {
    return;
  }
  // Each prompt is one text block, which an agent that names no messages replays as one
  // chunk: a user's text right after a user's text is the next prompt.
  const bool nextPrompt = role == "user" && messageId.empty() && content.type == "text" && !messages_.empty() &&
                          messages_.back().role == "user" && !messages_.back().content.empty() &&
                          messages_.back().content.back().type == "text";
  // The next prompt goes straight to add(), because message() would return the last user message
  // and join the two prompts.
  core::Message& m = messages_[nextPrompt ? add(role, messageId, model) : message(role, messageId, model)];
  std::optional<core::ContentBlock> block = cursorContentBlock(thinking, content, uploadsDir_);
  if (!block) return;
  // Chunks of one kind in a row grow a single block, "Hel" and "lo" giving "Hello"; a tool block
  // in between starts a new one.
  if ((block->type == "text" || block->type == "thinking") && !m.content.empty() &&
      m.content.back().type == block->type) {
    m.content.back().text += block->text;
    return;
  }
  m.content.push_back(std::move(*block));
}

// A known call is redrawn in place, so its updates do not add blocks. `call` should be the merged
// record, since the whole block is replaced.
void CursorTranscript::applyTool(std::string_view model, const CursorToolCall& call) {
  if (auto it = tools_.find(call.toolCallId); it != tools_.end()) {
    const ToolPosition& at = it->second;
    if (at.message < messages_.size() && at.block < messages_[at.message].content.size()) {
      messages_[at.message].content[at.block] = cursorToolBlock(call);
      return;
    }
  }
  // A new call joins the last message if that is the assistant's; otherwise it gets a message
  // under an ID made from the call's.
  size_t index = !messages_.empty() && messages_.back().role == "assistant"
                     ? messages_.size() - 1
                     : message("assistant", "cursor-tool-message-" + call.toolCallId, model);
  messages_[index].content.push_back(cursorToolBlock(call));
  tools_[call.toolCallId] = ToolPosition{.message = index, .block = messages_[index].content.size() - 1};
}

void CursorTranscript::applyPlan(const std::vector<CursorPlanEntry>& entries, std::string_view model) {
  core::ContentBlock block{.type = "tool_use",
                           .id = std::string(kPlanBlockID),
                           .name = "TodoWrite",
                           .input = jsonEncode(sortedKeysDeep(json::object{{"todos", cursorPlanTodos(entries)}}))};
  // The search stops at the first user message from the end, so a plan from an earlier turn stays
  // as it was.
  for (auto it = messages_.rbegin(); it != messages_.rend() && it->role == "assistant"; ++it) {
    for (core::ContentBlock& b : it->content) {
      if (b.id == kPlanBlockID) {
        b = std::move(block);
        return;
      }
    }
  }
  // Comes after the search on purpose: an empty list can clear a plan already shown but does not
  // start one.
  if (entries.empty()) return;
  // The time in the ID makes it new, so message() adds a message of its own for the plan.
  messages_[message("assistant", "cursor-plan-" + nowNanos(), model)].content.push_back(std::move(block));
}

// Leaves out the interrupted reply at the end, the text still streaming and messages left without
// blocks. It filters copies, so the stored history is untouched.
std::vector<core::Message> CursorTranscript::messagesSnapshot(std::string_view streamingMessageID) const {
  std::vector<core::Message> out;
  out.reserve(messages_.size());
  size_t end = messages_.size();
  if (end > 0 && messages_[end - 1].status == core::kStatusInterrupted) --end;
  for (size_t i = 0; i < end; ++i) {
    core::Message m = messages_[i];
    std::erase_if(m.content, [&](const core::ContentBlock& b) { return streamedText(i, b, streamingMessageID); });
    if (m.content.empty()) continue;
    out.push_back(std::move(m));
    // Numbers start at 1 and count only what is kept: if the second of three messages is empty,
    // the others get 1 and 2.
    out.back().msgSeq = static_cast<int64_t>(out.size());
  }
  return out;
}

}  // namespace vantle::cursor
