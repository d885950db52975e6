#include "agent/platform/net/http_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include <variant>

#include "agent/platform/net/net_internal.h"

namespace vantle {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct ClientResponse::Session : std::enable_shared_from_this<ClientResponse::Session> {
  using Plain = beast::tcp_stream;
  using Secure = beast::ssl_stream<beast::tcp_stream>;

  explicit Session(asio::io_context& ioc) : strand(asio::make_strand(ioc)) {}

  asio::strand<asio::io_context::executor_type> strand;
  std::unique_ptr<Plain> plain;
  std::unique_ptr<Secure> secure;
  beast::flat_buffer buf;
  std::optional<http::response_parser<http::buffer_body>> parser;
  Clock::time_point deadline = Clock::time_point::max();
  bool aborted = false;  // stop token fired (strand)
  std::atomic<bool> failed{false};
  bool done = false;
  std::optional<std::stop_callback<std::function<void()>>> stopCb;

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  void abort() {
    aborted = true;
    error_code ec;
    lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
  }

  // onStrand: each operation started here is bounded by `deadline` or ends at abort.
  template <class T, class F>
  T onStrand(F start) {
    return net::blockingCall<T>(strand, std::move(start));
  }

  Error err(std::string_view op, error_code ec) {
    failed = true;
    if (aborted) return Error(fmt::format("{}: canceled", op), std::string(kCanceled));
    return net::netError(op, ec);
  }

  Status write(const std::string& bytes) {
    error_code ec = onStrand<error_code>([&](auto done) {
      if (aborted) return done(asio::error::operation_aborted);
      lowest().expires_at(deadline);
      auto cb = [done](error_code ec, size_t) { done(ec); };
      if (secure) {
        asio::async_write(*secure, asio::buffer(bytes), cb);
      } else {
        asio::async_write(*plain, asio::buffer(bytes), cb);
      }
    });
    if (ec) return std::unexpected(err("write request", ec));
    return {};
  }

  Status readHeader(bool head) {
    for (;;) {
      error_code ec = onStrand<error_code>([&](auto done) {
        if (aborted) return done(asio::error::operation_aborted);
        parser.emplace();
        parser->header_limit(1 << 20);
        parser->body_limit(boost::none);
        if (head) parser->skip(true);
        lowest().expires_at(deadline);
        auto cb = [done](error_code ec, size_t) { done(ec); };
        if (secure) {
          http::async_read_header(*secure, buf, *parser, cb);
        } else {
          http::async_read_header(*plain, buf, *parser, cb);
        }
      });
      if (ec) return std::unexpected(err("read reply", ec));
      int status = parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        // An interim reply (100 Continue): the real one follows.
        continue;
      }
      done = parser->is_done();
      return {};
    }
  }

