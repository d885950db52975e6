#include "agent/platform/net/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>

#include "agent/platform/net/net_internal.h"

namespace vantle {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

enum class OpKind { kText, kBinary, kPing, kClose };

struct WriteOp {
  OpKind kind;
  std::string data;
  int code = 0;
  bool started = false;
  bool finished = false;
  std::promise<Status> done;
  std::unique_ptr<asio::steady_timer> timer;
};

}  // namespace

// Impl: the stream-independent part; Conn<Stream> adds the stream.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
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
    op->done.set_value(std::move(st));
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

  Status submit(OpKind kind, std::string data, int code, std::chrono::milliseconds timeout) {
    auto op = std::make_shared<WriteOp>();
    op->kind = kind;
    op->data = std::move(data);
    op->code = code;
    auto fut = op->done.get_future();
    auto self = shared_from_this();
    asio::post(strand, [self, op, timeout] {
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
    return fut.get();
  }
};

namespace {

template <class Stream>
struct Conn final : WebSocket::Impl {
  template <class... Args>
  Conn(asio::io_context& ioc, Args&&... args) : Impl(ioc), ws(strand, std::forward<Args>(args)...) {}

  websocket::stream<Stream> ws;

  void teardown() override {
    error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  void startWrite(std::shared_ptr<WriteOp> op) override {
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    auto cb = [self, op](error_code ec, size_t = 0) { self->onWritten(op, ec); };
    switch (op->kind) {
      case OpKind::kText:
      case OpKind::kBinary:
        ws.text(op->kind == OpKind::kText);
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
  void startRead(std::function<void(error_code, bool)> done) override {
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    size_t room = limit > readBuf.size() ? limit - readBuf.size() + 1 : 1;
    ws.async_read_some(readBuf.prepare(room), [self, done](error_code ec, size_t n) {
      self->readBuf.commit(n);
      if (ec) return done(ec, false);
      if (!self->ws.is_message_done()) return self->startRead(done);
      done(ec, !self->ws.got_text());
    });
  }

  void setLimit(size_t n) override {
    limit = n;
    ws.read_message_max(n);
  }
  size_t limit = 32u << 20;
  websocket::close_reason reason() const override { return ws.reason(); }
};

asio::awaitable<Status> handshake(auto& conn, const net::UrlParts& url, const WebSocketOptions& o,
                                  Clock::time_point deadline) {
  auto& ws = conn.ws;
  auto st = co_await net::dialTcp(beast::get_lowest_layer(ws), url.host, url.port, o.pinnedAddress,
                                  deadline);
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

Result<std::unique_ptr<WebSocket>> WebSocket::dial(std::string_view urlText, WebSocketOptions o,
                                                   std::stop_token stop) {
  auto url = net::parseUrl(urlText);
  if (!url) return std::unexpected(url.error());
  if (url->scheme != "ws" && url->scheme != "wss") {
    return fail(fmt::format("websocket: unsupported scheme {:?}", url->scheme));
  }
  auto& ioc = net::ioContext(o.pool ? *o.pool : IoPool::shared());
  std::shared_ptr<Impl> impl;
  auto deadline = Clock::now() + o.dialTimeout;
  std::promise<Status> p;
  auto fut = p.get_future();
  auto onDone = [&p](std::exception_ptr e, Status st) {
    if (e) st = vantle::fail("websocket: unexpected failure");
    p.set_value(std::move(st));
  };
  if (url->secure) {
    auto ctx = net::clientContext(o.tls);
    if (!ctx) return std::unexpected(ctx.error());
    auto c = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(ioc, **ctx);
    impl = c;
    asio::co_spawn(c->strand, handshake(*c, *url, o, deadline), onDone);
  } else {
    auto c = std::make_shared<Conn<beast::tcp_stream>>(ioc);
    impl = c;
    asio::co_spawn(c->strand, handshake(*c, *url, o, deadline), onDone);
  }
  std::stop_callback cb(stop, [impl] { asio::post(impl->strand, [impl] { impl->teardown(); }); });
  Status st = fut.get();
  if (!st) {
    if (stop.stop_requested()) return vantle::fail("dial: canceled", std::string(kCanceled));
    return std::unexpected(st.error().wrap("dial"));
  }
  return std::unique_ptr<WebSocket>(new WebSocket(impl));
}

WebSocket::~WebSocket() {
  std::promise<void> p;
  auto impl = impl_;
  asio::post(impl->strand, [impl, &p] {
    impl->fail("websocket: connection closed", std::string(kClosed));
    p.set_value();
  });
  p.get_future().wait();
}

Result<WebSocketMessage> WebSocket::read(std::stop_token stop) {
  auto impl = impl_;
  std::promise<std::pair<error_code, bool>> p;
  auto fut = p.get_future();
  asio::post(impl->strand, [impl, &p] {
    if (impl->dead) return p.set_value({asio::error::not_connected, false});
    impl->readBuf.clear();
    impl->startRead([&p](error_code ec, bool binary) { p.set_value({ec, binary}); });
  });
  std::stop_callback cb(stop, [impl] {
    asio::post(impl->strand, [impl] { impl->fail("websocket read: canceled", std::string(kCanceled)); });
  });
  auto [ec, binary] = fut.get();
  if (!ec) {
    return WebSocketMessage{binary, beast::buffers_to_string(impl->readBuf.data())};
  }
  std::promise<Error> ep;
  auto efut = ep.get_future();
  asio::post(impl->strand, [impl, ec, &ep] {
    if (ec == websocket::error::closed) {
      auto r = impl->reason();
      impl->dead = true;
      impl->deadError = Error(fmt::format("websocket: close {}: {}", r.code, std::string(r.reason.data(), r.reason.size())),
                              std::to_string(r.code));
      return ep.set_value(impl->deadError);
    }
    if (impl->dead) return ep.set_value(impl->deadError);
    if (ec == websocket::error::message_too_big) {
      impl->fail("websocket: read limit exceeded", std::string(kTooLarge));
      return ep.set_value(impl->deadError);
    }
    impl->fail(net::netError("websocket read", ec).message(), std::string(kClosed));
    ep.set_value(impl->deadError);
  });
  return std::unexpected(efut.get());
}

Status WebSocket::writeText(std::string_view data, std::chrono::milliseconds timeout) {
  return impl_->submit(OpKind::kText, std::string(data), 0, timeout);
}

Status WebSocket::writeBinary(std::string_view data, std::chrono::milliseconds timeout) {
  return impl_->submit(OpKind::kBinary, std::string(data), 0, timeout);
}

Status WebSocket::ping(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  uint64_t before;
  {
    std::lock_guard lock(impl_->pongMu);
    before = impl_->pongs;
  }
  auto st = impl_->submit(OpKind::kPing, {}, 0, timeout);
  if (!st) return st;
  std::unique_lock lock(impl_->pongMu);
  if (!impl_->pongCv.wait_until(lock, deadline, [&] { return impl_->pongs > before; })) {
    return vantle::fail("websocket ping: timeout", std::string(kTimeout));
  }
  return {};
}

void WebSocket::setReadLimit(size_t bytes) {
  auto impl = impl_;
  asio::post(impl->strand, [impl, bytes] { impl->setLimit(bytes); });
}

Status WebSocket::close(int code, std::string_view reason, std::chrono::milliseconds timeout) {
  return impl_->submit(OpKind::kClose, std::string(reason), code, timeout);
}

int closeCode(const Error& e) {
  int code = 0;
  const std::string& c = e.code();
  auto [ptr, ec] = std::from_chars(c.data(), c.data() + c.size(), code);
  if (ec != std::errc() || ptr != c.data() + c.size()) return 0;
  return code;
}

}  // namespace vantle
