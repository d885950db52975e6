// line_reader.h: the line loop over an open file of JSON lines (the CLIs' transcripts, the
// discovery listings, the usage logs), with each line ready for simdjson to parse in place.
//
// Lines end at a line feed. Each line is handed over with the number of bytes readable from
// its start, at least kLinePadding beyond its end. The reader keeps its buffer between reads,
// so that a caller reading often does not map and fault in a fresh one every time.
//
//   auto st = readLines(fd, {.maxLineBytes = 1 << 20}, [&](std::string_view line, size_t cap) {
//     return keepGoing;
//   });
//   LineReader log({.maxLineBytes = 9 << 20, .form = LineForm::kGrowingLog});
//   offset += log.read(fd, [&](std::string_view line, size_t) { ...; return true; }).consumed;
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/platform/error.h"

namespace vantle {

inline constexpr size_t kLinePadding = 64;  // >= simdjson::SIMDJSON_PADDING

// LineForm: how lines are handed over and what a file's end and a long line mean.
enum class LineForm {
  // kWholeFile: a line comes without its line feed and a carriage return before it; empty
  // lines are skipped; a last line without a line feed is handed over too; a line over the
  // limit ends the read with an error.
  kWholeFile,
  // kGrowingLog: a file still being appended to. A line comes with its line feed, empty
  // ones too; a last line without one is still being written, so it is neither handed over
  // nor consumed and the next read starts at it again; a line over the limit is dropped
  // whole, consumed once its line feed is read.
  kGrowingLog,
};

// LineLimits: a line with its line feed must fit into maxLineBytes; the buffer starts at
// initialBuffer (at least 4 KiB) and grows up to that; at most maxBytes (0: no limit) are
// read, the bound reading as the end of the file; skipFirstLine throws away everything up
// to the first line feed (for reading from the middle of a file).
struct LineLimits {
  size_t maxLineBytes = 1u << 20;
  size_t initialBuffer = 64u << 10;
  size_t maxBytes = 0;
  bool skipFirstLine = false;
  LineForm form = LineForm::kWholeFile;
};

// LineFn: one line and the bytes readable from its start; false ends the read.
using LineFn = std::function<bool(std::string_view line, size_t capacity)>;

// LinesRead: how a read ended and how many bytes it consumed: those of the lines up to and
// including the last line feed it reached, handed over, skipped or dropped.
struct LinesRead {
  Status status{};  // "line too long" (kWholeFile), "read: <cause>"
  int64_t consumed = 0;
};

class LineReader {
 public:
  explicit LineReader(LineLimits limits = {});

  // read: calls `fn` for every line from the file's current position until it returns
  // false, the file ends or an error. A buffer grown past initialBuffer for a long line is
  // not kept.
  LinesRead read(int fd, const LineFn& fn);

 private:
  void allocate(size_t cap);

  LineLimits limits_;
  size_t startCap_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
};

// readLines: one read with a reader of its own.
Status readLines(int fd, const LineLimits& limits, const LineFn& fn);

}  // namespace vantle
