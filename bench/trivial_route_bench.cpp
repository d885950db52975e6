// trivial_route_bench: the HTTP server on a route that needs no blocking work, and the
// limit to hold it against.
//
//   vantle_trivial_route_bench server   serves GET /json as the agent serves /health: the
//                                       route runs on the connection's event loop
//                                       (eventLoopRoutes), no handler thread
//   vantle_trivial_route_bench echo     a minimal Asio server on as many threads as the
//                                       server's event loop, answering every request with
//                                       the bytes the server above answers GET /json with
// Each prints its port and serves until standard input closes.
#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/net/http_server.h"
#include "agent/platform/net/net_test_util.h"
#include "agent/platform/net/router.h"

using namespace vantle;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

constexpr const char* kBody = "{\"status\":\"ok\",\"sessions\":3}\n";

void route(Router& router) {
  (void)router.handle(
      "GET /json",
      [](Request&, ResponseWriter& w) {
        w.Header().set("Content-Type", "application/json");
        (void)w.Write(kBody);
      },
      RouteRun::kEventLoop);
}

void waitForStdinEnd() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int server() {
  Router router;
  route(router);
  ServerOptions opts;
  opts.eventLoopRoutes = true;
  HttpServer server(router.handler(), opts);
  auto port = server.listen("127.0.0.1:0");
  if (!port) return 1;
  fmt::print("{}\n", *port);
  std::fflush(stdout);
  waitForStdinEnd();
  server.shutdown(5s);
  return 0;
}

// serverReply: the whole reply the server gives one GET /json.
std::string serverReply() {
  Router router;
  route(router);
  ServerOptions opts;
  opts.eventLoopRoutes = true;
  HttpServer server(router.handler(), opts);
  int port = server.listen("127.0.0.1:0").value();
  testutil::RawConn c(port);
  c.send("GET /json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string reply = c.recvUntil(kBody);
  server.shutdown(5s);
  return reply;
}

asio::awaitable<void> answer(asio::ip::tcp::socket socket, const std::string& reply) {
  std::string in;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    in.erase(0, n);
    auto [wec, written] =
        co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, const std::string& reply) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    socket.set_option(asio::ip::tcp::no_delay(true));
    auto ex = socket.get_executor();
    asio::co_spawn(ex, answer(std::move(socket), reply), asio::detached);
  }
}

int echo() {
  const std::string reply = serverReply();
  // As many threads as the server's shared event loop runs.
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  int threads = std::clamp(cores / 2, 2, 4);
  asio::io_context io(threads);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(io, acceptLoop(acceptor, reply), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  fmt::print("{}\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  waitForStdinEnd();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "server") return server();
  if (mode == "echo") return echo();
  fmt::print(stderr, "usage: vantle_trivial_route_bench server | echo\n");
  return 2;
}
