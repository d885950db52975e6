// client_session.h: one HTTP client connection and the exchange on it, shared by
// http_client.cpp and keepalive_pool.cpp (never include it from a public header).
//
// Every socket operation runs on the session's strand; the blocking caller waits for it.
// A session taken from the keep-alive pool still has the pool's idle watch on it; the
// first write stops that watch and checks that the server has not closed the connection
// meanwhile.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>

#include "agent/platform/net/byte_stream.h"
#include "agent/platform/net/http_client.h"
#include "agent/platform/net/keepalive_pool.h"
#include "agent/platform/net/net_internal.h"

namespace vantle {

struct ClientResponse::Session : std::enable_shared_from_this<ClientResponse::Session> {
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;

  // The read buffer starts large: Beast reads at most its free room (512 bytes at least) per
  // socket read, and each read of a body is one hop to the strand and back.
  explicit Session(net::asio::io_context& ioc) : strand(net::asio::make_strand(ioc)), idleTimer(strand) {
    buf.reserve(size_t{1} << 16);
  }

  net::asio::strand<net::asio::io_context::executor_type> strand;
  // Plain TCP or TLS behind one type, so the reads and writes below compile once.
  std::unique_ptr<net::ws::ByteStream> stream;
  net::beast::flat_buffer buf;
  std::optional<net::beast::http::response_parser<net::beast::http::buffer_body>> parser;
  Clock::time_point deadline = Clock::time_point::max();
  bool aborted = false;  // stop token fired (strand)
  std::atomic<bool> failed{false};
  bool done = false;
  std::optional<std::stop_callback<std::function<void()>>> stopCb;
  std::stop_token stopToken;  // the current request's; once stopped, never reused

  // Keep-alive: where the connection goes back to, under which key; whether the reply
  // lets it stay open; the bytes of the current request written so far.
  std::weak_ptr<KeepAlivePool::State> pool;
  std::string poolKey;
  bool keepAlive = false;
  bool fromPool = false;  // taken from the pool: the next write stops the idle watch first
  uint64_t written = 0;
  error_code lastError;  // of the last failed operation
  std::optional<error_code> headerResult;  // the head read that a write started
  net::asio::steady_timer idleTimer;
  uint64_t watch = 0;  // bumped when the idle watch ends; its handlers compare (strand)

  net::beast::tcp_stream& lowest() { return stream->tcp(); }

  void abort();
  // closeSocket: closes without marking the session stopped (strand).
  void closeSocket();
  // stillOpen: no end of stream, error or stray byte waits on the idle socket (strand).
  bool stillOpen();

  Error err(std::string_view op, error_code ec);
  // write: writes `bytes`; with `thenHeader`, starts reading the reply's head once they
  // are out, in the same step, leaving its result for readHeader.
  Status write(const std::string& bytes, bool thenHeader = false, bool head = false);
  void startHeader(bool head, std::function<void(error_code)> done);  // strand
  Status readHeader(bool head);
  Result<size_t> readSome(char* data, size_t size);
  void close();
  // reusable: the reply was read to its end and the connection may carry another request.
  bool reusable() const;
};

// The pool's side, used by the client (keepalive_pool.cpp).
struct KeepAlivePool::State : std::enable_shared_from_this<KeepAlivePool::State> {
  using SessionPtr = std::shared_ptr<ClientResponse::Session>;
  explicit State(KeepAliveOptions o) : options(o) {}

  // take: the newest idle connection under `key`, or null.
  SessionPtr take(const std::string& key);
  // put: keeps `s` for the next request to its key, closing the oldest past the cap.
  void put(SessionPtr s);
  // drop: forgets `s` (idle too long, or closed by the server) and closes it (strand).
  void drop(const SessionPtr& s);
  void closeAll();
  size_t idle() const;

  KeepAliveOptions options;
  mutable std::mutex mu;
  std::deque<SessionPtr> sessions;  // oldest first
};

}  // namespace vantle
