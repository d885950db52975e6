// The WebSocket connection's startHandshake over plain TCP (see websocket_conn.h).
#include "agent/platform/net/websocket_conn.h"

namespace vantle::net::ws {

template void PlainConn::startHandshake(const UrlParts&, const WebSocketOptions&, Clock::time_point, DialDone);

}  // namespace vantle::net::ws
