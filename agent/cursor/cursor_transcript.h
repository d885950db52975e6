// cursor_transcript.h: a Cursor session's history as the agent shows it, kept in memory.
//
// The Cursor agent holds the conversation itself; the agent stores none of it. Each
// session's client rebuilds it here from what the agent reports: the replay of
// "session/load", the updates of every later prompt and the user's own prompts. Chunks
// become messages (a known message ID always goes to its own message, a chunk without one
// continues the last message of its role), tool calls become tool-use blocks that later
// updates replace in place, and the to-do plan is one "TodoWrite" block. A prompt is one
// text block, so a user's text chunk right after one without a message ID is a new prompt. The transcript has
// no lock: its owner's lock guards every call.
//
//   CursorTranscript t(uploadsDir);
//   state.transcript = &t;                    // the updates feed it (cursor_updates.h)
//   t.appendUserPrompt("fix it", nowUnixMillis());
//   std::vector<core::Message> history = t.messagesSnapshot();
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/store/history.h"
#include "agent/cursor/cursor_tool_call.h"
#include "agent/cursor/cursor_updates.h"

namespace vantle::cursor {

// cursorContentBlock: the history block of one content item: text (or thinking), an
// uploaded image named by `uri` inside `uploadsDir`, "[image] <uri>" for any other image,
// a resource link's URI as text; nullopt for content that is not shown.
std::optional<core::ContentBlock> cursorContentBlock(bool thinking, const CursorContent& content,
                                                     std::string_view uploadsDir);

// cursorToolBlock: the tool-use block of a merged tool call, with its result once it ended
// (an error when it failed or was cancelled).
core::ContentBlock cursorToolBlock(const CursorToolCall& call);

class CursorTranscript : public CursorTranscriptSink {
 public:
  explicit CursorTranscript(std::string uploadsDir = {}) : uploadsDir_(std::move(uploadsDir)) {}

  // reset: forgets everything; before a replay.
  void reset();

  // message: the index of the message a piece of content of `role` with `messageId`
  // belongs to, made when there is none.
  size_t message(std::string_view role, std::string_view messageId, std::string_view model);

  // appendUserPrompt: the user's prompt of a new turn, unless it is blank or one of the
  // trailing user messages already holds exactly this text.
  void appendUserPrompt(const std::string& prompt, int64_t tsMs);

  // appendContent: one message or thought chunk; text and thinking continue the last
  // block of their type.
  void appendContent(std::string_view role, std::string_view messageId, std::string_view model, bool thinking,
                     const CursorContent& content) override;

  // applyTool: sets the call's block: in place when it is still where it was put, else
  // appended to the last assistant message (a new one when the last message is the user's).
  void applyTool(std::string_view model, const CursorToolCall& call) override;

  // applyPlan: sets the plan block: in place when the trailing assistant messages hold
  // one, else (for a non-empty plan) in a new message.
  void applyPlan(const std::vector<CursorPlanEntry>& entries, std::string_view model) override;

  // messagesSnapshot: a copy of the history without empty messages and without a last
  // "interrupted" one (see interrupt), msgSeq 1 to n. With a
  // `streamingMessageID` (the live message's ID) the text that message has streamed in
  // this prompt is left out: the phone shows it as the message being built.
  std::vector<core::Message> messagesSnapshot(std::string_view streamingMessageID = {}) const;

  // markPromptStart: what comes from here on belongs to a new prompt; called once the
  // prompt's user message is in.
  void markPromptStart();

  // interrupt: a prompt that was stopped or failed: the text the live message
  // `liveMessageID` streamed in it gives way to one "interrupted" message with `reply`
  // (none when empty), the text the turn keeps as its interrupted reply. The agent keeps
  // no such partial; while the message is the last one the snapshot leaves it out, as the
  // turn's own interrupted record shows it then (and after a restart).
  void interrupt(std::string_view liveMessageID, const std::string& reply);

  // dropInterrupted: a new turn starts: the last turn's "interrupted" message goes, as the
  // turn loop removes that turn's record then, so the history does not change its length
  // under the new message.
  void dropInterrupted();

 private:
  struct ToolPosition {
    size_t message = 0;
    size_t block = 0;
  };

  std::string uploadsDir_;
  std::vector<core::Message> messages_;
  std::map<std::string, size_t> byID_;  // role, '\0', message ID -> index
  std::map<std::string, ToolPosition> tools_;
  size_t promptStart_ = 0;  // index of the running prompt's first reply message

  // add: a new message of `role`, entered under `messageId` when there is one.
  size_t add(std::string_view role, std::string_view messageId, std::string_view model);
  // streamedText: whether block `block` of message `index` is text that the live message
  // `liveMessageID` streamed in this prompt: all of that message's text when the agent
  // named it, else (an agent that sends no message IDs) every assistant text of the prompt.
  bool streamedText(size_t index, const core::ContentBlock& block, std::string_view liveMessageID) const;
};

}  // namespace vantle::cursor
