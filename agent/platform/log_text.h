// log_text.h: text from outside made fit for a log line.
//
// A child program's output (a CLI's error stream, a line that is not JSON) may hold any
// bytes; written raw, a NUL, an invalid byte or a line feed would corrupt or forge log
// lines.
//
//   logf("[codex] non-json line: {}", printable(line.substr(0, 200)));
#pragma once

#include <string>
#include <string_view>

namespace vantle {

// printable: `text` with every control character (C0, DEL and C1, line feeds and tabs
// included) and every byte that is not part of valid UTF-8 written as "\xHH"; everything
// else, other scripts included, as it is.
std::string printable(std::string_view text);

}  // namespace vantle
