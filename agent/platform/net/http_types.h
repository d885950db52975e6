// http_types.h: the small HTTP types shared by the server, the router, the file server and
// the client: header lists, body readers, the request a handler sees and the writer it
// answers through. Nothing here depends on Asio or Beast.
//
//   void handleHello(Request& r, ResponseWriter& w) {
//     auto body = r.readBody(1 << 20);
//     if (!body) return writePlainError(w, body.error().is(kTooLarge) ? 413 : 400, "bad body");
//     w.Header().set("Content-Type", "text/plain; charset=utf-8");
//     w.Write("hello " + r.pathValue("name") + "\n");
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/platform/error.h"

namespace vantle {

// Headers: an ordered list of header fields; names compare without regard to case and keep
// the spelling they were added with.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // get: the first value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  // has: whether any field is named `name`.
  bool has(std::string_view name) const;
  // values: every value of `name`, in order.
  std::vector<std::string> values(std::string_view name) const;
  // set: replaces every field named `name` with one field.
  void set(std::string_view name, std::string_view value);
  // add: appends a field, keeping earlier ones of the same name.
  void add(std::string_view name, std::string_view value);
  // del: removes every field named `name`.
  void del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// equalsIgnoreCase: ASCII case-insensitive comparison.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// canonicalHeaderKey: "content-type" becomes "Content-Type" (each dash-separated word with
// an upper-case first letter, the rest lower case). A name holding a space or another
// character outside a header token is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// statusText: the reason phrase of a status code ("Not Found"); "" for an unknown code.
std::string_view statusText(int status);

// BodyReader: a source of body bytes, read in pieces.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // read: fills up to `size` bytes and returns how many; 0 means the end of the body.
  virtual Result<size_t> read(char* data, size_t size) = 0;
};

// StringBodyReader: a BodyReader over bytes held in memory.
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* data, size_t size) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// readAll: reads `reader` to its end. More than `limit` bytes fails with the code
// kTooLarge (after reading limit + 1 bytes, never more).
Result<std::string> readAll(BodyReader& reader, size_t limit);

// QueryValues: parsed query parameters, each name with its values in order.
using QueryValues = std::multimap<std::string, std::string, std::less<>>;

// parseQuery: splits a raw query ("a=1&b=x%20y") into decoded names and values; "+" is a
// blank; a pair without "=" has an empty value; undecodable pairs are skipped.
QueryValues parseQuery(std::string_view rawQuery);

// percentDecode: decodes %XX escapes; with `plusIsSpace` also "+" as a blank. A malformed
// escape gives nullopt.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);

// escapePath: percent-encodes what a URL path may not hold as it is (keeps "/").
std::string escapePath(std::string_view path);

// escapeQueryValue: percent-encodes a query value ("a b&c" becomes "a+b%26c").
std::string escapeQueryValue(std::string_view value);

// httpDate: the HTTP date form of a time ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string httpDate(std::chrono::system_clock::time_point t);

// parseHttpDate: reads the HTTP date forms (IMF-fixdate, RFC 850, asctime); nullopt when
// the text is none of them.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

// Request: one incoming request as a handler sees it. Made by the server; tests make their
// own with the setters and a body reader.
class Request {
 public:
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // method, target: the request line's method and request-target as sent.
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  // rawPath: the target's path, still percent-encoded; path: the same decoded.
  const std::string& rawPath() const { return rawPath_; }
  const std::string& path() const { return path_; }
  // rawQuery: the text after "?" (without it), or "".
  const std::string& rawQuery() const { return rawQuery_; }
  // query: the first value of a query parameter, or "".
  std::string query(std::string_view name) const;
  // queryValues: every query parameter, parsed once on first use.
  const QueryValues& queryValues() const;
  const Headers& headers() const { return headers_; }
  Headers& headers() { return headers_; }
  // header: the first value of a request header, or "".
  std::string header(std::string_view name) const { return headers_.get(name); }
  // host: the host the request is for: the authority of an absolute-form target, else the
  // Host header's value.
  const std::string& host() const { return host_; }
  // authority: the authority of an absolute-form target ("evil.example:80" from
  // "http://evil.example:80/x"); "" for the usual "/path" form.
  const std::string& authority() const { return authority_; }
  // remoteAddr: the peer as "127.0.0.1:50412" or "[::1]:50412".
  const std::string& remoteAddr() const { return remoteAddr_; }
  // tls: whether the request came over TLS (never for our loopback listeners).
  bool tls() const { return tls_; }

  // contentLength: the declared body length; nullopt when unknown (chunked); 0 without body.
  std::optional<uint64_t> contentLength() const { return contentLength_; }
  // hasBody: whether a body may follow (declared length above 0, or chunked).
  bool hasBody() const { return !contentLength_ || *contentLength_ > 0; }
  // read: reads the next piece of the body; 0 at its end. Fails on a broken or timed-out
  // connection.
  Result<size_t> read(char* data, size_t size);
  // readBody: the whole body; more than `limit` bytes fails with the code kTooLarge, at once
  // (nothing read) when the declared length already says so.
  Result<std::string> readBody(size_t limit);
  // setBody: puts an in-memory body in place of the rest of the current one (the unread
  // rest of a connection body is then discarded by the server) and declares its length.
  void setBody(std::string body);
  // setBodyReader: the body source; `length` as declared (nullopt for unknown).
  void setBodyReader(std::unique_ptr<BodyReader> reader, std::optional<uint64_t> length);

  // pathValue: the value a router wildcard matched ("{id}"), decoded; "" when none.
  std::string pathValue(std::string_view name) const;
  void setPathValue(std::string_view name, std::string value);
  // pattern: the router pattern that matched, or "".
  const std::string& pattern() const { return pattern_; }
  void setPattern(std::string p) { pattern_ = std::move(p); }

