#include "agent/gateway/request_checks.h"

#include <algorithm>

#include "agent/gateway/tunnel_path.h"
#include "agent/platform/net/http_types.h"

namespace vantle::gateway {

bool isHttpToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

Status checkReplayable(const TunnelRequest& r) {
  if (!safeTunnelPath(r.path)) return fail("path may not be replayed");
  for (unsigned char c : r.query) {
    if (c <= 0x20 || c == 0x7F) return fail("query holds a blank or control byte");
  }
  for (const auto& [name, value] : r.headers) {
    if (!isHttpToken(name)) return fail("header name is not a token");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("header value holds CR, LF or NUL");
    }
  }
  return {};
}

bool isSealedEventStream(const TunnelRequest& r) {
  if (r.method != "GET" || (r.path != "/v2/events" && r.path != "/api/events")) return false;
  const QueryValues q = parseQuery(r.query);
  auto [from, to] = q.equal_range("e2e");
  return std::any_of(from, to, [](const auto& kv) { return kv.second == "1"; });
}

bool isE2ERequest(const E2ESession* session, const TunnelRequest& r) {
  if (!session || !session->Ready()) return false;
  // A browser's EventSource cannot send the marker header; its query asks for the seal, so
  // a gateway that forwards the request as it is still gets a sealed stream.
  if (isSealedEventStream(r)) return true;
  // Gateways may change the case of header names; the value must be exactly "1".
  for (const auto& [name, value] : r.headers) {
    if (equalsIgnoreCase(name, kE2EMarker) && value == "1") return true;
  }
  return false;
}

}  // namespace vantle::gateway
