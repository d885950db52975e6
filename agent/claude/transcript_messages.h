// transcript_messages.h: the records of a transcript line (transcript_records.h) as the
// history's messages and content blocks. `whole` false: an outline's, without their texts.
// Used by the transcript's parser (transcript.cpp) only.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "agent/claude/transcript_records.h"
#include "agent/core/store/history.h"

namespace vantle::claude {

// body: the text as a block of the history holds it; nothing in an outline.
std::string body(std::string_view text, bool whole);

// projectImageBlock: an image block with base64 data; none without it.
std::optional<core::ContentBlock> projectImageBlock(const CliBlock& b, bool whole = true);

// projectUserBlock: a text or image block of a user's content; none for other blocks.
std::optional<core::ContentBlock> projectUserBlock(const CliBlock& b, bool whole = true);

// projectToolResultContent: a tool result's content, its texts and images.
std::vector<core::ContentBlock> projectToolResultContent(const CliBlock& b);

// userMessage: a complete user message of the entry, without content.
core::Message userMessage(const CliEntry& e, int64_t ts);

// queuedCommandMessage: a message the user sent while a turn ran, recorded as an
// attachment; none for other attachments and for one without content.
std::optional<core::Message> queuedCommandMessage(const CliEntry& e, bool whole);

// contains: whether `part` stands in `text`.
inline bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace vantle::claude
