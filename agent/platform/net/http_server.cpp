#include "agent/platform/net/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>

#include "agent/platform/log.h"
#include "agent/platform/net/handler_pool.h"
#include "agent/platform/net/mime.h"
#include "agent/platform/net/net_internal.h"

namespace vantle {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Replies bigger than this, or flushed, are streamed in chunks; smaller ones are sent whole.
constexpr size_t kResponseBuffer = 16 * 1024;
// A handler that left this much of its body unread gets its connection closed instead.
constexpr uint64_t kMaxDrain = 256 * 1024;
// How long past an operation's own deadline a blocking wait still waits for the event loop.
constexpr auto kLoopGrace = std::chrono::milliseconds(30s);
// Pool places beyond the handler cap, for threads still returning from a finished handler.
constexpr size_t kPoolSlack = 16;
// After the grace of a shutdown: how long connections and handler threads may take to end.
constexpr auto kCloseWait = 2s;

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// TransferCoding: what a request's Transfer-Encoding fields (all of them, as one list) say.
enum class TransferCoding { kNone, kChunked, kUnsupported, kMalformed };

// transferCoding: only "chunked", once, is understood: any other coding (gzip and the
// like) would be passed on still coded, so it is refused rather than ignored.
TransferCoding transferCoding(const Headers& headers) {
  auto values = headers.values("Transfer-Encoding");
  if (values.empty()) return TransferCoding::kNone;
  int chunked = 0;
  bool other = false;
  for (std::string_view all : values) {
    for (;;) {
      size_t comma = all.find(',');
      std::string_view coding = all.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (equalsIgnoreCase(coding, "chunked")) {
        ++chunked;
      } else if (!coding.empty()) {
        other = true;
      }
      if (comma == std::string_view::npos) break;
      all.remove_prefix(comma + 1);
    }
  }
  if (other) return TransferCoding::kUnsupported;
  return chunked == 1 ? TransferCoding::kChunked : TransferCoding::kMalformed;
}

}  // namespace

namespace net::internal {

struct Conn;

// Exchange: one request and its reply, shared by the connection and the handler thread.
struct Exchange {
  std::shared_ptr<Conn> conn;
  Request req;
  std::stop_source stop;
  std::atomic<bool> keepAlive{true};
  std::atomic<bool> bodyDone{false};
  std::atomic<bool> broken{false};
  std::atomic<bool> continueSent{false};
  bool expect100 = false;
  bool http10 = false;
};

}  // namespace net::internal

using net::internal::Conn;
using net::internal::Exchange;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)), opts(std::move(o)),
        ioc(net::ioContext(opts.pool ? *opts.pool : IoPool::shared())),
        runner({.maxTasks = opts.maxHandlers + kPoolSlack,
                .idleTime = opts.handlerIdleTime,
                .spawn = opts.spawnThread}) {}

  Handler handler;
  ServerOptions opts;
  asio::io_context& ioc;
  mutable std::mutex mu;
  std::condition_variable cv;
  // stopping: set once, under mu, when shutdown begins; read anywhere without the lock.
  std::atomic<bool> stopping{false};
  bool done = false;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::set<std::shared_ptr<Conn>> conns;
  size_t handlers = 0;
  size_t streams = 0;
  HandlerPool runner;

  asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor);
  Status runHandler(std::shared_ptr<Exchange> ex);
  void handlerEnded() {
    std::lock_guard lock(mu);
    --handlers;
    cv.notify_all();
  }
  // beginStream, endStream: count the streamed replies open, refusing one past the cap.
  bool beginStream() {
    std::lock_guard lock(mu);
    if (streams >= opts.maxStreams) return false;
    ++streams;
    return true;
  }
  void endStream() {
    std::lock_guard lock(mu);
    --streams;
  }
  void forget(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(mu);
    conns.erase(conn);
    cv.notify_all();
  }
};

namespace net::internal {

// Conn: one accepted connection; its coroutine reads requests and hands each to a handler.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket s, std::shared_ptr<HttpServer::Impl> server)
      : stream(std::move(s)), srv(std::move(server)), doneTimer(stream.get_executor()),
        pushTimer(stream.get_executor()) {}

