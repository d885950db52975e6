// http_server.h: the HTTP/1.1 server.
//
// Each listener accepts on the shared event loop; each connection reads requests with
// keep-alive under a header time-out (from the first byte of a request to the end of its
// header), an idle time-out (waiting for the next request) and a header size limit.
// A request runs its handler on a thread of its own, so a handler may block; it reads
// the body through Request::read/readBody and answers through the ResponseWriter, whose
// Write and Flush wait until the connection took the bytes, each write bounded by the
// write deadline. With eventLoopRoutes, a request without a body whose route never blocks
// is served by the connection's coroutine instead: the reply is kept whole (lasting bytes
// by view, not copied) and written from there, and a pushed stream (PushSource) is
// written from there as its source wakes it; neither takes a handler thread. A request's stopToken stops when the client goes away (after the body
// was read) or the server shuts down.
//
// At most maxHandlers requests are served at once and at most maxStreams of their replies
// are streams (a reply flushed before its handler returns, such as an event stream); a
// request past either cap gets a plain-text 503 and its connection closes, as does one for
// which no handler thread could be started. Idle connections hold no thread.
//
// Malformed requests get 400 and the connection closes (a Transfer-Encoding that does not
// name "chunked" exactly once among them); a Transfer-Encoding naming any other coding
// ("gzip, chunked") gets 501 and the connection closes; a header over the limit gets 431.
//
//   HttpServer server(router.handler());
//   auto port = server.listen("127.0.0.1:0");     // the bound port
//   ...
//   server.shutdown(std::chrono::seconds(5));
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/platform/error.h"
#include "agent/platform/net/handler_pool.h"
#include "agent/platform/net/http_types.h"
#include "agent/platform/net/io_pool.h"

namespace vantle {

// ServerOptions: time-outs, limits and caps of an HttpServer.
struct ServerOptions {
  // headerTimeout: from a request's first byte (or the connection's start) to its header's end.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  // idleTimeout: how long a kept-alive connection waits for its next request.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // bodyReadTimeout: how long one body read waits for more bytes.
  std::chrono::milliseconds bodyReadTimeout{std::chrono::seconds(120)};
  // writeTimeout: the default bound of one write to the connection (a handler may set
  // another with SetWriteDeadline).
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  // giveUpAfter: how long a handler thread waits for one read or write on its connection
  // before it gives up on the event loop and the connection is closed; zero: the
  // operation's own deadline and 30 s more (tests set it below the deadline to reach that).
  std::chrono::milliseconds giveUpAfter{0};
  // maxHeaderBytes: the largest request line plus header.
  size_t maxHeaderBytes = 65536;
  // acceptRetryMax: the longest pause before retrying a failed accept (descriptor
  // exhaustion); pauses start at 5 ms and double.
  std::chrono::milliseconds acceptRetryMax{std::chrono::seconds(1)};
  // maxHandlers: the most requests served at once.
  size_t maxHandlers = 128;
  // maxStreams: the most streamed replies open at once (a pushed stream costs a few
  // kilobytes and no thread; one flushed by its handler holds a handler thread too).
  size_t maxStreams = 4096;
  // handlerIdleTime: how long an unused handler thread is kept for the next request.
  std::chrono::milliseconds handlerIdleTime{std::chrono::seconds(60)};
  // spawnThread: how handler threads are started (default spawnThread; tests fail it).
  SpawnThread spawnThread{};
  // onServeError: called once when a listener stops serving because of an error.
  std::function<void(const Error&)> onServeError;
  // eventLoopRoutes: the handler is a Router (maybe behind guards that never block), whose
  // kEventLoop routes may run on the connection's own coroutine: each request without a
  // body is first given to the handler there, and goes to a handler thread only when the
  // router sends it on (Request::sendToThread). Off: every request takes a handler thread.
  bool eventLoopRoutes = false;
  // pool: the event loop to run on (default IoPool::shared()).
  IoPool* pool = nullptr;
};

// HttpServer: serves a Handler on any number of listeners; see the top of this file.
class HttpServer {
 public:
  explicit HttpServer(Handler handler, ServerOptions options = {});
  // ~HttpServer: shuts down (with a 5 s grace) when that was not done.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // listen: opens a TCP listener on "host:port" ("127.0.0.1:3847", "[::1]:0"; an IPv6
  // listener is IPv6-only) and starts serving it. Gives the bound port. Fails after
  // shutdown, for a malformed address and when the address cannot be bound.
  Result<int> listen(std::string_view address);

  // shutdown: stops accepting, closes idle connections, stops every request's token,
  // waits up to `grace` for handlers to return, then closes every connection and waits up
  // to 2 s more for the connections and handler threads to end (a handler still running
  // then is left behind with a warning). Later calls do nothing.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // activeConnections, activeHandlers, handlerThreads: current counts, for tests and
  // benchmarks (handler threads include idle ones kept for reuse).
  size_t activeConnections() const;
  size_t activeHandlers() const;
  size_t handlerThreads() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantle
