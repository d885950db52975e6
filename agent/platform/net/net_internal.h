// net_internal.h: Asio-level pieces shared by the network .cpp files (never include it from
// a public header). Dialing and TLS set-up live in tls.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "agent/platform/error.h"
#include "agent/platform/log.h"
#include "agent/platform/net/io_pool.h"
#include "agent/platform/net/proxy.h"
#include "agent/platform/net/tls.h"

namespace vantle::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::io_context& ioContext(IoPool& pool);

// abandoned: what a blocking call gives when its operation was dropped without answering
// (an exception on the event loop unwound it) or did not answer within the call's bound.
inline boost::system::error_code abandoned(std::type_identity<boost::system::error_code>) {
  return asio::error::operation_aborted;
}
template <class U>
std::pair<boost::system::error_code, U> abandoned(std::type_identity<std::pair<boost::system::error_code, U>>) {
  return {asio::error::operation_aborted, U{}};
}
inline Error abandoned(std::type_identity<Error>) {
  return Error("event loop: operation abandoned", std::string(kCanceled));
}
inline Status abandoned(std::type_identity<Status>) { return std::unexpected(abandoned(std::type_identity<Error>{})); }
inline bool abandoned(std::type_identity<bool>) { return false; }

// CallState: the answer a blocking call waits for, given once.
template <class T>
struct CallState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool gaveUp = false;    // the waiter left: the operation must not start any more
  bool starting = false;  // the posted start runs: the waiter does not leave meanwhile
  void give(T v) {
    {
      std::lock_guard lock(mu);
      if (value) return;
      value.emplace(std::move(v));
    }
    cv.notify_all();
  }
};

// Reply: the callback a blocking call hands its operation. When its last copy goes without
// having been called, the call gets `abandoned` instead of waiting for ever.
template <class T>
class Reply {
 public:
  explicit Reply(std::shared_ptr<CallState<T>> state) : holder_(std::make_shared<Holder>(std::move(state))) {}
  void operator()(T v) const { holder_->state->give(std::move(v)); }

 private:
  struct Holder {
    explicit Holder(std::shared_ptr<CallState<T>> s) : state(std::move(s)) {}
    ~Holder() { state->give(abandoned(std::type_identity<T>{})); }
    std::shared_ptr<CallState<T>> state;
  };
  std::shared_ptr<Holder> holder_;
};

// kNoBound: a blocking call whose operation ends by itself or by a stop signal.
inline constexpr std::chrono::milliseconds kNoBound = std::chrono::milliseconds::max();

// blockingCall: how a blocking facade waits for the event loop. Runs `start` on `executor`
// with a callback that `start`, or the operation it begins, calls once with the result;
// waits for that call and gives its value. The operation should end by itself (a deadline
// on its stream, a timer); `bound`, set well past that, is the last resort of a wait whose
// event loop stopped answering. An operation dropped without an answer (an exception on
// the event loop) and a wait past `bound` give `abandoned`.
template <class T, class Executor, class Start>
T blockingCall(const Executor& executor, Start&& start, std::chrono::milliseconds bound = kNoBound) {
  auto state = std::make_shared<CallState<T>>();
  asio::post(executor, [&start, state, reply = Reply<T>(state)]() mutable {
    {
      std::lock_guard lock(state->mu);
      if (state->gaveUp) return;
      state->starting = true;
    }
    try {
      start(std::move(reply));
    } catch (const std::exception& e) {
      logf("warning: event loop: {}", e.what());
    } catch (...) {
      logf("warning: event loop: unknown exception");
    }
    {
      std::lock_guard lock(state->mu);
      state->starting = false;
    }
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  auto answered = [&] { return state->value.has_value(); };
  if (bound == kNoBound) {
    state->cv.wait(lock, answered);
  } else if (!state->cv.wait_for(lock, bound, answered)) {
    state->gaveUp = true;
    // `start` is the caller's, and so is what it uses: not before it has returned.
    state->cv.wait(lock, [&] { return !state->starting; });
    logf("warning: event loop did not answer within {} ms", bound.count());
    return abandoned(std::type_identity<T>{});
  }
  return std::move(*state->value);
}

// blockingRun: runs `fn` on `executor` and waits until it has returned.
template <class Executor, class Fn>
void blockingRun(const Executor& executor, Fn&& fn, std::chrono::milliseconds bound = kNoBound) {
  blockingCall<bool>(executor, [&](auto done) {
    fn();
    done(true);
  }, bound);
}

// Error from an Asio/Beast error code: "<op>: <message>", with kTimeout, kCanceled or
// kClosed codes where they apply.
Error netError(std::string_view op, const boost::system::error_code& ec);

// dialTcp: connects `stream` to host:port, or to `pinned` ("1.2.3.4:443") when not empty,
// before `deadline`.
asio::awaitable<Status> dialTcp(beast::tcp_stream& stream, const std::string& host,
                                const std::string& port, const std::string& pinned,
                                std::chrono::steady_clock::time_point deadline);

// proxyConnect: connects `stream` to the proxy `hop` and opens a CONNECT tunnel through it
// to host:port, before `deadline`; fails on any reply but 2xx.
asio::awaitable<Status> proxyConnect(beast::tcp_stream& stream, const ProxyHop& hop, const std::string& host,
                                     const std::string& port, std::chrono::steady_clock::time_point deadline);

// tlsHandshake: client handshake sending SNI `host` and verifying the chain and that the
// certificate names `host` (a name or an IP address), before `deadline`.
asio::awaitable<Status> tlsHandshake(beast::ssl_stream<beast::tcp_stream>& stream,
                                     const std::string& host,
                                     std::chrono::steady_clock::time_point deadline);

// URL parts of an http(s)/ws(s) URL.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // explicit or the scheme's default
  std::string target;  // path and query, "/" at least
  bool secure = false;
  std::string hostHeader;  // host[:port] as the Host header carries it
};
Result<UrlParts> parseUrl(std::string_view url);

}  // namespace vantle::net