  // onEventLoop: whether the handler is being run on the server's event loop, where it must
  // not block. A route that may block then calls sendToThread and returns at once; the
  // server runs the handler again on a thread of its own.
  bool onEventLoop() const { return onEventLoop_; }
  void setOnEventLoop(bool on) { onEventLoop_ = on; }
  void sendToThread() { sentToThread_ = true; }
  bool sentToThread() const { return sentToThread_; }

  // stopToken: stops when the client has gone away or the server is shutting down.
  std::stop_token stopToken() const { return stop_; }
  void setStopToken(std::stop_token t) { stop_ = std::move(t); }

  // setTarget: sets the target and from it the path, raw path, raw query and authority. A
  // target that does not start with "/" (an absolute URL) has its scheme and authority
  // removed from the path; the authority is kept apart.
  // Fails for a target whose path does not decode or decodes to a NUL byte.
  Status setTarget(std::string_view target);
  void setMethod(std::string m) { method_ = std::move(m); }
  void setHost(std::string h) { host_ = std::move(h); }
  void setRemoteAddr(std::string a) { remoteAddr_ = std::move(a); }
  void setTls(bool on) { tls_ = on; }

 private:
  std::string method_ = "GET";
  std::string target_ = "/";
  std::string rawPath_ = "/";
  std::string path_ = "/";
  std::string rawQuery_;
  std::string authority_;
  mutable std::optional<QueryValues> query_;
  Headers headers_;
  std::string host_;
  std::string remoteAddr_;
  bool tls_ = false;
  std::optional<uint64_t> contentLength_ = 0;
  std::unique_ptr<BodyReader> body_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::string pattern_;
  std::stop_token stop_;
  bool onEventLoop_ = false;
  bool sentToThread_ = false;
};

// PushSource: the body of a stream that the server writes from its event loop, without a
// thread: it pulls what is ready and, in between, waits for a wake or the deadline.
class PushSource {
 public:
  virtual ~PushSource() = default;
  // pull: appends the bytes ready now to `out` (not necessarily all of them: the server
  // pulls again until a pull gives nothing); false once the stream has ended.
  virtual bool pull(std::string& out) = 0;
  // pullPieces: pull, as shared byte strings that the server writes in order without
  // copying and lets go once written, so many streams of the same bytes hold one copy.
  // The default wraps pull.
  virtual bool pullPieces(std::vector<std::shared_ptr<const std::string>>& out) {
    auto bytes = std::make_shared<std::string>();
    const bool more = pull(*bytes);
    if (!bytes->empty()) out.push_back(std::move(bytes));
    return more;
  }
  // deadline: when to pull again without a wake (a ping is due).
  virtual std::chrono::steady_clock::time_point deadline() const = 0;
  // setWake: `wake`, callable from any thread, asks for a pull soon; null removes it.
  virtual void setWake(std::function<void()> wake) = 0;
  // ended: called once when the stream stops, whatever stopped it.
  virtual void ended() = 0;
  // dropped: whether the source gave the stream up (its reader was closed) and what is
  // still being written may be dropped with the connection, checked at each wake.
  virtual bool dropped() const { return false; }
};

// ResponseWriter: how a handler answers. Headers are set before the status is written;
// the first Write writes status 200 when none was written. Small replies are sent whole
// with a Content-Length when the handler returns; Flush (or a large reply) sends the head
// and streams the body in chunks. Write and Flush wait until the connection took the
// bytes, bounded by the write deadline.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header: the reply's headers, to change before WriteHeader.
  virtual Headers& Header() = 0;
  // WriteHeader: sets the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Write: appends body bytes. Fails once the client is gone or a write timed out; later
  // writes then fail at once.
  virtual Status Write(std::string_view data) = 0;
  // Flush: sends everything written so far.
  virtual Status Flush() = 0;
  // SetWriteDeadline: bounds each later write to the connection by `timeout` (0 restores
  // the server's default).
  virtual void SetWriteDeadline(std::chrono::milliseconds timeout) = 0;
  // WriteView: Write of bytes that stay valid as long as the server runs (an embedded
  // file); a writer may send them without a copy.
  virtual Status WriteView(std::string_view data) { return Write(data); }
  // pushStream: hands the body to the server, which streams it from `source` after the
  // handler returned, with the headers, status and write deadline set so far. True when
  // the writer took it (it then calls source->ended() once, also when it answered 503
  // because the streams are at their cap); false when this writer cannot.
  virtual bool pushStream(std::shared_ptr<PushSource> /*source*/) { return false; }
  // canFlush: whether the reply can be flushed piecewise (a streaming reply).
  virtual bool canFlush() const { return true; }
  // status: the status written, or 0 before WriteHeader.
  virtual int status() const = 0;
};

// Handler: serves one request; it may block (it runs on a thread of its own), except when
// the request is onEventLoop.
using Handler = std::function<void(Request&, ResponseWriter&)>;

// writePlainError: the plain-text error reply: status, "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", and the message followed by a line feed.
void writePlainError(ResponseWriter& w, int status, std::string_view message);

// redirect: a reply with `status` (301, 302, ...) and Location `url`.
void redirect(Request& r, ResponseWriter& w, std::string_view url, int status);

// ResponseRecorder: a ResponseWriter that keeps the reply in memory, for tests.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  void SetWriteDeadline(std::chrono::milliseconds) override {}
  int status() const override { return code; }

  int code = 0;
  Headers headers;
  std::string body;
  int flushes = 0;
};

}  // namespace vantle
