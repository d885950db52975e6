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
#include <future>
#include <memory>
#include <string>

#include "agent/platform/error.h"
#include "agent/platform/net/io_pool.h"
#include "agent/platform/net/proxy.h"
#include "agent/platform/net/tls.h"

namespace vantle::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::io_context& ioContext(IoPool& pool);

// blockingCall: how a blocking facade waits for the event loop. Runs `start` on `executor`
// with a callback that `start`, or the operation it begins, calls once with the result;
// waits for that call and gives its value. The operation must end by itself (a deadline
// on its stream, a timer): this wait has none of its own.
template <class T, class Executor, class Start>
T blockingCall(const Executor& executor, Start&& start) {
  std::promise<T> p;
  auto fut = p.get_future();
  asio::post(executor, [&] { start([&p](T v) { p.set_value(std::move(v)); }); });
  return fut.get();
}

// blockingRun: runs `fn` on `executor` and waits until it has returned.
template <class Executor, class Fn>
void blockingRun(const Executor& executor, Fn&& fn) {
  blockingCall<bool>(executor, [&](auto done) {
    fn();
    done(true);
  });
}

// Error from an Asio/Beast error code: "<op>: <message>", with kTimeout, kCanceled or
// kClosed codes where they apply.
Error netError(std::string_view op, const boost::system::error_code& ec);

// clientContext: the TLS client context for `options` (system store or a CA file),
// made once per CA file and shared.
Result<std::shared_ptr<asio::ssl::context>> clientContext(const TlsOptions& options);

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
