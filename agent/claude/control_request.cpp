/*
 * Answers one permission request line of the CLI, either with an allow written straight back or by
 * queueing the request for the phone. handleControlRequest copies the session's allowed tools and
 * mode under the session lock, reads the ask rules only where they could matter, and passes plain
 * values to decidePermission, which holds no state. Both response builders wrap their decision in
 * one shared envelope, so the two answers differ only in the inner object.
 */
#include "agent/claude/control_request.h"

#include <mutex>

#include "agent/claude/ask_rules.h"
#include "agent/core/events/live_events.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/session/session.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"

namespace vantle::claude {

namespace json = boost::json;

namespace {

bool isInteractiveTool(std::string_view tool) {
  return tool == "AskUserQuestion" || tool == "ExitPlanMode" || tool == "ExitPlanModeV2";
}

// Names match exactly. A tool missing here runs without asking unless it is interactive or an ask
// rule matches it.
bool isGatedTool(std::string_view tool) {
  return tool == "Edit" || tool == "Write" || tool == "Bash" || tool == "NotebookEdit";
}

// The decision sits two levels down, and the subtype is "success" for a denial too: it reports
// that the request was answered, not what was decided.
json::object response(std::string_view requestId, json::object decision) {
  return json::object{
      {"response", json::object{{"request_id", requestId},
                                {"response", std::move(decision)},
                                {"subtype", "success"}}},
      {"type", "control_response"}};
}

}  // namespace

PermissionDecision decidePermission(std::string_view tool, bool alwaysAllowed,
                                    bool askRuleMatches, std::string_view permissionMode) {
  if (isInteractiveTool(tool)) return PermissionDecision::kAsk;
  // Ahead of the ask rules, so an always-allowed Bash runs even when a rule matches.
  // handleControlRequest relies on this order when it skips reading the rules.
  if (alwaysAllowed) return PermissionDecision::kAllow;
  if (askRuleMatches) return PermissionDecision::kAsk;
  // Below the ask rules, so bypassing does not silence them: Bash with a matching rule asks, Bash
  // without one is allowed.
  if (permissionMode == "bypassPermissions") return PermissionDecision::kAllow;
  if (!isGatedTool(tool)) return PermissionDecision::kAllow;
  return PermissionDecision::kAsk;
}

json::object allowResponse(std::string_view requestId, const json::value& input,
                           std::string_view toolUseId) {
  return response(requestId, json::object{{"behavior", "allow"},
                                          {"toolUseID", toolUseId},
                                          {"updatedInput", input}});
}

json::object denyResponse(std::string_view requestId, std::string_view message,
                          std::string_view toolUseId) {
  return response(requestId, json::object{{"behavior", "deny"},
                                          {"message", message},
                                          {"toolUseID", toolUseId}});
}

void handleControlRequest(core::Session& session, const json::object& event,
                          core::CliInputWriter& input, AskRuleCache* askRules) {
  const json::object* request = jsonObject(event, "request");
  if (!request) return;
  std::string subtype = jsonString(*request, "subtype");
  std::string requestId = jsonString(event, "request_id");
  std::string tool = jsonString(*request, "tool_name");
  logf("[{}] control_request: {} {}", session.id, subtype, tool);
  if (subtype != "can_use_tool") return;

  // A missing input becomes JSON null, so the rules, the allow answer and the queued record all
  // see the same value.
  const json::value* in = jsonField(*request, "input");
  json::value toolInput = in ? *in : json::value(nullptr);
  std::string toolUseId = jsonString(*request, "tool_use_id");
  bool alwaysAllowed = false;
  std::string mode;
  {
    // Held only for the copies; rule reads and the write to the CLI happen without it.
    std::lock_guard lock(session.mu);
    alwaysAllowed = session.allowedTools.contains(tool);
    mode = session.permissionMode;
  }
  // Ask rules are read only when they can change the decision.
  bool ruleMatches = false;
  // Mirrors the first two tests of decidePermission; a change of order there must be repeated
  // here.
  if (askRules && !isInteractiveTool(tool) && !alwaysAllowed) {
    ruleMatches = askRules->asks(session.ProjectPath(), tool, toolInput);
    if (ruleMatches) {
      logf("[{}] {} matches an `ask` rule - asking even in {}", session.id, tool, mode);
    }
  }

  if (decidePermission(tool, alwaysAllowed, ruleMatches, mode) == PermissionDecision::kAllow) {
    if (auto st = input.writeJSON(allowResponse(requestId, toolInput, toolUseId)); !st) {
      logf("[{}] failed to auto-approve {}: {}", session.id, tool, st.error().message());
    }
    // Even a failed write ends here; the request is not queued for the phone instead.
    return;
  }
  // The input can be moved now, because the allow path that also reads it has returned.
  core::PermissionRequestFields fields{
      .sessionId = session.id,
      .requestId = requestId,
      .toolName = tool,
      .toolInput = std::move(toolInput),
      .toolUseId = toolUseId,
      .title = jsonString(*request, "title"),
      .description = jsonString(*request, "description"),
  };
  (void)core::enqueuePermission(session, core::permissionRequestRecord(fields));
}

}  // namespace vantle::claude
