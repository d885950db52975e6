// line_reader.h: the line loop over an open JSON-lines file, shared by the transcript
// reader and the discovery listings.
//
// Lines end at a line feed; a carriage return before it is dropped and empty lines are
// skipped. Each line is handed over with the bytes readable after its start (at least
// kLinePadding beyond its end), as simdjson wants.
//
//   auto st = readLines(fd, {.maxLineBytes = 1 << 20}, [&](std::string_view line, size_t cap) {
//     return keepGoing;
//   });
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "agent/platform/error.h"

namespace vantle::claude {

inline constexpr size_t kLinePadding = 64;

// LineLimits: a line with its line feed must fit into maxLineBytes; at most maxBytes (0: no
// limit) are read, the bound reading as the end of the file; skipFirstLine throws away
// everything up to the first line feed (for reading from the middle of a file).
struct LineLimits {
  size_t maxLineBytes = 1u << 20;
  size_t initialBuffer = 64u << 10;
  size_t maxBytes = 0;
  bool skipFirstLine = false;
};

// readLines: calls `fn` for every line until it returns false or the file ends. Errors: a
// line over the limit ("line too long") and a read error ("read: <cause>").
Status readLines(int fd, const LineLimits& limits,
                 const std::function<bool(std::string_view line, size_t capacity)>& fn);

}  // namespace vantle::claude
