#include "agent/gateway/tunnel_client.h"

#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "agent/gateway/cancel_scope.h"
#include "agent/gateway/qr_code.h"
#include "agent/gateway/tunnel_frame.h"
#include "agent/platform/guarded.h"
#include "agent/platform/log.h"
#include "agent/platform/net/websocket.h"
#include "agent/platform/time_util.h"

namespace vantle::gateway {

namespace {

// isEventStream: whether `path` asks for an event stream, which ends only when cancelled.
bool isEventStream(std::string_view path) { return path.substr(0, path.find('?')).ends_with("/events"); }

constexpr size_t kReadLimit = 64u << 20;        // gateways that send bodies inline as JSON
constexpr size_t kBinaryReadLimit = 1u << 20;   // with binary frames for bodies
constexpr int kRevokedCode = 4401;
constexpr int kRotateAfter = 3;

// waitFor: sleeps `d` unless `stop` fires first; false when stopped.
bool waitFor(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// dialOptions: the headers and the way to dial `ep`.
WebSocketOptions dialOptions(const TunnelOptions& o, const GatewayEndpoint& ep) {
  WebSocketOptions wo;
  wo.headers.set("Authorization", "Bearer " + o.token);
  wo.headers.set("User-Agent", agentUserAgent(o.version));
  wo.headers.set("X-Agent-Id", o.agentID);
  wo.headers.set("X-Tunnel-Caps", "cancel,binary");
  if (!o.agentName.empty()) wo.headers.set("X-Agent-Name", o.agentName);
  // The way to dial comes from the endpoint's HTTP client: its pinned address or proxy,
  // and its trust store (TLS always checks the URL's own host name).
  const auto client = httpClientFor(ep, o.tls, ProxySettings::fromEnvironment(o.settings.env));
  const ClientOptions& co = client->options();
  wo.tls = co.tls;
  wo.pinnedAddress = co.pinnedAddress;
  wo.proxy = co.proxy;
  wo.dialTimeout = o.timings.dialTimeout;
  wo.deflate = o.deflate;
  wo.readLimit = kReadLimit;
  wo.pool = o.pool;
  return wo;
}

}  // namespace

bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) { return waitFor(d, std::move(stop)); }

std::string agentUserAgent(std::string_view version) {
  return fmt::format("vantle/{}-{}/{}", "Linux", "amd64", version);
}

TunnelClient::TunnelClient(TunnelOptions options)
    : o_(std::move(options)),
      local_({.pool = o_.pool, .keepAlive = std::make_shared<KeepAlivePool>()}),
      backoff_(o_.timings.backoffStart) {
  if (!o_.sleep) o_.sleep = sleepFor;
  if (!o_.randBelow) o_.randBelow = randomBelow;
  if (!o_.handler) o_.handler = handleRequest;
}

TunnelClient::~TunnelClient() {
  requests_.joinAll();
  tasks_.joinAll();
}

bool TunnelClient::binaryOK() const { return tunnelCapsHas(gwCaps(), "binary"); }

std::string TunnelClient::gwCaps() const {
  std::lock_guard lock(mu_);
  return gwCaps_;
}
std::string TunnelClient::slug() const {
  std::lock_guard lock(mu_);
  return slug_;
}
std::string TunnelClient::agentId() const {
  std::lock_guard lock(mu_);
  return agentId_;
}

void TunnelClient::Run(std::stop_token run) {
  const TunnelTimings& t = o_.timings;
  backoff_ = t.backoffStart;
  const std::vector<GatewayEndpoint> endpoints = gatewayEndpoints(o_.gatewayURL, o_.settings);
  size_t current = 0;
  int failures = 0;
  for (;;) {
    const GatewayEndpoint& ep = endpoints[current];
    // A fault inside one connection is that connection's end: the tunnel reconnects.
    Error err("tunnel connection failed");
    runGuarded("[tunnel] connection", [&] { err = connect(run, ep); });
    if (run.stop_requested()) {
      logLine("[tunnel] stopped: context canceled");
      return;
    }
    if (closeCode(err) == kRevokedCode) {
      logf("[tunnel] gateway closed us as revoked (superseded by a same-named agent, or revoked by the "
           "owner) - retrying in {}; if this repeats, run `vantle login`",
           durationText(t.revokedPause));
      if (!o_.sleep(t.revokedPause, run)) return;
      backoff_ = t.backoffStart;
      continue;
    }
    ++failures;
    if (failures >= kRotateAfter && endpoints.size() > 1) {
      size_t next = (current + 1) % endpoints.size();
      logf("[tunnel] {} failures on {} - trying {}", failures, ep.label, endpoints[next].label);
      current = next;
      failures = 0;
    }
    const auto wait = jitteredWait(backoff_, o_.randBelow);
    logf("[tunnel] disconnected: {} - reconnecting in {}", err.message(), durationText(roundToMillis(wait)));
    if (!o_.sleep(wait, run)) return;
    backoff_ = std::min(backoff_ * 2, t.backoffMax);
  }
}

Result<Welcome> TunnelClient::readWelcome(std::stop_token run, WebSocket& ws) {
  // The welcome must come within its own bound (the keep-alive starts only after it).
  bool welcomeTimedOut = false;
  Result<WebSocketMessage> first = [&] {
    CancelScope welcomeScope(run);
    std::jthread watchdog([&](std::stop_token done) {
      if (!waitFor(o_.timings.welcomeTimeout, done)) return;
      welcomeTimedOut = true;
      welcomeScope.cancel();
    });
    auto m = ws.read(welcomeScope.token());
    watchdog.request_stop();
    watchdog.join();
    return m;
  }();
  if (!first) {
    if (welcomeTimedOut) {
      return fail(Error(fmt::format("read welcome: no welcome within {}", durationText(o_.timings.welcomeTimeout)),
                        std::string(kTimeout)));
    }
    return fail(first.error().wrap("read welcome"));
  }
  auto welcome = parseWelcome(first->data);
  if (!welcome) return fail(welcome.error().wrap("parse welcome"));
  return welcome;
}

void TunnelClient::welcomed(const Welcome& welcome, const GatewayEndpoint& ep, WebSocket& ws) {
  {
    std::lock_guard lock(mu_);
    gwCaps_ = welcome.caps;
    slug_ = welcome.slug;
    agentId_ = welcome.agentId;
  }
  if (tunnelCapsHas(welcome.caps, "binary")) ws.setReadLimit(kBinaryReadLimit);
  backoff_ = o_.timings.backoffStart;
  if (o_.route) o_.route->setActiveGatewayEndpoint(ep.url, ep.pinnedAddr, ep.label);
  if (o_.onWelcome) tasks_.spawn(o_.onWelcome);
  logWelcome(welcome);
  if (o_.e2e) {
    const std::string link = pairingLink(pairingPage(o_.appURL), o_.e2e->PublicKeyBase64());
    logf("[tunnel] E2E enabled - scan QR to connect: {}", link);
    printQRCode(link);
  } else {
    logf("[tunnel] open on your phone: {}", pairingPage(o_.appURL));
  }
}

bool TunnelClient::Drain(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(drainMu_);
    draining_ = true;
    streams_.cancelAll();
  }
  const bool idle = requests_.waitIdle(limit);
  if (!idle) logf("[tunnel] {} request(s) still under way at shutdown", requests_.running());
  return idle;
}

