#include "agent/platform/net/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include <sys/socket.h>

#include <cerrno>
#include <variant>

#include "agent/platform/net/client_session.h"

namespace vantle {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

using Session = ClientResponse::Session;

void Session::abort() {
  aborted = true;
  closeSocket();
}

void Session::closeSocket() {
  error_code ec;
  idleTimer.cancel();
  lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  lowest().socket().close(ec);
}

bool Session::stillOpen() {
  if (!lowest().socket().is_open()) return false;
  char c;
  const ssize_t n = ::recv(lowest().socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Error Session::err(std::string_view op, error_code ec) {
  failed = true;
  lastError = ec;
  if (aborted) return Error(fmt::format("{}: canceled", op), std::string(kCanceled));
  return net::netError(op, ec);
}

void Session::startHeader(bool head, std::function<void(error_code)> done) {
  if (aborted) return done(asio::error::operation_aborted);
  parser.emplace();
  parser->header_limit(1 << 20);
  parser->body_limit(boost::none);
  if (head) parser->skip(true);
  lowest().expires_at(deadline);
  auto cb = [done = std::move(done)](error_code ec, size_t) { done(ec); };
  http::async_read_header(*stream, buf, *parser, std::move(cb));
}

Status Session::write(const std::string& bytes, bool thenHeader, bool head) {
  error_code ec = net::blockingCall<error_code>(strand, [&](auto done) {
    if (aborted) return done(asio::error::operation_aborted);
    if (fromPool) {
      // End the idle watch; a connection the server closed meanwhile is not written to.
      fromPool = false;
      ++watch;
      error_code ignored;
      idleTimer.cancel();
      lowest().socket().cancel(ignored);
      if (!stillOpen()) {
        closeSocket();
        return done(asio::error::not_connected);
      }
    }
    lowest().expires_at(deadline);
    auto cb = [this, done, thenHeader, head](error_code ec, size_t n) {
      written += n;
      if (ec || !thenHeader) return done(ec);
      // The reply's head is read in the same step: one hand-over fewer per request.
      startHeader(head, [this, done](error_code headerEc) {
        headerResult = headerEc;
        done({});
      });
    };
    asio::async_write(*stream, asio::buffer(bytes), cb);
  });
  if (ec) return std::unexpected(err("write request", ec));
  return {};
}

Status Session::readHeader(bool head) {
  for (;;) {
    error_code ec;
    if (headerResult) {
      ec = *headerResult;
      headerResult.reset();
    } else {
      ec = net::blockingCall<error_code>(strand, [&](auto done) { startHeader(head, done); });
    }
    if (ec) return std::unexpected(err("read reply", ec));
    int status = parser->get().result_int();
    if (status >= 100 && status < 200 && status != 101) {
      // An interim reply (100 Continue): the real one follows.
      continue;
    }
    done = parser->is_done();
    keepAlive = parser->keep_alive();
    return {};
  }
}

Result<size_t> Session::readSome(char* data, size_t size) {
  for (;;) {
    if (done || size == 0) return size_t{0};
    auto [ec, got] = net::blockingCall<std::pair<error_code, size_t>>(strand, [&](auto cb) {
      if (aborted) return cb({asio::error::operation_aborted, 0});
      auto& body = parser->get().body();
      body.data = data;
      body.size = size;
      body.more = true;
      lowest().expires_at(deadline);
      auto h = [this, size, cb](error_code ec, size_t) {
        size_t got = size - parser->get().body().size;
        parser->get().body().data = nullptr;
        if (ec == http::error::need_buffer) ec = {};
        if (!ec && parser->is_done()) done = true;
        cb({ec, got});
      };
      http::async_read_some(*stream, buf, *parser, h);
    });
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof) {
        // A body delimited by the end of the connection ends here.
        if (!parser->content_length() && !parser->chunked()) return size_t{0};
      }
      return std::unexpected(err("read reply body", ec));
    }
    if (got > 0) return got;
  }
}

void Session::close() {
  net::blockingRun(strand, [this] { abort(); });
}

bool Session::reusable() const {
  // A stopped request may have an abort on its way to the strand: checked first.
  return !stopToken.stop_requested() && !stream->tls() && done && keepAlive && !failed && !aborted && buf.size() == 0 &&
         !pool.expired();
}

namespace {

// replayable: a method whose repetition has no further effect.
bool replayable(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// closedBeforeReply: the connection ended before any byte of a reply came (the server
// closed a kept connection as the request went out).
bool closedBeforeReply(const Session& s) {
  const auto& ec = s.lastError;
  const bool closed = ec == http::error::end_of_stream || ec == asio::error::eof ||
                      ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                      ec == asio::error::not_connected;
  return closed && s.buf.size() == 0;
}

// RequestHead: the bytes before a request's body (followed by the body itself when it is
// not streamed), and how the body is framed.
struct RequestHead {
  std::string bytes;
  bool streamed = false;
  std::optional<uint64_t> length;  // the Content-Length sent, if any
  bool chunked = false;
};

// requestHead: the head of `req`, sent in absolute form through a plain proxy; fails for
// a header field that would break the framing.
Result<RequestHead> requestHead(const ClientRequest& req, const net::UrlParts& url, const std::optional<ProxyHop>& hop,
                                bool keep, const std::string& op) {
  // Through a proxy a plain request names its whole URL; a TLS one goes through a tunnel.
  const bool absolute = hop && !url.secure;
  RequestHead head;
  head.streamed = req.bodyReader != nullptr;
  if (head.streamed) {
    head.length = req.contentLength;
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
             req.method == "PATCH") {
    head.length = req.body.size();
  }
  std::string& out = head.bytes;
  out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method,
                    absolute ? url.scheme + "://" + url.hostHeader + url.target : url.target, url.hostHeader);
  if (absolute && !hop->authorization.empty()) out += fmt::format("Proxy-Authorization: {}\r\n", hop->authorization);
  for (const auto& [k, v] : req.headers) {
    if (equalsIgnoreCase(k, "Host") || equalsIgnoreCase(k, "Content-Length") ||
        equalsIgnoreCase(k, "Transfer-Encoding") || equalsIgnoreCase(k, "Connection")) {
      continue;
    }
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return fail(fmt::format("{}: invalid header {:?}", op, k));
    }
    out += fmt::format("{}: {}\r\n", k, v);
  }
  head.chunked = head.streamed && !head.length;
  if (head.length) out += fmt::format("Content-Length: {}\r\n", *head.length);
  if (head.chunked) out += "Transfer-Encoding: chunked\r\n";
  out += keep ? "\r\n" : "Connection: close\r\n\r\n";
  if (!head.streamed) out += req.body;
  return head;
}

// sendStreamedBody: copies the request's body reader to the connection, in chunks when
// its length is not declared. The outer error ends the request (the body could not be
// read or did not match its declared length); the inner status is the connection's write,
// whose failure may be retried. `bodyTouched` is set once the reader has been read from.
Result<Status> sendStreamedBody(Session& s, const ClientRequest& req, const RequestHead& head,
                                const std::string& op, bool& bodyTouched) {
  uint64_t sent = 0;
  std::string piece(32768, '\0');
  Status wrote;
  for (;;) {
    bodyTouched = true;
    auto n = req.bodyReader->read(piece.data(), piece.size());
    if (!n) {
      s.close();
      return std::unexpected(n.error().wrap(op + ": read request body"));
    }
    if (*n == 0) break;
    sent += *n;
    if (head.length && sent > *head.length) {
      s.close();
      return fail(fmt::format("{}: request body longer than its declared length", op));
    }
    std::string out = head.chunked ? fmt::format("{:x}\r\n{}\r\n", *n, std::string_view(piece.data(), *n))
                                   : std::string(piece.data(), *n);
    wrote = s.write(out);
    if (!wrote) break;
  }
  if (wrote && head.length && sent != *head.length) {
    s.close();
    return fail(fmt::format("{}: request body shorter than its declared length", op));
  }
  if (wrote && head.chunked) wrote = s.write("0\r\n\r\n");
  return wrote;
}

// responseOf: the response whose header `s` has just read; it reads the body from `s`.
std::unique_ptr<ClientResponse> responseOf(std::shared_ptr<Session> s) {
  auto resp = std::make_unique<ClientResponse>();
  auto& msg = s->parser->get();
  resp->status = msg.result_int();
  for (const auto& f : msg) resp->headers.add(f.name_string(), f.value());
  if (auto cl = s->parser->content_length()) resp->contentLength = *cl;
  resp->session = std::move(s);
  return resp;
}

}  // namespace

