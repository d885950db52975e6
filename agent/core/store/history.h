// history.h: the records of a session's history, shared by every backend's history reader
// and the message API.
//
// A Message is one numbered entry of the merged history; a ContentBlock one part of it (text,
// thinking, an image named by its blob ID, or a tool call with its result). A
// CompactionMarker stands between two messages where the context was compacted or a model
// fell back. encodeMessage and encodeMarker write them in their JSON key order, empty
// optional keys left out, a tool call's input written verbatim.
//
//   Message m{.msgSeq = 1, .role = "user", .status = kStatusComplete, .ts = nowUnixMillis()};
//   m.content.push_back({.type = "text", .text = "hello"});
//   std::string json = encodeMessage(m, JsonEscape::kRaw);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform/json.h"

namespace vantle::core {

inline constexpr std::string_view kStatusComplete = "complete";
inline constexpr std::string_view kStatusStreaming = "streaming";
inline constexpr std::string_view kStatusInterrupted = "interrupted";
// kStatusError: the agent's own record of why a send never reached its CLI.
inline constexpr std::string_view kStatusError = "error";

struct ContentBlock;

// ToolResult: JSON keys "content" (text and image blocks, left out when empty) and
// "isError" (left out when false).
struct ToolResult {
  std::vector<ContentBlock> content;
  bool isError = false;

  bool operator==(const ToolResult&) const;
};

// ContentBlock: JSON keys in field order, all but "type" left out when empty.
struct ContentBlock {
  std::string type{};       // "text", "thinking", "image" or "tool_use"
  std::string text{};       // text, or the thinking text
  std::string blobId{};     // an image's blob ID
  std::string mediaType{};  // an image's media type
  std::string id{};         // a tool call's ID
  std::string name{};       // a tool's name
  std::string input{};      // a tool's input: raw JSON text, written as it is
  std::optional<ToolResult> result{};

  bool operator==(const ContentBlock&) const = default;
};

// Usage: token counts of an assistant message; each key left out when 0.
struct Usage {
  int64_t in = 0;
  int64_t out = 0;
  int64_t cacheRead = 0;
  int64_t cacheCreate = 0;

  bool operator==(const Usage&) const = default;
};

// Message: one history message; JSON keys in field order, all but msgSeq, role, status, ts
// and content left out when empty.
struct Message {
  int64_t msgSeq = 0;
  std::string role{};    // "user" or "assistant"
  std::string status{};  // "complete", "streaming" or "interrupted"
  int64_t ts = 0;      // Unix milliseconds
  int64_t tsDone = 0;
  std::vector<ContentBlock> content{};
  std::string cliUuid{};  // the backend's own ID of the message
  std::string model{};
  std::optional<Usage> usage{};
  std::string stopReason{};
  bool isCompactSummary = false;
  std::string origin{};   // "" for a typed message; "command", "local-command", ...
  std::string command{};  // a command message's slash command
  std::string clientId{};
  std::string txnId{};
  // receipt: the place a send's receipt gave this message (or, for a failed send's reason,
  // the place right after its run), which the merges of the session's files keep; 0 for
  // a record no receipt holds. Never served.
  int64_t receipt = 0;

  bool operator==(const Message&) const = default;
};

// CompactionMarker: stands after the message afterMsgSeq (0: before the first). kind is
// "model_refusal" for a refusal fallback and empty for a compaction.
struct CompactionMarker {
  int64_t afterMsgSeq = 0;
  int64_t ts = 0;
  std::string kind{};
  std::string trigger{};
  int64_t preTokens = 0;
  int64_t postTokens = 0;
  int64_t durationMs = 0;
  std::string originalModel{};
  std::string fallbackModel{};
  std::string refusalCategory{};

  bool operator==(const CompactionMarker&) const = default;
};

// encodeBlock, encodeMessage, encodeMarker: compact JSON text of one record.
void encodeBlock(const ContentBlock& b, JsonEscape esc, std::string& out);
std::string encodeMessage(const Message& m, JsonEscape esc = JsonEscape::kHtmlSafe);
std::string encodeMarker(const CompactionMarker& c, JsonEscape esc = JsonEscape::kHtmlSafe);

}  // namespace vantle::core
