// io_pool.h: the event loop that owns every socket and timer of the network layer.
//
// One process-wide pool (IoPool::shared()) runs one io_context on a few threads; the HTTP
// server, the HTTP client and the WebSocket client use it unless given another pool. Tests
// may make their own. Destroying a pool stops its loop and joins its threads.
//
//   HttpServer server(handler);             // runs on IoPool::shared()
#pragma once

#include <memory>

namespace vantle {

// IoPool: an event loop and the threads that run it.
class IoPool {
 public:
  // IoPool: starts `threads` loop threads (0: two to four, by the machine's cores).
  explicit IoPool(int threads = 0);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // shared: the process-wide pool, started on first use, stopped at exit.
  static IoPool& shared();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantle
