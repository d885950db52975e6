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

#include <functional>
#include <string>
#include <string_view>

namespace vantle {

// logLine: writes one stamped line (a trailing line feed in `text` is not doubled).
void logLine(std::string_view text);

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
