// binary_sender.h: sends a reply body to the gateway as binary data frames under its
// send window.
//
// The sender may have 1 MiB outstanding before any credit, plus every credit the gateway
// grants for the ID; each frame carries at most 64 KiB. Without credit it waits for the
// window's doorbell, at most the stall time-out per wait ("[tunnel] <id> stalled: no
// window credit for 1m0s"). Whatever ends the body (its end, a read error, a stall, a
// failed write, cancellation), an end frame follows and the window is closed.
//
//   streamBinaryBody(task.stop, *task.conn, client.windows(), id, *reply);
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "agent/gateway/send_window.h"
#include "agent/gateway/tunnel_conn.h"
#include "agent/platform/net/http_types.h"

namespace vantle::gateway {

inline constexpr uint64_t kInitialAllowance = 1u << 20;
inline constexpr size_t kMaxDataPayload = 64 * 1024;

struct BinarySendOptions {
  std::chrono::nanoseconds stallTimeout = std::chrono::seconds(60);
};

// streamBinaryBody: reads `body` to its end and sends it; true when all of it went out.
bool streamBinaryBody(std::stop_token stop, TunnelConn& conn, WindowRegistry& windows,
                      const std::string& id, BodyReader& body, BinarySendOptions options = {});

}  // namespace vantle::gateway
