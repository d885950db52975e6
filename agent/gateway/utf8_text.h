// utf8_text.h: the UTF-8 checks of streamed reply bodies, which travel as JSON text.
//
//   size_t cut = completeUTF8Prefix(piece);   // send piece[0, cut), carry the rest
#pragma once

#include <cstddef>
#include <string_view>

namespace vantle::gateway {

// validUTF8: whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
bool validUTF8(std::string_view s);

// completeUTF8Prefix: the length of `s` without a multi-byte sequence that was cut off at
// its end (at most 3 bytes are held back); bytes that can never complete are kept.
size_t completeUTF8Prefix(std::string_view s);

}  // namespace vantle::gateway
