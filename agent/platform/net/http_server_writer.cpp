// What a handler reads and writes through: the request body, the reply's writer, and the
// blocking hand-over of each of their socket operations to the connection's strand.
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cstring>

#include "agent/platform/net/http_server_conn.h"
#include "agent/platform/net/mime.h"

namespace vantle::net::internal {

namespace {

// Replies bigger than this, or flushed, are streamed in chunks; smaller ones are sent whole.
constexpr size_t kResponseBuffer = 16 * 1024;

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// runOnStrand: runs `start` on the connection's strand; `start` begins an operation whose
// completion calls the given callback once. Each is bounded by the stream's deadline,
// `deadline`; the wait gives up a while after it (or after the server's giveUpAfter),
// should the event loop stop answering. The operation may then still run, so what it uses
// must be its own or the connection's, never the caller's; and the connection is reset
// on its strand, which ends the operation.
template <class T, class F>
T runOnStrand(Conn& c, std::chrono::milliseconds deadline, F start) {
  auto bound = c.srv->opts.giveUpAfter.count() > 0 ? c.srv->opts.giveUpAfter : deadline + kLoopGrace;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  T result = net::blockingCall<T>(c.stream.get_executor(), [&](auto done) {
    start([answered, done = std::move(done)](T v) {
      answered->store(true);
      done(std::move(v));
    });
  }, bound);
  if (!answered->load()) {
    // Reset, not closed in order: what the operation left queued would otherwise still go
    // out, as slowly as the client that stalled it reads.
    asio::post(c.stream.get_executor(), [conn = c.shared_from_this()] {
      error_code ec;
      conn->stream.socket().set_option(tcp::socket::linger(true, 0), ec);
      conn->close();
    });
  }
  return result;
}

// sendBytes: hands bytes to the connection and waits until written or failed.
Status sendBytes(Exchange& ex, std::shared_ptr<const std::string> bytes, std::chrono::milliseconds timeout) {
  if (ex.broken) return fail("write: connection closed", std::string(kClosed));
  Conn& c = *ex.conn;
  error_code ec = runOnStrand<error_code>(c, timeout, [&](auto done) {
    if (c.closed) return done(asio::error::not_connected);
    c.stream.expires_after(timeout);
    auto view = asio::buffer(*bytes);
    asio::async_write(c.stream, view, [conn = c.shared_from_this(), bytes, done](error_code ec, size_t) {
      done(ec);
    });
  });
  if (ec) {
    ex.broken = true;
    ex.keepAlive = false;
    ex.stop.request_stop();
    return std::unexpected(net::netError("write", ec));
  }
  return {};
}

}  // namespace

Result<size_t> ConnBody::read(char* data, size_t size) {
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
    size_t want = std::min(size, kBodyChunk);
    auto [ec, got] = runOnStrand<std::pair<error_code, size_t>>(c, timeout, [&](auto done) {
      if (c.closed) return done({asio::error::not_connected, 0});
      if (c.bodyChunk.empty()) c.bodyChunk.resize(kBodyChunk);
      auto& body = c.parser->get().body();
      body.data = c.bodyChunk.data();
      body.size = want;
      body.more = true;
      c.stream.expires_after(timeout);
      http::async_read_some(c.stream, c.buf, *c.parser,
                            [conn = c.shared_from_this(), want, done](error_code ec, size_t) {
                              size_t got = want - conn->parser->get().body().size;
                              conn->parser->get().body().data = nullptr;
                              if (ec == http::error::need_buffer) ec = {};
                              if (!ec && conn->parser->is_done()) {
                                conn->ex->bodyDone = true;
                                conn->startBackgroundRead();
                              }
                              done({ec, got});
                            });
    });
    // Answered, the operation is over: the bytes are the handler's to take.
    if (got > 0) std::memcpy(data, ex_.conn->bodyChunk.data(), got);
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

Status ConnBody::sendContinue() {
  return sendBytes(ex_, std::make_shared<const std::string>("HTTP/1.1 100 Continue\r\n\r\n"),
                   ex_.conn->srv->opts.writeTimeout);
}

ConnWriter::ConnWriter(Exchange& ex, bool onLoop)
    : ex_(ex), timeout_(ex.conn->srv->opts.writeTimeout), head_(ex.req.method() == "HEAD"),
      onLoop_(onLoop) {}

ConnWriter::~ConnWriter() {
  if (stream_) ex_.conn->srv->endStream();
}

Status ConnWriter::failed() const { return fail("write: connection closed", std::string(kClosed)); }

void ConnWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
}

Status ConnWriter::Write(std::string_view data) {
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

Status ConnWriter::WriteView(std::string_view data) {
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

bool ConnWriter::pushStream(std::shared_ptr<PushSource> source) {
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

ConnWriter::EventLoopReply ConnWriter::takeReply() {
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

Status ConnWriter::Flush() {
  if (onLoop_) return {};  // the coroutine writes the reply once the handler returned
  if (failed_) return failed();
  if (status_ == 0) WriteHeader(200);
  if (!headSent_ && !stream_) {
    if (!ex_.conn->srv->beginStream()) return refuseStream();
    stream_ = true;
  }
  return send(false);
}

void ConnWriter::SetWriteDeadline(std::chrono::milliseconds timeout) {
  timeout_ = timeout.count() > 0 ? timeout : ex_.conn->srv->opts.writeTimeout;
}

void ConnWriter::finish() {
  if (failed_) return;
  if (status_ == 0) WriteHeader(200);
  (void)send(true);
}

Status ConnWriter::refuseStream() {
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

std::string ConnWriter::head(bool final) {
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

void ConnWriter::keepPending() {
  if (pending_.empty()) return;
  parts_.push_back({std::move(pending_), {}});
  pending_.clear();
}

Status ConnWriter::send(bool final) {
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
  auto bytes = std::make_shared<std::string>();
  std::string& out = *bytes;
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
  auto st = sendBytes(ex_, std::move(bytes), timeout_);
  if (!st) failed_ = true;
  return st;
}

}  // namespace vantle::net::internal
