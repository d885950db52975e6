// http_server_conn.h: the HTTP server's connection, its exchanges and its writer, shared by
// the server's files (never include it from a public header). The listener and shutdown
// are in http_server.cpp, the connection's coroutine reading requests in
// http_server_conn.cpp, the replies it writes itself (served on the event loop, pushed
// streams) in http_server_reply.cpp, and what a handler thread reads and writes through in
// http_server_writer.cpp: each compiles its own part of Asio and Beast.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "agent/platform/net/handler_pool.h"
#include "agent/platform/net/http_server.h"
#include "agent/platform/net/net_internal.h"

namespace vantle {

namespace net::internal {

namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A handler that left this much of its body unread gets its connection closed instead.
inline constexpr uint64_t kMaxDrain = 256 * 1024;
// What a connection may hold unparsed beyond a whole header: a chunk's size line (with its
// extensions) that does not end within the header limit plus this fails the read instead of
// being buffered without end.
inline constexpr size_t kReadSlack = 4096;
// How long past an operation's own deadline a blocking wait still waits for the event loop.
inline constexpr auto kLoopGrace = std::chrono::milliseconds(std::chrono::seconds(30));
// The most body bytes one read on a handler thread takes in.
inline constexpr size_t kBodyChunk = 64 * 1024;
// Pool places beyond the handler cap, for threads still returning from a finished handler.
inline constexpr size_t kPoolSlack = 16;

struct Conn;

// Exchange: one request and its reply, shared by the connection and the handler thread.
struct Exchange {
  std::shared_ptr<Conn> conn;
  Request req;
  std::stop_source stop;
  std::atomic<bool> keepAlive{true};
  std::atomic<bool> bodyDone{false};
  std::atomic<bool> broken{false};
  std::atomic<bool> continueSent{false};
  bool expect100 = false;
  bool http10 = false;
};

}  // namespace net::internal

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)), opts(std::move(o)),
        ioc(net::ioContext(opts.pool ? *opts.pool : IoPool::shared())),
        runner({.maxTasks = opts.maxHandlers + net::internal::kPoolSlack,
                .idleTime = opts.handlerIdleTime,
                .spawn = opts.spawnThread}) {}

  Handler handler;
  ServerOptions opts;
  net::asio::io_context& ioc;
  mutable std::mutex mu;
  std::condition_variable cv;
  // stopping: set once, under mu, when shutdown begins; read anywhere without the lock.
  std::atomic<bool> stopping{false};
  bool done = false;
  std::vector<std::shared_ptr<net::internal::tcp::acceptor>> acceptors;
  std::set<std::shared_ptr<net::internal::Conn>> conns;
  size_t handlers = 0;
  size_t streams = 0;
  HandlerPool runner;

  net::asio::awaitable<void> acceptLoop(std::shared_ptr<net::internal::tcp::acceptor> acceptor);
  Status runHandler(std::shared_ptr<net::internal::Exchange> ex);
  void handlerEnded() {
    std::lock_guard lock(mu);
    --handlers;
    cv.notify_all();
  }
  // beginStream, endStream: count the streamed replies open, refusing one past the cap.
  bool beginStream() {
    std::lock_guard lock(mu);
    if (streams >= opts.maxStreams) return false;
    ++streams;
    return true;
  }
  void endStream() {
    std::lock_guard lock(mu);
    --streams;
  }
  void forget(const std::shared_ptr<net::internal::Conn>& conn) {
    {
      std::lock_guard lock(mu);
      conns.erase(conn);
      cv.notify_all();
    }
    returnMemorySoon();
  }
  // returnMemorySoon: gives the heap's free memory back a second from now, once for every
  // connection that closes meanwhile, so that a burst of connections (or the large frames
  // their streams held) does not leave the process at its peak size.
  std::atomic<bool> trimPending{false};
  void returnMemorySoon();
};

namespace net::internal {

// Conn: one accepted connection; its coroutine reads requests and hands each to a handler.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket s, std::shared_ptr<HttpServer::Impl> server)
      : stream(std::move(s)), srv(std::move(server)), buf(srv->opts.maxHeaderBytes + kReadSlack),
        doneTimer(stream.get_executor()),
        pushTimer(stream.get_executor()), idleTimer(stream.get_executor()) {}

  beast::tcp_stream stream;
  std::shared_ptr<HttpServer::Impl> srv;
  beast::flat_buffer buf;
  // watchScratch: where a streaming client's further bytes go, unread: its request is done.
  std::array<char, 1024> watchScratch{};
  std::optional<http::request_parser<http::buffer_body>> parser;
  // bodyChunk: where a handler thread's body read lands before it is copied out, so that
  // a read whose wait gave up never writes into the handler's memory. Sized once.
  std::vector<char> bodyChunk;
  std::string remote;
  // The fields below are touched on the connection's strand only.
  bool idle = false;
  bool closed = false;
  std::shared_ptr<Exchange> ex;
  bool bgPending = false;
  bool handlerDone = false;
  bool woke = false;
  asio::steady_timer doneTimer;
  // A pushed stream: its wait, whether a wake came, whether the client went away.
  asio::steady_timer pushTimer;
  bool pushing = false;
  bool pushWoken = false;
  bool pushGone = false;
  // The wait for a request's first byte: its deadline, and the timer that enforces it,
  // moved only when it fires or must fire sooner, not once per request.
  asio::steady_timer idleTimer;
  std::chrono::steady_clock::time_point idleDeadline;
  bool idleArmed = false;

