#include "agent/platform/net/io_pool.h"

#include <openssl/crypto.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <thread>
#include <vector>

#include "agent/platform/log.h"
#include "agent/platform/net/net_internal.h"

namespace vantle {

struct IoPool::Impl {
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::vector<std::thread> threads;
};

IoPool::IoPool(int threads) : impl_(std::make_unique<Impl>()) {
  if (threads <= 0) {
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    threads = std::clamp(cores / 2, 2, 4);
  }
  for (int i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([this] {
      for (;;) {
        try {
          impl_->ioc.run();
          OPENSSL_thread_stop();  // this thread's TLS error state
          return;
        } catch (const std::exception& e) {
          logf("warning: event loop: {}", e.what());
        }
      }
    });
  }
}

IoPool::~IoPool() {
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
}

IoPool& IoPool::shared() {
  // OpenSSL first: its exit-time clean-up then runs after the pool's threads have ended.
  // Its base only: the configuration, ciphers and error strings (2 MB resident) load with
  // the first TLS context or digest, which an agent that never makes one does not pay for.
  // A call without any option returns at once, setting nothing up: the fork option, which
  // costs nothing, makes it register the clean-up.
  static const bool sslReady = OPENSSL_init_crypto(OPENSSL_INIT_ATFORK, nullptr) == 1;
  (void)sslReady;
  static IoPool pool;
  return pool;
}

namespace net {
boost::asio::io_context& ioContext(IoPool& pool) { return pool.impl().ioc; }
}  // namespace net

}  // namespace vantle