Error TunnelClient::connect(std::stop_token run, const GatewayEndpoint& ep) {
  auto dialed = WebSocket::dial(ep.url, dialOptions(o_, ep), run);
  if (!dialed) return dialed.error();  // already reads "dial: ..."
  std::shared_ptr<WebSocket> ws = std::move(*dialed);
  auto conn = std::make_shared<WebSocketConn>(ws);
  // Every way out closes the connection normally when it is still open.
  struct Closer {
    WebSocket& ws;
    ~Closer() { (void)ws.close(1000, "", std::chrono::seconds(1)); }
  } closer{*ws};

  auto welcome = readWelcome(run, *ws);
  if (!welcome) return welcome.error();
  welcomed(*welcome, ep, *ws);

  // The connection's scope ends with the server (after a normal close, so the gateway sees
  // the agent leave rather than a broken connection), when the keep-alive fails, or when
  // the read loop ends.
  auto connScope = std::make_shared<CancelScope>();
  std::stop_callback onStop(run, [&ws, connScope] {
    (void)ws->close(1000, "", std::chrono::seconds(1));
    connScope->cancel();
  });
  // On a task of the set rather than one joined here: a ping still waiting for its pong
  // when the connection ends must not hold up the reconnect (it ends within its time-out).
  tasks_.spawn([this, ws, connScope] {
    keepalive(connScope->token(), *ws, [connScope] { connScope->cancel(); });
  });
  Error end = readLoop(connScope->token(), *ws, conn);
  connScope->cancel();
  return end;
}

