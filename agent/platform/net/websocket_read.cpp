// The WebSocket connection's reads (see websocket_conn.h).
#include "agent/platform/net/websocket_conn.h"

namespace vantle::net::ws {

// startRead: reads one message. Beast's own whole-message read hands inflate small
// output buffers, and its inflater then mis-handles the end of a compressed message that
// fills one exactly ("invalid stored block length"); reading into room for the whole
// message at once avoids that. Untouched room costs address space only.
void Conn::startRead(std::function<void(error_code, bool)> done) {
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  size_t room = limit > readBuf.size() ? limit - readBuf.size() + 1 : 1;
  ws.async_read_some(readBuf.prepare(room), [self, done](error_code ec, size_t n) {
    self->readBuf.commit(n);
    if (ec) return done(ec, false);
    if (!self->ws.is_message_done()) return self->startRead(done);
    done(ec, !self->ws.got_text());
  });
}

}  // namespace vantle::net::ws
