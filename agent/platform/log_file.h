// log_file.h: what keeps the log bounded: the length of a line and, when the log is a
// file, its rotation by size.
//
//   rotateLogAt(logFilePath(), 10 * 1024 * 1024, 3);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantle {

// kMaxLogLineBytes: logLine cuts a longer text to this many bytes (at a character
// boundary) and ends it with " ... (N bytes cut)", so that one huge value cannot swell the
// log. The longest line logged on purpose, a CLI's last 64 KiB of standard error, fits.
inline constexpr size_t kMaxLogLineBytes = 80 * 1024;

// rotateLogAt: when standard error is the file at `path`, the log is kept under maxBytes:
// once a line takes it past, the file moves to "<path>.1" (".1" to ".2" and so on up to
// ".<keep>", the oldest dropped) and the log goes on in a new file at `path` (mode 0600),
// standard output with it when it is the same file. Anything else (a terminal, a pipe, a
// sink) is left alone. An empty path turns rotation off.
void rotateLogAt(std::string path, uint64_t maxBytes, int keep);

}  // namespace vantle
