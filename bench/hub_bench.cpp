// Benchmarks of the live-event hub.
//
//   BM_BroadcastToStreamClients   one BroadcastAll to 100 stream clients connected over
//                                 loopback HTTP; the time is until the last client has
//                                 read the frame off its socket; counters p50_us and p99_us
//   BM_BroadcastAllCallerCost     what one BroadcastAll costs its caller with 100
//                                 registered clients (it must never wait on a client)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/events/hub.h"
#include "agent/platform/net/http_server.h"
#include "agent/platform/log.h"
#include "agent/server/sse.h"

namespace vantle::server {
namespace {

using Clock = std::chrono::steady_clock;

struct QuietLog {
  LogSink previous = setLogSink([](std::string_view) {});
  ~QuietLog() { setLogSink(previous); }
};

// FrameCounter: how many frames every stream reader has seen, and when the count moves.
struct FrameCounter {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> seen;
  size_t minimum() { return seen.empty() ? 0 : *std::min_element(seen.begin(), seen.end()); }
};

// StreamReader: one connected client; its thread counts frame ends ("\n\n") on the wire.
class StreamReader {
 public:
  StreamReader(int port, size_t index, FrameCounter& counter) : index_(index), counter_(counter) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    std::string request = "GET /v2/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] { run(); });
  }
  ~StreamReader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  void run() {
    char buf[65536];
    char last = 0;
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      size_t ends = 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n' && last == '\n') ++ends;
        last = buf[i];
      }
      if (ends > 0) {
        std::lock_guard lock(counter_.mu);
        counter_.seen[index_] += ends;
        counter_.cv.notify_all();
      }
    }
  }

  int fd_ = -1;
  size_t index_;
  FrameCounter& counter_;
  std::thread thread_;
};

void BM_BroadcastToStreamClients(benchmark::State& state) {
  QuietLog quiet;
  const size_t clients = static_cast<size_t>(state.range(0));
  core::Hub hub(core::HubOptions{.pingInterval = std::chrono::hours(1)});
  ServerOptions opts;  // room for every client: the caps are for the agent's own use
  opts.maxStreams = clients + 8;
  opts.maxHandlers = clients + 16;
  HttpServer server([&hub](Request& r, ResponseWriter& w) { handleSSE(hub, r, w); }, opts);
  int port = server.listen("127.0.0.1:0").value();

  FrameCounter counter;
  counter.seen.assign(clients, 0);
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (size_t i = 0; i < clients; ++i) {
    readers.push_back(std::make_unique<StreamReader>(port, i, counter));
  }
  // Every client has its two connect frames ("hello", "sessions_update").
  size_t expected = 2;
  {
    std::unique_lock lock(counter.mu);
    counter.cv.wait(lock, [&] { return counter.minimum() >= expected; });
  }

  const std::string payload =
      R"({"type":"stream","sessionId":"0b6f6a52-3c1e-4a53-9d0e-4f1f5d8b8a11","data":)"
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,)"
      R"("delta":{"type":"text_delta","text":"Hello from the benchmark"}}},"seq":1,"ts":1})";
  std::vector<double> samples;
  for (auto _ : state) {
    ++expected;
    auto start = Clock::now();
    hub.BroadcastAll("stream", payload);
    {
      std::unique_lock lock(counter.mu);
      counter.cv.wait(lock, [&] { return counter.minimum() >= expected; });
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e6);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
  readers.clear();
  server.shutdown(std::chrono::seconds(2));
}
BENCHMARK(BM_BroadcastToStreamClients)->Arg(100)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BroadcastAllCallerCost(benchmark::State& state) {
  QuietLog quiet;
  core::Hub hub;
  std::vector<std::shared_ptr<core::SSEClient>> clients;
  for (int i = 0; i < state.range(0); ++i) {
    clients.push_back(std::make_shared<core::SSEClient>("c" + std::to_string(i)));
    hub.Register(clients.back());
  }
  const std::string payload(300, 'x');
  size_t sent = 0;
  for (auto _ : state) {
    hub.BroadcastAll("stream", payload);
    if (++sent % 200 == 0) {  // keep the queues below their limit, outside the timing
      state.PauseTiming();
      for (auto& c : clients) {
        while (c->tryTake()) {
        }
      }
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_BroadcastAllCallerCost)->Arg(100);

}  // namespace
}  // namespace vantle::server

BENCHMARK_MAIN();
