// log.h: the one process-wide log.
//
// Every line goes to standard error prefixed with the UTC time "2006/01/02 15:04:05 ".
// There are no levels: warnings begin with "warning: ", area lines with "[area] ", and
// lines about one session with "[<id>] ". Never log the local token, a login token, a key
// or a request URL that may carry "?token=".
//
//   logf("[{}] metadata save failed: {}", id, err.message());
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vantle {

// kMaxLogLineBytes: a longer text is cut to this many bytes (at a character boundary) and
// ends with " ... (N bytes cut)", so that one huge value cannot swell the log.
inline constexpr size_t kMaxLogLineBytes = 16 * 1024;

// logLine: writes one stamped line (a trailing line feed in `text` is not doubled).
void logLine(std::string_view text);

// rotateLogAt: when standard error is the file at `path`, the log is kept under maxBytes:
// once a line takes it past, the file moves to "<path>.1" (".1" to ".2" and so on up to
// ".<keep>", the oldest dropped) and the log goes on in a new file at `path` (mode 0600),
// standard output with it when it is the same file. Anything else (a terminal, a pipe, a
// sink) is left alone. An empty path turns rotation off.
void rotateLogAt(std::string path, uint64_t maxBytes, int keep);

// logf: formats with {fmt} and logs the result as one line.
template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// LogSink receives each stamped line, with its line feed. Tests capture the log with it.
using LogSink = std::function<void(std::string_view line)>;

// setLogSink: replaces where lines go (an empty sink restores standard error) and returns
// the previous sink.
LogSink setLogSink(LogSink sink);

// logTimestamp: the "2006/01/02 15:04:05" UTC stamp of the current time.
std::string logTimestamp();

}  // namespace vantle
