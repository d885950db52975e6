// tunnel_client.h: the one outbound connection to the gateway and its supervisor.
//
// Run dials the gateway's endpoints in turn, reads the welcome, keeps the connection alive
// with pings and reads every frame itself: binary frames feed upload bodies and send
// windows, text frames are request or cancel frames. Each request runs on a task of its
// own through the request handler (at most kMaxReplays at once; past that 503). When a connection ends, Run waits a jittered back-off
// (1 s doubling to 30 s, back to 1 s after every welcome) and moves to the next endpoint
// after three failures on one; a close with code 4401 (token revoked) pauses 2 minutes on
// the same endpoint. Every timing is a setting, so tests run in seconds.
//
//   TunnelClient tunnel({.gatewayURL = url, .token = creds.token, ...});
//   std::jthread task([&](std::stop_token st) { tunnel.Run(st); });
//   ...
//   task.request_stop();                 // first step of shutdown
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "agent/gateway/active_route.h"
#include "agent/gateway/backoff.h"
#include "agent/gateway/e2e_session.h"
#include "agent/gateway/endpoints.h"
#include "agent/gateway/gateway_settings.h"
#include "agent/gateway/inflight.h"
#include "agent/gateway/send_window.h"
#include "agent/gateway/task_set.h"
#include "agent/gateway/tunnel_conn.h"
#include "agent/gateway/tunnel_messages.h"
#include "agent/gateway/upload_bodies.h"
#include "agent/platform/error.h"
#include "agent/platform/net/http_client.h"
#include "agent/platform/net/io_pool.h"
#include "agent/platform/net/tls.h"

namespace vantle::gateway {

using namespace std::chrono_literals;

struct TunnelTimings {
  std::chrono::nanoseconds backoffStart = 1s;
  std::chrono::nanoseconds backoffMax = 30s;
  std::chrono::nanoseconds revokedPause = 120s;
  std::chrono::milliseconds dialTimeout = 10s;     // connect, TLS and upgrade together
  std::chrono::milliseconds welcomeTimeout = 30s;  // from the upgrade to the welcome
  std::chrono::milliseconds keepaliveInterval = 20s;
  std::chrono::milliseconds pingTimeout = 10s;
  std::chrono::nanoseconds stallTimeout = 60s;     // a binary reply without window credit
};

class TunnelClient;

// kMaxReplays: the most tunnelled requests served at once (the local server serves 128).
inline constexpr size_t kMaxReplays = 128;

// TunnelRequestTask: what a request task gets: the request, its scope (cancelled by a
// cancel frame, by the end of its connection or when the task ends) and the connection.
struct TunnelRequestTask {
  TunnelRequest request;
  std::stop_token stop;
  std::function<void()> cancel;
  std::shared_ptr<TunnelConn> conn;
  TunnelClient* client = nullptr;
};
using TunnelRequestHandler = std::function<void(TunnelRequestTask&)>;

// handleRequest: the request handler of production: the replay against the local API
// (replay.h).
void handleRequest(TunnelRequestTask& task);

// Sleeper: waits `d` or until `stop`; false when stopped.
using Sleeper = std::function<bool(std::chrono::nanoseconds d, std::stop_token stop)>;
bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop);

struct TunnelOptions {
  std::string gatewayURL{};
  std::string token{};       // the login token, sent as "Bearer <token>"
  std::string localAddr{};   // "127.0.0.1:<port>", where requests are replayed
  std::string localToken{};  // the local access token
  std::string agentName{};   // may be empty
  std::string agentID{};     // "X-Agent-Id"
  std::string version{};     // the agent's version, in the User-Agent
  std::string appURL{};      // the hosted web app's setting, for the pairing page (hostedWebApp)
  GatewaySettings settings = builtinGatewaySettings();
  TlsOptions tls{};
  ActiveRoute* route = nullptr;  // recorded after every welcome when set
  TunnelTimings timings{};
  Sleeper sleep = sleepFor;      // the back-off and revoked waits
  RandBelow randBelow = randomBelow;
  std::function<void()> onWelcome{};  // run as a task of its own after every welcome
  TunnelRequestHandler handler = handleRequest;
  // e2e: the end-to-end session when encryption is on; the pairing link is printed after
  // every welcome.
  std::shared_ptr<E2ESession> e2e{};
  // deflate: offer permessage-deflate; the agent always does (the benchmark compares).
  bool deflate = true;
  IoPool* pool = nullptr;
};

// agentUserAgent: "vantle/Linux-amd64/<version>".
std::string agentUserAgent(std::string_view version);

class TunnelClient {
 public:
  explicit TunnelClient(TunnelOptions options);
  // ~TunnelClient: waits for every request task and upload pump (Run must have returned).
  ~TunnelClient();
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  // Run: the supervisor; returns only once `run` is stopped.
  void Run(std::stop_token run);
  // Drain: the shutdown's step before the tunnel closes: a request that comes from now on is
  // answered 503, event streams are ended, and the requests under way get up to `limit` to
  // send their whole answers. Whether they all did.
  bool Drain(std::chrono::milliseconds limit);
  // connect: one connection from dial to end; gives the error that ended it.
  Error connect(std::stop_token run, const GatewayEndpoint& endpoint);

  // binaryOK: whether the last welcome's capabilities name "binary".
  bool binaryOK() const;
  std::string gwCaps() const;
  std::string slug() const;
  std::string agentId() const;

  const TunnelOptions& options() const { return o_; }
  InflightRegistry& inflight() { return inflight_; }
  WindowRegistry& windows() { return windows_; }
  BodyRegistry& bodies() { return bodies_; }
  // localClient: the replays' client for the local API: never follows a redirect, has no
  // time-out of its own, and keeps the connection of a reply read to its end for the next one.
  const HttpClient& localClient() const { return local_; }

 private:
  // readWelcome: the gateway's first message, within the welcome's time-out.
  Result<Welcome> readWelcome(std::stop_token run, WebSocket& ws);
  // welcomed: the welcome's values kept, the route recorded and the pairing link shown.
  void welcomed(const Welcome& welcome, const GatewayEndpoint& ep, WebSocket& ws);
  // readLoop: the connection's messages handled until a read fails; gives that error.
  Error readLoop(std::stop_token connStop, WebSocket& ws, const std::shared_ptr<TunnelConn>& conn);
  void onBinary(std::string_view message);
  void onText(std::string_view message, std::stop_token connStop, const std::shared_ptr<TunnelConn>& conn);
  void keepalive(std::stop_token connStop, WebSocket& ws, const std::function<void()>& cancel);
  void logWelcome(const Welcome& w);

  TunnelOptions o_;
  HttpClient local_;
  std::chrono::nanoseconds backoff_;  // supervisor only
  mutable std::mutex mu_;             // over the welcome's values below
  std::string slug_{};
  std::string agentId_{};
  std::string gwCaps_{};
  InflightRegistry inflight_;
  InflightRegistry streams_;  // the event streams among them, which end only when cancelled
  std::mutex drainMu_;        // over draining_ and the registration of a request
  bool draining_ = false;
  WindowRegistry windows_;
  TaskSet tasks_;  // before bodies_, which starts pumps on it
  // requests_: the replays, on threads kept for the next request; past the cap a request
  // is answered 503 at once.
  TaskSet requests_{{.maxTasks = kMaxReplays}};
  BodyRegistry bodies_{tasks_};
};

}  // namespace vantle::gateway
