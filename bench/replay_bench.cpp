// replay_bench: tunnelled requests replayed against a local HTTP server, through the fake
// gateway on loopback. Small JSON requests: requests per second and p50/p99 latency from
// the gateway's send to the reply's last frame, one at a time and 16 at once, on the JSON
// path and on the binary path; beside it the agent's own share, from the replay task's
// start to its last frame written (the rest is the tunnel, the task hand-over and the fake
// gateway in node). Beside them the limit: the fake gateway's own round trip on the same
// connection (a ping to its pong, answered by the agent's read loop with no request), and
// the JSON path again with the fake's own messages sent uncompressed. The event stream:
// each event's delay from the local server's write to the chunk frame's arrival at the
// gateway, plain and sealed for a paired phone.
//
// Usage: vantle_replay_bench [requests] [events]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/gateway/replay.h"
#include "agent/gateway/tunnel_client.h"
#include "agent/platform/cipher.h"
#include "agent/platform/encoding.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/net/http_server.h"
#include "tests/fakes/fake_gateway.h"

using namespace std::chrono_literals;
using vantle::fakes::FakeGateway;
namespace gw = vantle::gateway;
namespace json = boost::json;

namespace {

double wallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// quantile: of sorted values.
double quantile(const std::vector<double>& v, double q) {
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int events = argc > 2 ? std::atoi(argv[2]) : 500;
  vantle::setLogSink([](std::string_view) {});

  vantle::HttpServer local([events](vantle::Request& r, vantle::ResponseWriter& w) {
    if (r.path() == "/events") {
      w.Header().set("Content-Type", "text/event-stream");
      for (int i = 0; i < events; ++i) {
        if (!w.Write(fmt::format("data: {{\"n\":{},\"t\":{:.3f}}}\n\n", i, wallMs())) || !w.Flush()) return;
        std::this_thread::sleep_for(2ms);
      }
      return;
    }
    w.Header().set("Content-Type", "application/json");
    (void)w.Write(R"({"ok":true})");
  });
  auto port = local.listen("127.0.0.1:0");
  FakeGateway gateway(VANTLE_SOURCE_DIR, {.token = "login"});
  if (!port || !gateway.ok()) {
    fmt::print(stderr, "set-up failed: {}\n", gateway.error());
    return 1;
  }
  (void)gateway.command({{"cmd", "set"}, {"welcome", {{"slug", "acct"}, {"agentId", "a1"}, {"caps", "cancel"}}}});
  auto e2e = gw::E2ESession::NewE2ESession().value();
  auto phone = vantle::X25519KeyPair::generate().value();
  (void)e2e->DeriveKey(vantle::base64URLEncode(phone.publicKey()));
  const std::string key =
      vantle::hkdfSha256(phone.agree(vantle::base64URLDecode(e2e->PublicKeyBase64()).value()).value(),
                         gw::kE2ESalt, gw::kE2EInfo, 32)
          .value();
  // The agent's share: each replay task's run, from its start to its last frame written.
  std::mutex mu;
  std::vector<double> agentMs;
  gw::TunnelClient client({.gatewayURL = "ws://" + gateway.addr() + "/tunnel",
                           .token = "login",
                           .localAddr = "127.0.0.1:" + std::to_string(*port),
                           .localToken = "local",
                           .handler =
                               [&](gw::TunnelRequestTask& task) {
                                 const auto start = std::chrono::steady_clock::now();
                                 gw::handleRequest(task);
                                 const std::chrono::duration<double, std::milli> took =
                                     std::chrono::steady_clock::now() - start;
                                 std::lock_guard lock(mu);
                                 agentMs.push_back(took.count());
                               },
                           .e2e = e2e});
  std::jthread run([&](std::stop_token st) { client.Run(st); });
  while (client.gwCaps() != "cancel") std::this_thread::sleep_for(5ms);

  // lastEvent: the newest event of `type`.
  auto lastEvent = [&](std::string_view type) -> std::optional<FakeGateway::Event> {
    auto all = gateway.events();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (FakeGateway::type(*it) == type) return *it;
    }
    return std::nullopt;
  };
  (void)gateway.command({{"cmd", "pings"}, {"count", requests}}, 300s);
  const auto pings = lastEvent("pings");
  const double pingP50 = pings ? pings->at("p50Ms").to_number<double>() : 0;
  const double pingP99 = pings ? pings->at("p99Ms").to_number<double>() : 0;
  fmt::print("the fake gateway's own round trip (ping to pong, {} one after the other): p50 {:.2f} ms, p99 {:.2f} ms\n",
             requests, pingP50, pingP99);

