// byte_stream.h: the byte stream under a WebSocket connection and an HTTP client's
// connection, plain TCP or TLS behind one type. The code above it (the WebSocket's
// handshake, framing and deflate, the HTTP client's reads and writes) is then compiled
// once, for this type, instead of once per stream type; TLS reads and writes are compiled
// once, with one handler type, in byte_stream_tls.cpp. A read or write passes on at most
// eight buffers of a sequence (a stream may always do less than asked); a virtual call per
// socket operation is all it costs at run time. Never include it from a public header.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/container/static_vector.hpp>

#include <memory>

namespace vantle::net::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// kMaxBuffers: the buffers of a sequence one read or write passes on.
inline constexpr size_t kMaxBuffers = 8;
template <class Buffer>
using BufferList = boost::container::static_vector<Buffer, kMaxBuffers>;
using IoHandler = asio::any_completion_handler<void(boost::system::error_code, size_t)>;
using TeardownHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// bound: `handler` bound to the stream's executor (the connection's strand, which the
// handler's own is too): Asio cannot post to the executor an erased handler carries.
template <class Stream, class Handler>
auto bound(Stream& s, Handler handler) {
  return asio::bind_executor(s.get_executor(), std::move(handler));
}

// gather: the first non-empty buffers of a sequence.
template <class Buffer, class Sequence>
BufferList<Buffer> gather(const Sequence& seq) {
  BufferList<Buffer> out;
  for (auto it = asio::buffer_sequence_begin(seq), end = asio::buffer_sequence_end(seq);
       it != end && out.size() < kMaxBuffers; ++it) {
    Buffer b(*it);
    if (b.size() > 0) out.push_back(b);
  }
  return out;
}

class ByteStream {
 public:
  using executor_type = asio::any_io_executor;

  // Impl: one kind of stream.
  struct Impl {
    virtual ~Impl() = default;
    virtual beast::tcp_stream& tcp() = 0;
    virtual TlsStream* tls() = 0;  // null on plain TCP
    virtual void readSome(BufferList<asio::mutable_buffer> buffers, IoHandler handler) = 0;
    virtual void writeSome(BufferList<asio::const_buffer> buffers, IoHandler handler) = 0;
    virtual void teardown(beast::role_type role, boost::system::error_code& ec) = 0;
    virtual void asyncTeardown(beast::role_type role, TeardownHandler handler) = 0;
  };

  explicit ByteStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

  executor_type get_executor() { return impl_->tcp().get_executor(); }
  beast::tcp_stream& tcp() { return impl_->tcp(); }
  TlsStream* tls() { return impl_->tls(); }
  Impl& impl() { return *impl_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [impl = impl_.get()](auto handler, BufferList<asio::mutable_buffer> list) {
          impl->readSome(std::move(list), IoHandler(std::move(handler)));
        },
        token, gather<asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [impl = impl_.get()](auto handler, BufferList<asio::const_buffer> list) {
          impl->writeSome(std::move(list), IoHandler(std::move(handler)));
        },
        token, gather<asio::const_buffer>(buffers));
  }

 private:
  std::unique_ptr<Impl> impl_;
};

// The hooks the WebSocket stream finds by argument-dependent lookup.
inline void teardown(beast::role_type role, ByteStream& s, boost::system::error_code& ec) {
  s.impl().teardown(role, ec);
}
template <class Handler>
void async_teardown(beast::role_type role, ByteStream& s, Handler&& handler) {
  s.impl().asyncTeardown(role, TeardownHandler(std::forward<Handler>(handler)));
}
inline void beast_close_socket(ByteStream& s) {
  boost::system::error_code ec;
  s.tcp().socket().close(ec);
}

// makePlainStream, makeTlsStream: a stream not yet connected, on `executor`.
std::unique_ptr<ByteStream::Impl> makePlainStream(const asio::any_io_executor& executor);
std::unique_ptr<ByteStream::Impl> makeTlsStream(const asio::any_io_executor& executor, asio::ssl::context& ctx);

}  // namespace vantle::net::ws
