/*
 * Gives caller threads a blocking interface to a connection whose stream is touched only on its
 * strand. dial and read hand a step to the strand and wait for its answer; writes, pings and
 * closes become ops in the connection's inbox, which the strand writes one at a time. Handlers
 * hold their own reference to the connection state, so they may finish after the WebSocket is
 * gone. The reading side's counters of pongs and messages are what ping waits on, so a ping needs
 * a read running in another thread.
 */
#include "agent/platform/net/websocket.h"

#include <boost/beast/core/buffers_to_string.hpp>

#include <fmt/format.h>

#include <charconv>

#include "agent/platform/net/websocket_conn.h"

namespace vantle {

namespace net::ws {

// The null context is what makes Conn choose the plain TCP stream.
std::shared_ptr<WebSocket::Impl> makePlain(asio::io_context& ioc) { return std::make_shared<Conn>(ioc, nullptr); }

std::shared_ptr<WebSocket::Impl> makeTls(asio::io_context& ioc, asio::ssl::context& ctx) {
  return std::make_shared<Conn>(ioc, &ctx);
}

}  // namespace net::ws

Result<std::unique_ptr<WebSocket>> WebSocket::dial(std::string_view urlText, WebSocketOptions o,
                                                   std::stop_token stop) {
  auto url = net::parseUrl(urlText);
  if (!url) return std::unexpected(url.error().wrap("dial"));
  // parseUrl also accepts http and https, so the scheme is narrowed here.
  if (url->scheme != "ws" && url->scheme != "wss") {
    return fail(fmt::format("dial: websocket: unsupported scheme {:?}", url->scheme));
  }
  auto& ioc = net::ioContext(o.pool ? *o.pool : IoPool::shared());
  // Taken before the trust store is loaded: if loading takes 1 s of a 10 s time-out, 9 s remain
  // for the network steps.
  auto deadline = Clock::now() + o.dialTimeout;
  std::shared_ptr<asio::ssl::context> ctx;
  if (url->secure) {
    // Without shared contexts a temporary cache does the load; the returned shared pointer keeps
    // the context alive after it.
    auto c = o.tls.contexts ? o.tls.contexts->client(o.tls) : net::TlsContexts().client(o.tls);
    if (!c) return std::unexpected(c.error());
    ctx = *c;
  }
  std::shared_ptr<Impl> impl = url->secure ? net::ws::makeTls(ioc, *ctx) : net::ws::makePlain(ioc);
  // Teardown is posted because the socket belongs to the strand. If `stop` was already requested,
  // this runs before there is a connection to close, so the lambda below has to check `stop` again
  // before starting.
  std::stop_callback cb(stop, [impl] { asio::post(impl->strand, [impl] { impl->teardown(); }); });
  // The handshake is bounded by `deadline`; stopping `stop` tears the socket down.
  Status st = net::blockingCall<Status>(impl->strand, [&](auto done) {
    if (stop.stop_requested()) return done(vantle::fail("canceled", std::string(kCanceled)));
    impl->startHandshake(*url, o, deadline, done);
  });
  if (!st) {
    // A torn-down socket reports some network error; the caller is told of the cancellation
    // instead.
    if (stop.stop_requested()) return vantle::fail("dial: canceled", std::string(kCanceled));
    return std::unexpected(st.error().wrap("dial"));
  }
  return std::unique_ptr<WebSocket>(new WebSocket(impl));
}

WebSocket::~WebSocket() {
  auto impl = impl_;
  net::blockingRun(impl->strand, [&] { impl->fail("websocket: connection closed", std::string(kClosed)); });
}

// A failed read makes a second trip to the strand, since `dead` and `deadError` may be used only
// there.
Result<WebSocketMessage> WebSocket::read(std::stop_token stop) {
  auto impl = impl_;
  std::stop_callback cb(stop, [impl] {
    // fail records the cancellation before closing the socket, so the aborted read finds `dead`
    // set and returns kCanceled.
    asio::post(impl->strand, [impl] { impl->fail("websocket read: canceled", std::string(kCanceled)); });
  });
  // A read has no deadline of its own: it ends with a message, the connection, or `stop`.
  auto [ec, binary] = net::blockingCall<std::pair<error_code, bool>>(impl->strand, [impl](auto done) {
    // The caller doesn't see this code: the second step finds `dead` set and returns the stored
    // error.
    if (impl->dead) return done({asio::error::not_connected, false});
    impl->readBuf.clear();
    impl->startRead([done](error_code ec, bool binary) { done({ec, binary}); });
  });
  if (!ec) {
    {
      std::lock_guard lock(impl->pongMu);
      ++impl->messages;
    }
    impl->pongCv.notify_all();
    return WebSocketMessage{binary, beast::buffers_to_string(impl->readBuf.data())};
  }
  return std::unexpected(net::blockingCall<Error>(impl->strand, [impl, ec](auto done) {
    // A peer closing with 4401 and "bye" yields "websocket: close 4401: bye" with code "4401".
    // Storing it makes later writes fail with the same error.
    if (ec == websocket::error::closed) {
      auto r = impl->reason();
      impl->dead = true;
      impl->deadError = Error(fmt::format("websocket: close {}: {}", r.code, std::string(r.reason.data(), r.reason.size())),
                              std::to_string(r.code));
      return done(impl->deadError);
    }
    if (impl->dead) return done(impl->deadError);
    if (ec == websocket::error::message_too_big) {
      impl->fail("websocket: read limit exceeded", std::string(kTooLarge));
      return done(impl->deadError);
    }
    // Only netError's text is kept; the code is kClosed whatever the cause, because the connection
    // is over.
    impl->fail(net::netError("websocket read", ec).message(), std::string(kClosed));
    done(impl->deadError);
  }));
}

Status WebSocket::writeText(std::string_view data, std::chrono::milliseconds timeout) {
  // The op owns a copy of the bytes, as a write that timed out may still be using them after the
  // caller has its answer.
  return impl_->submit(net::ws::OpKind::kText, std::string(data), 0, timeout);
}

Status WebSocket::writeBinary(std::string_view data, std::chrono::milliseconds timeout, Deflate deflate) {
  return impl_->submit(net::ws::OpKind::kBinary, std::string(data), 0, timeout, deflate);
}

// Success means queued, not written; a later failure shows up in the next queueBinary or in flush.
Status WebSocket::queueBinary(WriteQueue& queue, std::string data, std::chrono::milliseconds timeout,
                              Deflate deflate) {
  if (!queue.state_) queue.state_ = std::make_shared<net::ws::QueueState>();
  auto state = queue.state_;
  // Counts the message before it is queued, to be balanced by one written() call. With depth 4 and
  // 4 unwritten, it waits until 2 remain. The op's time-out starts after this wait.
  if (auto st = state->reserve(queue.depth_); !st) return st;
  auto op = Impl::makeOp(net::ws::OpKind::kBinary, std::move(data), 0, timeout, deflate);
  op->queue = state;
  // Capturing the state lets the WriteQueue be destroyed while its messages are still in flight.
  op->done = [state](const Status& st) { state->written(st); };
  impl_->enqueue(std::move(op));
  return {};
}

Status WebSocket::flush(WriteQueue& queue) {
  if (!queue.state_) return {};
  // The wait ends at zero unwritten messages or at the first failure, which stays with the queue.
  return queue.state_->waitFor(0);
}

Status WebSocket::ping(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  uint64_t before, seen;
  {
    std::lock_guard lock(impl_->pongMu);
    // Read before the ping is sent, because the pong may arrive before submit returns.
    before = impl_->pongs;
    seen = impl_->messages;
  }
  auto st = impl_->submit(net::ws::OpKind::kPing, {}, 0, timeout);
  if (!st) return st;
  std::unique_lock lock(impl_->pongMu);
  // With a 5 s time-out and a message at 3 s, the check at 5 s sees progress and waits until about
  // 10 s; silence until then is a failure.
  while (!impl_->pongCv.wait_until(lock, deadline, [&] { return impl_->pongs > before; })) {
    if (impl_->messages == seen) return vantle::fail("websocket ping: timeout", std::string(kTimeout));
    seen = impl_->messages;
    deadline = Clock::now() + timeout;
  }
  return {};
}

void WebSocket::setReadLimit(size_t bytes) {
  auto impl = impl_;
  // Returns before the limit is applied, since only the strand may touch the stream.
  asio::post(impl->strand, [impl, bytes] { impl->setLimit(bytes); });
}

Status WebSocket::close(int code, std::string_view reason, std::chrono::milliseconds timeout) {
  // The close frame takes its turn in the write queue, behind messages queued earlier.
  return impl_->submit(net::ws::OpKind::kClose, std::string(reason), code, timeout);
}

int closeCode(const Error& e) {
  int code = 0;
  const std::string& c = e.code();
  auto [ptr, ec] = std::from_chars(c.data(), c.data() + c.size(), code);
  // The whole text has to be a number that fits: "4401" gives 4401, while "4401x", an empty code
  // or an overflow gives 0.
  if (ec != std::errc() || ptr != c.data() + c.size()) return 0;
  return code;
}

}  // namespace vantle
