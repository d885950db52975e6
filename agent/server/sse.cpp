#include "agent/server/sse.h"

namespace vantle::server {
namespace {

// HubPush: a hub client's frames as a stream the server pushes from its event loop.
class HubPush : public PushSource {
 public:
  HubPush(core::Hub& hub, std::shared_ptr<core::SSEClient> client) : feed_(hub, std::move(client)) {}
  bool pull(std::string& out) override { return feed_.pull(out); }
  bool pullPieces(std::vector<core::Frame>& out) override { return feed_.pullFrames(out); }
  std::chrono::steady_clock::time_point deadline() const override { return feed_.nextPing(); }
  void setWake(std::function<void()> wake) override { feed_.client().setWaker(std::move(wake)); }
  void ended() override { feed_.end(); }
  bool dropped() const override { return feed_.closed(); }

 private:
  core::Hub::Feed feed_;
};

void setStreamHeaders(Headers& h) {
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  h.set("Connection", "keep-alive");
  h.set("X-Accel-Buffering", "no");
}

}  // namespace

void handleSSE(core::Hub& hub, Request& r, ResponseWriter& w) {
  if (r.onEventLoop()) {
    // On the server's event loop: the stream is written from there, with no thread.
    setStreamHeaders(w.Header());
    w.SetWriteDeadline(kSSEWriteTimeout);
    if (w.pushStream(std::make_shared<HubPush>(hub, hub.Connect(r.remoteAddr())))) return;
    w.Header() = Headers();
    return writePlainError(w, 500, "Streaming not supported");
  }
  if (!w.canFlush()) {
    writePlainError(w, 500, "Streaming not supported");
    return;
  }
  setStreamHeaders(w.Header());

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
