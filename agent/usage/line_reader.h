// line_reader.h: complete lines of a growing log file, one at a time.
//
// Lines end at a line feed and are handed over with it. A line still being written (no
// line feed yet) is neither handed over nor counted as consumed, so the next read starts
// at it again. Every view handed to the callback is followed by at least
// kLinePadding readable bytes, so that simdjson may parse it in place.
//
//   int64_t used = forEachLine(fd, [&](std::string_view line) { ... });
//   offset += used;
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace vantle::usage {

inline constexpr size_t kLineBufferSize = 1 << 20;   // one read
inline constexpr size_t kMaxGathered = 8 << 20;      // the long-line limit, see forEachLine
inline constexpr size_t kLinePadding = 64;           // >= simdjson::SIMDJSON_PADDING

using LineCallback = std::function<void(std::string_view line)>;

// forEachLine: reads `fd` from its current position to its end (or a read error) and
// calls `callback` with each complete line. A line longer than the buffer is gathered in
// buffer-sized pieces while the gathered part stays within 8 MiB; the piece that ends it
// is added without a check, so lines of up to 9 MiB arrive. A longer line is dropped
// whole, its bytes still consumed once its line feed is read. Returns the number of
// bytes of complete lines, delivered or dropped.
int64_t forEachLine(int fd, const LineCallback& callback);

// LineBuffer: forEachLine's read buffer, for a caller that reads often and keeps it, so
// that its megabyte is not mapped and faulted in afresh for every read.
struct LineBuffer {
  std::unique_ptr<char[]> bytes = std::make_unique<char[]>(kLineBufferSize + kLinePadding);
};

// forEachLine with a kept buffer.
int64_t forEachLine(int fd, LineBuffer& buffer, const LineCallback& callback);

}  // namespace vantle::usage
