// websocket_conn.h: the connection behind the WebSocket client. Its heavy members (dial,
// write, read) are compiled each in a file of its own for both stream types, so that no one
// file compiles them all (websocket.cpp takes the rest). Never include it from a public
// header.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "agent/platform/net/net_internal.h"
#include "agent/platform/net/websocket.h"

namespace vantle {

// The names the two halves use (this header is included by them only).
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace net::ws {

// OpKind, WriteOp: one queued write and the writer waiting for it.
enum class OpKind { kText, kBinary, kPing, kClose };

// WriteOp: see OpKind.
struct WriteOp {
  OpKind kind;
  std::string data;
  int code = 0;
  Deflate deflate = Deflate::kAllow;
  bool started = false;
  bool finished = false;
  std::function<void(Status)> done;  // the writer waiting for this message
  std::unique_ptr<asio::steady_timer> timer;
};

// DialDone: receives the outcome of a dial's handshake (on the connection's strand).
using DialDone = std::function<void(Status)>;

}  // namespace net::ws

// WebSocket::Impl: the stream-independent part of a connection; Conn<Stream> adds the
// stream. Everything marked "strand" is touched on the strand only.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  using OpKind = net::ws::OpKind;
  using WriteOp = net::ws::WriteOp;
  explicit Impl(asio::io_context& ioc) : strand(asio::make_strand(ioc)) {}
  virtual ~Impl() = default;

  asio::strand<asio::io_context::executor_type> strand;
  std::deque<std::shared_ptr<WriteOp>> queue;  // strand
  bool writing = false;                        // strand
  bool dead = false;                           // strand
  Error deadError{"websocket: connection closed", std::string(kClosed)};
  beast::flat_buffer readBuf;
  std::mutex pongMu;
  std::condition_variable pongCv;
  uint64_t pongs = 0;

  // startHandshake: dials `url` and sends the opening handshake, all within `deadline`;
  // `done` gets the outcome. On the strand.
  virtual void startHandshake(const net::UrlParts& url, const WebSocketOptions& o,
                              Clock::time_point deadline, net::ws::DialDone done) = 0;
  virtual void teardown() = 0;
  virtual void startWrite(std::shared_ptr<WriteOp> op) = 0;
  virtual void startRead(std::function<void(error_code, bool)> done) = 0;
  virtual void setLimit(size_t n) = 0;
  virtual websocket::close_reason reason() const = 0;

  void fail(std::string message, std::string code) {
    if (!dead) deadError = Error(std::move(message), std::move(code));
    dead = true;
    teardown();
  }

  void pump() {
    if (writing || queue.empty()) return;
    auto op = queue.front();
    if (dead) {
      queue.pop_front();
      finish(op, std::unexpected(deadError));
      return pump();
    }
    writing = true;
    op->started = true;
    startWrite(op);
  }

  void finish(const std::shared_ptr<WriteOp>& op, Status st) {
    if (op->finished) return;
    op->finished = true;
    if (op->timer) op->timer->cancel();
    op->done(std::move(st));
  }

  // onWritten: completion of the running write (on the strand).
  void onWritten(const std::shared_ptr<WriteOp>& op, error_code ec) {
    writing = false;
    if (!queue.empty() && queue.front() == op) queue.pop_front();
    if (ec) {
      if (!dead) fail(net::netError("websocket write", ec).message(), std::string(kClosed));
      finish(op, std::unexpected(deadError));
    } else {
      finish(op, Status{});
    }
    pump();
  }

  Status submit(OpKind kind, std::string data, int code, std::chrono::milliseconds timeout,
                Deflate deflate = Deflate::kAllow) {
    auto op = std::make_shared<WriteOp>();
    op->kind = kind;
    op->data = std::move(data);
    op->code = code;
    op->deflate = deflate;
    auto self = shared_from_this();
    // The op's timer bounds the wait: the write ends, or fails at its time-out.
    return net::blockingCall<Status>(strand, [self, op, timeout](auto done) {
      op->done = done;
      op->timer = std::make_unique<asio::steady_timer>(self->strand, timeout);
      op->timer->async_wait([self, op](error_code ec) {
        if (ec || op->finished) return;
        Error e("websocket write: timeout", std::string(kTimeout));
        if (op->started) {
          // Half a message cannot be taken back: the connection goes.
          self->fail("websocket: write timed out", std::string(kTimeout));
        } else {
          std::erase(self->queue, op);
        }
        self->finish(op, std::unexpected(e));
      });
      self->queue.push_back(op);
      self->pump();
    });
  }
};

