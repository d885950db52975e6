// text.h: small helpers on plain text.
//
//   std::string_view name = trimSpace("  app \n");   // "app"
//   std::string kind = asciiLower("WebSearch");       // "websearch"
//   fmt::print("{}\n", withoutControls(reply));        // what a server sent, on a terminal
//   size_t cut = completeUTF8Prefix(piece);            // send piece[0, cut), carry the rest
#pragma once

#include <cstddef>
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

// validUTF8: whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF), as text that travels in JSON must be.
bool validUTF8(std::string_view s);

// completeUTF8Prefix: the length of `s` without a multi-byte sequence that was cut off at
// its end (at most 3 bytes are held back); bytes that can never complete are kept. A stream
// cut into pieces sends each piece's prefix and carries the rest to the next.
size_t completeUTF8Prefix(std::string_view s);

}  // namespace vantle
