// The plain TCP kind of the byte stream (see byte_stream.h). Reads and writes go through
// the TCP stream, so that its deadline bounds them as it does under TLS.
#include "agent/platform/net/byte_stream.h"

#include <boost/beast/websocket/teardown.hpp>

namespace vantle::net::ws {

namespace {

struct PlainStream final : ByteStream::Impl {
  explicit PlainStream(const asio::any_io_executor& executor) : s(executor) {}
  beast::tcp_stream s;
  beast::tcp_stream& tcp() override { return s; }
  TlsStream* tls() override { return nullptr; }
  void readSome(BufferList<asio::mutable_buffer> buffers, IoHandler handler) override {
    s.async_read_some(buffers, bound(s, std::move(handler)));
  }
  void writeSome(BufferList<asio::const_buffer> buffers, IoHandler handler) override {
    s.async_write_some(buffers, bound(s, std::move(handler)));
  }
  void teardown(beast::role_type role, boost::system::error_code& ec) override {
    beast::websocket::teardown(role, s.socket(), ec);
  }
  void asyncTeardown(beast::role_type role, TeardownHandler handler) override {
    beast::websocket::async_teardown(role, s.socket(), bound(s, std::move(handler)));
  }
};

}  // namespace

std::unique_ptr<ByteStream::Impl> makePlainStream(const asio::any_io_executor& executor) {
  return std::make_unique<PlainStream>(executor);
}

}  // namespace vantle::net::ws
