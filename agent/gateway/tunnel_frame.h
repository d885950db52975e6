// tunnel_frame.h: the binary frame of the tunnel and the capability list.
//
// One binary WebSocket message is one frame: version 1, a type (1 data, 2 end, 3 window),
// 16-bit flags that must be 0, the request ID's length L (1 to 255), the ID, then the
// payload (the rest of the message). Numbers are big-endian. A window frame's payload is
// a 32-bit credit.
//
//   auto frame = encodeTunnelFrame(kFrameData, 0, id, piece);
//   if (!frame) return fail(frame.error());
//   auto f = decodeTunnelFrame(message);      // f->payload points into `message`
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/platform/error.h"

namespace vantle::gateway {

inline constexpr uint8_t kFrameVersion = 1;
inline constexpr uint8_t kFrameData = 1;
inline constexpr uint8_t kFrameEnd = 2;
inline constexpr uint8_t kFrameWindow = 3;

// TunnelFrame: a decoded frame; `id` and `payload` refer to the decoded message's bytes.
struct TunnelFrame {
  uint8_t type = 0;
  uint16_t flags = 0;
  std::string_view id;
  std::string_view payload;
};

// encodeTunnelFrame: the frame's bytes; an ID of 0 or more than 255 bytes fails with
// "tunnel: request id must be 1..255 bytes, got <n>".
Result<std::string> encodeTunnelFrame(uint8_t type, uint16_t flags, std::string_view id,
                                      std::string_view payload);

// encodeTunnelWindow: a window frame granting `credit` bytes.
Result<std::string> encodeTunnelWindow(std::string_view id, uint32_t credit);

// decodeTunnelFrame: checks, in order: at least 5 bytes, version 1 ("tunnel: frame version
// <v>, want 1"), flags 0 ("tunnel: unknown frame flags 0x<4 hex digits>"), an ID length of
// 1 or more that fits the message; the first and last failures read "tunnel: malformed
// binary frame". The type is not checked.
Result<TunnelFrame> decodeTunnelFrame(std::string_view message);

// readCredit: a window payload as its 32-bit credit (the payload must be 4 bytes).
uint32_t readCredit(std::string_view payload);

// tunnelCapsHas: whether the comma-separated list holds `name` exactly (case included)
// once blanks and tabs are removed from both ends of each piece.
bool tunnelCapsHas(std::string_view list, std::string_view name);

}  // namespace vantle::gateway
