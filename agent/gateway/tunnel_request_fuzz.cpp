// Fuzz target for the tunnel's request frames: every input must decode or fail cleanly;
// a frame that passes the replay checks must have a path the local server sees exactly
// as sent once escaped, and no byte that could split the local request.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/gateway/request_checks.h"
#include "agent/gateway/tunnel_messages.h"
#include "agent/platform/net/http_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantle;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto req = gateway::parseTunnelRequest(in);
  if (!req) return 0;
  (void)gateway::isE2ERequest(nullptr, *req);
  if (!gateway::checkReplayable(*req)) return 0;
  if (req->path.empty() || req->path[0] != '/' || req->path.starts_with("//")) std::abort();
  const std::string escaped = escapePath(req->path);
  for (unsigned char c : escaped) {
    if (c <= 0x20 || c >= 0x7F || c == '?' || c == '#') std::abort();
  }
  auto back = percentDecode(escaped);
  if (!back || *back != req->path) std::abort();
  for (unsigned char c : req->query) {
    if (c <= 0x20 || c == 0x7F) std::abort();
  }
  for (const auto& [name, value] : req->headers) {
    if (!gateway::isHttpToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
