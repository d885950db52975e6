/*
 * Packs and unpacks the tunnel's binary messages: a five-byte header (version, type, two flag
 * bytes, id length), then the id, then the payload. A window message is an ordinary frame whose
 * payload is a four-byte credit, which readCredit turns back into a number. The functions share no
 * state; encoding and decoding report bad input as a failed Result.
 */
#include "agent/gateway/tunnel_frame.h"

#include <fmt/format.h>

namespace vantle::gateway {

Result<std::string> encodeTunnelFrame(uint8_t type, uint16_t flags, std::string_view id,
                                      std::string_view payload) {
  // The length travels in one byte, hence the 255 limit; the decoder refuses an empty id too.
  if (id.empty() || id.size() > 255) {
    return fail(fmt::format("tunnel: request id must be 1..255 bytes, got {}", id.size()));
  }
  std::string out;
  out.reserve(5 + id.size() + payload.size());
  out.push_back(static_cast<char>(kFrameVersion));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags >> 8));
  out.push_back(static_cast<char>(flags & 0xff));
  out.push_back(static_cast<char>(id.size()));
  out.append(id);
  out.append(payload);
  return out;
}

Result<std::string> encodeTunnelWindow(std::string_view id, uint32_t credit) {
  // High byte first, as readCredit expects: 65536 becomes 00 01 00 00.
  const char bytes[4] = {static_cast<char>(credit >> 24), static_cast<char>(credit >> 16),
                         static_cast<char>(credit >> 8), static_cast<char>(credit)};
  return encodeTunnelFrame(kFrameWindow, 0, id, std::string_view(bytes, 4));
}

// The id and payload returned are views into `m`, whose buffer must outlive the frame.
Result<TunnelFrame> decodeTunnelFrame(std::string_view m) {
  auto byte = [&m](size_t i) { return static_cast<uint8_t>(m[i]); };
  // Comes before the header reads because byte() does no bounds check.
  if (m.size() < 5) return fail("tunnel: malformed binary frame");
  if (byte(0) != kFrameVersion) {
    return fail(fmt::format("tunnel: frame version {}, want {}", byte(0), kFrameVersion));
  }
  const uint16_t flags = static_cast<uint16_t>(byte(2) << 8 | byte(3));
  if (flags != 0) return fail(fmt::format("tunnel: unknown frame flags 0x{:04x}", flags));
  const size_t idLen = byte(4);
  // An idLen of 3 needs at least 8 bytes; exactly 8 gives an empty payload.
  if (idLen == 0 || m.size() < 5 + idLen) return fail("tunnel: malformed binary frame");
  return TunnelFrame{.type = byte(1), .flags = 0, .id = m.substr(5, idLen), .payload = m.substr(5 + idLen)};
}

// Bytes past the fourth are ignored; shorter input gives a smaller number (01 00 is 256, empty is
// 0).
uint32_t readCredit(std::string_view p) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < p.size(); ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

bool tunnelCapsHas(std::string_view list, std::string_view name) {
  if (list.empty()) return false;
  for (;;) {
    size_t comma = list.find(',');
    // Without a comma, npos makes this the whole remainder, the last piece to compare.
    std::string_view piece = list.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece == name) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace vantle::gateway
