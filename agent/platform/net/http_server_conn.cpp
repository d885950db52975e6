// The server's connection: its coroutine reads each request, serves it on the event loop
// or hands it to a handler thread, and writes what the event loop serves.
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "agent/platform/log.h"
#include "agent/platform/net/http_server_conn.h"

namespace vantle::net::internal {

namespace {

using namespace std::chrono_literals;

// TransferCoding: what a request's Transfer-Encoding fields (all of them, as one list) say.
enum class TransferCoding { kNone, kChunked, kUnsupported, kMalformed };

// transferCoding: only "chunked", once, is understood: any other coding (gzip and the
// like) would be passed on still coded, so it is refused (501) rather than ignored. A
// chunked that is not the last coding, in one field or across several, leaves the body's
// length unknown (RFC 9112, 6.3), as does chunked named twice: malformed (400).
TransferCoding transferCoding(const Headers& headers) {
  auto values = headers.values("Transfer-Encoding");
  if (values.empty()) return TransferCoding::kNone;
  int chunked = 0;
  bool other = false, afterChunked = false;
  for (std::string_view all : values) {
    for (;;) {
      size_t comma = all.find(',');
      std::string_view coding = all.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty() && chunked > 0) afterChunked = true;
      if (equalsIgnoreCase(coding, "chunked")) {
        ++chunked;
      } else if (!coding.empty()) {
        other = true;
      }
      if (comma == std::string_view::npos) break;
      all.remove_prefix(comma + 1);
    }
  }
  if (afterChunked || chunked > 1) return TransferCoding::kMalformed;
  if (other) return TransferCoding::kUnsupported;
  return chunked == 1 ? TransferCoding::kChunked : TransferCoding::kMalformed;
}

}  // namespace

void Conn::startBackgroundRead() {
  // After the body: a read that notices the client going away. Pipelined bytes are kept;
  // with the buffer nearly full of them there is no room to read more, and no need.
  if (bgPending || closed || buf.max_size() - buf.size() < 1024) return;
  bgPending = true;
  stream.expires_never();
  auto self = shared_from_this();
  stream.async_read_some(buf.prepare(1024), [self](error_code ec, size_t n) {
    self->bgPending = false;
    self->buf.commit(n);
    if (ec && ec != asio::error::operation_aborted && self->ex) {
      self->ex->broken = true;
      self->ex->keepAlive = false;
      self->ex->stop.request_stop();
    } else if (ec == asio::error::operation_aborted && !self->handlerDone && self->ex) {
      self->ex->stop.request_stop();
    }
    self->maybeWake();
  });
}

void Conn::maybeWake() {
  if (!handlerDone || woke) return;
  if (bgPending) {
    error_code ec;
    stream.socket().cancel(ec);
    return;
  }
  woke = true;
  doneTimer.cancel();
}

asio::awaitable<void> Conn::writeError(int status, std::string_view reason, std::string_view detail) {
  std::string body = detail.empty() ? fmt::format("{} {}", status, reason) : fmt::format("{} {}: {}", status, reason, detail);
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, reason, body.size(), body);
  stream.expires_after(srv->opts.writeTimeout);
  co_await asio::async_write(stream, asio::buffer(out), kTuple);
}

asio::awaitable<bool> Conn::drainBody() {
  // Discards what the handler left of the body, when small, to keep the connection.
  char scratch[16384];
  uint64_t total = 0;
  stream.expires_after(srv->opts.headerTimeout);
  while (!parser->is_done()) {
    auto& body = parser->get().body();
    body.data = scratch;
    body.size = sizeof scratch;
    body.more = true;
    auto [ec, n] = co_await http::async_read_some(stream, buf, *parser, kTuple);
    total += sizeof scratch - parser->get().body().size;
    parser->get().body().data = nullptr;
    if (ec && ec != http::error::need_buffer) co_return false;
    if (total > kMaxDrain) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Conn::lingerClose() {
  // Half-close, then read briefly, so that a client still sending its body sees our reply
  // instead of a reset.
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(1s);
  char scratch[16384];
  for (uint64_t total = 0; total < (1u << 20);) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (rec) break;
    total += n;
  }
  close();
}

asio::awaitable<error_code> Conn::waitForRequest(std::chrono::milliseconds timeout) {
  idle = true;
  idleDeadline = std::chrono::steady_clock::now() + timeout;
  armIdleTimer();
  // On the socket itself: the stream's own deadline would arm and cancel a timer per read.
  auto [ec, n] = co_await stream.socket().async_read_some(buf.prepare(4096), kTuple);
  buf.commit(n);
  idle = false;
  co_return ec;
}

void Conn::armIdleTimer() {
  if (idleArmed && idleTimer.expiry() <= idleDeadline) return;
  idleArmed = true;
  idleTimer.expires_at(idleDeadline);
  idleTimer.async_wait([weak = std::weak_ptr<Conn>(shared_from_this())](error_code ec) {
    auto c = weak.lock();
    if (!c || ec == asio::error::operation_aborted) return;  // closed, or set anew
    c->idleArmed = false;
    if (c->closed || !c->idle) return;  // the next wait arms it again
    if (std::chrono::steady_clock::now() < c->idleDeadline) return c->armIdleTimer();
    error_code ignored;
    c->stream.socket().cancel(ignored);  // the wait ends, and the connection with it
  });
}

asio::awaitable<void> Conn::run() {
  auto self = shared_from_this();  // the coroutine keeps its connection alive
  auto server = srv;
  bool first = true;
  bool linger = false;
  for (;;) {
    if (srv->stopping) break;
    // Each co_await stands alone: g++ 12 miscompiles one inside a condition.
    bool ready = co_await readHeader(first);
    if (!ready) break;
    first = false;
    auto e = co_await startExchange();
    if (!e) break;
    if (srv->opts.eventLoopRoutes && e->bodyDone && !e->expect100) {
      // A reply that needs no blocking work is written from here, taking no thread.
      bool keep = false;
      ex = e;
      bool served = co_await serveOnLoop(e, keep);
      ex.reset();
      if (served) {
        if (!keep || closed || srv->stopping) break;
        continue;
      }
      e->req.setPattern("");
    }
    bool again = co_await serveOnThread(e, linger);
    if (!again) break;
  }
  if (linger && !closed) co_await lingerClose();
  close();
  server->forget(self);
}

asio::awaitable<bool> Conn::readHeader(bool first) {
  auto& opts = srv->opts;
  if (buf.size() == 0) {
    auto ec = co_await waitForRequest(first ? opts.headerTimeout : opts.idleTimeout);
    if (ec || srv->stopping) co_return false;
  }
  parser.emplace();
  parser->header_limit(static_cast<uint32_t>(opts.maxHeaderBytes));
  parser->body_limit(boost::none);
  // A header already whole in the buffer, as it nearly always is, is parsed here; only
  // one still arriving takes a read.
  error_code ec;
  buf.consume(parser->put(buf.data(), ec));
  if (ec == http::error::need_more) {
    stream.expires_after(opts.headerTimeout);
    std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buf, *parser, kTuple);
  }
  if (!ec) co_return true;
  if (ec == http::error::header_limit) {
    co_await writeError(431, "Request Header Fields Too Large");
  } else if (ec != beast::error::timeout && ec != asio::error::eof &&
             ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
    co_await writeError(400, "Bad Request");
  }
  co_return false;
}