ClientResponse::~ClientResponse() {
  if (!session) return;
  session->stopCb.reset();
  auto pool = session->pool.lock();
  if (pool && session->reusable()) {
    pool->put(std::move(session));
  } else {
    session->close();
  }
}

Result<size_t> ClientResponse::read(char* data, size_t size) {
  if (!session) return size_t{0};
  return session->readSome(data, size);
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {
  // Without a shared cache the client loads each trust store once for its own dials.
  if (!options_.tls.contexts) options_.tls.contexts = std::make_shared<net::TlsContexts>();
}

Result<std::shared_ptr<Session>> HttpClient::dial(const ClientRequest& req, const net::UrlParts& url,
                                                  const std::optional<ProxyHop>& hop, const std::string& op) const {
  auto& ioc = net::ioContext(options_.pool ? *options_.pool : IoPool::shared());
  auto s = std::make_shared<Session>(ioc);
  if (req.timeout.count() > 0) s->deadline = Clock::now() + req.timeout;
  std::shared_ptr<asio::ssl::context> ctx;
  if (url.secure) {
    auto c = options_.tls.contexts->client(options_.tls);
    if (!c) return std::unexpected(c.error());
    ctx = *c;
    s->stream = std::make_unique<net::ws::ByteStream>(net::ws::makeTlsStream(s->strand, *ctx));
  } else {
    s->stream = std::make_unique<net::ws::ByteStream>(net::ws::makePlainStream(s->strand));
  }
  watchStop(*s, req.stop);
  auto dialDeadline = std::min(s->deadline, Clock::now() + options_.dialTimeout);
  auto tlsBudget = options_.tlsTimeout;
  Status connected = net::blockingCall<Status>(s->strand, [&](auto done) {
    if (s->aborted || req.stop.stop_requested()) return done(fail("canceled", std::string(kCanceled)));
    asio::co_spawn(
        s->strand,
        [&]() -> asio::awaitable<Status> {
          Status st;
          if (hop && url.secure) {
            st = co_await net::proxyConnect(s->lowest(), *hop, url.host, url.port, dialDeadline);
          } else if (hop) {
            st = co_await net::dialTcp(s->lowest(), hop->host, hop->port, "", dialDeadline);
          } else {
            st = co_await net::dialTcp(s->lowest(), url.host, url.port, options_.pinnedAddress, dialDeadline);
          }
          if (!st) co_return st;
          if (auto* tls = s->stream->tls()) {
            auto tlsDeadline = std::min(s->deadline, Clock::now() + tlsBudget);
            st = co_await net::tlsHandshake(*tls, url.host, tlsDeadline);
          }
          co_return st;
        },
        [done](std::exception_ptr e, Status st) {
          if (e) st = fail("dial: unexpected failure");
          done(std::move(st));
        });
  });
  if (!connected) {
    if (s->aborted) return fail(fmt::format("{}: canceled", op), std::string(kCanceled));
    return std::unexpected(connected.error().wrap(op));
  }
  return s;
}

void HttpClient::watchStop(Session& s, const std::stop_token& stop) {
  s.stopCb.reset();
  s.stopToken = stop;
  if (!stop.stop_possible()) return;
  std::weak_ptr<Session> weak = s.shared_from_this();
  s.stopCb.emplace(stop, std::function<void()>([weak] {
                     if (auto p = weak.lock()) asio::post(p->strand, [p] { p->abort(); });
                   }));
}

Result<std::shared_ptr<Session>> HttpClient::connection(const ClientRequest& req, const net::UrlParts& url,
                                                        const std::optional<ProxyHop>& hop, const std::string& op,
                                                        const std::string& key, bool keep, bool fresh,
                                                        bool& reused) const {
  std::shared_ptr<Session> s;
  if (!fresh) s = options_.keepAlive->state()->take(key);
  reused = s != nullptr;
  if (reused) {
    s->deadline = req.timeout.count() > 0 ? Clock::now() + req.timeout : Clock::time_point::max();
    s->written = 0;
    s->failed = false;
    s->done = false;
    s->lastError = {};
    watchStop(*s, req.stop);
    return s;
  }
  auto d = dial(req, url, hop, op);
  if (!d) return std::unexpected(d.error());
  s = std::move(*d);
  if (keep) {
    s->pool = options_.keepAlive->state();
    s->poolKey = key;
  }
  return s;
}

Result<std::unique_ptr<ClientResponse>> HttpClient::send(ClientRequest req) const {
  auto url = net::parseUrl(req.url);
  if (!url) return std::unexpected(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme {:?}", url->scheme));
  }
  std::string op = fmt::format("{} {}", req.method, req.url);
  std::optional<ProxyHop> hop;
  if (options_.pinnedAddress.empty()) {
    auto h = options_.proxy.hopFor(*url);
    if (!h) return std::unexpected(h.error().wrap(op));
    hop = std::move(*h);
  }
  const bool keep = options_.keepAlive && !url->secure && !hop;
  const std::string key = options_.pinnedAddress.empty() ? url->host + "|" + url->port
                                                         : url->host + "|" + options_.pinnedAddress;
  auto head = requestHead(req, *url, hop, keep, op);
  if (!head) return std::unexpected(head.error());

  bool bodyTouched = false;  // a streamed body was read from: it cannot be sent again
  bool fresh = !keep;        // after a failure on a kept connection, dial
  for (;;) {
    bool reused = false;
    auto connected = connection(req, *url, hop, op, key, keep, fresh, reused);
    if (!connected) return std::unexpected(connected.error());
    std::shared_ptr<Session> s = std::move(*connected);
    // canRetry: the failure cannot have reached a handler, or repeating it changes nothing.
    auto canRetry = [&] {
      if (!reused || s->aborted || req.stop.stop_requested() || Clock::now() >= s->deadline) return false;
      if (s->written == 0) return true;
      return replayable(req.method) && !bodyTouched && closedBeforeReply(*s);
    };
    s->headerResult.reset();
    Status wrote = s->write(head->bytes, !head->streamed, req.method == "HEAD");
    if (wrote && head->streamed) {
      auto sent = sendStreamedBody(*s, req, *head, op, bodyTouched);
      if (!sent) return std::unexpected(sent.error());
      wrote = *sent;
    }
    if (!wrote && canRetry()) {
      s->close();
      fresh = true;
      continue;
    }
    // A server may answer early (and close) while the body is still being sent: its reply
    // still counts.
    auto got = s->readHeader(req.method == "HEAD");
    if (!got) {
      if (canRetry()) {
        s->close();
        fresh = true;
        continue;
      }
      s->close();
      if (!wrote) return std::unexpected(wrote.error().wrap(op));
      return std::unexpected(got.error().wrap(op));
    }
    return responseOf(std::move(s));
  }
}

}  // namespace vantle
