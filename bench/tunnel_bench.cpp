// tunnel_bench: a 256 MB reply body, random bytes and JSON-like text, streamed through the
// tunnel's binary path to the fake gateway on loopback, which grants credit for every 256 KiB
// that has arrived (a quarter of the agent's starting 1 MiB; a credit size of 0 grants it for
// each data frame as it arrives): MB/s and the process's peak memory above its baseline, with
// permessage-deflate agreed (as the agent always offers it), again with the fake's own
// messages (its credit frames) sent uncompressed, and without deflate: the last is the limit
// the first is measured against. Then the same with a reader in C++ in place of the node fake
// (native_gateway.h), which shows what the agent's side gives when the reader is not the
// limit. Then the time from a dropped connection to the next welcome at the shortest back-off.
//
// Usage: vantle_tunnel_bench [megabytes] [credit bytes]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "agent/gateway/binary_sender.h"
#include "agent/gateway/tunnel_client.h"
#include "agent/platform/log.h"
#include "bench/native_gateway.h"
#include "tests/fakes/fake_gateway.h"

using namespace std::chrono_literals;
using vantle::fakes::FakeGateway;
namespace gw = vantle::gateway;

namespace {

// rssKiB: the process's resident memory now.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// BodySource: `size` bytes made on the fly: random bytes (nothing for deflate to win) or
// JSON-like text.
class BodySource : public vantle::BodyReader {
 public:
  BodySource(size_t size, bool text) : left_(size), text_(text) {}
  vantle::Result<size_t> read(char* data, size_t size) override {
    size_t n = std::min(size, left_);
    if (text_) {
      static const std::string line = R"({"type":"assistant","text":"the quick brown fox jumps over the lazy dog"}\n)";
      for (size_t i = 0; i < n;) {
        const size_t at = (pos_ + i) % line.size();
        const size_t k = std::min(n - i, line.size() - at);
        std::memcpy(data + i, line.data() + at, k);
        i += k;
      }
    } else {
      for (size_t i = 0; i < n; i += 8) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        std::memcpy(data + i, &state_, std::min<size_t>(8, n - i));
      }
    }
    pos_ += n;
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
  size_t pos_ = 0;
  bool text_;
  uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

// Connected: counts "[tunnel] connected" log lines.
struct Connected {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::chrono::steady_clock::time_point last;
};

// Run: the throughput of one connection's two bodies.
struct Run {
  double randomMBps = 0;
  double textMBps = 0;
};

// tunnelOptions: a tunnel to `addr` whose every request streams a body of `megabytes`, text
// while `textFlag` is set.
gw::TunnelOptions tunnelOptions(const std::string& addr, size_t megabytes, bool deflate,
                                std::shared_ptr<std::atomic<bool>> textFlag) {
  gw::TunnelOptions o;
  o.gatewayURL = fmt::format("ws://{}/tunnel", addr);
  o.token = "bench";
  o.agentID = "bench-agent";
  o.version = "bench";
  o.deflate = deflate;
  const size_t bodySize = megabytes * 1000 * 1000;
  o.handler = [bodySize, textFlag](gw::TunnelRequestTask& task) {
    BodySource body(bodySize, textFlag->load());
    gw::streamBinaryBody(task.stop, *task.conn, task.client->windows(), task.request.id, body);
  };
  return o;
}

// runNative: the same two bodies to the C++ reader of native_gateway.h.
std::optional<Run> runNative(size_t megabytes, size_t creditBytes, bool deflate, const std::string& label) {
  vantle::bench::NativeGateway native(creditBytes);
  auto textFlag = std::make_shared<std::atomic<bool>>(false);
  gw::TunnelClient client(tunnelOptions(native.addr(), megabytes, deflate, textFlag));
  std::jthread run([&client](std::stop_token st) { client.Run(st); });
  auto secs = native.serve({"random-native", "text-native"}, [&](size_t i) { textFlag->store(i == 1); });
  run.request_stop();
  run.join();
  if (!secs) return std::nullopt;
  Run r{megabytes / (*secs)[0], megabytes / (*secs)[1]};
  fmt::print("{}: {} MB of random body: {:.2f} s, {:.0f} MB/s\n", label, megabytes, (*secs)[0], r.randomMBps);
  fmt::print("{}: {} MB of JSON-like text body: {:.2f} s, {:.0f} MB/s\n", label, megabytes, (*secs)[1], r.textMBps);
  return r;
}

// runBodies: one connection (deflate offered or not) streaming a random and a text body.
std::optional<Run> runBodies(FakeGateway& fake, Connected& connected, size_t megabytes, bool deflate,
                             const std::string& label, std::unique_ptr<gw::TunnelClient>& client,
                             std::jthread& run) {
  auto textFlag = std::make_shared<std::atomic<bool>>(false);
  gw::TunnelOptions o = tunnelOptions(fake.addr(), megabytes, deflate, textFlag);
  const int before = [&] {
    std::lock_guard lock(connected.mu);
    return connected.count;
  }();
  if (run.joinable()) {
    run.request_stop();
    run.join();
  }
  client = std::make_unique<gw::TunnelClient>(o);
  run = std::jthread([c = client.get()](std::stop_token st) { c->Run(st); });
  {
    std::unique_lock lock(connected.mu);
    if (!connected.cv.wait_for(lock, 30s, [&] { return connected.count > before; })) {
      fmt::print(stderr, "no welcome\n");
      return std::nullopt;
    }
  }
  Run r;
  for (bool asText : {false, true}) {
    textFlag->store(asText);
    const std::string id = fmt::format("{}-{}", asText ? "text" : "random", connected.count);
    const long baseline = rssKiB();
    std::atomic<long> peak{baseline};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        long now = rssKiB();
        long p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {}
        std::this_thread::sleep_for(5ms);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    fake.command({{"cmd", "request"}, {"frame", {{"id", id}, {"method", "GET"}, {"path", "/bulk"}}}});
    auto end = fake.waitEvent([&](const FakeGateway::Event& e) {
      return FakeGateway::type(e) == "binary" && e.at("type").to_number<int>() == 2 &&
             e.at("id").as_string() == id;
    }, 600s);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sampling = false;
    sampler.join();
    if (!end) {
      fmt::print(stderr, "no end frame for {}\n", id);
      return std::nullopt;
    }
    (asText ? r.textMBps : r.randomMBps) = megabytes / secs;
    fmt::print("{}: {} MB of {} body: {:.2f} s, {:.0f} MB/s; peak memory {:.1f} MiB above the {:.1f} MiB "
               "baseline\n",
               label, megabytes, asText ? "JSON-like text" : "random", secs, megabytes / secs,
               (peak - baseline) / 1024.0, baseline / 1024.0);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const size_t creditBytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256 * 1024;
  FakeGateway fake(VANTLE_SOURCE_DIR, {.token = "bench"});
  if (!fake.ok()) {
    fmt::print(stderr, "fake gateway: {}\n", fake.error());
    return 1;
  }
  if (creditBytes == 0) {
    fake.command({{"cmd", "set"}, {"autoCredit", true}, {"quiet", true}});
  } else {
    fake.command({{"cmd", "set"}, {"autoCredit", creditBytes}, {"quiet", true}});
  }

  Connected connected;
  vantle::setLogSink([&](std::string_view line) {
    if (line.find("[tunnel] connected") == std::string_view::npos) return;
    std::lock_guard lock(connected.mu);
    ++connected.count;
    connected.last = std::chrono::steady_clock::now();
    connected.cv.notify_all();
  });
  auto waitConnected = [&](int n) {
    std::unique_lock lock(connected.mu);
    connected.cv.wait_for(lock, 30s, [&] { return connected.count >= n; });
    return connected.count >= n ? connected.last : std::chrono::steady_clock::time_point{};
  };

  std::unique_ptr<gw::TunnelClient> client;
  std::jthread run;
  auto on = runBodies(fake, connected, megabytes, true, "deflate", client, run);
  fake.command({{"cmd", "set"}, {"compress", false}});
  auto plainFake = runBodies(fake, connected, megabytes, true, "deflate, the fake's credit uncompressed", client, run);
  auto off = runBodies(fake, connected, megabytes, false, "without deflate", client, run);
  fake.command({{"cmd", "set"}, {"compress", true}});
  if (!on || !plainFake || !off) return 1;
  // The same bodies to a reader in C++ instead of node: what the agent's side gives when the
  // reader is not the limit.
  auto nativeOn = runNative(megabytes, creditBytes, true, "deflate, C++ reader");
  auto nativeOff = runNative(megabytes, creditBytes, false, "without deflate, C++ reader");
  if (!nativeOn || !nativeOff) return 1;
  fmt::print("tunnel body with deflate, random bytes: {:.0f} MB/s (target at least 300 MB/s; limit, the same run "
             "without deflate: {:.0f} MB/s; to the C++ reader {:.0f} MB/s, without deflate {:.0f} MB/s)\n",
             on->randomMBps, off->randomMBps, nativeOn->randomMBps, nativeOff->randomMBps);
  fmt::print("tunnel body with deflate, JSON-like text: {:.0f} MB/s (target at least 150 MB/s; limit, the same run "
             "without deflate: {:.0f} MB/s; to the C++ reader {:.0f} MB/s, without deflate {:.0f} MB/s)\n",
             on->textMBps, off->textMBps, nativeOn->textMBps, nativeOff->textMBps);

  // Drop the connection a few times: the welcome comes back after the shortest back-off.
  std::vector<double> gaps;
  for (int i = 0; i < 5; ++i) {
    const int before = [&] {
      std::lock_guard lock(connected.mu);
      return connected.count;
    }();
    const auto dropped = std::chrono::steady_clock::now();
    fake.command({{"cmd", "drop"}});
    auto back = waitConnected(before + 1);
    if (back == std::chrono::steady_clock::time_point{}) {
      fmt::print(stderr, "no welcome after a drop\n");
      return 1;
    }
    gaps.push_back(std::chrono::duration<double>(back - dropped).count());
  }
  std::sort(gaps.begin(), gaps.end());
  fmt::print("dropped connection to next welcome: min {:.3f} s, median {:.3f} s, max {:.3f} s ({} drops)\n",
             gaps.front(), gaps[gaps.size() / 2], gaps.back(), gaps.size());
  run.request_stop();
  run.join();
  client.reset();
  vantle::setLogSink({});
  return 0;
}
