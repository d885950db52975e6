// encoding.h: base64 and hexadecimal.
//
// Decoders are strict: a character outside the alphabet, white space, wrong or missing
// padding (standard form) or padding present (URL form), and non-zero trailing bits are
// all errors.
//
//   std::string token = base64URLEncode(randomBytes(32).value());
//   auto raw = base64Decode("aGk=");   // "hi"
#pragma once

#include <string>
#include <string_view>

#include "agent/platform/error.h"

namespace vantle {

// base64Encode: standard alphabet (+ /), padded with "=".
std::string base64Encode(std::string_view data);

// base64URLEncode: URL-safe alphabet (- _), without padding.
std::string base64URLEncode(std::string_view data);

// base64Decode: the inverse of base64Encode; strict (see above).
Result<std::string> base64Decode(std::string_view text);

// base64URLDecode: the inverse of base64URLEncode; strict, padding is rejected.
Result<std::string> base64URLDecode(std::string_view text);

// hexEncode: lower-case hexadecimal, two digits per byte.
std::string hexEncode(std::string_view data);

// hexDecode: accepts upper and lower case; odd length or another character is an error.
Result<std::string> hexDecode(std::string_view text);

// htmlEscape: text safe inside HTML text and quoted attributes: < > & " ' as references.
std::string htmlEscape(std::string_view s);

}  // namespace vantle
