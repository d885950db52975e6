// text.h: small helpers on plain text.
//
//   std::string_view name = trimSpace("  app \n");   // "app"
#pragma once

#include <string_view>

namespace vantle {

// kAsciiSpace: the white space of the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\r\n\v\f";

// trimSpace: `s` without its leading and trailing kAsciiSpace; a view into `s`.
std::string_view trimSpace(std::string_view s);

}  // namespace vantle
