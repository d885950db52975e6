// The WebSocket connection's startRead over TLS (see websocket_conn.h).
#include "agent/platform/net/websocket_conn.h"

namespace vantle::net::ws {

template void TlsConn::startRead(std::function<void(error_code, bool)>);

}  // namespace vantle::net::ws
