// native_gateway.h: a gateway stand-in in C++ (Beast) for the tunnel bench, the second limit
// beside the node fake: it accepts one tunnel on loopback, sends the welcome, asks for bodies
// one after the other and reads each to its end frame, granting credit every `creditBytes`
// that arrive, with as little work of its own per frame as a reader can do.
//
//   NativeGateway gw(256 * 1024);
//   // dial ws://<gw.addr()>/tunnel, then:
//   auto secs = gw.serve({"random-1", "text-1"}, [&](size_t i) { textFlag = i == 1; });
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/gateway/tunnel_frame.h"

namespace vantle::bench {

class NativeGateway {
 public:
  explicit NativeGateway(size_t creditBytes)
      : creditBytes_(creditBytes), acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}

  std::string addr() const { return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port()); }

  // serve: accepts one connection and streams one body per ID (`before` runs just before
  // each request goes out); the seconds of each, or nullopt when the tunnel failed.
  std::optional<std::vector<double>> serve(const std::vector<std::string>& ids,
                                           const std::function<void(size_t)>& before) {
    namespace websocket = boost::beast::websocket;
    try {
      websocket::stream<boost::asio::ip::tcp::socket> ws(ioc_);
      acceptor_.accept(ws.next_layer());
      websocket::permessage_deflate pmd;
      pmd.server_enable = true;
      pmd.compLevel = 1;
      ws.set_option(pmd);
      ws.read_message_max(256u << 20);
      ws.accept();
      ws.text(true);
      ws.write(boost::asio::buffer(std::string(
          R"({"slug":"acct","agentId":"gw-agent-1","ip":"203.0.113.7","caps":"cancel,binary","peers":[]})")));
      std::vector<double> secs;
      boost::beast::flat_buffer buf;
      for (size_t i = 0; i < ids.size(); ++i) {
        before(i);
        const auto start = std::chrono::steady_clock::now();
        ws.text(true);
        ws.write(boost::asio::buffer(fmt::format(R"({{"id":"{}","method":"GET","path":"/bulk"}})", ids[i])));
        size_t owed = 0;
        for (bool ended = false; !ended;) {
          buf.clear();
          ws.read(buf);
          auto f = gateway::decodeTunnelFrame(
              std::string_view(static_cast<const char*>(buf.data().data()), buf.size()));
          if (!f || f->id != ids[i]) continue;
          if (f->type == gateway::kFrameEnd) ended = true;
          if (f->type != gateway::kFrameData) continue;
          owed += f->payload.size();
          if (owed < creditBytes_) continue;
          auto window = gateway::encodeTunnelWindow(ids[i], static_cast<uint32_t>(owed));
          owed = 0;
          ws.binary(true);
          ws.write(boost::asio::buffer(*window));
        }
        secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      boost::beast::error_code ec;
      ws.close(websocket::close_code::normal, ec);
      return secs;
    } catch (const std::exception& e) {
      fmt::print(stderr, "native gateway: {}\n", e.what());
      return std::nullopt;
    }
  }

 private:
  size_t creditBytes_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace vantle::bench