namespace net::ws {

// Conn: a connection over `Stream` (plain TCP or TLS).
template <class Stream>
struct Conn final : WebSocket::Impl {
  template <class... Args>
  Conn(asio::io_context& ioc, Args&&... args) : Impl(ioc), ws(strand, std::forward<Args>(args)...) {}

  websocket::stream<Stream> ws;

  // startHandshake, startWrite, startRead: the heavy members, instantiated in a file of
  // their own for each stream type (websocket_dial_plain.cpp, websocket_dial_tls.cpp and so on).
  void startHandshake(const UrlParts& url, const WebSocketOptions& o, Clock::time_point deadline,
                      DialDone done) override;
  void startWrite(std::shared_ptr<WriteOp> op) override;
  void startRead(std::function<void(error_code, bool)> done) override;

  void teardown() override {
    error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  void setLimit(size_t n) override {
    limit = n;
    ws.read_message_max(n);
  }
  size_t limit = 32u << 20;
  websocket::close_reason reason() const override { return ws.reason(); }
};

// handshake: dials, runs TLS when the stream has it, and sends the opening handshake.
template <class C>
asio::awaitable<Status> handshake(C& conn, const UrlParts& url, const WebSocketOptions& o,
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
    st = co_await net::proxyConnect(beast::get_lowest_layer(ws), *hop, url.host, url.port, deadline);
  } else {
    st = co_await net::dialTcp(beast::get_lowest_layer(ws), url.host, url.port, o.pinnedAddress, deadline);
  }
  if (!st) co_return st;
  if constexpr (!std::is_same_v<std::decay_t<decltype(ws.next_layer())>, beast::tcp_stream>) {
    st = co_await net::tlsHandshake(ws.next_layer(), url.host, deadline);
    if (!st) co_return st;
  }
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout t;
  t.handshake_timeout = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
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


template <class Stream>
void Conn<Stream>::startHandshake(const UrlParts& url, const WebSocketOptions& o,
                                  Clock::time_point deadline, DialDone done) {
  auto self = std::static_pointer_cast<Conn>(this->shared_from_this());
  asio::co_spawn(strand, handshake(*this, url, o, deadline),
                 [self, done](std::exception_ptr e, Status st) {
                   if (e) st = vantle::fail("websocket: unexpected failure");
                   done(std::move(st));
                 });
}

template <class Stream>
void Conn<Stream>::startWrite(std::shared_ptr<WriteOp> op) {
  auto self = std::static_pointer_cast<Conn>(this->shared_from_this());
  auto cb = [self, op](error_code ec, size_t = 0) { self->onWritten(op, ec); };
  switch (op->kind) {
    case OpKind::kText:
    case OpKind::kBinary:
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

// startRead: reads one message. Beast's own whole-message read hands inflate small
// output buffers, and its inflater then mis-handles the end of a compressed message that
// fills one exactly ("invalid stored block length"); reading into room for the whole
// message at once avoids that. Untouched room costs address space only.
template <class Stream>
void Conn<Stream>::startRead(std::function<void(error_code, bool)> done) {
  auto self = std::static_pointer_cast<Conn>(this->shared_from_this());
  size_t room = limit > readBuf.size() ? limit - readBuf.size() + 1 : 1;
  ws.async_read_some(readBuf.prepare(room), [self, done](error_code ec, size_t n) {
    self->readBuf.commit(n);
    if (ec) return done(ec, false);
    if (!self->ws.is_message_done()) return self->startRead(done);
    done(ec, !self->ws.got_text());
  });
}

// PlainConn, TlsConn: the two kinds of connection. Their heavy members are instantiated
// only where the files named above ask for them.
using PlainConn = Conn<beast::tcp_stream>;
using TlsConn = Conn<beast::ssl_stream<beast::tcp_stream>>;
extern template void PlainConn::startHandshake(const UrlParts&, const WebSocketOptions&, Clock::time_point, DialDone);
extern template void TlsConn::startHandshake(const UrlParts&, const WebSocketOptions&, Clock::time_point, DialDone);
extern template void PlainConn::startWrite(std::shared_ptr<WriteOp>);
extern template void TlsConn::startWrite(std::shared_ptr<WriteOp>);
extern template void PlainConn::startRead(std::function<void(error_code, bool)>);
extern template void TlsConn::startRead(std::function<void(error_code, bool)>);

// makePlain, makeTls: a connection not yet dialled.
std::shared_ptr<WebSocket::Impl> makePlain(asio::io_context& ioc);
std::shared_ptr<WebSocket::Impl> makeTls(asio::io_context& ioc, asio::ssl::context& ctx);

}  // namespace net::ws

}  // namespace vantle
