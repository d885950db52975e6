// Benchmark of the Claude stream relay: a fake CLI (this program, started as the CLI by
// the real ClaudeBackend) writes 100,000 stream-json lines, each stamped with the
// monotonic clock, and one live-event client reads them over loopback HTTP from the
// server's event stream. Reported: lines per second from the first write to the last
// read, and the p50/p99/max delay from each line's write to the client's read.
//
//   claude_stream_bench [lines] [rate] [http|thread|direct]
// rate 0 writes as fast as the pipe takes them; "http" serves the stream as the loopback
// listeners do (pushed from the connection's event loop), "thread" from a handler thread;
// "direct" reads the frames off the hub client's queue instead of the HTTP stream, which
// leaves the HTTP writer out. After an HTTP run the limit is printed beside it: the same
// number of bytes, cut in frames of the size the client received and written 32 frames at
// a time, from one thread to a reader over a plain loopback socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/claude/claude_backend.h"
#include "agent/core/events/hub.h"
#include "agent/core/session/session.h"
#include "agent/platform/log.h"
#include "agent/platform/net/http_server.h"
#include "agent/platform/net/router.h"
#include "agent/platform/paths.h"
#include "agent/server/sse.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) std::exit(3);
    done += static_cast<size_t>(n);
  }
}

// fakeCli: waits for the user message, writes `lines` stamped lines at `rate` per second
// (checked every 200 µs) or, with rate 0, as fast as the pipe takes them, then a result,
// and exits when standard input ends.
int fakeCli(long lines, long rate) {
  std::string in;
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n') in += c;
  writeAll(1, "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"bench\"}\n");
  const int64_t start = nowNs();
  long written = 0;
  std::string batch;
  while (written < lines) {
    // A late wake-up does not turn into one big burst: at most 32 lines per write, as a
    // CLI streaming tokens writes them.
    long due = rate > 0 ? static_cast<long>((nowNs() - start) * 1e-9 * rate) + 1 : written + 32;
    due = std::min({due, lines, written + 32});
    batch.clear();
    for (; written < due; ++written) {
      batch += R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,)"
               R"("delta":{"type":"text_delta","text":"token "}},"session_id":"bench",)"
               R"("parent_tool_use_id":null,"t":)";
      batch += std::to_string(nowNs());
      batch += "}\n";
    }
    if (!batch.empty()) writeAll(1, batch);
    if (rate > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writeAll(1, R"({"type":"result","subtype":"success","is_error":false,"num_turns":1,"stop_reason":"end_turn"})"
              "\n");
  while (::read(0, &c, 1) == 1) {
  }
  return 0;
}

// Reader: one live-event client; records the delay of every stamped line it reads. Over
// HTTP it reads the server's event stream from a socket; directly it takes the frames
// off a hub client's queue, as the stream handler does before writing them.
class Reader {
 public:
  explicit Reader(std::shared_ptr<vantle::core::SSEClient> client) : client_(std::move(client)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto next = client_->next(Clock::now() + std::chrono::seconds(1), stop_.get_token());
        if (next.what == vantle::core::SSEClient::WaitResult::kFrame) {
          consume(*next.frame, nowNs());
        } else if (next.what != vantle::core::SSEClient::WaitResult::kTimeout) {
          return;
        }
      }
    });
  }
  explicit Reader(int port) {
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
  ~Reader() {
    stop_.request_stop();
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // waitFor: until `n` stamped lines and the result have been read, or 60 s.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60),
                 [&] { return (delaysNs_.size() >= n && sawResult_) || closed_; });
    return delaysNs_.size() >= n && sawResult_;
  }
  std::vector<int64_t> delays() {
    std::lock_guard lock(mu_);
    return delaysNs_;
  }
  int64_t lastReadNs() {
    std::lock_guard lock(mu_);
    return lastReadNs_;
  }
  size_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  void run() {
    char chunk[1 << 16];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        // The server closed the stream: nothing more will come.
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
        return;
      }
      std::string_view got(chunk, static_cast<size_t>(n));
      consume(got, nowNs());
      if (got.ends_with("\r\n0\r\n\r\n")) {
        // The last chunk: the server ended the stream (a client it dropped).
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
        return;
      }
    }
  }

  void consume(std::string_view bytes, int64_t at) {
    {
      {
        std::lock_guard lock(mu_);
        bytes_ += bytes.size();
      }
      buf_.append(bytes);
      std::string& buf = buf_;
      size_t start = 0;
      std::vector<int64_t> found;
      bool result = false;
      for (size_t end; (end = buf.find("\n\n", start)) != std::string::npos; start = end + 2) {
        std::string_view frame(buf.data() + start, end - start);
        if (size_t t = frame.find(",\"t\":"); t != std::string_view::npos) {
          found.push_back(at - std::strtoll(frame.data() + t + 5, nullptr, 10));
        } else if (frame.find("\"type\":\"result\"") != std::string_view::npos) {
          result = true;
        }
      }
      buf.erase(0, start);
      if (!found.empty() || result) {
        std::lock_guard lock(mu_);
        delaysNs_.insert(delaysNs_.end(), found.begin(), found.end());
        lastReadNs_ = at;
        sawResult_ = sawResult_ || result;
        cv_.notify_all();
      }
    }
  }

  std::shared_ptr<vantle::core::SSEClient> client_;
  std::stop_source stop_;
  std::string buf_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> delaysNs_;
  int64_t lastReadNs_ = 0;
  size_t bytes_ = 0;
  bool sawResult_ = false;
  bool closed_ = false;
};

