// fake_gateway.h: drives tests/fakes/fake_gateway.js from C++ tests and benchmarks.
//
// Starts the fake as a child process, collects its JSON events from a reader thread and
// sends it commands. Test and benchmark code only.
//
//   FakeGateway gw(VANTLE_SOURCE_DIR, {.token = "t0k"});
//   auto up = gw.waitEvent([](auto& e) { return type(e) == "upgrade"; });
//   gw.command({{"cmd", "request"}, {"frame", {{"id", "r1"}, {"path", "/v2/info"}}}});
//   auto frames = gw.framesFor("r1", [](auto& f) { return f.contains("status"); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "agent/platform/process.h"

namespace vantle::fakes {

struct FakeListener {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string cert{};  // PEM files: TLS on this listener
  std::string key{};
};

struct FakeGatewayConfig {
  std::string token;
  std::vector<FakeListener> listen{FakeListener{}};
};

class FakeGateway {
 public:
  using Event = boost::json::object;
  using Clock = std::chrono::steady_clock;

  FakeGateway(const std::string& sourceDir, const FakeGatewayConfig& config) {
    boost::json::array listen;
    for (const auto& l : config.listen) {
      boost::json::object o{{"host", l.host}, {"port", l.port}};
      if (!l.cert.empty()) {
        o["cert"] = l.cert;
        o["key"] = l.key;
      }
      listen.push_back(std::move(o));
    }
    boost::json::object cfg{{"token", config.token}, {"listen", std::move(listen)}};
    auto child = ChildProcess::Spawn({.argv = {"node", sourceDir + "/tests/fakes/fake_gateway.js",
                                               sourceDir + "/.tools/npm/node_modules",
                                               boost::json::serialize(cfg)}});
    if (!child) {
      error_ = child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    reader_ = std::thread([this] { readEvents(); });
    auto ready = waitEvent([](const Event& e) { return type(e) == "listening"; }, std::chrono::seconds(20));
    if (!ready) {
      error_ = "fake gateway did not start";
      return;
    }
    for (const auto& a : ready->at("addrs").as_array()) addrs_.emplace_back(a.as_string());
  }

  ~FakeGateway() {
    if (child_) {
      child_->closeStdin();
      if (!child_->WaitFor(std::chrono::seconds(5))) child_->KillGroup(SIGKILL);
      (void)child_->Wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // ok, error: whether the fake runs, and why not.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // addr: "host:port" of listener i.
  const std::string& addr(size_t i = 0) const { return addrs_.at(i); }

  static std::string type(const Event& e) { return field(e, "event"); }

  // command: sends one command and waits until the fake has carried it out.
  bool command(boost::json::object cmd, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const int64_t seq = ++seq_;
    cmd["seq"] = seq;
    if (!child_ || !child_->writeStdin(boost::json::serialize(cmd) + "\n")) return false;
    return waitEvent([seq](const Event& e) {
             return type(e) == "ack" && e.at("seq").to_number<int64_t>() == seq;
           }, timeout).has_value();
  }

  // sync: true once every event the fake emitted before this call has been read: the
  // answer to a command that changes nothing comes after them on the same stream.
  bool sync() { return command({{"cmd", "set"}}); }

  // waitEvent: the first event (from the start) matching `pred`, waiting up to `timeout`.
  std::optional<Event> waitEvent(const std::function<bool(const Event&)>& pred,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_until(lock, Clock::now() + timeout, [&] {
      for (const auto& e : events_) {
        if (pred(e)) {
          found = e;
          return true;
        }
      }
      return done_;
    });
    return found;
  }

  // count: events so far matching `pred`.
  size_t count(const std::function<bool(const Event&)>& pred) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += pred(e) ? 1 : 0;
    return n;
  }

  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // framesFor: the agent's text frames for request `id`, in order, once one of them
  // matches `last`; all there are after `timeout` otherwise.
  std::vector<Event> framesFor(const std::string& id, const std::function<bool(const Event&)>& last,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      std::vector<Event> out;
      bool done = false;
      for (const auto& e : events()) {
        if (type(e) != "text") continue;
        boost::system::error_code ec;
        auto v = boost::json::parse(e.at("data").as_string(), ec);
        if (ec || !v.is_object() || field(v.as_object(), "id") != id) continue;
        out.push_back(std::move(v.as_object()));
        done = done || last(out.back());
      }
      if (done || Clock::now() >= deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // restBodies: the bodies of the REST calls to `path`, once `n` arrived (or `timeout`).
  std::vector<Event> restBodies(const std::string& path, size_t n,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto isCall = [&](const Event& e) { return type(e) == "rest" && field(e, "path") == path; };
    const auto deadline = Clock::now() + timeout;
    while (count(isCall) < n && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<Event> out;
    for (const auto& e : events()) {
      if (!isCall(e)) continue;
      boost::system::error_code ec;
      auto v = boost::json::parse(e.at("body").as_string(), ec);
      out.push_back(!ec && v.is_object() ? v.as_object() : Event{});
    }
    return out;
  }

  // binaryPayload: the data frames' payload for `id` once its end frame came (needs the
  // "keepPayload" setting); nullopt without an end frame within `timeout`.
  std::optional<std::string> binaryPayload(const std::string& id,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto of = [&](const Event& e, int t) {
      return type(e) == "binary" && field(e, "id") == id && e.at("type").to_number<int>() == t;
    };
    if (!waitEvent([&](const Event& e) { return of(e, 2); }, timeout)) return std::nullopt;
    std::string body;
    for (const auto& e : events()) {
      if (!of(e, 1)) continue;
      std::string_view b64 = e.at("payload").as_string();
      body += fromBase64(b64);
    }
    return body;
  }

  static std::string field(const Event& e, std::string_view key) {
    auto it = e.find(key);
    return it != e.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
  }

 private:
  static std::string fromBase64(std::string_view in) {
    std::string out;
    unsigned bits = 0;
    int n = 0;
    for (char c : in) {
      const char* at = std::strchr(kAlphabet, c);
      if (c == '=' || !at || c == '\0') continue;
      bits = (bits << 6) | static_cast<unsigned>(at - kAlphabet);
      if ((n += 6) >= 8) out += static_cast<char>((bits >> (n -= 8)) & 0xFF);
    }
    return out;
  }
  static constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

  void readEvents() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      auto n = child_->readStdout(chunk, sizeof chunk);
      if (!n || *n == 0) break;
      buf.append(chunk, *n);
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        if (ec || !v.is_object()) continue;
        std::lock_guard lock(mu_);
        events_.push_back(std::move(v.as_object()));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  std::optional<ChildProcess> child_;
  std::thread reader_;
  std::string error_;
  std::vector<std::string> addrs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  bool done_ = false;
  int64_t seq_ = 0;
};

}  // namespace vantle::fakes