asio::awaitable<std::shared_ptr<Exchange>> Conn::startExchange() {
  auto& msg = parser->get();
  auto e = std::make_shared<Exchange>();
  e->conn = shared_from_this();
  Request& r = e->req;
  r.setMethod(std::string(msg.method_string()));
  e->http10 = msg.version() < 11;
  std::vector<std::string> hosts;
  for (const auto& f : msg) {
    r.headers().add(f.name_string(), f.value());
    if (f.name() == http::field::host) hosts.emplace_back(f.value());
  }
  bool badHost = hosts.size() > 1 || (hosts.empty() && !e->http10);
  TransferCoding coding = transferCoding(r.headers());
  if (coding == TransferCoding::kUnsupported) {
    co_await writeError(501, "Not Implemented", "unsupported transfer coding");
    co_return nullptr;
  }
  if (badHost || !r.setTarget(msg.target()) || coding == TransferCoding::kMalformed) {
    co_await writeError(400, "Bad Request");
    co_return nullptr;
  }
  // An absolute-form target names the host itself, in place of the Host header.
  r.setHost(!r.authority().empty() ? r.authority() : hosts.empty() ? "" : hosts.front());
  r.setRemoteAddr(remote);
  std::string expect = r.header("Expect");
  if (!expect.empty()) {
    if (!equalsIgnoreCase(expect, "100-continue") || e->http10) {
      co_await writeError(417, "Expectation Failed");
      co_return nullptr;
    }
    e->expect100 = true;
  }
  std::optional<uint64_t> length;
  if (parser->chunked()) {
    length = std::nullopt;
  } else if (auto cl = parser->content_length()) {
    length = *cl;
  } else {
    length = 0;
  }
  e->keepAlive = parser->keep_alive();
  e->bodyDone = parser->is_done();
  r.setBodyReader(std::make_unique<ConnBody>(*e), length);
  r.setStopToken(e->stop.get_token());
  co_return e;
}

asio::awaitable<bool> Conn::serveOnThread(const std::shared_ptr<Exchange>& e, bool& linger) {
  bool started = co_await startHandler(e);
  if (!started) {
    linger = !e->bodyDone;
    co_return false;
  }
  if (e->bodyDone) startBackgroundRead();
  if (!woke) co_await doneTimer.async_wait(kTuple);
  ex.reset();
  if (!e->keepAlive || e->broken || closed || srv->stopping) {
    linger = !e->bodyDone && !e->broken;
    co_return false;
  }
  if (e->bodyDone) co_return true;
  bool drained = co_await drainBody();
  co_return drained;
}

asio::awaitable<bool> Conn::startHandler(const std::shared_ptr<Exchange>& e) {
  ex = e;
  handlerDone = false;
  woke = false;
  doneTimer.expires_at(asio::steady_timer::time_point::max());
  bool full = false;
  {
    // The cap is counted here, where a place is given back the moment its handler
    // returns; the pool's own cap, a little higher, only backs it up.
    std::lock_guard lock(srv->mu);
    if (srv->stopping) e->stop.request_stop();
    full = srv->handlers >= srv->opts.maxHandlers;
    if (!full) ++srv->handlers;
  }
  if (full) {
    ex.reset();
    co_await writeError(503, "Service Unavailable", "too many requests in progress");
    co_return false;
  }
  if (auto st = srv->runHandler(e); !st) {
    // Too many requests at once, or no thread to serve this one: refuse it and close.
    srv->handlerEnded();
    ex.reset();
    bool full = st.error().is(kPoolFull);
    if (!full) logf("warning: http: cannot serve {}: {}", remote, st.error().message());
    co_await writeError(503, "Service Unavailable",
                        full ? "too many requests in progress" : "cannot start a handler");
    co_return false;
  }
  co_return true;
}

}  // namespace vantle::net::internal
