/*
 * Filters request paths by their raw text, first by prefix and forbidden bytes, then segment by
 * segment.
 */
#include "agent/gateway/tunnel_path.h"

namespace vantle::gateway {

bool safeTunnelPath(std::string_view path) {
  if (!path.starts_with('/') || path.starts_with("//")) return false;
  // The explicit length 4 is needed: without it the view would end at the NUL and miss CR and LF.
  if (path.find_first_of(std::string_view("\\\0\r\n", 4)) != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  // Whole segments are compared, so "/v2/a..b" passes while "/v2/.." fails on its last segment,
  // which has no slash after it.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace vantle::gateway
