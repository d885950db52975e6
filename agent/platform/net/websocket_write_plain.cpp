// The WebSocket connection's startWrite over plain TCP (see websocket_conn.h).
#include "agent/platform/net/websocket_conn.h"

namespace vantle::net::ws {

template void PlainConn::startWrite(std::shared_ptr<WriteOp>);

}  // namespace vantle::net::ws
