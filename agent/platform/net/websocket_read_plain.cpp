// The WebSocket connection's startRead over plain TCP (see websocket_conn.h).
#include "agent/platform/net/websocket_conn.h"

namespace vantle::net::ws {

template void PlainConn::startRead(std::function<void(error_code, bool)>);

}  // namespace vantle::net::ws