  beast::tcp_stream stream;
  std::shared_ptr<HttpServer::Impl> srv;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::buffer_body>> parser;
  std::string remote;
  // The fields below are touched on the connection's strand only.
  bool idle = false;
  bool closed = false;
  std::shared_ptr<Exchange> ex;
  bool bgPending = false;
  bool handlerDone = false;
  bool woke = false;
  asio::steady_timer doneTimer;
  // A pushed stream: its wait, whether a wake came, whether the client went away.
  asio::steady_timer pushTimer;
  bool pushing = false;
  bool pushWoken = false;
  bool pushGone = false;

  asio::awaitable<void> run();
  // serveOnLoop: runs the handler on this coroutine; false when it sent the request to a
  // thread. Otherwise writes the reply (and streams a pushed body); `keep` says whether the
  // connection may serve another request.
  asio::awaitable<bool> serveOnLoop(const std::shared_ptr<Exchange>& e, bool& keep);
  asio::awaitable<void> streamPush(std::shared_ptr<PushSource> source, bool chunked,
                                   std::chrono::milliseconds writeTimeout);
  void watchPeer();
  asio::awaitable<void> writeError(int status, std::string_view reason, std::string_view detail = {});
  asio::awaitable<bool> drainBody();
  asio::awaitable<void> lingerClose();
  void startBackgroundRead();
  void maybeWake();
  void close() {
    if (closed) return;
    closed = true;
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
};

namespace {

// runOnStrand: runs `start` on the connection's strand; `start` begins an operation whose
// completion calls the given callback once. Each is bounded by the stream's deadline,
// `deadline`; the wait gives up a while after it, should the event loop stop answering.
template <class T, class F>
T runOnStrand(Conn& c, std::chrono::milliseconds deadline, F start) {
  return net::blockingCall<T>(c.stream.get_executor(), std::move(start), deadline + kLoopGrace);
}

// ConnBody: reads a request body from its connection for the handler thread.
class ConnBody : public BodyReader {
 public:
  explicit ConnBody(Exchange& ex) : ex_(ex) {}

  Result<size_t> read(char* data, size_t size) override {
    if (size == 0) return size_t{0};
    for (;;) {
      if (ex_.bodyDone) return size_t{0};
      if (ex_.broken) return fail("read body: connection closed", std::string(kClosed));
      if (ex_.expect100 && !ex_.continueSent.exchange(true)) {
        auto st = sendContinue();
        if (!st) return std::unexpected(st.error());
      }
      Conn& c = *ex_.conn;
      auto timeout = c.srv->opts.bodyReadTimeout;
      auto [ec, got] = runOnStrand<std::pair<error_code, size_t>>(c, timeout, [&](auto done) {
        if (c.closed) return done({asio::error::not_connected, 0});
        auto& body = c.parser->get().body();
        body.data = data;
        body.size = size;
        body.more = true;
        c.stream.expires_after(timeout);
        http::async_read_some(c.stream, c.buf, *c.parser,
                              [&c, size, done](error_code ec, size_t) {
                                size_t got = size - c.parser->get().body().size;
                                c.parser->get().body().data = nullptr;
                                if (ec == http::error::need_buffer) ec = {};
                                if (!ec && c.parser->is_done()) {
                                  c.ex->bodyDone = true;
                                  c.startBackgroundRead();
                                }
                                done({ec, got});
                              });
      });
      if (ec) {
        // A malformed body leaves the connection writable for an error reply; a broken or
        // timed-out connection does not.
        if (ec.category() != http::make_error_code(http::error::bad_chunk).category() || ec == http::error::end_of_stream ||
            ec == http::error::partial_message) {
          ex_.broken = true;
        }
        ex_.keepAlive = false;
        return std::unexpected(net::netError("read body", ec));
      }
      if (got > 0) return got;
    }
  }

