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
  // The frames of one batch go out in one write: a busy stream costs a write per batch,
  // not per frame.
  std::string batch;
  hub.Serve(
      client,
      [&batch](std::string_view frame) {
        batch.append(frame);
        return true;
      },
      [&w, &batch] {
        w.SetWriteDeadline(kSSEWriteTimeout);
        bool sent = w.Write(batch).has_value() && w.Flush().has_value();
        batch.clear();
        return sent;
      },
      r.stopToken());
}

}  // namespace vantle::server
