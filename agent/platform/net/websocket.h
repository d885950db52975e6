// websocket.h: the WebSocket client (ws:// and wss://).
//
// dial() connects (the URL's host, a pinned address, or through a proxy), runs TLS for wss:// with the rules
// of tls.h, and sends the opening handshake with extra headers, offering permessage-deflate
// with context takeover on both sides; connecting, TLS and the upgrade share one deadline.
// Afterwards one task reads (read() returns whole messages up to the read limit, which can
// be changed at any time) while any number of threads write: each whole message is written
// without interleaving, bounded by its own time-out (a write still queued when its time-out
// passes fails alone; one that has begun fails and closes the connection). A close by the
// peer ends read() with an error whose code is the close code ("4401").
//
//   auto ws = WebSocket::dial("wss://gw.example/tunnel", {.headers = h});
//   if (!ws) return fail(ws.error().wrap("dial"));
//   (*ws)->writeText(R"({"hello":1})", std::chrono::seconds(10));
//   auto msg = (*ws)->read(stop);
//   if (!msg && closeCode(msg.error()) == 4401) { ... }
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/platform/error.h"
#include "agent/platform/net/http_types.h"
#include "agent/platform/net/io_pool.h"
#include "agent/platform/net/proxy.h"
#include "agent/platform/net/tls.h"

namespace vantle {

namespace net::ws {
struct QueueState;
}

// kDeflateLevel: the compression level of written messages. Level 1 is deflate's fast
// matcher; the library's default, level 8, runs the slow one on every message.
inline constexpr int kDeflateLevel = 1;

// kWriteBufferBytes: the write buffer of a connection: room for a 64 KiB message and its
// head, so that one is written at once.
inline constexpr size_t kWriteBufferBytes = 72 * 1024;

// WebSocketOptions: how dial connects.
struct WebSocketOptions {
  // headers: extra headers of the opening handshake (User-Agent included).
  Headers headers{};
  TlsOptions tls{};
  // pinnedAddress: "1.2.3.4:443" to dial instead of the URL's host (TLS still checks the
  // URL's host).
  std::string pinnedAddress{};
  // proxy: where the connection goes through (a CONNECT tunnel); not used with a pinned
  // address.
  ProxySettings proxy{};
  // dialTimeout: connecting, TLS and the upgrade together.
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(10)};
  // deflate: offer permessage-deflate (with context takeover); writes compress at
  // kDeflateLevel.
  bool deflate = true;
  // readLimit: the largest message read() accepts, in bytes.
  size_t readLimit = 32u << 20;
  IoPool* pool = nullptr;
};

// Deflate: whether a message written may be compressed, when permessage-deflate was
// agreed (a message that would not shrink goes out faster uncompressed; the extension marks
// each message as compressed or not).
enum class Deflate { kAllow, kSkip };

// WriteQueue: one writer's messages in flight (see WebSocket::queueBinary). Its writes go out
// in the order queued; once one fails, the later ones are dropped unwritten, so the peer
// never sees a message after a gap.
class WriteQueue {
 public:
  // depth: how many messages may wait unwritten before queueBinary waits.
  explicit WriteQueue(size_t depth = 2) : depth_(depth < 2 ? 2 : depth) {}
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

 private:
  friend class WebSocket;
  size_t depth_;
  std::shared_ptr<net::ws::QueueState> state_;
};

// WebSocketMessage: one whole message read.
struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

// WebSocket: one client connection; see the top of this file.
class WebSocket {
 public:
  // dial: opens a connection. A refused upgrade fails with the reply's status in the
  // message ("bad handshake (status 401)"); stopping `stop` aborts the dial.
  static Result<std::unique_ptr<WebSocket>> dial(std::string_view url, WebSocketOptions options = {},
                                                 std::stop_token stop = {});
  // ~WebSocket: closes the socket at once (call close() first for a clean close).
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // read: the next whole message. Only one read may run at a time. Stopping `stop` aborts
  // the read and the connection. A message over the read limit fails the connection (close
  // 1009). Fails with code "<close code>" when the peer closed, kCanceled when stopped.
  Result<WebSocketMessage> read(std::stop_token stop = {});

  // writeText, writeBinary: write one whole message, bounded by `timeout`.
  Status writeText(std::string_view data, std::chrono::milliseconds timeout);
  Status writeBinary(std::string_view data, std::chrono::milliseconds timeout, Deflate deflate = Deflate::kAllow);

  // queueBinary: queues one binary message on `queue` and returns without waiting for it to
  // be written, once fewer than the queue's depth of its messages are unwritten (so one
  // writer keeps the socket busy without a hand-over per message). Each message keeps its
  // own `timeout` from now. Fails with the error of an earlier message of the queue that
  // failed; later writes of any kind still go out after the queued ones.
  Status queueBinary(WriteQueue& queue, std::string data, std::chrono::milliseconds timeout,
                     Deflate deflate = Deflate::kAllow);
  // flush: waits until every message of `queue` has been written or dropped; the first
  // failure among them.
  Status flush(WriteQueue& queue);

  // ping: sends a ping and waits for a pong, both within `timeout`. Pongs are seen only
  // while a read() runs (the reading task handles control frames), so a pong queued behind
  // messages that are still being read comes late: while messages keep arriving the wait
  // goes on, and it fails once `timeout` passes without a pong or any message.
  Status ping(std::chrono::milliseconds timeout);

  // setReadLimit: the largest message accepted by reads from now on.
  void setReadLimit(size_t bytes);

  // close: sends a close frame with `code` and `reason` and waits for it to go out within
  // `timeout` (a running read then ends with the peer's answering close).
  Status close(int code, std::string_view reason, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// closeCode: the WebSocket close code an error carries, or 0.
int closeCode(const Error& e);

}  // namespace vantle
