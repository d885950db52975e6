// The WebSocket connection's dial and opening handshake (see websocket_conn.h).
#include "agent/platform/net/websocket_conn.h"

namespace vantle::net::ws {

namespace {

// handshake: dials, runs TLS when the stream has it, and sends the opening handshake.
asio::awaitable<Status> handshake(Conn& conn, const UrlParts& url, const WebSocketOptions& o,
                                  Clock::time_point deadline) {
  auto& ws = conn.ws;
  std::optional<ProxyHop> hop;
  if (o.pinnedAddress.empty()) {
    auto h = o.proxy.hopFor(url);
    if (!h) co_return std::unexpected(h.error());
    hop = std::move(*h);
  }
  Status st;
  if (hop) {
    // Plain or TLS, a WebSocket always goes through a CONNECT tunnel.
    st = co_await net::proxyConnect(ws.next_layer().tcp(), *hop, url.host, url.port, deadline);
  } else {
    st = co_await net::dialTcp(ws.next_layer().tcp(), url.host, url.port, o.pinnedAddress, deadline);
  }
  if (!st) co_return st;
  if (TlsStream* tls = ws.next_layer().tls()) {
    st = co_await net::tlsHandshake(*tls, url.host, deadline);
    if (!st) co_return st;
  }
  ws.next_layer().tcp().expires_never();
  websocket::stream_base::timeout t;
  t.handshake_timeout = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  // A client masks what it sends into this buffer and writes it a buffer at a time (a
  // compressed message is also cut into frames of this size): at Beast's 4 KiB a 64 KiB
  // tunnel frame took 16 writes; at this size a whole tunnel frame goes out in one.
  ws.write_buffer_bytes(kWriteBufferBytes);
  if (o.deflate) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    pmd.server_max_window_bits = 15;
    pmd.client_max_window_bits = 15;
    pmd.server_no_context_takeover = false;
    pmd.client_no_context_takeover = false;
    pmd.compLevel = kDeflateLevel;
    ws.set_option(pmd);
  }
  Headers headers = o.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  conn.setLimit(o.readLimit);
  ws.control_callback([c = &conn](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard lock(c->pongMu);
    ++c->pongs;
    c->pongCv.notify_all();
  });
  websocket::response_type resp;
  auto [ec] = co_await ws.async_handshake(resp, url.hostHeader, url.target,
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (ec == websocket::error::upgrade_declined || resp.result_int() != 101) {
      co_return fail(fmt::format("websocket: bad handshake (status {})", resp.result_int()));
    }
    co_return std::unexpected(net::netError("websocket handshake", ec));
  }
  co_return Status{};
}


}  // namespace

void Conn::startHandshake(const UrlParts& url, const WebSocketOptions& o,
                                  Clock::time_point deadline, DialDone done) {
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  asio::co_spawn(strand, handshake(*this, url, o, deadline),
                 [self, done](std::exception_ptr e, Status st) {
                   if (e) st = vantle::fail("websocket: unexpected failure");
                   done(std::move(st));
                 });
}

}  // namespace vantle::net::ws
