// transcript_records.h: one line of a Claude CLI transcript, decoded.
//
// readEntry decodes the fields the history and the blob search use, with simdjson
// On-Demand, into views that point into the line or the parser's string buffer: they live
// until the parser reads its next line. Used by transcript.cpp and transcript_file.cpp only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <simdjson.h>

namespace vantle::claude {

struct CliImageSource {
  std::string_view type, mediaType, data;
};

struct CliBlock {
  std::string_view type, text, thinking, id, name, input, toolUseId;
  bool isError = false;
  std::optional<CliImageSource> source;
  // The content of a tool result: a string, or blocks (decoded one level deep only).
  bool contentIsString = false;
  std::string_view contentString;
  std::vector<CliBlock> contentBlocks;
};

struct CliContent {
  bool isString = false;
  std::string_view text;
  std::vector<CliBlock> blocks;
};

struct CliUsage {
  int64_t in = 0, out = 0, cacheRead = 0, cacheCreate = 0;
};

struct CliMessage {
  std::string_view id, model, stopReason;
  CliContent content;
  std::optional<CliUsage> usage;
};

struct CliAttachment {
  std::string_view type, commandMode;
  bool isMeta = false;
  std::string_view originKind;
  CliContent prompt;
};

struct CliCompactMeta {
  std::string_view trigger;
  int64_t preTokens = 0, postTokens = 0, durationMs = 0;
};

struct CliEntry {
  std::string_view type, subtype, uuid, timestamp, originKind;
  bool isSidechain = false, isMeta = false, isCompactSummary = false;
  bool hasMessage = false;
  CliMessage message;
  std::optional<CliCompactMeta> compactMetadata;
  std::optional<CliAttachment> attachment;
  std::string_view originalModel, fallbackModel, refusalCategory;
};

// readEntry: one line as a CliEntry; false when it does not decode. The message of a line
// the reader will not use (another type, or a side chain) is skipped unread when the
// line's type came before it, as the CLI writes it. `outline`: image data is not decoded
// when it needs no decoding to be checked.
bool readEntry(simdjson::ondemand::parser& parser, std::string_view line, size_t capacity,
               CliEntry& e, bool sidechains = false, bool outline = false);

}  // namespace vantle::claude
