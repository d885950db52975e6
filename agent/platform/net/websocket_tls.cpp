// The TLS half of the WebSocket client: Conn over a TLS stream (see websocket_conn.h).
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "agent/platform/net/websocket_conn.h"

namespace vantle::net::ws {

std::shared_ptr<WebSocket::Impl> makeTls(asio::io_context& ioc, asio::ssl::context& ctx) {
  return std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(ioc, ctx);
}

}  // namespace vantle::net::ws