 private:
  Status sendContinue();
  Exchange& ex_;
};

// sendBytes: hands bytes to the connection and waits until written or failed.
Status sendBytes(Exchange& ex, const std::string& bytes, std::chrono::milliseconds timeout) {
  if (ex.broken) return fail("write: connection closed", std::string(kClosed));
  Conn& c = *ex.conn;
  error_code ec = runOnStrand<error_code>(c, timeout, [&](auto done) {
    if (c.closed) return done(asio::error::not_connected);
    c.stream.expires_after(timeout);
    asio::async_write(c.stream, asio::buffer(bytes), [done](error_code ec, size_t) { done(ec); });
  });
  if (ec) {
    ex.broken = true;
    ex.keepAlive = false;
    ex.stop.request_stop();
    return std::unexpected(net::netError("write", ec));
  }
  return {};
}

Status ConnBody::sendContinue() {
  return sendBytes(ex_, "HTTP/1.1 100 Continue\r\n\r\n", ex_.conn->srv->opts.writeTimeout);
}

// ConnWriter: the ResponseWriter of one exchange. On a handler thread it sends through the
// connection and waits. On the event loop (`onLoop`) it sends nothing: it keeps the reply,
// copied bytes and views of lasting ones, and a pushed stream, for the connection's
// coroutine to write once the handler has returned.
class ConnWriter : public ResponseWriter {
 public:
  explicit ConnWriter(Exchange& ex, bool onLoop = false)
      : ex_(ex), timeout_(ex.conn->srv->opts.writeTimeout), head_(ex.req.method() == "HEAD"),
        onLoop_(onLoop) {}
  ~ConnWriter() override {
    if (stream_) ex_.conn->srv->endStream();
  }
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
  }

  Status Write(std::string_view data) override {
    if (failed_) return failed();
    if (status_ == 0) WriteHeader(200);
    if (data.empty()) return {};
    if (!bodyAllowed(status_)) return fail("write: body not allowed for this status");
    written_ += data.size();
    if (head_) return {};
    pending_.append(data);
    if (!onLoop_ && pending_.size() >= kResponseBuffer) return send(false);
    return {};
  }

  Status WriteView(std::string_view data) override {
    if (!onLoop_) return Write(data);
    if (failed_) return failed();
    if (status_ == 0) WriteHeader(200);
    if (data.empty()) return {};
    if (!bodyAllowed(status_)) return fail("write: body not allowed for this status");
    if (written_ == 0) sniff_ = data.substr(0, 512);
    written_ += data.size();
    if (head_) return {};
    keepPending();
    parts_.push_back({{}, data});
    return {};
  }

  bool pushStream(std::shared_ptr<PushSource> source) override {
    if (!onLoop_ || headSent_ || failed_ || written_ > 0) return false;
    if (status_ == 0) WriteHeader(200);
    if (!ex_.conn->srv->beginStream()) {
      (void)refuseStream();
      source->ended();
      return true;
    }
    push_ = std::move(source);
    return true;
  }

  // EventLoopReply: what a handler run on the event loop left for the coroutine to write.
  struct Part {
    std::string owned;
    std::string_view view;  // a lasting view, when `owned` is empty
  };
  struct EventLoopReply {
    std::vector<Part> parts;                   // the head first
    std::shared_ptr<PushSource> push;          // a stream holding a stream place, or null
    bool chunked = false;                      // the stream's body goes in chunks
    std::chrono::milliseconds writeTimeout{};  // each write's bound
  };
  EventLoopReply takeReply() {
    EventLoopReply r;
    if (push_) {
      if (!failed_) {
        headSent_ = true;
        parts_.insert(parts_.begin(), Part{head(false), {}});
      }
      r.chunked = chunked_;
    } else {
      finish();
    }
    r.parts = std::move(parts_);
    r.push = std::move(push_);
    r.writeTimeout = timeout_;
    return r;
  }

  // Flush: the first Flush before the head went out makes the reply a stream, which takes
  // one of the server's stream places; without a free one the reply becomes a 503.
  Status Flush() override {
    if (onLoop_) return {};  // the coroutine writes the reply once the handler returned
    if (failed_) return failed();
    if (status_ == 0) WriteHeader(200);
    if (!headSent_ && !stream_) {
      if (!ex_.conn->srv->beginStream()) return refuseStream();
      stream_ = true;
    }
    return send(false);
  }

  void SetWriteDeadline(std::chrono::milliseconds timeout) override {
    timeout_ = timeout.count() > 0 ? timeout : ex_.conn->srv->opts.writeTimeout;
  }

  int status() const override { return status_; }

  // finish: sends what is left once the handler has returned.
  void finish() {
    if (failed_) return;
    if (status_ == 0) WriteHeader(200);
    (void)send(true);
  }

