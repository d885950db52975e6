/*
 * Keeps only the unfinished tail of a line in buf_ between calls to feed, and passes a line that
 * lies whole in one chunk straight on without copying it.
 */
#include "agent/core/turn/cli_lines.h"

#include <fmt/format.h>

namespace vantle::core {

Status CliLineSplitter::tooLong() {
  failed_ = true;
  buf_.clear();
  buf_.shrink_to_fit();
  return fail(fmt::format("line longer than {} MiB", maxLine_ >> 20), std::string(kLineTooLong));
}

Status CliLineSplitter::feed(std::string_view bytes, const LineFn& fn) {
  if (failed_) return fail("line longer than the bound", std::string(kLineTooLong));
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    // Checked before appending, so buf_ stays within the bound: with maxLine_ 8, "12345" then
    // "6789" makes 5 + 4 = 9 and fails.
    if (buf_.size() + piece.size() > maxLine_) return tooLong();
    if (nl == std::string_view::npos) {
      buf_.append(piece);
      break;
    }
    if (buf_.empty()) {
      fn(piece);
    } else {
      buf_.append(piece);
      std::string whole = std::move(buf_);
      buf_.clear();
      fn(whole);
    }
    bytes.remove_prefix(nl + 1);
  }
  return {};
}

void CliLineSplitter::finish(const LineFn& fn) {
  if (failed_ || buf_.empty()) return;
  std::string rest = std::move(buf_);
  buf_.clear();
  fn(rest);
}

}  // namespace vantle::core
