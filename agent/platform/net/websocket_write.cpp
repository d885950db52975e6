// The WebSocket connection's writes (see websocket_conn.h).
#include "agent/platform/net/websocket_conn.h"

namespace vantle::net::ws {

// Starts one operation and returns at once. The callback holds self and op, because asio::buffer
// only points at op->data, which must live until onWritten is called.
void Conn::startWrite(std::shared_ptr<WriteOp> op) {
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  auto cb = [self, op](error_code ec, size_t = 0) { self->onWritten(op, ec); };
  switch (op->kind) {
    case OpKind::kText:
    case OpKind::kBinary:
      // Both flags are settings of the stream, so they are set again before each message.
      ws.text(op->kind == OpKind::kText);
      ws.compress(op->deflate == Deflate::kAllow);
      ws.async_write(asio::buffer(op->data), cb);
      break;
    case OpKind::kPing:
      ws.async_ping(websocket::ping_data(), [cb](error_code ec) { cb(ec); });
      break;
    case OpKind::kClose:
      ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(op->code), op->data),
                     [cb](error_code ec) { cb(ec); });
      break;
  }
}

}  // namespace vantle::net::ws
