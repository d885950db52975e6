/*
 * Builds a conversation's numbered messages and markers from transcript lines, either whole or as
 * an outline. addLine decodes a line and sends it by type to user(), assistant(), a marker or a
 * queued-command message. Assistant lines fill two indexes: the message ID lets later lines extend
 * the same message, and the tool ID lets a later user line put its result into the right block.
 * Lines must therefore come in file order. Snapshots and forks share the lists, so changes go
 * through list() and partsOf(), which copy a shared list first.
 */
#include "agent/claude/transcript.h"

#include <unordered_map>
#include <utility>

#include <simdjson.h>

#include "agent/claude/transcript_messages.h"
#include "agent/claude/transcript_records.h"
#include "agent/claude/transcript_text.h"

namespace vantle::claude {

namespace od = simdjson::ondemand;
using core::CompactionMarker;
using core::ContentBlock;
using core::Message;
using sv = std::string_view;

// Callers size their buffers by kTranscriptPadding alone, so it has to cover what simdjson may
// read past the end of a line.
static_assert(kTranscriptPadding >= simdjson::SIMDJSON_PADDING);

// State: the lists and the two indexes, alive for the whole file. The messages, numbered
// as they are added, may be shared with snapshots: they are copied before one is changed.
// An outline keeps the messages without their texts, and where each one's lines are.
struct TranscriptParser::State {
  explicit State(TranscriptDetail detail) : whole(detail == TranscriptDetail::kWhole) {}

  const bool whole;
  od::parser parser;
  std::shared_ptr<std::vector<Message>> messages = std::make_shared<std::vector<Message>>();
  std::shared_ptr<TranscriptParts> parts = std::make_shared<TranscriptParts>();
  std::vector<CompactionMarker> markers;
  // Both indexes hold positions, not pointers: messages and blocks are only appended, so a
  // position stays right when a vector grows or is copied.
  std::unordered_map<std::string, size_t> messageIndex;  // API message ID -> position
  std::unordered_map<std::string, std::pair<size_t, size_t>> toolIndex;  // -> (msg, block)
  TranscriptPart line;  // the line being parsed

