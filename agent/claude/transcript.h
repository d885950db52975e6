// transcript.h: reading the Claude CLI's own transcript of a conversation.
//
// The CLI appends one JSON record per line to "<session id>.jsonl" under its projects
// folder. ParseCLISessionFull turns the whole file into the history records of the message
// store: user and assistant messages numbered from 1 in file order (the several lines of
// one assistant API message merged, tool results joined to their tool calls, side chains
// and meta lines left out) and the compaction and model-fallback markers between them.
// ExtractCLIBlob finds one image by its blob ID (the SHA-256 of its base64 text) and gives
// its bytes. Both read the file in one pass with simdjson On-Demand, skipping what the
// history does not show without materialising it, and keep nothing between calls.
//
// Its parts: a line's records decoded (transcript_records.h), the records turned into
// messages (transcript_messages.h), the parser and its outline (transcript.cpp), the file
// read for a history or a blob (transcript_file.cpp).
//
//   auto history = ParseCLISessionFull(path);
//   if (!history) return fail(history.error());
//   for (const core::Message& m : history->messages) ...
//   auto blob = ExtractCLIBlob(path, blobId);   // empty data: not in the file
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/store/history.h"
#include "agent/platform/error.h"

namespace vantle::claude {

// kMaxTranscriptLine: a line and its line feed must fit into this many bytes.
inline constexpr size_t kMaxTranscriptLine = 64u << 20;

// TranscriptHistory: the history of one transcript.
struct TranscriptHistory {
  std::vector<core::Message> messages;
  std::vector<core::CompactionMarker> markers;
};

// TranscriptPart: one line that went into a message of an outline: where it stands in the
// file and, for a line of tool results, which of its content blocks is the result of which
// of the message's tool calls.
struct TranscriptPart {
  int64_t offset = 0;
  uint32_t length = 0;
  int32_t resultBlock = -1;  // -1: one of the message's own lines
  uint32_t toolBlock = 0;

  bool operator==(const TranscriptPart&) const = default;
};
// TranscriptParts: the parts of each message of an outline, in file order.
using TranscriptParts = std::vector<std::vector<TranscriptPart>>;

// TranscriptDetail: what a parser keeps of each message: all of it, or an outline, the
// message without its texts (text, thinking, tool input, tool result content, image IDs)
// and where its lines are, so that only the messages shown need their texts read.
enum class TranscriptDetail { kWhole, kOutline };

// TranscriptSnapshot: the history so far as a parser holds it: its messages are shared
// with the parser and never change (the parser copies them before it changes one).
struct TranscriptSnapshot {
  std::shared_ptr<const std::vector<core::Message>> messages;
  std::vector<core::CompactionMarker> markers;
  std::shared_ptr<const TranscriptParts> parts{};  // an outline's; null: whole messages
};

// ParseCLISessionFull: the history of the transcript at `path`. The open error as it is;
// "scan <path>: <cause>" for a read error or a line over kMaxTranscriptLine. Lines that do
// not decode (a torn last line among them) are skipped.
Result<TranscriptHistory> ParseCLISessionFull(const std::string& path);

// CLIBlob: an image found in a transcript.
struct CLIBlob {
  std::string mediaType;
  std::string data;  // the decoded bytes; empty when the blob is not in the file
};

// ExtractCLIBlob: the first image of user, assistant or queued-command content (and one
// level inside tool results) whose blob ID equals `blobId` exactly, side chains included.
Result<CLIBlob> ExtractCLIBlob(const std::string& path, std::string_view blobId);

// blobIdOf: the blob ID of an image's base64 text (64 lower-case hex digits).
std::string blobIdOf(std::string_view base64);

// TranscriptParser: the parsing rules of ParseCLISessionFull fed one line at a time, for
// callers that hold the lines themselves. `line` must stay readable for `capacity` bytes
// with capacity >= line.size() + kTranscriptPadding.
inline constexpr size_t kTranscriptPadding = 64;
class TranscriptParser {
 public:
  explicit TranscriptParser(TranscriptDetail detail = TranscriptDetail::kWhole);
  ~TranscriptParser();
  TranscriptParser(const TranscriptParser&) = delete;
  TranscriptParser& operator=(const TranscriptParser&) = delete;

  // addLine: `offset` is where the line starts in the file (an outline's parts name it).
  void addLine(std::string_view line, size_t capacity, int64_t offset = 0);
  // addToolResult: joins the tool result `part` names in `line` to its tool call in the
  // parser's first message: with addLine of the message's own lines, in file order, a
  // parser rebuilds one message of an outline whole.
  void addToolResult(std::string_view line, size_t capacity, const TranscriptPart& part);
  // finish: the history so far, numbered; the parser is empty afterwards.
  TranscriptHistory finish();
  // snapshot: the history so far, numbered, sharing the parser's messages (no copy); the
  // parser goes on from there.
  TranscriptSnapshot snapshot() const;
  // fork: a parser in the same state, so a line can be tried without touching this one;
  // the messages are shared until one of the two changes them.
  std::unique_ptr<TranscriptParser> fork() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// forEachTranscriptLine: calls `fn` with every non-empty line of the file (carriage return
// before the line feed dropped), each readable for `capacity` bytes as TranscriptParser
// wants. Errors as ParseCLISessionFull's, without the "scan" context for open errors.
Status forEachTranscriptLine(const std::string& path,
                             const std::function<void(std::string_view line, size_t capacity)>& fn);

}  // namespace vantle::claude
