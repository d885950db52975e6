// http_bench: the HTTP server under load.
//
//   vantle_http_bench serve     starts the server on a free loopback port, prints the port,
//                               and serves GET /json until standard input closes; prints the
//                               process's thread count before exiting
//   vantle_http_bench sse [clients] [events]
//                               streams `events` small events to `clients` streaming clients
//                               (defaults 100 and 10000) and prints the time they took
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/net/http_server.h"
#include "agent/platform/net/net_test_util.h"
#include "agent/platform/net/router.h"

using namespace vantle;
using namespace std::chrono_literals;

namespace {

// Reads the kernel's count from procfs; -1 means the file could not be read or had no such line.
// The prefix is 8 characters long, and stoi skips the blanks after it.
int threadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

int serve() {
  Router router;
  (void)router.handle("GET /json", [](Request&, ResponseWriter& w) {
    w.Header().set("Content-Type", "application/json");
    (void)w.Write("{\"status\":\"ok\",\"sessions\":3}\n");
  });
  HttpServer server(router.handler());
  auto port = server.listen("127.0.0.1:0");
  if (!port) {
    fmt::print(stderr, "{}\n", port.error().message());
    return 1;
  }
  fmt::print("{}\n", *port);
  // Standard output is fully buffered on a pipe, so without the flush a parent process would wait
  // for the port while this one waits for input.
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    // Other input lines are ignored; the end of input leads to the shutdown.
    if (line == "threads") {
      fmt::print("threads {} connections {} handlers {}\n", threadCount(), server.activeConnections(),
                 server.handlerThreads());
      std::fflush(stdout);
    }
  }
  server.shutdown(5s);
  return 0;
}

// Events: a broadcast log that every streaming handler follows.
struct Events {
  // Guards frames and done; cv is notified after either changes.
  std::mutex mu;
  std::condition_variable cv;
  // Only appended to, so a handler's index into it stays valid while the log grows.
  std::vector<std::string> frames;
  bool done = false;
};

int sse(int clients, int events) {
  // Declared before the server, whose handler holds a reference to it, so it is destroyed after
  // the server.
  Events ev;
  ServerOptions opts;  // room for every client: the caps are for the agent's own use
  // Both caps grow with the client count: 100 clients give 108 streams and 116 handlers.
  opts.maxStreams = static_cast<size_t>(clients) + 8;
  opts.maxHandlers = static_cast<size_t>(clients) + 16;
  HttpServer server([&](Request& r, ResponseWriter& w) {
    w.Header().set("Content-Type", "text/event-stream");
    (void)w.Flush();
    // Each handler has its own position from 0, so a slow one falls behind without losing events.
    size_t next = 0;
    for (;;) {
      std::vector<std::string> batch;
      {
        std::unique_lock lock(ev.mu);
        // The one-second limit lets an idle handler look at its stop token even when nobody
        // notifies it.
        ev.cv.wait_for(lock, 1s, [&] { return ev.frames.size() > next || ev.done; });
        // Leaves only once it has taken every frame, so done does not cut off events still in the
        // log.
        if (ev.frames.size() == next && (ev.done || r.stopToken().stop_requested())) return;
        // Copied under the lock and written after its release, so a slow client does not hold up
        // the publisher or the other handlers.
        batch.assign(ev.frames.begin() + static_cast<long>(next), ev.frames.end());
        next = ev.frames.size();
      }
      for (const auto& f : batch) {
        if (!w.Write(f)) return;
      }
      if (!w.Flush()) return;
    }
  }, opts);
  int port = server.listen("127.0.0.1:0").value();
  std::atomic<int> finished{0};
  std::vector<std::thread> readers;
  std::atomic<int> connected{0};
  for (int i = 0; i < clients; ++i) {
    readers.emplace_back([&] {
      testutil::RawConn c(port);
      c.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      std::string head = c.recvUntil("\r\n\r\n");
      ++connected;
      int seen = 0;
      std::string carry;
      while (seen < events && !c.eof()) {
        // An empty read ends this reader early; it then stays out of finished, and the run returns
        // 1.
        std::string got = c.recvSome(10s);
        if (got.empty()) break;
        carry += got;
        size_t pos;
        // One read may hold several events or end inside one; the unfinished tail waits in carry
        // for the next read.
        while ((pos = carry.find("\n\n")) != std::string::npos) {
          ++seen;
          carry.erase(0, pos + 2);
        }
      }
      if (seen >= events) ++finished;
    });
  }
  while (connected < clients) std::this_thread::sleep_for(1ms);
  // The clock starts after every reader has passed the response head, which keeps connection setup
  // out of the measured time.
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < events; ++i) {
    std::lock_guard lock(ev.mu);
    ev.frames.push_back(fmt::format("event: delta\ndata: {{\"seq\":{},\"text\":\"hello\"}}\n\n", i));
    ev.cv.notify_all();
  }
  // The time runs until the slowest reader ends, so this join must come before the clock is read.
  for (auto& t : readers) t.join();
  auto took = std::chrono::steady_clock::now() - start;
  {
    // Set before the shutdown so that waiting handlers wake and return at once.
    std::lock_guard lock(ev.mu);
    ev.done = true;
    ev.cv.notify_all();
  }
  server.shutdown(5s);
  fmt::print("sse: {} events to {} clients in {} ms ({} of {} clients got every event)\n", events,
             clients, std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
             finished.load(), clients);
  return finished == clients ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve();
  if (mode == "sse") return sse(argc > 2 ? std::atoi(argv[2]) : 100, argc > 3 ? std::atoi(argv[3]) : 10000);
  fmt::print(stderr, "usage: vantle_http_bench serve | sse [clients] [events]\n");
  return 2;
}
