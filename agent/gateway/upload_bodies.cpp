/*
 * Moves streamed request bodies from the connection's read loop to the local request. feedBody
 * puts entries in a body's queue, and that body's pump task takes them out, writes them into the
 * pipe and returns credit to the gateway. The registry's lock guards only the map and each body
 * has its own for its queue, so a slow reader holds up its own pump but not the feeding of other
 * bodies.
 */
#include "agent/gateway/upload_bodies.h"

#include <algorithm>

#include "agent/gateway/tunnel_frame.h"
#include "agent/platform/log.h"

namespace vantle::gateway {

size_t RecvBody::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool RecvBody::push(std::optional<std::string> item) {
  {
    std::lock_guard lock(mu_);
    // A full queue is refused rather than waited on, because the caller is the read loop. The end
    // marker takes a slot as well.
    if (failed_ || queue_.size() >= kUploadQueueSize) return false;
    queue_.push_back(std::move(item));
  }
  cv_.notify_one();
  return true;
}

std::optional<std::optional<std::string>> RecvBody::next(std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [this] { return failed_ || !queue_.empty(); });
  // An entry already queued when the stop fires is still handed out; the wait gives up only if
  // there is nothing to take.
  if (failed_ || queue_.empty()) return std::nullopt;
  auto item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

void RecvBody::markFailed() {
  {
    std::lock_guard lock(mu_);
    failed_ = true;
    // Dropping the queue means payloads accepted before the overrun are not delivered after it.
    queue_.clear();
  }
  cv_.notify_all();
}

void creditGateway(TunnelConn& conn, std::string_view id, uint64_t n) {
  while (n > 0) {
    // A frame's credit has 32 bits, so a larger amount is split: 2^32 goes out as 4294967295 and
    // then 1.
    const auto piece = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
    n -= piece;
    auto frame = encodeTunnelWindow(id, piece);
    if (!frame) return;
    if (auto st = conn.sendBinary(*frame, kWriteTimeout); !st) {
      logf("[tunnel] {} window credit failed: {}", id, st.error().message());
      return;
    }
  }
}

void BodyRegistry::openBody(std::stop_token stop, std::shared_ptr<TunnelConn> conn, const std::string& id) {
  auto body = std::make_shared<RecvBody>();
  {
    std::lock_guard lock(mu_);
    // The body is registered before the pump starts and before this returns, so a data frame read
    // next already finds it.
    bodies_[id] = body;
  }
  tasks_.spawn([this, stop = std::move(stop), conn = std::move(conn), id, body]() mutable {
    pumpBody(std::move(stop), std::move(conn), std::move(id), std::move(body));
  });
}

void BodyRegistry::feedBody(std::string_view id, std::optional<std::string> item) {
  auto body = lookupBody(id);
  if (!body) return;
  if (body->push(std::move(item))) return;
  logf("[tunnel] {} upload overran its window - failing the body", id);
  // The pipe must be closed before markFailed wakes the pump. The pump then closes it with
  // "context canceled", and since the first close wins, the reader still sees the overrun error.
  body->pipe()->closeWrite(Error("upload overran the tunnel window"));
  body->markFailed();
  closeBody(id, body);
}

std::shared_ptr<RecvBody> BodyRegistry::lookupBody(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = bodies_.find(id);
  return it == bodies_.end() ? nullptr : it->second;
}

void BodyRegistry::closeBody(std::string_view id, const std::shared_ptr<RecvBody>& body) {
  std::lock_guard lock(mu_);
  auto it = bodies_.find(id);
  // The ID may have been reopened meanwhile; comparing the pointer keeps an old pump from removing
  // the newer body.
  if (it != bodies_.end() && it->second == body) bodies_.erase(it);
}

void BodyRegistry::pumpBody(std::stop_token stop, std::shared_ptr<TunnelConn> conn, std::string id,
                            std::shared_ptr<RecvBody> body) {
  const auto& pipe = body->pipe();
  for (;;) {
    uint64_t consumed = 0;
    // Credit waits until at least 512 KiB were read: with 200 KiB payloads the third brings the
    // count to 600 KiB, and all 600 are granted in one go.
    while (consumed < kCreditBatch) {
      auto item = body->next(stop);
      if (!item) {
        // Stopped, or failed by an overrun (whose error the pipe already carries).
        pipe->closeWrite(Error("context canceled", std::string(kCanceled)));
        closeBody(id, body);
        return;
      }
      // The outer optional says whether an entry came, the inner one whether it is a payload or
      // the end marker.
      if (!*item) {
        pipe->closeWrite(std::nullopt);
        closeBody(id, body);
        return;
      }
      if (auto st = pipe->write(**item, stop); !st) {
        // Without a stop, the write failed because one end was already closed, so there is nothing
        // left to signal.
        if (stop.stop_requested()) pipe->closeWrite(Error("context canceled", std::string(kCanceled)));
        closeBody(id, body);
        return;
      }
      consumed = addSaturating(consumed, (*item)->size());
    }
    creditGateway(*conn, id, consumed);
  }
}

}  // namespace vantle::gateway