  // list: the messages, to change; a list a snapshot shares is copied first.
  std::vector<Message>& list() {
    // A count above one means a snapshot or fork still holds the list. References taken before
    // this call may then point into the old copy.
    if (messages.use_count() > 1) messages = std::make_shared<std::vector<Message>>(*messages);
    return *messages;
  }
  // partsOf: where the lines of message `pos` are, to add to (an outline's only).
  std::vector<TranscriptPart>& partsOf(size_t pos) {
    if (parts.use_count() > 1) parts = std::make_shared<TranscriptParts>(*parts);
    return (*parts)[pos];
  }
  void add(Message m) {
    std::vector<Message>& all = list();
    // The number is the position plus one: the first message gets 1, and the one at position 4
    // gets 5.
    m.msgSeq = static_cast<int64_t>(all.size()) + 1;
    all.push_back(std::move(m));
    if (!whole) {
      if (parts.use_count() > 1) parts = std::make_shared<TranscriptParts>(*parts);
      // One entry goes in per message, which keeps parts and messages at the same positions;
      // partsOf relies on that.
      parts->push_back({line});
    }
  }
  void user(const CliEntry& e, int64_t ts);
  void assistant(const CliEntry& e, int64_t ts);
  CompactionMarker& marker(const CliEntry& e) {
    // The message count equals the last message's number, so a marker after three messages gets 3,
    // and one before any message gets 0.
    markers.push_back({.afterMsgSeq = static_cast<int64_t>(messages->size()),
                       .ts = parseCLITime(e.timestamp)});
    return markers.back();
  }
};

void TranscriptParser::State::user(const CliEntry& e, int64_t ts) {
  const CliContent& c = e.message.content;
  if (c.isString) {
    if (c.text.empty() || contains(c.text, "<local-command-caveat>")) return;
    std::string text(c.text);
    std::string kind(e.originKind);
    std::string command;
    // The first match wins. Text that matches none of the three forms stays as it is and keeps the
    // line's own origin.
    if (kind == "task-notification" || contains(text, "<task-notification>")) {
      text = summarizeTaskNotification(text);
      kind = "task-notification";
    } else if (auto output = localCommandOutput(text)) {
      if (output->empty()) return;
      text = std::move(*output);
      kind = "local-command";
    } else if (auto cmd = parseCommandMessage(text)) {
      text = cmd->args;
      command = cmd->name;
      kind = "command";
    }
    Message m = userMessage(e, ts);
    // An outline drops the text only here, after origin and command have been worked out from it.
    m.content.push_back({.type = "text", .text = whole ? std::move(text) : std::string()});
    m.origin = std::move(kind);
    m.command = std::move(command);
    add(std::move(m));
    return;
  }
  // The first pass joins tool results to earlier messages, and the second builds a new message
  // from the other blocks. A line holding nothing but results adds no message.
  bool others = false;
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    const CliBlock& b = c.blocks[i];
    if (b.type != "tool_result") {
      others = true;
      continue;
    }
    auto it = toolIndex.find(std::string(b.toolUseId));
    // A result whose tool call has not been seen has nowhere to go and is dropped.
    if (it == toolIndex.end()) continue;
    auto [pos, block] = it->second;
    ContentBlock& use = list()[pos].content[block];
    if (!whole) {
      use.result = core::ToolResult{.content = {}, .isError = b.isError};
      partsOf(pos).push_back({.offset = line.offset,
                              .length = line.length,
                              .resultBlock = static_cast<int32_t>(i),
                              .toolBlock = static_cast<uint32_t>(block)});
      continue;
    }
    use.result = core::ToolResult{.content = projectToolResultContent(b), .isError = b.isError};
  }
  if (!others) return;
  std::vector<ContentBlock> kept;
  sv firstText;  // the first kept block's text, as the line holds it
  for (const CliBlock& b : c.blocks) {
    if (b.type == "tool_result") continue;
    if (auto block = projectUserBlock(b, whole)) {
      if (kept.empty()) firstText = b.text;
      kept.push_back(std::move(*block));
    }
  }
  if (kept.empty()) return;
  std::string kind(e.originKind);
  // Without the origin kind, only a message of a single text block counts as a notification. The
  // check uses firstText because an outline's block does not keep its text.
  bool notification = kind == "task-notification" ||
                      (kept.size() == 1 && kept[0].type == "text" &&
                       contains(firstText, "<task-notification>"));
  if (notification) {
    for (ContentBlock& b : kept) {
      if (b.type == "text" && contains(b.text, "<task-notification>")) {
        b.text = summarizeTaskNotification(b.text);
      }
    }
    kind = "task-notification";
  }
  Message m = userMessage(e, ts);
  m.content = std::move(kept);
  m.origin = std::move(kind);
  add(std::move(m));
}

void TranscriptParser::State::assistant(const CliEntry& e, int64_t ts) {
  const CliMessage& msg = e.message;
  std::string id(msg.id);
  // The size is the position add() is about to fill. For an ID already present, try_emplace leaves
  // the stored position alone.
  auto [it, added] = messageIndex.try_emplace(id, messages->size());
  if (added) {
    add(Message{.role = "assistant",
                .status = std::string(core::kStatusComplete),
                .ts = ts,
                .tsDone = ts,
                .cliUuid = id,
                .model = std::string(msg.model)});
  } else if (!whole) {
    // add() has already recorded the first line's part, so only later lines of the message are
    // recorded here.
    partsOf(it->second).push_back(line);
  }
  size_t pos = it->second;
  // Taken after add(), which may copy or reallocate the list and leave an earlier reference
  // dangling.
  Message& m = list()[pos];
  for (const CliBlock& b : msg.content.blocks) {
    if (b.type == "text") {
      m.content.push_back({.type = "text", .text = body(b.text, whole)});
    } else if (b.type == "thinking") {
      m.content.push_back({.type = "thinking", .text = body(b.thinking, whole)});
    } else if (b.type == "tool_use") {
      m.content.push_back({.type = "tool_use",
                           .id = std::string(b.id),
                           .name = std::string(b.name),
                           .input = body(b.input, whole)});
      toolIndex[std::string(b.id)] = {pos, m.content.size() - 1};
    }
  }
  if (msg.usage) {
    // Usage is replaced, not summed: lines reporting 5 and then 40 output tokens leave 40.
    m.usage = core::Usage{.in = msg.usage->in,
                          .out = msg.usage->out,
                          .cacheRead = msg.usage->cacheRead,
                          .cacheCreate = msg.usage->cacheCreate};
  }
  if (!msg.stopReason.empty()) m.stopReason = std::string(msg.stopReason);
  // ts stays that of the first line, while tsDone moves on to the latest one and never goes back.
  if (ts > m.tsDone) m.tsDone = ts;
}