  bool headSent() const { return headSent_; }

 private:
  Status failed() const { return fail("write: connection closed", std::string(kClosed)); }

  Status refuseStream() {
    constexpr std::string_view kBody = "too many open streams\n";
    headers_ = Headers();
    headers_.set("Content-Type", "text/plain; charset=utf-8");
    headers_.set("X-Content-Type-Options", "nosniff");
    status_ = 503;
    written_ = kBody.size();
    pending_ = head_ ? "" : std::string(kBody);
    ex_.keepAlive = false;
    (void)send(true);
    failed_ = true;
    return fail(fmt::format("write: {} streams already open", ex_.conn->srv->opts.maxStreams),
                std::string(kPoolFull));
  }

  std::string head(bool final) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status_, statusText(status_));
    bool allowed = bodyAllowed(status_);
    if (allowed && !headers_.has("Content-Type") && written_ > 0 && !head_) {
      headers_.set("Content-Type", detectContentType(sniff_.empty() ? pending_ : sniff_));
    }
    bool declared = headers_.has("Content-Length");
    if (allowed && final && !declared) {
      // The whole reply is known: send its length instead of chunks.
      if (!head_ || written_ > 0) headers_.set("Content-Length", std::to_string(written_));
      declared = true;
    }
    if (!allowed) {
      headers_.del("Content-Length");
      headers_.del("Transfer-Encoding");
    }
    if (!headers_.has("Date")) headers_.set("Date", httpDate(std::chrono::system_clock::now()));
    bool unreadBody = !ex_.bodyDone;
    if (unreadBody) {
      auto len = ex_.req.contentLength();
      if ((ex_.expect100 && !ex_.continueSent) || !len || *len > kMaxDrain) ex_.keepAlive = false;
    }
    if (allowed && !declared && !head_) {
      if (ex_.http10) {
        ex_.keepAlive = false;  // the body ends with the connection
      } else {
        chunked_ = true;
        headers_.set("Transfer-Encoding", "chunked");
      }
    }
    if (!ex_.keepAlive || ex_.conn->srv->stopping.load()) {
      headers_.set("Connection", "close");
      ex_.keepAlive = false;
    } else if (ex_.http10) {
      headers_.set("Connection", "keep-alive");
    }
    for (const auto& [k, v] : headers_) {
      bool bad = k.find_first_of("\r\n:") != std::string::npos ||
                 v.find_first_of("\r\n") != std::string::npos;
      if (bad) continue;  // never let a value split the header
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  // keepPending: on the event loop, moves the copied bytes written so far into the reply.
  void keepPending() {
    if (pending_.empty()) return;
    parts_.push_back({std::move(pending_), {}});
    pending_.clear();
  }

  Status send(bool final) {
    if (onLoop_) {
      // Only the final send comes here: the whole reply is known, so its length is sent.
      if (!headSent_) {
        if (sniff_.empty() && !pending_.empty()) sniff_ = pending_;
        parts_.insert(parts_.begin(), Part{head(final), {}});
        headSent_ = true;
      }
      keepPending();
      return {};
    }
    std::string out;
    if (!headSent_) {
      out = head(final);
      headSent_ = true;
    }
    if (!pending_.empty()) {
      if (chunked_) {
        out += fmt::format("{:x}\r\n", pending_.size());
        out += pending_;
        out += "\r\n";
      } else {
        out += pending_;
      }
      pending_.clear();
    }
    if (final && chunked_) out += "0\r\n\r\n";
    if (out.empty()) return {};
    auto st = sendBytes(ex_, out, timeout_);
    if (!st) failed_ = true;
    return st;
  }

  Exchange& ex_;
  Headers headers_;
  int status_ = 0;
  std::chrono::milliseconds timeout_;
  bool head_;
  bool headSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool stream_ = false;  // holds a stream place
  bool onLoop_;
  uint64_t written_ = 0;
  std::string pending_;
  std::string_view sniff_;  // the first bytes, for a content type (event loop only)
  std::vector<Part> parts_;
  std::shared_ptr<PushSource> push_;
};

}  // namespace

