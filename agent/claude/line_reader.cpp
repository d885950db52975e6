/*
 * Splits what a file descriptor yields into lines and hands the non-empty ones to a callback in
 * order. One buffer holds the unfinished line: complete lines go out first, then the remainder
 * moves to the front and the next read appends to it. A line's view points into that buffer, so it
 * holds only during the callback.
 */
#include "agent/claude/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vantle::claude {

Status readLines(int fd, const LineLimits& limits,
                 const std::function<bool(std::string_view, size_t)>& fn) {
  const size_t maxLine = limits.maxLineBytes;
  size_t cap = std::min(std::max<size_t>(limits.initialBuffer, 4096), maxLine);
  auto buf = std::make_unique_for_overwrite<char[]>(cap + kLinePadding);
  size_t start = 0, scan = 0, end = 0, readSoFar = 0;
  bool eof = false, skipping = limits.skipFirstLine;

  // emit: the line [from, to); false ends the loop.
  auto emit = [&](size_t from, size_t to) {
    if (skipping) {
      skipping = false;
      return true;
    }
    if (to > from && buf[to - 1] == '\r') --to;
    if (to == from) return true;
    // The size runs from the line's start to the end of the allocation, padding included, so a
    // parser can work in place.
    return fn(std::string_view(buf.get() + from, to - from), cap + kLinePadding - from);
  };

  for (;;) {
    while (scan < end) {
      auto* nl = static_cast<char*>(std::memchr(buf.get() + scan, '\n', end - scan));
      if (!nl) {
        scan = end;
        break;
      }
      size_t at = static_cast<size_t>(nl - buf.get());
      if (!emit(start, at)) return {};
      start = scan = at + 1;
    }
    if (eof) {
      // An unterminated last line is still delivered, even one cut short by maxBytes.
      emit(start, end);  // with skipFirstLine and no line feed, nothing
      return {};
    }
    // Past this check a full buffer is still below maxLine, so it can grow: a 100 KiB line takes a
    // 64 KiB buffer to 128 KiB.
    if (end - start >= maxLine) return fail("line too long");
    if (start > 0) {
      std::memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      scan -= start;
      start = 0;
    }
    if (end == cap) {
      size_t grown = std::min(cap * 2, maxLine);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown + kLinePadding);
      std::memcpy(bigger.get(), buf.get(), end);
      buf = std::move(bigger);
      cap = grown;
    }
    size_t want = cap - end;
    if (limits.maxBytes > 0) want = std::min(want, limits.maxBytes - readSoFar);
    if (want == 0) {
      eof = true;  // the byte bound reads as the end of the file
      continue;
    }
    ssize_t n = ::read(fd, buf.get() + end, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read", errno));
    }
    if (n == 0) eof = true;
    end += static_cast<size_t>(n);
    readSoFar += static_cast<size_t>(n);
  }
}

}  // namespace vantle::claude
