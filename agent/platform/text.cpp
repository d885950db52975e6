#include "agent/platform/text.h"

namespace vantle {

std::string_view trimSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(kAsciiSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kAsciiSpace) - b + 1);
}

}  // namespace vantle