void Conn::startBackgroundRead() {
  // After the body: a read that notices the client going away. Pipelined bytes are kept.
  if (bgPending || closed) return;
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

asio::awaitable<bool> Conn::serveOnLoop(const std::shared_ptr<Exchange>& e, bool& keep) {
  Request& r = e->req;
  ConnWriter w(*e, true);
  r.setOnEventLoop(true);
  try {
    srv->handler(r, w);
  } catch (const std::exception& x) {
    logf("http: panic serving {}: {}", remote, x.what());
    if (!r.sentToThread() && !w.headSent()) {
      w.Header() = Headers();
      writePlainError(w, 500, "Internal Server Error");
    }
  }
  r.setOnEventLoop(false);
  if (r.sentToThread()) co_return false;
  auto reply = w.takeReply();
  std::vector<asio::const_buffer> bufs;
  for (const auto& part : reply.parts) {
    bufs.push_back(part.owned.empty() ? asio::buffer(part.view) : asio::buffer(part.owned));
  }
  stream.expires_after(reply.writeTimeout);
  auto [ec, n] = co_await asio::async_write(stream, bufs, kTuple);
  keep = !ec && e->keepAlive && !reply.push;
  if (reply.push) {
    if (!ec && e->req.method() != "HEAD") {
      co_await streamPush(reply.push, reply.chunked, reply.writeTimeout);
    }
    srv->endStream();
    reply.push->setWake(nullptr);
    reply.push->ended();
  }
  co_return true;
}

void Conn::watchPeer() {
  // A streaming client sends nothing more: a read that ends tells that it went away.
  auto self = shared_from_this();
  stream.socket().async_read_some(buf.prepare(1024), [self](error_code ec, size_t) {
    if (!ec && !self->closed) return self->watchPeer();
    self->pushGone = true;
    self->pushTimer.cancel();
  });
}

asio::awaitable<void> Conn::streamPush(std::shared_ptr<PushSource> source, bool chunked,
                                       std::chrono::milliseconds writeTimeout) {
  pushing = true;
  pushGone = false;
  // One wake in flight at a time: a burst of frames costs one post, not one per frame.
  auto wakePending = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Conn> weak = shared_from_this();
  source->setWake([weak, wakePending, ex = stream.get_executor()] {
    if (wakePending->exchange(true)) return;
    asio::post(ex, [weak, wakePending] {
      wakePending->store(false);
      if (auto c = weak.lock()) {
        c->pushWoken = true;
        c->pushTimer.cancel();
      }
    });
  });
  watchPeer();
  std::string out;
  for (;;) {
    if (pushGone || closed || srv->stopping) break;
    pushWoken = false;
    out.clear();
    bool more = source->pull(out);
    if (!out.empty() && chunked) out = fmt::format("{:x}\r\n{}\r\n", out.size(), out);
    if (!more && chunked) out += "0\r\n\r\n";
    if (!out.empty()) {
      stream.expires_after(writeTimeout);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kTuple);
      if (ec) break;
    }
    if (!more) break;
    // Only a pull that found nothing waits: a capped batch may have left more behind.
    if (!out.empty() || pushWoken || pushGone) continue;
    pushTimer.expires_at(source->deadline());
    co_await pushTimer.async_wait(kTuple);
  }
  pushing = false;
}

