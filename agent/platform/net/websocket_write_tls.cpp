// The WebSocket connection's startWrite over TLS (see websocket_conn.h).
#include "agent/platform/net/websocket_conn.h"

namespace vantle::net::ws {

template void TlsConn::startWrite(std::shared_ptr<WriteOp>);

}  // namespace vantle::net::ws
