// websocket_conn.h: the connection behind the WebSocket client, over a ByteStream (plain
// TCP or TLS behind one type, byte_stream.h). Its heavy members (dial, write, read) are
// compiled each in a file of its own, once for both kinds of stream, so that no one file
// compiles them all (websocket.cpp takes the rest). Never include it from a public header.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/platform/net/byte_stream.h"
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

// QueueState: the shared part of a WriteQueue (websocket.h): how many of its messages are
// unwritten, and the first failure among them.
struct QueueState {
  std::mutex mu;
  std::condition_variable cv;
  size_t unwritten = 0;         // mu
  size_t wakeAt = 0;            // mu: a waiting writer wakes once `unwritten` is this or less
  bool waiting = false;         // mu
  std::optional<Error> failed;  // mu

  // written: one message of the queue was written (or failed, or dropped).
  void written(const Status& st) {
    bool wake;
    {
      std::lock_guard lock(mu);
      --unwritten;
      if (!st && !failed) failed = st.error();
      wake = waiting && (unwritten <= wakeAt || failed);
    }
    if (wake) cv.notify_all();
  }
  std::optional<Error> failure() {
    std::lock_guard lock(mu);
    return failed;
  }
  // waitFor: waits until at most `n` messages are unwritten or one failed; that failure.
  Status waitFor(size_t n) {
    std::unique_lock lock(mu);
    return waitLocked(lock, n);
  }
  // reserve: room for one more message when `depth` are unwritten: waits for half of them
  // to go out rather than for each one (a deep queue then wakes its writer once per few
  // writes); then counts it.
  Status reserve(size_t depth) {
    std::unique_lock lock(mu);
    auto st = unwritten >= depth ? waitLocked(lock, depth / 2) : failed ? std::unexpected(*failed) : Status{};
    if (st) ++unwritten;
    return st;
  }

 private:
  Status waitLocked(std::unique_lock<std::mutex>& lock, size_t n) {
    waiting = true;
    wakeAt = n;
    cv.wait(lock, [&] { return unwritten <= n || failed; });
    waiting = false;
    if (failed) return std::unexpected(*failed);
    return {};
  }
};

// OpKind, WriteOp: one queued write and the writer waiting for it.
enum class OpKind { kText, kBinary, kPing, kClose };

// WriteOp: see OpKind.
struct WriteOp {
  OpKind kind;
  std::string data;
  int code = 0;
  Deflate deflate = Deflate::kAllow;
  Clock::time_point deadline;
  std::shared_ptr<QueueState> queue;  // the WriteQueue it belongs to, if any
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
  uint64_t pongs = 0;     // pongMu
  uint64_t messages = 0;  // pongMu: whole messages read, the peer's other sign of life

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

  // Writers put their messages into the inbox; the strand takes them from there in order.
  // While it is busy writing it takes the next ones itself when a write ends, so a writer
  // that keeps the queue full costs no hand-over per message.
  std::mutex inboxMu;
  std::vector<std::shared_ptr<WriteOp>> inbox;  // inboxMu
  bool taking = false;  // inboxMu: the strand will look at the inbox without being asked

  void enqueue(std::shared_ptr<WriteOp> op) {
    {
      std::lock_guard lock(inboxMu);
      inbox.push_back(std::move(op));
      if (taking) return;
      taking = true;
    }
    asio::post(strand, [self = shared_from_this()] { self->pump(); });
  }

  // takeInbox: moves the inbox into the queue and starts each message's timer; false when
  // it was empty (the next enqueue then asks the strand again). On the strand.
  bool takeInbox() {
    std::vector<std::shared_ptr<WriteOp>> ops;
    {
      std::lock_guard lock(inboxMu);
      if (inbox.empty()) {
        taking = false;
        return false;
      }
      ops.swap(inbox);
    }
    for (auto& op : ops) {
      arm(op);
      queue.push_back(std::move(op));
    }
    return true;
  }

  // arm: the op's timer bounds its wait: the write ends, or fails at its deadline.
  void arm(const std::shared_ptr<WriteOp>& op) {
    op->timer = std::make_unique<asio::steady_timer>(strand, op->deadline);
    op->timer->async_wait([self = shared_from_this(), op](error_code ec) {
      if (ec || op->finished) return;
      if (op->started) {
        // Half a message cannot be taken back: the connection goes.
        self->fail("websocket: write timed out", std::string(kTimeout));
      } else {
        std::erase(self->queue, op);
      }
      self->finish(op, timedOut());
    });
  }

  static Status timedOut() { return vantle::fail("websocket write: timeout", std::string(kTimeout)); }

  void pump() {
    while (!writing) {
      if (queue.empty() && !takeInbox()) return;
      auto op = queue.front();
      std::optional<Error> queueFailed = op->queue ? op->queue->failure() : std::nullopt;
      if (dead || queueFailed || Clock::now() >= op->deadline) {
        queue.pop_front();
        finish(op, dead ? std::unexpected(deadError) : queueFailed ? std::unexpected(*queueFailed) : timedOut());
        continue;
      }
      writing = true;
      op->started = true;
      startWrite(op);
    }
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

  static std::shared_ptr<WriteOp> makeOp(OpKind kind, std::string data, int code, std::chrono::milliseconds timeout,
                                         Deflate deflate) {
    auto op = std::make_shared<WriteOp>();
    op->kind = kind;
    op->data = std::move(data);
    op->code = code;
    op->deflate = deflate;
    op->deadline = Clock::now() + timeout;
    return op;
  }

  // submit: writes one message and waits for the outcome.
  Status submit(OpKind kind, std::string data, int code, std::chrono::milliseconds timeout,
                Deflate deflate = Deflate::kAllow) {
    auto op = makeOp(kind, std::move(data), code, timeout, deflate);
    auto state = std::make_shared<net::CallState<Status>>();
    op->done = net::Reply<Status>(state);
    enqueue(std::move(op));
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->value.has_value(); });
    return std::move(*state->value);
  }
};

namespace net::ws {

// Conn: a connection over a ByteStream; `tls` null for plain TCP.
struct Conn final : WebSocket::Impl {
  Conn(asio::io_context& ioc, asio::ssl::context* tls)
      : Impl(ioc), ws(tls ? makeTlsStream(strand, *tls) : makePlainStream(strand)) {}

  websocket::stream<ByteStream> ws;

  // startHandshake, startWrite, startRead: the heavy members, each in a file of its own
  // (websocket_dial.cpp, websocket_write.cpp, websocket_read.cpp).
  void startHandshake(const UrlParts& url, const WebSocketOptions& o, Clock::time_point deadline,
                      DialDone done) override;
  void startWrite(std::shared_ptr<WriteOp> op) override;
  void startRead(std::function<void(error_code, bool)> done) override;

  void teardown() override {
    error_code ec;
    auto& sock = ws.next_layer().tcp().socket();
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

// makePlain, makeTls: a connection not yet dialled.
std::shared_ptr<WebSocket::Impl> makePlain(asio::io_context& ioc);
std::shared_ptr<WebSocket::Impl> makeTls(asio::io_context& ioc, asio::ssl::context& ctx);

}  // namespace net::ws

}  // namespace vantle
