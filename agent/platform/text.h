// text.h: small helpers on plain text.
//
//   std::string_view name = trimSpace("  app \n");   // "app"
//   std::string kind = asciiLower("WebSearch");       // "websearch"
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

}  // namespace vantle
