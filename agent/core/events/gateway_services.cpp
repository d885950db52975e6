/*
 * Builds the texts and JSON of push notifications and turn telemetry from the arguments alone,
 * with no shared state. The parts meet in pushNotificationJson: it takes the title from
 * notificationTitle and the body from notificationBody, which reads the same data map that
 * supplies the permission extras.
 */
#include "agent/core/events/gateway_services.h"

#include <fmt/format.h>

#include "agent/platform/crypto.h"
#include "agent/platform/encoding.h"
#include "agent/platform/json.h"

namespace vantle::core {
namespace {

namespace json = boost::json;

}  // namespace

// Insertion order is the encoded order, so these statements must stay in the sequence of the keys.
json::object turnEventJson(const TurnEvent& e) {
  json::object o;
  o["v"] = e.v;
  o["ts"] = e.ts;
  o["session"] = e.session;
  o["backend"] = e.backend;
  putIfSet(o, "cliVersion", e.cliVersion);
  putIfSet(o, "model", e.model);
  putIfSet(o, "effort", e.effort);
  o["outcome"] = e.outcome;
  o["exitCode"] = e.exitCode;
  putIfSet(o, "errorClass", e.errorClass);
  putIfSet(o, "errorFp", e.errorFp);
  putIfSet(o, "ttftMs", e.ttftMs);
  o["durationMs"] = e.durationMs;
  return o;
}

std::string notificationTitle(std::string_view emoji, std::string_view project,
                              std::string_view name) {
  std::string title(emoji);
  if (!project.empty()) {
    // With no emoji the title is still empty here, so "app" gives "/app" without a leading blank.
    if (!title.empty()) title += ' ';
    title.append("/").append(project);
  }
  if (!name.empty()) {
    // The name alone when nothing else is set, never a dangling separator.
    if (!title.empty()) title += " · ";
    title.append(name);
  }
  return title.empty() ? std::string("Vantle") : title;
}

std::string notificationBody(std::string_view eventType, const json::object& data) {
  if (eventType == "turn_done") {
    std::string outcome = jsonString(data, "outcome");
    if (outcome == "error") return "Stopped with an error";
    if (outcome == "interrupted") return "Stopped";
    // "ok", "empty" and a missing outcome all end here.
    return "Finished — your turn";
  }
  if (eventType == "permission_request") {
    std::string tool = jsonString(data, "toolName");
    if (tool.empty()) return "Needs your approval";
    if (tool == "ExitPlanMode" || tool == "ExitPlanModeV2") return "Plan ready for your review";
    if (tool == "AskUserQuestion") return "Has a question for you";
    return "Needs approval: " + tool;
  }
  return {};
}

json::object pushNotificationJson(const NotifySubject& subject, std::string_view eventType,
                                  int64_t seq, const json::object& data) {
  json::object o;
  o["type"] = eventType;
  o["sessionId"] = subject.sessionId;
  o["title"] = notificationTitle(subject.emoji, subject.project, subject.name);
  o["notifId"] = fmt::format("{}:{}:{}", subject.sessionId, eventType, seq);
  o["body"] = notificationBody(eventType, data);
  if (eventType == "permission_request") {
    putIfSet(o, "tool", jsonString(data, "toolName"));
    putIfSet(o, "requestId", jsonString(data, "requestId"));
  }
  // Sorting makes the encoding independent of the order of the assignments above.
  return sortedKeys(o);
}

std::string telemetrySessionIDWithSalt(std::string_view salt, std::string_view sessionId) {
  // Twelve digits are the first 6 bytes of the 32-byte digest, 48 bits.
  return hexEncode(hmacSha256(salt, sessionId)).substr(0, 12);
}

}  // namespace vantle::core
