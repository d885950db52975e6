// vantle_http_client_bench [MB]: the HTTP client's download speed from a loopback server.
// A plain socket server on its own thread sends one reply of `MB` megabytes (default 1024)
// without Content-Length, ended by closing the connection, as a release download may come;
// the client reads it through ClientResponse::read in 64 KiB pieces, as the release
// download does. Prints MB/s and the CPU time of the process against the wall time.
// Target: at least 200 MB/s.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "agent/platform/net/http_client.h"

namespace {

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * 1'000'000;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    char req[4096];
    (void)!::read(c, req, sizeof req);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    (void)!::write(c, head.data(), head.size());
    std::string chunk(1 << 20, 'v');
    for (uint64_t sent = 0; sent < total;) {
      ssize_t n = ::write(c, chunk.data(), std::min<uint64_t>(chunk.size(), total - sent));
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
    }
    ::close(c);
  });

  vantle::HttpClient client;
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/dl/asset";
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = cpuSeconds();
  auto resp = client.send({.method = "GET", .url = url, .timeout = std::chrono::minutes(10)});
  uint64_t got = 0;
  int status = 1;
  if (!resp) {
    std::fprintf(stderr, "request: %s\n", resp.error().message().c_str());
  } else {
    std::string buf(size_t{1} << 16, '\0');
    for (;;) {
      auto n = (*resp)->read(buf.data(), buf.size());
      if (!n) {
        std::fprintf(stderr, "read: %s\n", n.error().message().c_str());
        break;
      }
      if (*n == 0) break;
      got += *n;
    }
    status = got == total ? 0 : 1;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  server.join();
  ::close(listener);
  std::printf("%.0f MB without Content-Length in %.2f s: %.0f MB/s, CPU %.0f%% of the wall time "
              "(the server's writes included) (target: at least 200 MB/s)\n",
              static_cast<double>(got) / 1e6, wall, static_cast<double>(got) / 1e6 / wall, 100 * cpu / wall);
  return status;
}
