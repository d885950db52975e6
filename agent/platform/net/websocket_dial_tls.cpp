// The WebSocket connection's startHandshake over TLS (see websocket_conn.h).
#include "agent/platform/net/websocket_conn.h"

namespace vantle::net::ws {

template void TlsConn::startHandshake(const UrlParts&, const WebSocketOptions&, Clock::time_point, DialDone);

}  // namespace vantle::net::ws
