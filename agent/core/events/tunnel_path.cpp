/*
 * Decides whether a request path may be passed on to the local server. The raw path is checked
 * first; if it contains a percent sign it must also have no encoded slash or backslash, and its
 * decoded form must pass the same check again.
 */
#include "agent/core/events/tunnel_path.h"

#include <optional>
#include <string>

#include "agent/platform/net/http_types.h"

namespace vantle::core {
namespace {

bool plainPath(std::string_view path) {
  if (!path.starts_with('/') || path.starts_with("//")) return false;
  // The length 4 is needed because the set contains a NUL, which would otherwise end the literal.
  if (path.find_first_of(std::string_view("\\\0\r\n", 4)) != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

bool hasEncodedSeparator(std::string_view path) {
  for (size_t i = path.find('%'); i != std::string_view::npos && i + 2 < path.size();
       i = path.find('%', i + 1)) {
    // Setting bit 0x20 lowers the letter, so %2F and %2f both match.
    char hi = path[i + 1], lo = static_cast<char>(path[i + 2] | 0x20);
    if ((hi == '2' && lo == 'f') || (hi == '5' && lo == 'c')) return true;
  }
  return false;
}

}  // namespace

bool safeTunnelPath(std::string_view path) {
  if (!plainPath(path)) return false;
  if (path.find('%') == std::string_view::npos) return true;
  // The local server routes on the decoded path: an encoded separator or dot segment
  // would slip past the checks above.
  if (hasEncodedSeparator(path)) return false;
  // For example, /a/%2e%2e/b decodes to /a/../b and is refused.
  std::optional<std::string> decoded = percentDecode(path);
  return decoded && plainPath(*decoded);
}

}  // namespace vantle::core
