// text.h: small helpers on plain text.
//
//   std::string_view name = trimSpace("  app \n");   // "app"
//   std::string kind = asciiLower("WebSearch");       // "websearch"
//   fmt::print("{}\n", withoutControls(reply));        // what a server sent, on a terminal
#pragma once

#include <string>
#include <string_view>

namespace vantle {

// kAsciiSpace: the white space of the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\r\n\v\f";

// trimSpace: `s` without its leading and trailing kAsciiSpace; a view into `s`.
std::string_view trimSpace(std::string_view s);

// asciiLower: `s` with A to Z as a to z; every other byte as it is.
std::string asciiLower(std::string_view s);

// withoutControls: `text` without its control characters (C0 with line feeds and tabs, DEL,
// and C1 as UTF-8), so that text from outside (a gateway's reply, a build's own texts)
// cannot move the cursor, retitle or clear a terminal it is printed on; what is left of an
// escape sequence is plain text.
std::string withoutControls(std::string_view text);

}  // namespace vantle