// loopbackLinesPerSecond: `frames` frames of `frameBytes` bytes each, written 32 at a time
// by this thread over a loopback TCP connection to a reader thread: frames per second from
// the first write until the reader has every byte.
double loopbackLinesPerSecond(long frames, size_t frameBytes) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  int writer = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  int reader = ::accept(listener, nullptr, nullptr);
  const size_t total = static_cast<size_t>(frames) * frameBytes;
  int64_t done = 0;
  std::thread read([&] {
    char chunk[1 << 16];
    size_t got = 0;
    while (got < total) {
      ssize_t n = ::recv(reader, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    done = nowNs();
  });
  const std::string batch(32 * frameBytes, 'x');
  const int64_t start = nowNs();
  for (long sent = 0; sent < frames; sent += 32) {
    writeAll(writer, batch.substr(0, static_cast<size_t>(std::min(32L, frames - sent)) * frameBytes));
  }
  read.join();
  ::close(writer);
  ::close(reader);
  ::close(listener);
  return static_cast<double>(frames) / (static_cast<double>(done - start) / 1e9);
}

double percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return static_cast<double>(v[i]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantle;
  if (const char* fake = std::getenv("VANTLE_BENCH_FAKE_CLI")) {
    long lines = 0, rate = 0;
    std::sscanf(fake, "%ld:%ld", &lines, &rate);
    return fakeCli(lines, rate);
  }
  const long lines = argc > 1 ? std::atol(argv[1]) : 100000;
  const long rate = argc > 2 ? std::atol(argv[2]) : 0;
  const std::string_view mode = argc > 3 ? argv[3] : "http";
  const bool direct = mode == "direct";
  const bool onThread = mode == "thread";
  setLogSink([](std::string_view) {});
  ignoreSigpipe();

  core::Hub hub(core::HubOptions{.pingInterval = std::chrono::hours(1)});
  // Served as the loopback listeners serve it: the route runs on the connection's event
  // loop, which pushes the stream; "thread" runs it on a handler thread instead.
  Router router;
  (void)router.handle("/v2/events", [&hub](Request& r, ResponseWriter& w) { server::handleSSE(hub, r, w); },
                      onThread ? RouteRun::kThread : RouteRun::kEventLoop);
  ServerOptions serverOptions;
  serverOptions.eventLoopRoutes = true;
  HttpServer server(router.handler(), serverOptions);
  int port = server.listen("127.0.0.1:0").value();
  auto client = std::make_shared<core::SSEClient>("bench");
  if (direct) hub.Register(client);
  std::unique_ptr<Reader> owned = direct ? std::make_unique<Reader>(client) : std::make_unique<Reader>(port);
  Reader& reader = *owned;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // connected and greeted

  claude::ClaudeOptions options;
  options.claudeBin = executablePath();
  options.hub = &hub;
  options.command = [lines, rate](SpawnOptions& opt) {
    opt.env->push_back("VANTLE_BENCH_FAKE_CLI=" + std::to_string(lines) + ":" + std::to_string(rate));
  };
  claude::ClaudeBackend backend(options);
  core::Session session;
  session.id = "0b6f6a52-3c1e-4a53-9d0e-4f1f5d8b8a11";
  session.permissionMode = "default";
  session.processing = true;
  session.inFlightTurn = core::InFlightTurn{};
  core::QueuedTurn turn;
  turn.prompt = "go";

  const int64_t start = nowNs();
  int code = backend.RunTurn(session, turn, true);
  bool complete = reader.waitFor(static_cast<size_t>(lines));
  std::vector<int64_t> delays = reader.delays();
  double seconds = static_cast<double>(reader.lastReadNs() - start) / 1e9;
  std::printf("%s: lines %zu of %ld (exit %d)%s, %.2f s, %.0f lines/s; delay p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              direct ? "hub client" : "HTTP client", delays.size(), lines, code, complete ? "" : " INCOMPLETE", seconds,
              static_cast<double>(delays.size()) / seconds, percentile(delays, 0.5),
              percentile(delays, 0.99), percentile(delays, 1.0));
  server.shutdown(std::chrono::seconds(2));
  if (!direct && !delays.empty()) {
    size_t frameBytes = std::max<size_t>(1, reader.bytes() / delays.size());
    std::printf("  limit: a loopback socket carries the same bytes (%zu-byte frames) at %.0f lines/s\n",
                frameBytes, loopbackLinesPerSecond(lines, frameBytes));
  }
  return complete ? 0 : 1;
}
