// tunnel_path.h: the path filter the gateway tunnel applies before replaying a request.
//
// A tunnelled request comes from outside the machine; only plain absolute paths without
// traversal are replayed against the local API. The path is checked as sent and once
// percent-decoded, since the local server decodes it before routing.
//
//   if (!safeTunnelPath(frame.path)) return replyStatus(400);
#pragma once

#include <string_view>

namespace vantle::core {

// safeTunnelPath: true only when `path` (without its query) begins with "/" but not "//",
// holds no backslash, NUL, CR or LF, has no segment "." or "..", holds no percent-encoded
// "/" or "\" (%2f, %5c in either case) and decodes (every "%" followed by two hex digits)
// to a path that passes the same checks. So "/v2/sessions/abc" and "/v2/a..b" pass;
// "", "v2", "//x", "/v2/../x", "/a\b", "/v2/%2e%2e/x", "/a%2fb" and "/a%00" do not.
bool safeTunnelPath(std::string_view path);

// kTunnelledHeader: set by the replay on every request it makes (never copied from the
// frame), so that the local server knows the reply leaves the machine through the gateway:
// pages served that way carry no local access token.
inline constexpr std::string_view kTunnelledHeader = "X-Vantle-Tunnel";

}  // namespace vantle::core
