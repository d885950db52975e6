// tunnel_path.h: the path filter the gateway tunnel applies before replaying a request.
//
// A tunnelled request comes from outside the machine; only plain absolute paths without
// traversal are replayed against the local API. The path is checked exactly as the frame
// sends it: nothing is decoded first, because the replay escapes it again (a "%" becomes
// "%25"), so the local server routes on the very same text.
//
//   if (!safeTunnelPath(frame.path)) return replyStatus(400);
#pragma once

#include <string_view>

namespace vantle::gateway {

// safeTunnelPath: true only when `path` (without its query) begins with "/" but not "//",
// holds no backslash, NUL, CR or LF, and has no segment "." or "..". So "/v2/sessions/abc",
// "/v2/a..b" and "/v2/files/100%.txt" pass; "", "v2", "//x", "/v2/../x" and "/a\b" do not.
bool safeTunnelPath(std::string_view path);

// kTunnelledHeader: set by the replay on every request it makes (never copied from the
// frame), so that the local server knows the reply leaves the machine through the gateway:
// pages served that way carry no local access token.
inline constexpr std::string_view kTunnelledHeader = "X-Vantle-Tunnel";

}  // namespace vantle::gateway
