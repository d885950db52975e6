// The replies the connection's coroutine writes itself: those a handler served on the
// event loop left behind, and the pushed streams among them.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "agent/platform/log.h"
#include "agent/platform/net/http_server_conn.h"

namespace vantle::net::internal {

asio::awaitable<error_code> Conn::writeAll(std::vector<asio::const_buffer> bufs,
                                           std::chrono::milliseconds timeout) {
  // Most replies fit in the socket's buffer at once: written here (the socket does not
  // block), they take no wait, timer or hand-over through the event loop.
  error_code ec;
  size_t sent = stream.socket().write_some(bufs, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  auto it = bufs.begin();
  for (; it != bufs.end() && sent >= it->size(); ++it) sent -= it->size();
  if (it == bufs.end()) co_return error_code{};
  *it += sent;
  bufs.erase(bufs.begin(), it);
  stream.expires_after(timeout);
  std::tie(ec, std::ignore) = co_await asio::async_write(stream, bufs, kTuple);
  co_return ec;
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
  auto ec = co_await writeAll(bufs, reply.writeTimeout);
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
  stream.socket().async_read_some(asio::buffer(watchScratch), [self](error_code ec, size_t) {
    if (!ec && !self->closed) return self->watchPeer();
    self->pushGone = true;
    self->pushTimer.cancel();
  });
}

// kPushSendBuffer: the socket send buffer of a pushed stream.
constexpr int kPushSendBuffer = 128 * 1024;

asio::awaitable<void> Conn::streamPush(std::shared_ptr<PushSource> source, bool chunked,
                                       std::chrono::milliseconds writeTimeout) {
  pushing = true;
  pushGone = false;
  {
    // A client that stops reading would otherwise let the kernel take megabytes of every
    // frame for it (the buffer grows by itself), copied once per client on the event loop;
    // with a fixed buffer its writes stop at once and its frames stay shared in its queue.
    error_code ignored;
    stream.socket().set_option(asio::socket_base::send_buffer_size(kPushSendBuffer), ignored);
  }
  // One wake in flight at a time: a burst of frames costs one post, not one per frame.
  auto wakePending = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Conn> weak = shared_from_this();
  std::weak_ptr<PushSource> weakSource = source;
  source->setWake([weak, weakSource, wakePending, ex = stream.get_executor()] {
    if (wakePending->exchange(true)) return;
    asio::post(ex, [weak, weakSource, wakePending] {
      wakePending->store(false);
      if (auto c = weak.lock()) {
        c->pushWoken = true;
        c->pushTimer.cancel();
        // A write stuck on a client that does not read holds its bytes to the write
        // deadline; a source that gave the stream up wants them back now.
        if (auto s = weakSource.lock(); s && s->dropped()) {
          c->pushGone = true;
          error_code ignored;
          c->stream.socket().cancel(ignored);
        }
      }
    });
  });
  watchPeer();
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  // The source's own byte strings are written, not a copy per stream.
  std::vector<std::shared_ptr<const std::string>> pieces;
  std::string chunkHead;
  for (;;) {
    if (pushGone || closed || srv->stopping) break;
    pushWoken = false;
    pieces.clear();
    bool more = source->pullPieces(pieces);
    size_t size = 0;
    for (const auto& p : pieces) size += p->size();
    bool wrote = size > 0;
    std::vector<asio::const_buffer> bufs;
    if (wrote && chunked) {
      chunkHead = fmt::format("{:x}\r\n", size);
      bufs.push_back(asio::buffer(chunkHead));
    }
    for (const auto& p : pieces) {
      if (!p->empty()) bufs.push_back(asio::buffer(*p));
    }
    if (wrote && chunked) bufs.push_back(asio::buffer(kCrlf));
    if (!more && chunked) bufs.push_back(asio::buffer(kLastChunk));
    if (!bufs.empty()) {
      // Written at once while the socket has room: waiting for a write's completion would
      // send the stream through the event loop's queue once more per batch while frames
      // pile up in the client's queue.
      auto ec = co_await writeAll(std::move(bufs), writeTimeout);
      if (ec) break;
    }
    pieces.clear();
    if (!more) break;
    // Only a pull that found nothing waits: a capped batch may have left more behind.
    if (wrote || pushWoken || pushGone) continue;
    pushTimer.expires_at(source->deadline());
    co_await pushTimer.async_wait(kTuple);
  }
  pushing = false;
}

}  // namespace vantle::net::internal