  Result<size_t> readSome(char* data, size_t size) {
    for (;;) {
      if (done || size == 0) return size_t{0};
      auto [ec, got] = onStrand<std::pair<error_code, size_t>>([&](auto cb) {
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
        if (secure) {
          http::async_read_some(*secure, buf, *parser, h);
        } else {
          http::async_read_some(*plain, buf, *parser, h);
        }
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

  void close() {
    net::blockingRun(strand, [this] { abort(); });
  }
};

ClientResponse::~ClientResponse() {
  if (session) {
    session->stopCb.reset();
    session->close();
  }
}

Result<size_t> ClientResponse::read(char* data, size_t size) {
  if (!session) return size_t{0};
  return session->readSome(data, size);
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<ClientResponse>> HttpClient::send(ClientRequest req) const {
  auto url = net::parseUrl(req.url);
  if (!url) return std::unexpected(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme {:?}", url->scheme));
  }
  auto& ioc = net::ioContext(options_.pool ? *options_.pool : IoPool::shared());
  auto s = std::make_shared<ClientResponse::Session>(ioc);
  if (req.timeout.count() > 0) s->deadline = Clock::now() + req.timeout;
  std::shared_ptr<asio::ssl::context> ctx;
  if (url->secure) {
    auto c = net::clientContext(options_.tls);
    if (!c) return std::unexpected(c.error());
    ctx = *c;
    s->secure = std::make_unique<ClientResponse::Session::Secure>(s->strand, *ctx);
  } else {
    s->plain = std::make_unique<ClientResponse::Session::Plain>(s->strand);
  }
  if (req.stop.stop_possible()) {
    std::weak_ptr<ClientResponse::Session> weak = s;
    s->stopCb.emplace(req.stop, std::function<void()>([weak] {
                        if (auto p = weak.lock()) asio::post(p->strand, [p] { p->abort(); });
                      }));
  }
  std::string op = fmt::format("{} {}", req.method, req.url);
  // Dial and handshake.
  auto dialDeadline = std::min(s->deadline, Clock::now() + options_.dialTimeout);
  auto tlsBudget = options_.tlsTimeout;
  Status connected = s->onStrand<Status>([&](auto done) {
    if (s->aborted || req.stop.stop_requested()) return done(fail("canceled", std::string(kCanceled)));
    asio::co_spawn(
        s->strand,
        [&]() -> asio::awaitable<Status> {
          auto st = co_await net::dialTcp(s->lowest(), url->host, url->port,
                                          options_.pinnedAddress, dialDeadline);
          if (!st) co_return st;
          if (s->secure) {
            auto tlsDeadline = std::min(s->deadline, Clock::now() + tlsBudget);
            st = co_await net::tlsHandshake(*s->secure, url->host, tlsDeadline);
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
  // Request head.
  bool streamed = req.bodyReader != nullptr;
  std::optional<uint64_t> length;
  if (streamed) {
    length = req.contentLength;
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
             req.method == "PATCH") {
    length = req.body.size();
  }
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, url->target,
                                 url->hostHeader);
  for (const auto& [k, v] : req.headers) {
    if (equalsIgnoreCase(k, "Host") || equalsIgnoreCase(k, "Content-Length") ||
        equalsIgnoreCase(k, "Transfer-Encoding") || equalsIgnoreCase(k, "Connection")) {
      continue;
    }
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return fail(fmt::format("{}: invalid header {:?}", op, k));
    }
    head += fmt::format("{}: {}\r\n", k, v);
  }
  bool chunked = streamed && !length;
  if (length) head += fmt::format("Content-Length: {}\r\n", *length);
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "Connection: close\r\n\r\n";
  if (!streamed) head += req.body;
  Status wrote = s->write(head);
  if (wrote && streamed) {
    uint64_t sent = 0;
    std::string piece(32768, '\0');
    for (;;) {
      auto n = req.bodyReader->read(piece.data(), piece.size());
      if (!n) {
        s->close();
        return std::unexpected(n.error().wrap(op + ": read request body"));
      }
      if (*n == 0) break;
      sent += *n;
      if (length && sent > *length) {
        s->close();
        return fail(fmt::format("{}: request body longer than its declared length", op));
      }
      std::string out = chunked ? fmt::format("{:x}\r\n{}\r\n", *n, std::string_view(piece.data(), *n))
                                : std::string(piece.data(), *n);
      wrote = s->write(out);
      if (!wrote) break;
    }
    if (wrote && length && sent != *length) {
      s->close();
      return fail(fmt::format("{}: request body shorter than its declared length", op));
    }
    if (wrote && chunked) wrote = s->write("0\r\n\r\n");
  }
  // A server may answer early (and close) while the body is still being sent: its reply
  // still counts.
  auto got = s->readHeader(req.method == "HEAD");
  if (!got) {
    if (!wrote) return std::unexpected(wrote.error().wrap(op));
    return std::unexpected(got.error().wrap(op));
  }
  auto resp = std::make_unique<ClientResponse>();
  auto& msg = s->parser->get();
  resp->status = msg.result_int();
  for (const auto& f : msg) resp->headers.add(f.name_string(), f.value());
  if (auto cl = s->parser->content_length()) resp->contentLength = *cl;
  resp->session = std::move(s);
  return resp;
}

}  // namespace vantle
