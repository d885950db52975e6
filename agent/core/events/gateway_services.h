// gateway_services.h: what the core calls of the gateway connection (push, telemetry).
//
// The gateway connection is built on top of the core, so the core owns this interface and
// the server's start-up hands the real implementation in with the Services (services.h);
// the default, NoGatewayServices, does nothing. The texts of a push notification and the
// encoding of a telemetry record are pure functions here, so the implementation only
// posts what they build.
//
//   Services services{.gateway = std::make_shared<GatewayClient>(...)};   // at start-up
//   auto gw = session.services().gateway;
//   gw->recordTurn(event);                                          // never blocks
//   std::thread([gw, subject, seq] {                                // blocks up to 10 s
//     gw->notifyGateway(subject, "turn_done", seq, {{"outcome", "ok"}});
//   }).detach();
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vantle::core {

// NotifySubject: the session a push notification is about, as read under its lock.
struct NotifySubject {
  std::string sessionId{};
  std::string emoji{};
  std::string project{};
  std::string name{};
};

// TurnEvent: the telemetry record of one finished turn. JSON keys "v", "ts", then the
// rest in field order;
// cliVersion, model, effort, errorClass and errorFp are left out when empty, ttftMs when 0.
// `v` and `ts` are stamped by recordTurn.
struct TurnEvent {
  std::string session{};     // "session": telemetrySessionID of the session ID
  std::string backend{};     // "backend"
  std::string cliVersion{};  // "cliVersion"
  std::string model{};       // "model"
  std::string effort{};      // "effort"
  std::string outcome{};     // "outcome"
  int64_t exitCode = 0;      // "exitCode"
  std::string errorClass{};  // "errorClass"
  std::string errorFp{};     // "errorFp"
  int64_t ttftMs = 0;        // "ttftMs": first token, only when one streamed
  int64_t durationMs = 0;    // "durationMs"
  int64_t v = 0;             // "v": record version
  int64_t ts = 0;            // "ts": Unix milliseconds when recorded

  bool operator==(const TurnEvent&) const = default;
};

// turnEventJson: the record as a JSON object, "v" and "ts" first, then the others in field
// order, empty optional ones left out.
boost::json::object turnEventJson(const TurnEvent& e);

// notificationTitle: the emoji and "/" followed by the project, each only when set, joined
// by a blank; then " · " and the name when both that text and the name are set, or the name
// alone ("🐑 /app · Fix login", "/app", "Fix login"); "Vantle" when all are empty.
std::string notificationTitle(std::string_view emoji, std::string_view project,
                              std::string_view name);

// notificationBody: the body of a push notification. "turn_done" follows data's "outcome":
// "Stopped with an error" for "error", "Stopped" for "interrupted", "Finished — your turn"
// otherwise. "permission_request" follows data's "toolName": "Needs your approval" when
// empty, "Plan ready for your review" for "ExitPlanMode" and "ExitPlanModeV2", "Has a
// question for you" for "AskUserQuestion", else "Needs approval: <tool>". Other event
// types have no body of their own and get "".
std::string notificationBody(std::string_view eventType, const boost::json::object& data);

// pushNotificationJson: the notification posted to the gateway, keys sorted: "body",
// "notifId" ("<session>:<type>:<seq>"), "sessionId", "title", "type", plus "requestId" and
// "tool" from data for "permission_request" when they are non-empty text.
boost::json::object pushNotificationJson(const NotifySubject& subject,
                                         std::string_view eventType, int64_t seq,
                                         const boost::json::object& data);

// telemetrySessionIDWithSalt: the first 12 lower-case hexadecimal digits of HMAC-SHA256
// over `sessionId` keyed with `salt`.
std::string telemetrySessionIDWithSalt(std::string_view salt, std::string_view sessionId);

// GatewayServices: the gateway connection's services the core uses. Implementations must
// be thread-safe: turn tasks of many sessions call them at once.
class GatewayServices {
 public:
  virtual ~GatewayServices() = default;

  // notifyGateway: posts one push notification (pushNotificationJson) when a gateway login
  // and URL exist, else does nothing. Blocks for the HTTP call, so callers run it on a
  // background task; a failed post is queued for retry by the implementation.
  virtual void notifyGateway(const NotifySubject& subject, std::string_view eventType,
                             int64_t seq, const boost::json::object& data) = 0;

  // recordTurn: buffers the record (stamping v and ts) when telemetry is on and a gateway
  // URL is set, else does nothing. Never blocks on the network.
  virtual void recordTurn(TurnEvent event) = 0;

  // telemetrySessionID: the machine's stable pseudonym of a session ID for telemetry.
  virtual std::string telemetrySessionID(std::string_view sessionId) = 0;
};

// NoGatewayServices: the start-up default: notifications and records are dropped, and
// session pseudonyms are empty.
class NoGatewayServices : public GatewayServices {
 public:
  void notifyGateway(const NotifySubject&, std::string_view, int64_t,
                     const boost::json::object&) override {}
  void recordTurn(TurnEvent) override {}
  std::string telemetrySessionID(std::string_view) override { return {}; }
};

}  // namespace vantle::core