asio::awaitable<void> Conn::run() {
  auto self = shared_from_this();  // the coroutine keeps its connection alive
  auto server = srv;
  auto& opts = srv->opts;
  bool first = true;
  bool linger = false;
  for (;;) {
    if (srv->stopping) break;
    if (buf.size() == 0) {
      // Wait for the next request's first byte.
      idle = true;
      stream.expires_after(first ? opts.headerTimeout : opts.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), kTuple);
      buf.commit(n);
      idle = false;
      if (ec || srv->stopping) break;
    }
    first = false;
    parser.emplace();
    parser->header_limit(static_cast<uint32_t>(opts.maxHeaderBytes));
    parser->body_limit(boost::none);
    stream.expires_after(opts.headerTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buf, *parser, kTuple);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await writeError(431, "Request Header Fields Too Large");
      } else if (ec != beast::error::timeout && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
        co_await writeError(400, "Bad Request");
      }
      break;
    }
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
      break;
    }
    if (badHost || !r.setTarget(msg.target()) || coding == TransferCoding::kMalformed) {
      co_await writeError(400, "Bad Request");
      break;
    }
    // An absolute-form target names the host itself, in place of the Host header.
    r.setHost(!r.authority().empty() ? r.authority() : hosts.empty() ? "" : hosts.front());
    r.setRemoteAddr(remote);
    std::string expect = r.header("Expect");
    if (!expect.empty()) {
      if (!equalsIgnoreCase(expect, "100-continue") || e->http10) {
        co_await writeError(417, "Expectation Failed");
        break;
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
    if (opts.eventLoopRoutes && e->bodyDone && !e->expect100) {
      // A reply that needs no blocking work is written from here, taking no thread.
      bool keep = false;
      ex = e;
      bool served = co_await serveOnLoop(e, keep);
      ex.reset();
      if (served) {
        if (!keep || closed || srv->stopping) break;
        continue;
      }
      r.setPattern("");
    }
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
      full = srv->handlers >= opts.maxHandlers;
      if (!full) ++srv->handlers;
    }
    if (full) {
      ex.reset();
      co_await writeError(503, "Service Unavailable", "too many requests in progress");
      linger = !e->bodyDone;
      break;
    }
    if (auto st = srv->runHandler(e); !st) {
      // Too many requests at once, or no thread to serve this one: refuse it and close.
      srv->handlerEnded();
      ex.reset();
      bool full = st.error().is(kPoolFull);
      if (!full) logf("warning: http: cannot serve {}: {}", remote, st.error().message());
      co_await writeError(503, "Service Unavailable",
                          full ? "too many requests in progress" : "cannot start a handler");
      linger = !e->bodyDone;
      break;
    }
    if (e->bodyDone) startBackgroundRead();
    if (!woke) co_await doneTimer.async_wait(kTuple);
    ex.reset();
    if (!e->keepAlive || e->broken || closed || srv->stopping) {
      linger = !e->bodyDone && !e->broken;
      break;
    }
    if (!e->bodyDone && !co_await drainBody()) break;
  }
  if (linger && !closed) co_await lingerClose();
  close();
  server->forget(self);
}

}  // namespace net::internal

using net::internal::ConnWriter;

Status HttpServer::Impl::runHandler(std::shared_ptr<Exchange> ex) {
  return runner.submit([self = shared_from_this(), ex]() mutable {
    {
      ConnWriter w(*ex);
      try {
        self->handler(ex->req, w);
      } catch (const std::exception& e) {
        logf("http: panic serving {}: {}", ex->req.remoteAddr(), e.what());
        if (!w.headSent()) {
          w.Header() = Headers();
          writePlainError(w, 500, "Internal Server Error");
        } else {
          ex->keepAlive = false;
        }
      } catch (...) {
        logf("http: panic serving {}", ex->req.remoteAddr());
        ex->keepAlive = false;
      }
      w.finish();
    }
    auto conn = ex->conn;
    asio::post(conn->stream.get_executor(), [conn] {
      conn->handlerDone = true;
      conn->maybeWake();
    });
    self->handlerEnded();
  });
}

asio::awaitable<void> HttpServer::Impl::acceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
  auto self = shared_from_this();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(asio::make_strand(ioc), kTuple);
    if (ec) {
      if (stopping) co_return;
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      bool retry = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                   ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
                   ec.value() == ENFILE || ec.value() == EMFILE || ec == asio::error::interrupted;
      if (!retry) {
        logf("warning: http: accept stopped: {}", ec.message());
        if (opts.onServeError) opts.onServeError(net::netError("accept", ec));
        co_return;
      }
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

Result<int> HttpServer::listen(std::string_view address) {
  std::string text(address);
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return fail(fmt::format("listen {}: missing port", text));
  std::string host = text.substr(0, colon);
  std::string portText = text.substr(colon + 1);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  int port = 0;
  auto [ptr, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || ptr != portText.data() + portText.size() || port < 0 || port > 65535) {
    return fail(fmt::format("listen {}: bad port", text));
  }
  error_code ec;
  auto addr = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return fail(fmt::format("listen {}: bad address", text));
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return fail(fmt::format("listen {}: server closed", text));
  }
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(impl_->ioc));
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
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