  // run: serves the connection's requests one after another, then closes it.
  asio::awaitable<void> run();
  // readHeader: waits for the next request and parses its header; false when the
  // connection ends (after a 431 or 400 for a header that cannot be read).
  asio::awaitable<bool> readHeader(bool first);
  // startExchange: the exchange of the request whose header was just read; null after a
  // refusal (400, 417, 501), which ends the connection.
  asio::awaitable<std::shared_ptr<Exchange>> startExchange();
  // serveOnThread: serves the exchange on a handler thread and waits for it; true when the
  // connection may serve another request, else `linger` says whether to close slowly.
  asio::awaitable<bool> serveOnThread(const std::shared_ptr<Exchange>& e, bool& linger);
  // startHandler: gives the exchange a handler thread within the cap; false after a 503.
  asio::awaitable<bool> startHandler(const std::shared_ptr<Exchange>& e);
  // waitForRequest: reads the next request's first bytes, within `timeout`.
  asio::awaitable<error_code> waitForRequest(std::chrono::milliseconds timeout);
  void armIdleTimer();
  // serveOnLoop: runs the handler on this coroutine; false when it sent the request to a
  // thread. Otherwise writes the reply (and streams a pushed body); `keep` says whether the
  // connection may serve another request.
  asio::awaitable<bool> serveOnLoop(const std::shared_ptr<Exchange>& e, bool& keep);
  // writeAll: writes `bufs`, what does not go out at once within `timeout`.
  asio::awaitable<error_code> writeAll(std::vector<asio::const_buffer> bufs, std::chrono::milliseconds timeout);
  asio::awaitable<void> streamPush(std::shared_ptr<PushSource> source, bool chunked,
                                   std::chrono::milliseconds writeTimeout);
  void watchPeer();
  asio::awaitable<void> writeError(int status, std::string_view reason, std::string_view detail = {});
  asio::awaitable<bool> drainBody();
  asio::awaitable<void> lingerClose();
  void startBackgroundRead();
  void maybeWake();
  void close() {
    if (closed) return;
    closed = true;
    idleTimer.cancel();
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
};

// ConnBody: reads a request body from its connection for the handler thread.
class ConnBody : public BodyReader {
 public:
  explicit ConnBody(Exchange& ex) : ex_(ex) {}
  Result<size_t> read(char* data, size_t size) override;

 private:
  Status sendContinue();
  Exchange& ex_;
};

// ConnWriter: the ResponseWriter of one exchange. On a handler thread it sends through the
// connection and waits. On the event loop (`onLoop`) it sends nothing: it keeps the reply,
// copied bytes and views of lasting ones, and a pushed stream, for the connection's
// coroutine to write once the handler has returned.
class ConnWriter : public ResponseWriter {
 public:
  explicit ConnWriter(Exchange& ex, bool onLoop = false);
  ~ConnWriter() override;
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status WriteView(std::string_view data) override;
  bool pushStream(std::shared_ptr<PushSource> source) override;

  // EventLoopReply: what a handler run on the event loop left for the coroutine to write.
  struct Part {
    std::string owned;
    std::string_view view;  // a lasting view, when `owned` is empty
  };
  struct EventLoopReply {
    std::vector<Part> parts;                   // the head first
    std::shared_ptr<PushSource> push;          // a stream holding a stream place, or null
    bool chunked = false;                      // the stream's body goes in chunks
    std::chrono::milliseconds writeTimeout{};  // each write's bound
  };
  EventLoopReply takeReply();

  // Flush: the first Flush before the head went out makes the reply a stream, which takes
  // one of the server's stream places; without a free one the reply becomes a 503.
  Status Flush() override;
  void SetWriteDeadline(std::chrono::milliseconds timeout) override;
  int status() const override { return status_; }

  // finish: sends what is left once the handler has returned.
  void finish();

  bool headSent() const { return headSent_; }

 private:
  Status failed() const;
  Status refuseStream();
  std::string head(bool final);
  // keepPending: on the event loop, moves the copied bytes written so far into the reply.
  void keepPending();
  Status send(bool final);

  Exchange& ex_;
  Headers headers_;
  int status_ = 0;
  std::chrono::milliseconds timeout_;
  bool head_;
  bool headSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool stream_ = false;  // holds a stream place
  bool onLoop_;
  uint64_t written_ = 0;
  std::string pending_;
  std::string_view sniff_;  // the first bytes, for a content type (event loop only)
  std::vector<Part> parts_;
  std::shared_ptr<PushSource> push_;
};

}  // namespace net::internal

}  // namespace vantle
