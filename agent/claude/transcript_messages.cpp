/*
 * Turns the records of a transcript line into messages and content blocks that own copies of their
 * texts. User content goes block by block through projectUserBlock, which hands images to
 * projectImageBlock; tool results use the same image step for their inner blocks, and
 * queuedCommandMessage builds a message from an attachment. An outline gets the same blocks in the
 * same order, without texts or image details.
 */
#include "agent/claude/transcript_messages.h"

#include <utility>

#include "agent/claude/transcript.h"
#include "agent/claude/transcript_text.h"

namespace vantle::claude {

using core::ContentBlock;
using core::Message;
using sv = std::string_view;

std::string body(sv text, bool whole) { return whole ? std::string(text) : std::string(); }

std::optional<ContentBlock> projectImageBlock(const CliBlock& b, bool whole) {
  // Tested before `whole`, so an outline drops the same images as a whole read and block positions
  // agree between the two.
  if (!b.source || b.source->type != "base64" || b.source->data.empty()) return std::nullopt;
  if (!whole) return ContentBlock{.type = "image"};
  return ContentBlock{.type = "image",
                      .blobId = blobIdOf(b.source->data),
                      .mediaType = std::string(b.source->mediaType)};
}

std::optional<ContentBlock> projectUserBlock(const CliBlock& b, bool whole) {
  if (b.type == "text") return ContentBlock{.type = "text", .text = body(b.text, whole)};
  if (b.type == "image") return projectImageBlock(b, whole);
  return std::nullopt;
}

std::vector<ContentBlock> projectToolResultContent(const CliBlock& b) {
  std::vector<ContentBlock> out;
  // A string result gives one text block even when it is empty.
  if (b.contentIsString) {
    out.push_back({.type = "text", .text = std::string(b.contentString)});
    return out;
  }
  for (const CliBlock& inner : b.contentBlocks) {
    if (inner.type == "text") {
      out.push_back({.type = "text", .text = std::string(inner.text)});
    } else if (inner.type == "image") {
      if (auto img = projectImageBlock(inner)) out.push_back(std::move(*img));
    }
  }
  return out;
}

Message userMessage(const CliEntry& e, int64_t ts) {
  return Message{.role = "user",
                 .status = std::string(core::kStatusComplete),
                 .ts = ts,
                 .cliUuid = std::string(e.uuid),
                 .isCompactSummary = e.isCompactSummary};
}

std::optional<Message> queuedCommandMessage(const CliEntry& e, bool whole) {
  if (!e.attachment || e.attachment->type != "queued_command" || e.attachment->isMeta ||
      e.isSidechain) {
    return std::nullopt;
  }
  const CliAttachment& a = *e.attachment;
  std::string kind(a.originKind);
  // The command mode outranks the origin's kind.
  if (a.commandMode == "task-notification") kind = "task-notification";
  std::string command;
  std::vector<ContentBlock> content;
  if (a.prompt.isString) {
    if (a.prompt.text.empty()) return std::nullopt;
    std::string text(a.prompt.text);
    // The tag counts anywhere in the text and whatever the origin said, so the kind is set again
    // below.
    if (kind == "task-notification" || contains(text, "<task-notification>")) {
      text = summarizeTaskNotification(text);
      kind = "task-notification";
    } else if (auto cmd = parseCommandMessage(text)) {
      text = cmd->args;
      command = cmd->name;
      kind = "command";
    }
    // The text is dropped only after it was classified, so an outline has the same origin and
    // command. The block stays even when empty: a command without arguments still gives a message.
    content.push_back({.type = "text", .text = whole ? std::move(text) : std::string()});
  } else {
    for (const CliBlock& b : a.prompt.blocks) {
      if (auto block = projectUserBlock(b, whole)) content.push_back(std::move(*block));
    }
  }
  if (content.empty()) return std::nullopt;
  return Message{.role = "user",
                 .status = std::string(core::kStatusComplete),
                 .ts = parseCLITime(e.timestamp),
                 .content = std::move(content),
                 .cliUuid = std::string(e.uuid),
                 .origin = std::move(kind),
                 .command = std::move(command)};
}

}  // namespace vantle::claude
