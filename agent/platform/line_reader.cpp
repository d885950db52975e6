#include "agent/platform/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vantle {

LineReader::LineReader(LineLimits limits)
    : limits_(limits),
      startCap_(std::min(std::max<size_t>(limits.initialBuffer, 4096), limits.maxLineBytes)) {}

void LineReader::allocate(size_t cap) {
  // Zeroed, so that what a parser reads past a line's end is never uninitialised memory.
  auto bigger = std::make_unique<char[]>(cap + kLinePadding);
  if (buf_) std::memcpy(bigger.get(), buf_.get(), std::min(cap, cap_));
  buf_ = std::move(bigger);
  cap_ = cap;
}

LinesRead LineReader::read(int fd, const LineFn& fn) {
  const size_t maxLine = limits_.maxLineBytes;
  const bool wholeFile = limits_.form == LineForm::kWholeFile;
  if (!buf_) allocate(startCap_);
  LinesRead out;
  size_t start = 0, scan = 0, end = 0, readSoFar = 0;
  bool eof = false, skipping = limits_.skipFirstLine, dropping = false;
  int64_t dropped = 0;  // the bytes of the line being dropped that left the buffer

  // emit: the line [from, to), `to` past its line feed when it has one; false ends the read.
  auto emit = [&](size_t from, size_t to) {
    if (skipping) {
      skipping = false;
      return true;
    }
    if (wholeFile) {
      if (to > from && buf_[to - 1] == '\n') --to;
      if (to > from && buf_[to - 1] == '\r') --to;
      if (to == from) return true;
    }
    return fn(std::string_view(buf_.get() + from, to - from), cap_ + kLinePadding - from);
  };
  // finish: a buffer grown for a long line is not kept.
  auto finish = [&] {
    if (cap_ > startCap_) {
      buf_.reset();
      cap_ = 0;
    }
    return out;
  };

  for (;;) {
    while (scan < end) {
      auto* nl = static_cast<char*>(std::memchr(buf_.get() + scan, '\n', end - scan));
      if (!nl) {
        scan = end;
        break;
      }
      const size_t from = start;
      const size_t next = static_cast<size_t>(nl - buf_.get()) + 1;
      const bool drop = dropping;
      out.consumed += dropped + static_cast<int64_t>(next - from);
      dropping = false;
      dropped = 0;
      start = scan = next;
      if (drop) {
        skipping = false;
        continue;
      }
      if (!emit(from, next)) return finish();
    }
    if (dropping) {  // the rest of a dropped line goes as it comes
      dropped += static_cast<int64_t>(end - start);
      start = scan = end;
    }
    if (eof) {
      if (wholeFile) emit(start, end);  // with skipFirstLine and no line feed, nothing
      return finish();
    }
    if (end - start >= maxLine) {
      if (wholeFile) {
        out.status = fail("line too long");
        return finish();
      }
      dropping = true;
      dropped += static_cast<int64_t>(end - start);
      start = scan = end;
    }
    if (start > 0) {
      std::memmove(buf_.get(), buf_.get() + start, end - start);
      end -= start;
      scan -= start;
      start = 0;
    }
    if (end == cap_) allocate(std::min(cap_ * 2, maxLine));
    size_t want = cap_ - end;
    if (limits_.maxBytes > 0) want = std::min(want, limits_.maxBytes - readSoFar);
    if (want == 0) {
      eof = true;  // the byte bound reads as the end of the file
      continue;
    }
    ssize_t n = ::read(fd, buf_.get() + end, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.status = fail(Error::fromErrno("read", errno));
      return finish();
    }
    if (n == 0) eof = true;
    end += static_cast<size_t>(n);
    readSoFar += static_cast<size_t>(n);
  }
}

Status readLines(int fd, const LineLimits& limits, const LineFn& fn) {
  return LineReader(limits).read(fd, fn).status;
}

}  // namespace vantle
