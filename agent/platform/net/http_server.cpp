/*
 * Accepts TCP connections, runs their requests on a pool of handler threads and brings both to an
 * end at shutdown. Socket work happens on strands: one for a listener and one for each accepted
 * connection. A handler runs on a pool thread and reports back by posting to its connection's
 * strand. The set of open connections, the handler count and the stop flags belong to a shared
 * Impl guarded by a mutex; coroutines and timers hold shared pointers to it, so it outlives the
 * HttpServer object while they run.
 */
#include "agent/platform/net/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <charconv>

#include "agent/platform/log.h"
#include "agent/platform/memory.h"
#include "agent/platform/net/http_server_conn.h"

namespace vantle {
namespace {

namespace asio = boost::asio;
using net::internal::tcp;
using boost::system::error_code;
using net::internal::kLoopGrace;
using net::internal::kTuple;
using namespace std::chrono_literals;

// After the grace of a shutdown: how long connections and handler threads may take to end.
constexpr auto kCloseWait = 2s;
// How long after a connection closes its memory is given back: the connections that close
// meanwhile join the same pass over the heap.
constexpr auto kReturnMemoryDelay = 1s;

// An IPv6 address goes in brackets so that the port's colon stays distinct: ::1 with port 80 gives
// "[::1]:80".
std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

using net::internal::Conn;
using net::internal::ConnWriter;
using net::internal::Exchange;

// Whoever finds the flag clear starts the timer; calls during the delay return at once and share
// that pass. The completion captures the timer itself, as destroying it would cancel the wait.
void HttpServer::Impl::returnMemorySoon() {
  if (trimPending.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(ioc, kReturnMemoryDelay);
  timer->async_wait([self = shared_from_this(), timer](error_code) {
    // Cleared before the heap pass, so a connection that closes while the pass runs can schedule
    // another.
    self->trimPending = false;
    returnFreeMemory();
  });
}

// Queues the handler and returns the runner's status, so a refused submission reaches the caller.
// The task holds the exchange, which keeps request and connection alive until the handler is
// through.
Status HttpServer::Impl::runHandler(std::shared_ptr<Exchange> ex) {
  return runner.submit([self = shared_from_this(), ex]() mutable {
    {
      ConnWriter w(*ex);
      try {
        self->handler(ex->req, w);
      } catch (const std::exception& e) {
        logf("http: panic serving {}: {}", ex->req.remoteAddr(), e.what());
        if (!w.headSent()) {
          // Drops what the handler had set, since a Content-Length or Content-Type meant for its
          // own reply would misdescribe the error text.
          w.Header() = Headers();
          writePlainError(w, 500, "Internal Server Error");
        } else {
          // Part of a reply is already out and a 500 can't replace it, so the connection must not
          // carry another request.
          ex->keepAlive = false;
        }
      } catch (...) {
        logf("http: panic serving {}", ex->req.remoteAddr());
        ex->keepAlive = false;
      }
      // Reached after a normal return and after a caught exception alike. The writer's scope
      // closes before handlerDone is posted, so the connection isn't woken while a writer still
      // refers to the exchange.
      w.finish();
    }
    auto conn = ex->conn;
    // handlerDone belongs to the connection's strand, so it is set there and not from this pool
    // thread.
    asio::post(conn->stream.get_executor(), [conn] {
      conn->handlerDone = true;
      conn->maybeWake();
    });
    self->handlerEnded();
  });
}

// Accepts until the acceptor is closed or fails for good. Errors arrive as values through kTuple,
// and `self` keeps the Impl alive across suspensions.
asio::awaitable<void> HttpServer::Impl::acceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
  auto self = shared_from_this();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // The new socket gets a strand of its own, so connections run in parallel while the work of
    // one stays serialized.
    auto [ec, sock] = co_await acceptor->async_accept(asio::make_strand(ioc), kTuple);
    if (ec) {
      if (stopping) co_return;
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Shortages of descriptors or memory and peers that gave up early can pass, so these keep
      // the listener going.
      bool retry = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                   ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
                   ec.value() == ENFILE || ec.value() == EMFILE || ec == asio::error::interrupted;
      if (!retry) {
        logf("warning: http: accept stopped: {}", ec.message());
        if (opts.onServeError) opts.onServeError(net::netError("accept", ec));
        co_return;
      }
      // Successive failures wait 5, 10, 20 ms and so on up to acceptRetryMax; an accepted
      // connection resets the wait. Without it, a lack of descriptors would make this loop spin.
      backoff = backoff.count() == 0 ? 5ms : std::min(backoff * 2, opts.acceptRetryMax);
      logf("http: Accept error: {}; retrying in {}ms", ec.message(), backoff.count());
      asio::steady_timer t(acceptor->get_executor(), backoff);
      co_await t.async_wait(kTuple);
      continue;
    }
    backoff = 0ms;
    std::shared_ptr<Conn> conn;
    try {
      error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      sock.non_blocking(true, ignored);  // a reply is first written at once, never waiting
      auto remote = sock.remote_endpoint(ignored);
      conn = std::make_shared<Conn>(std::move(sock), self);
      conn->remote = endpointText(remote);
    } catch (const std::exception& e) {
      // One connection that cannot be set up (memory) never stops the listener.
      logf("warning: http: cannot take a connection: {}", e.what());
      continue;
    }
    {
      std::lock_guard lock(mu);
      // Checked under the lock that shutdown() holds while setting the flag and copying the set: a
      // connection is either in that copy or closed here.
      if (stopping) {
        conn->close();
        co_return;
      }
      conns.insert(conn);
    }
    asio::co_spawn(conn->stream.get_executor(), conn->run(), [conn](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        logf("http: connection: {}", x.what());
      } catch (...) {
        logf("http: connection: unknown exception");
      }
      conn->close();  // never leave the socket open behind a failed connection
      conn->srv->forget(conn);
    });
  }
}

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() { shutdown(); }