  const json::object frame{{"method", "GET"}, {"path", "/v2/info"}, {"headers", {{"Accept", "application/json"}}}};
  double jsonP99 = 0, jsonPlainFakeP99 = 0;
  for (const std::string caps : {"cancel", "cancel,binary"}) {
    if (client.gwCaps() != caps) {
      // A new welcome with the other capabilities: drop the connection and wait for it.
      (void)gateway.command({{"cmd", "set"}, {"quiet", true}, {"welcome", {{"slug", "acct"}, {"agentId", "a1"}, {"caps", caps}}}});
      (void)gateway.command({{"cmd", "drop"}});
      for (int i = 0; i < 3000 && client.gwCaps() != caps; ++i) std::this_thread::sleep_for(5ms);
    }
    for (int concurrency : {1, 16}) {
      // The JSON path one at a time also runs with the fake's own messages uncompressed.
      const bool alsoPlain = caps == "cancel" && concurrency == 1;
      for (bool compress : {true, false}) {
        if (!compress && !alsoPlain) continue;
        (void)gateway.command({{"cmd", "set"}, {"compress", compress}});
        {
          std::lock_guard lock(mu);
          agentMs.clear();
        }
        (void)gateway.command({{"cmd", "load"}, {"frame", frame}, {"count", requests}, {"concurrency", concurrency}}, 300s);
        std::vector<double> own;
        {
          std::lock_guard lock(mu);
          own.swap(agentMs);
        }
        std::sort(own.begin(), own.end());
        auto load = lastEvent("load");
        if (!load) continue;
        const double p99 = load->at("p99Ms").to_number<double>();
        if (alsoPlain) (compress ? jsonP99 : jsonPlainFakeP99) = p99;
        fmt::print("small JSON requests, {:6} path, {:2} in flight{}: {:6.0f} requests/s, p50 {:.2f} ms, p99 {:.2f} ms; "
                   "in the agent p50 {:.2f} ms, p99 {:.2f} ms\n",
                   caps == "cancel" ? "JSON" : "binary", concurrency, compress ? "" : ", the fake's sends uncompressed",
                   load->at("rps").to_number<double>(), load->at("p50Ms").to_number<double>(), p99,
                   quantile(own, 0.5), quantile(own, 0.99));
      }
      (void)gateway.command({{"cmd", "set"}, {"compress", true}});
    }
  }
  fmt::print("tunnelled small request, JSON path, one at a time: p99 {:.2f} ms ({:.2f} ms with the fake's sends "
             "uncompressed) (target under 3 ms; limit, the fake gateway's own round trip: p99 {:.2f} ms)\n",
             jsonP99, jsonPlainFakeP99, pingP99);
  // The event streams below go as chunk frames: back to the JSON-only gateway.
  (void)gateway.command({{"cmd", "set"}, {"quiet", false}, {"welcome", {{"slug", "acct"}, {"agentId", "a1"}, {"caps", "cancel"}}}});
  (void)gateway.command({{"cmd", "drop"}});
  for (int i = 0; i < 3000 && client.gwCaps() != "cancel"; ++i) std::this_thread::sleep_for(5ms);

  for (bool sealed : {false, true}) {
    const std::string id = sealed ? "ev-sealed" : "ev-plain";
    json::object f{{"id", id}, {"method", "GET"}, {"path", "/events"}};
    if (sealed) f["headers"] = {{"X-Vantle-E2E", "1"}};
    (void)gateway.command({{"cmd", "request"}, {"frame", f}});
    auto frames = gateway.framesFor(id, [](const json::object& o) { return vantle::jsonBool(o, "done"); }, 120s);
    std::vector<double> delays;
    for (const auto& e : gateway.events()) {
      if (FakeGateway::type(e) != "text") continue;
      auto v = vantle::jsonParse(e.at("data").as_string());
      if (!v || vantle::jsonString(v->as_object(), "id") != id || !v->as_object().contains("chunk")) continue;
      std::string chunk = vantle::jsonString(v->as_object(), "chunk");
      if (sealed) {
        auto env = vantle::jsonParse(chunk).value().as_object();
        chunk = vantle::aes256GcmOpen(key, vantle::base64Decode(vantle::jsonString(env, "nonce")).value(),
                                      vantle::base64Decode(vantle::jsonString(env, "envelope")).value())
                    .value_or("");
      }
      // One chunk may carry several events: the first one's write time counts.
      size_t at = chunk.find("\"t\":");
      if (at == std::string::npos) continue;
      delays.push_back(e.at("at").to_number<double>() - std::atof(chunk.c_str() + at + 4));
    }
    std::sort(delays.begin(), delays.end());
    double mean = 0;
    for (double d : delays) mean += d / static_cast<double>(delays.size());
    fmt::print("event stream, {:6}: {} chunks, delay mean {:.3f} ms, p50 {:.3f} ms, p99 {:.3f} ms\n",
               sealed ? "sealed" : "plain", delays.size(), mean, quantile(delays, 0.5), quantile(delays, 0.99));
  }
  run.request_stop();
  run.join();
  local.shutdown(2s);
  return 0;
}
