// tunnel_conn.h: what the tunnel's tasks write to: one connection to the gateway.
//
// Many tasks write at once (replies, binary data, window credits); each whole message goes
// out without interleaving, with its own time-out that does not depend on the request it
// serves. WebSocketConn is the real one; tests substitute a recorder.
//
//   conn->sendBinary(*encodeTunnelWindow(id, n), kWriteTimeout);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "agent/platform/error.h"
#include "agent/platform/net/websocket.h"

namespace vantle::gateway {

// kWriteTimeout: the bound of every write to the gateway.
inline constexpr std::chrono::milliseconds kWriteTimeout{10'000};

class TunnelConn {
 public:
  virtual ~TunnelConn() = default;
  virtual Status sendText(std::string_view data, std::chrono::milliseconds timeout) = 0;
  // sendBinary: `deflate` kSkip sends the message uncompressed (a body that would not shrink).
  virtual Status sendBinary(std::string_view data, std::chrono::milliseconds timeout,
                            Deflate deflate = Deflate::kAllow) = 0;
  // queueBinary: like sendBinary, but one writer may have several messages of `queue` on
  // their way at once (in order; after a failure the rest are dropped and the next call
  // fails); flush waits for all of them. By default each is written before the call returns.
  virtual Status queueBinary(WriteQueue& queue, std::string data, std::chrono::milliseconds timeout,
                             Deflate deflate) {
    (void)queue;
    return sendBinary(data, timeout, deflate);
  }
  virtual Status flush(WriteQueue& queue) {
    (void)queue;
    return {};
  }
};

class WebSocketConn final : public TunnelConn {
 public:
  explicit WebSocketConn(std::shared_ptr<WebSocket> ws) : ws_(std::move(ws)) {}
  Status sendText(std::string_view data, std::chrono::milliseconds timeout) override {
    return ws_->writeText(data, timeout);
  }
  Status sendBinary(std::string_view data, std::chrono::milliseconds timeout, Deflate deflate) override {
    return ws_->writeBinary(data, timeout, deflate);
  }
  Status queueBinary(WriteQueue& queue, std::string data, std::chrono::milliseconds timeout,
                     Deflate deflate) override {
    return ws_->queueBinary(queue, std::move(data), timeout, deflate);
  }
  Status flush(WriteQueue& queue) override { return ws_->flush(queue); }
  WebSocket& socket() { return *ws_; }

 private:
  std::shared_ptr<WebSocket> ws_;
};

}  // namespace vantle::gateway
