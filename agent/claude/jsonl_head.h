// jsonl_head.h: bounded reads of a transcript's lines for the discovery listings.
//
// The listings look only at the head or the tail of each transcript, with limits on the
// number of lines, on one line's length and on the bytes read. A line over its limit ends
// the scan quietly, keeping what was found so far; a line that does not decode is passed
// over. Only the few keys the listings use are decoded, and a key of another JSON type
// counts as absent.
//
//   HeadLimits lim{.maxLines = 20, .maxLineBytes = 1 << 20, .maxBytes = 20 << 20};
//   scanTranscriptHead(path, lim, [&](const TranscriptLine& l) {
//     if (!l.cwd.empty()) { cwd = l.cwd; return false; }  // stop
//     return true;
//   });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vantle::claude {

// HeadLimits: how much of a file one scan may read.
struct HeadLimits {
  // maxLines: lines looked at of the conversation's own records ("user", "assistant",
  // "attachment", "system") and lines that do not decode; records of other types do not
  // count, so bound the scan with maxBytes too. 0: no limit.
  size_t maxLines = 0;
  size_t maxLineBytes = 1u << 20;   // a line with its line feed; a longer one ends the scan
  size_t initialBuffer = 64u << 10;
  size_t maxBytes = 0;              // bytes read from `offset` on; 0: no limit
  int64_t offset = 0;               // where reading starts
  bool skipFirstLine = false;       // throw away everything up to the first line feed
};

// TranscriptLine: the keys of one decoded line that the listings read.
struct TranscriptLine {
  std::string type;
  std::string cwd;
  std::string lastPrompt;
  std::string aiTitle;
  bool isMeta = false;
  bool hasMessage = false;
  std::string model;          // message.model
  bool contentIsText = false; // message.content is a string
  std::string contentText;    // ... and its text
  std::string firstBlockText; // of an array: the first "text" block with a non-empty text
};

// scanTranscriptHead: calls `fn` for every decoded line in order until it returns false
// or a limit is reached. False when the file cannot be opened.
bool scanTranscriptHead(const std::string& path, const HeadLimits& limits,
                        const std::function<bool(const TranscriptLine&)>& fn);

}  // namespace vantle::claude