Error TunnelClient::readLoop(std::stop_token connStop, WebSocket& ws, const std::shared_ptr<TunnelConn>& conn) {
  for (;;) {
    auto msg = ws.read(connStop);
    if (!msg) return msg.error().wrap("read");
    if (msg->binary) {
      onBinary(msg->data);
    } else {
      onText(msg->data, connStop, conn);
    }
  }
}

void TunnelClient::logWelcome(const Welcome& w) {
  if (!w.ip.empty()) {
    logf("[tunnel] connected (ip: {})", w.ip);
  } else {
    logLine("[tunnel] connected");
  }
  for (const WelcomePeer& p : w.peers) {
    logf("[tunnel] WARNING: another agent is online on this account: {} ({})",
         p.agentName.empty() ? p.agentId : p.agentName, p.userAgent);
    if (!p.agentName.empty() && p.agentName == o_.agentName) {
      logLine("[tunnel] WARNING: it has the SAME agent name - the gateway revokes duplicate-name tokens; "
              "give each agent a distinct name");
    }
  }
}

void TunnelClient::keepalive(std::stop_token connStop, WebSocket& ws, const std::function<void()>& cancel) {
  for (;;) {
    if (!waitFor(o_.timings.keepaliveInterval, connStop)) return;
    auto st = ws.ping(o_.timings.pingTimeout);
    if (!st) {
      if (!connStop.stop_requested()) {
        logf("[tunnel] keepalive ping failed: {} - reconnecting", st.error().message());
      }
      cancel();
      return;
    }
  }
}

void TunnelClient::onBinary(std::string_view message) {
  auto f = decodeTunnelFrame(message);
  if (!f) {
    logf("[tunnel] {}", f.error().message());
    return;
  }
  switch (f->type) {
    case kFrameData:
      bodies_.feedBody(f->id, std::string(f->payload));
      break;
    case kFrameEnd:
      bodies_.feedBody(f->id, std::nullopt);
      break;
    case kFrameWindow:
      if (f->payload.size() == 4) windows_.creditWindow(f->id, readCredit(f->payload));
      break;
    default:
      break;
  }
}

void TunnelClient::onText(std::string_view message, std::stop_token connStop,
                          const std::shared_ptr<TunnelConn>& conn) {
  auto req = parseTunnelRequest(message);
  if (!req) {
    logf("[tunnel] invalid request frame: {}", req.error().message());
    return;
  }
  if (req->cancel) {
    inflight_.cancelInflight(req->id);
    return;
  }
  auto scope = std::make_shared<CancelScope>(connStop);
  const std::string id = req->id;
  const bool stream = isEventStream(req->path);
  InflightRegistry::Ticket ticket = 0, streamTicket = 0;
  {
    std::lock_guard lock(drainMu_);
    if (draining_) {
      (void)conn->sendText(encodeTunnelResponse({.id = id, .status = 503}), kWriteTimeout);
      return;
    }
    ticket = inflight_.registerInflight(id, [scope] { scope->cancel(); });
    if (stream) streamTicket = streams_.registerInflight(id, [scope] { scope->cancel(); });
  }
  if (req->bodyStream) bodies_.openBody(scope->token(), conn, id);
  const bool started =
      requests_.spawn([this, scope, conn, ticket, stream, streamTicket, req = std::move(*req)]() mutable {
        TunnelRequestTask task{.request = std::move(req),
                               .stop = scope->token(),
                               .cancel = [scope] { scope->cancel(); },
                               .conn = conn,
                               .client = this};
        o_.handler(task);
        inflight_.clearInflight(task.request.id, ticket);
        if (stream) streams_.clearInflight(task.request.id, streamTicket);
        scope->cancel();
      });
  if (!started) {
    // Too many at once: the phone may try again; the upload pump ends with the scope.
    inflight_.clearInflight(id, ticket);
    if (stream) streams_.clearInflight(id, streamTicket);
    scope->cancel();
    (void)conn->sendText(encodeTunnelResponse({.id = id, .status = 503}), kWriteTimeout);
  }
}

}  // namespace vantle::gateway