TranscriptParser::TranscriptParser(TranscriptDetail detail)
    : state_(std::make_unique<State>(detail)) {}
TranscriptParser::~TranscriptParser() = default;

void TranscriptParser::addLine(std::string_view line, size_t capacity, int64_t offset) {
  // Set before anything is added, since add() and the outline's parts copy it from the state.
  state_->line = {.offset = offset, .length = static_cast<uint32_t>(line.size())};
  CliEntry e;
  if (!readEntry(state_->parser, line, capacity, e, false, !state_->whole)) return;
  if (e.type == "system") {
    if (e.subtype == "compact_boundary") {
      CompactionMarker& c = state_->marker(e);
      if (e.compactMetadata) {
        c.trigger = std::string(e.compactMetadata->trigger);
        c.preTokens = e.compactMetadata->preTokens;
        c.postTokens = e.compactMetadata->postTokens;
        c.durationMs = e.compactMetadata->durationMs;
      }
    } else if (e.subtype == "model_refusal_fallback") {
      CompactionMarker& c = state_->marker(e);
      c.kind = "model_refusal";
      c.originalModel = std::string(e.originalModel);
      c.fallbackModel = std::string(e.fallbackModel);
      c.refusalCategory = std::string(e.refusalCategory);
    }
    return;
  }
  // Handled ahead of the filter below, which would drop a line without a message.
  if (e.type == "attachment") {
    if (auto m = queuedCommandMessage(e, state_->whole)) state_->add(std::move(*m));
    return;
  }
  if ((e.type != "user" && e.type != "assistant") || e.isSidechain || !e.hasMessage) return;
  int64_t ts = parseCLITime(e.timestamp);
  if (e.type == "user") {
    if (!e.isMeta) state_->user(e, ts);
  } else {
    state_->assistant(e, ts);
  }
}

TranscriptHistory TranscriptParser::finish() {
  // list() comes before the move so that a list shared with a snapshot is copied rather than
  // emptied under its holder.
  TranscriptHistory out{std::move(state_->list()), std::move(state_->markers)};
  // A new state also clears both indexes, whose positions would otherwise point into the list just
  // given away.
  auto next = std::make_unique<State>(state_->whole ? TranscriptDetail::kWhole : TranscriptDetail::kOutline);
  next->parser = std::move(state_->parser);  // its buffers serve the next file's lines
  state_ = std::move(next);
  return out;
}

TranscriptSnapshot TranscriptParser::snapshot() const {
  // Sharing the pointers raises their use counts, which makes the parser's next change work on a
  // copy. The markers are copied right here.
  return {state_->messages, state_->markers, state_->whole ? nullptr : state_->parts};
}

void TranscriptParser::addToolResult(std::string_view line, size_t capacity,
                                     const TranscriptPart& part) {
  CliEntry e;
  if (!readEntry(state_->parser, line, capacity, e) || state_->messages->empty()) return;
  const std::vector<CliBlock>& blocks = e.message.content.blocks;
  // The sign is tested before the cast, as -1 would turn into a huge index. A part that does not
  // fit the line or the message changes nothing.
  if (part.resultBlock < 0 || static_cast<size_t>(part.resultBlock) >= blocks.size()) return;
  Message& m = state_->list().front();
  if (part.toolBlock >= m.content.size()) return;
  const CliBlock& b = blocks[static_cast<size_t>(part.resultBlock)];
  m.content[part.toolBlock].result =
      core::ToolResult{.content = projectToolResultContent(b), .isError = b.isError};
}

std::unique_ptr<TranscriptParser> TranscriptParser::fork() const {
  // The fork gets a simdjson parser of its own, so decoding a line there leaves this one's buffers
  // alone.
  auto copy = std::make_unique<TranscriptParser>(state_->whole ? TranscriptDetail::kWhole
                                                               : TranscriptDetail::kOutline);
  copy->state_->messages = state_->messages;  // copied once the fork changes them
  copy->state_->parts = state_->parts;
  copy->state_->markers = state_->markers;
  copy->state_->messageIndex = state_->messageIndex;
  copy->state_->toolIndex = state_->toolIndex;
  return copy;
}

}  // namespace vantle::claude
