// cli_lines.h: the one bound on a line from a CLI child, and the splitter that applies it.
//
// Every child that speaks JSON lines (the Claude CLI, the Codex app server, the Cursor
// agent) is read through this bound, so no backend can be made to hold more than one line
// of kMaxCliLine bytes. CliLineSplitter hands over each line without its line feed; a
// line split across reads is gathered, one that outgrows the bound is an error and ends
// the stream.
//
//   CliLineSplitter lines;
//   if (auto st = lines.feed(chunk, [](std::string_view line) { ... }); !st) return st;
//   lines.finish(fn);  // the last line when the stream ended without a line feed
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "agent/platform/error.h"

namespace vantle::core {

// kMaxCliLine: the longest line a CLI child may write (without its line feed).
inline constexpr size_t kMaxCliLine = size_t{64} << 20;

// kLineTooLong: the Error code of a line over the bound ("line longer than 64 MiB").
inline constexpr std::string_view kLineTooLong = "line too long";

class CliLineSplitter {
 public:
  using LineFn = std::function<void(std::string_view line)>;

  explicit CliLineSplitter(size_t maxLine = kMaxCliLine) : maxLine_(maxLine) {}

  // feed: hands every whole line in `bytes` to `fn`; an error (code kLineTooLong) once a
  // line is longer than the bound, after which the splitter takes nothing more.
  Status feed(std::string_view bytes, const LineFn& fn);
  // finish: the rest, when the stream ended without a line feed.
  void finish(const LineFn& fn);

 private:
  Status tooLong();

  size_t maxLine_;
  std::string buf_;
  bool failed_ = false;
};

}  // namespace vantle::core