// Takes a numeric address and a port; host names aren't resolved, so "localhost:80" fails. Port 0
// lets the system choose, and the result is the port actually bound.
Result<int> HttpServer::listen(std::string_view address) {
  std::string text(address);
  // The last colon splits the text, so "[::1]:8080" gives "[::1]" and "8080"; the brackets are
  // then removed.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return fail(fmt::format("listen {}: missing port", text));
  std::string host = text.substr(0, colon);
  std::string portText = text.substr(colon + 1);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  int port = 0;
  auto [ptr, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The number must use up the whole text: "80x" and an empty port are refused, as is 65536.
  if (perr != std::errc() || ptr != portText.data() + portText.size() || port < 0 || port > 65535) {
    return fail(fmt::format("listen {}: bad port", text));
  }
  error_code ec;
  // An empty host, as in ":8080", means all IPv4 interfaces.
  auto addr = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return fail(fmt::format("listen {}: bad address", text));
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return fail(fmt::format("listen {}: server closed", text));
  }
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(impl_->ioc));
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  // The numeric code is kept for system errors alone; other categories number theirs differently,
  // so they pass 0.
  auto wrap = [&](const error_code& e) {
    return std::unexpected(Error(fmt::format("listen tcp {}: {}", text, e.message()), "",
                                 e.category() == boost::system::system_category() ? e.value() : 0));
  };
  if (acceptor->open(ep.protocol(), ec); ec) return wrap(ec);
  if (addr.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor->bind(ep, ec); ec) return wrap(ec);
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) return wrap(ec);
  int bound = acceptor->local_endpoint(ec).port();
  {
    std::lock_guard lock(impl_->mu);
    impl_->acceptors.push_back(acceptor);
  }
  asio::co_spawn(acceptor->get_executor(), impl_->acceptLoop(acceptor),
                 [impl = impl_, text](std::exception_ptr e) {
                   if (!e) return;
                   std::string what = "unknown exception";
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     what = x.what();
                   } catch (...) {
                   }
                   // Never silently: the listener is gone, and the start-up must hear of it.
                   logf("warning: http: listener {} stopped: {}", text, what);
                   if (impl->opts.onServeError) impl->opts.onServeError(Error("accept: " + what));
                 });
  return bound;
}

// Stops in stages: close the listeners, ask running requests to stop, wait up to `grace` for
// handlers, then close what remains. A repeated call returns at once, so the destructor adds
// nothing after an explicit shutdown.
void HttpServer::shutdown(std::chrono::milliseconds grace) {
  auto& s = *impl_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(s.mu);
    if (s.done) return;
    s.done = true;
    s.stopping = true;
    acceptors = s.acceptors;
    conns.assign(s.conns.begin(), s.conns.end());
  }
  for (auto& a : acceptors) {
    net::blockingRun(a->get_executor(), [&] {
      error_code ec;
      a->close(ec);
    }, kLoopGrace);
  }
  // Close idle connections; tell running requests to stop.
  for (auto& c : conns) {
    // Posted because idle, pushing and the current exchange are connection state used on its
    // strand. A connection busy with an ordinary request stays open here, so its reply can still
    // go out within the grace.
    asio::post(c->stream.get_executor(), [c] {
      if (c->ex) c->ex->stop.request_stop();
      if (c->idle || c->pushing) c->close();
      c->pushTimer.cancel();
    });
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_until(lock, deadline, [&] { return s.handlers == 0; });
    // Copied afresh, as connections may have ended during the wait.
    conns.assign(s.conns.begin(), s.conns.end());
  }
  for (auto& c : conns) {
    asio::post(c->stream.get_executor(), [c] { c->close(); });
  }
  // Handlers that outlived the grace now see every write fail; give them a moment more.
  auto end = std::chrono::steady_clock::now() + kCloseWait;
  {
    std::unique_lock lock(s.mu);
    if (!s.cv.wait_until(lock, end, [&] { return s.conns.empty(); })) {
      logf("warning: http: {} connections still open after shutdown", s.conns.size());
    }
  }
  // The runner gets what is left of kCloseWait: if connections took 1.5 s to go, 500 ms remain. A
  // spent or negative remainder becomes 100 ms.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  s.runner.stop(std::max(left, std::chrono::milliseconds(100)));
}

size_t HttpServer::activeConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

size_t HttpServer::activeHandlers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handlers;
}

size_t HttpServer::handlerThreads() const { return impl_->runner.threads(); }

}  // namespace vantle
