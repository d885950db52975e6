#include "agent/server/sse.h"

namespace vantle::server {

void handleSSE(core::Hub& hub, Request& r, ResponseWriter& w) {
  if (!w.canFlush()) {
    writePlainError(w, 500, "Streaming not supported");
    return;
  }
  Headers& h = w.Header();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  h.set("Connection", "keep-alive");
  h.set("X-Accel-Buffering", "no");

  auto client = hub.Connect(r.remoteAddr());
  hub.Serve(
      client,
      [&w](std::string_view frame) {
        w.SetWriteDeadline(kSSEWriteTimeout);
        return w.Write(frame).has_value() && w.Flush().has_value();
      },
      r.stopToken());
}

}  // namespace vantle::server
