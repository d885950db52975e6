// keepalive_pool.h: idle HTTP connections kept for the next request to the same place.
//
// An HttpClient given a pool (ClientOptions::keepAlive) sends plain-HTTP requests without
// "Connection: close" and, once a reply was read to its end and the server keeps the
// connection, gives the connection to the pool instead of closing it; the next request to
// the same host and port (or pinned address) takes the newest one. At most `maxIdle`
// connections wait (past that the oldest is closed); one idle for `idleTimeout`, or closed
// or written to by the server meanwhile, is closed. HTTPS connections are never kept.
//
// A request on a reused connection that fails before any byte of the reply arrived (the
// server closed the connection just then) is sent again once, on a fresh connection, only
// when that cannot repeat its effect: nothing of it had been written, or its method is GET,
// HEAD, OPTIONS or TRACE and its body was not a stream already read from. A POST that was
// written whole is never sent again: its error goes to the caller.
//
//   auto pool = std::make_shared<KeepAlivePool>();
//   HttpClient client({.keepAlive = pool});
//   auto r = client.send({.url = "http://127.0.0.1:3847/v2/info"});
//   (void)(*r)->readAll(1 << 20);          // read to the end: the connection is kept
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace vantle {

struct KeepAliveOptions {
  size_t maxIdle = 16;
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
};

class KeepAlivePool {
 public:
  explicit KeepAlivePool(KeepAliveOptions options = {});
  // ~KeepAlivePool: closes every idle connection (ones in use close when their reply goes).
  ~KeepAlivePool();
  KeepAlivePool(const KeepAlivePool&) = delete;
  KeepAlivePool& operator=(const KeepAlivePool&) = delete;

  // idle: connections waiting for a request.
  size_t idle() const;

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantle
