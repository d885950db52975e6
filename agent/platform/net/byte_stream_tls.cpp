// The TLS kind of the WebSocket's byte stream (see byte_stream.h): the one place TLS reads,
// writes and the closing TLS shutdown are compiled.
#include "agent/platform/net/byte_stream.h"

#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vantle::net::ws {

namespace {

struct SecureStream final : ByteStream::Impl {
  SecureStream(const asio::any_io_executor& executor, asio::ssl::context& ctx) : s(executor, ctx) {}
  TlsStream s;
  beast::tcp_stream& tcp() override { return s.next_layer(); }
  TlsStream* tls() override { return &s; }
  void readSome(BufferList<asio::mutable_buffer> buffers, IoHandler handler) override {
    s.async_read_some(buffers, bound(s, std::move(handler)));
  }
  void writeSome(BufferList<asio::const_buffer> buffers, IoHandler handler) override {
    s.async_write_some(buffers, bound(s, std::move(handler)));
  }
  void teardown(beast::role_type role, boost::system::error_code& ec) override {
    using beast::teardown;
    teardown(role, s, ec);
  }
  void asyncTeardown(beast::role_type role, TeardownHandler handler) override {
    using beast::async_teardown;
    async_teardown(role, s, bound(s, std::move(handler)));
  }
};

}  // namespace

std::unique_ptr<ByteStream::Impl> makeTlsStream(const asio::any_io_executor& executor, asio::ssl::context& ctx) {
  return std::make_unique<SecureStream>(executor, ctx);
}

}  // namespace vantle::net::ws
