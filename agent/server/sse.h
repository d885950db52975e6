// sse.h: the live-event stream endpoint (/v2/events and /api/events).
//
// A connected client gets the hub's connect sequence, then every broadcast event and a
// ping every 30 s. Frames that wait together go out together: one write per batch of up
// to 64 KiB (a lone frame at once, on its own), each write bounded by 15 s. The stream
// ends when the hub closes the client (its queue filled up), a write fails, or the client
// goes away.
//
//   router.handle("/v2/events", [&hub](Request& r, ResponseWriter& w) {
//     handleSSE(hub, r, w);
//   });
#pragma once

#include <chrono>

#include "agent/core/events/hub.h"
#include "agent/platform/net/http_types.h"

namespace vantle::server {

// kSSEWriteTimeout: the bound of one write (a frame, or a batch of waiting frames).
inline constexpr std::chrono::milliseconds kSSEWriteTimeout{15'000};

// handleSSE: serves one live-event stream until it ends (any method). A reply that cannot
// be flushed piecewise gets the plain-text 500 "Streaming not supported". Otherwise the
// headers Content-Type "text/event-stream", Cache-Control "no-cache", Connection
// "keep-alive" and X-Accel-Buffering "no", then the frames of Hub::Connect and Hub::Serve.
void handleSSE(core::Hub& hub, Request& r, ResponseWriter& w);

}  // namespace vantle::server
