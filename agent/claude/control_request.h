// control_request.h: the Claude CLI's tool-permission requests and the agent's answers.
//
// The CLI runs with --permission-prompt-tool stdio, so before each tool it writes a
// "control_request" with subtype "can_use_tool" and waits for a "control_response". The
// agent allows at once, or puts the request to the phone through the session's
// permission queue (the answer endpoint writes the phone's decision later). First match:
// interactive tools (AskUserQuestion, ExitPlanMode, ExitPlanModeV2) ask; a tool the user
// allowed always is allowed; an ask rule asks; "bypassPermissions" allows; tools other
// than Edit, Write, Bash and NotebookEdit are allowed; the rest ask.
//
//   handleControlRequest(session, event, writer, askRules);
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace vantle::core {
class Session;
class CliInputWriter;
}  // namespace vantle::core

namespace vantle::claude {

class AskRuleCache;

// PermissionDecision: what the agent does with one can_use_tool request.
enum class PermissionDecision { kAllow, kAsk };

// decidePermission: the decision order above as a pure function.
PermissionDecision decidePermission(std::string_view tool, bool alwaysAllowed,
                                    bool askRuleMatches, std::string_view permissionMode);

// allowResponse, denyResponse: the control_response records answering `requestId`.
boost::json::object allowResponse(std::string_view requestId, const boost::json::value& input,
                                  std::string_view toolUseId);
boost::json::object denyResponse(std::string_view requestId, std::string_view message,
                                 std::string_view toolUseId);

// kPlanFileName: the edited plan's file in the session's work folder.
inline constexpr std::string_view kPlanFileName = "PLAN.md";

// kPlanEditedNote: appended to the message of a denied plan that came with an edit.
inline constexpr std::string_view kPlanEditedNote =
    "\n\nI've edited the plan and saved it to PLAN.md — read it for the updated version.";

// handleControlRequest: one "control_request" line of the CLI. Requests without a
// `request` object, and subtypes other than can_use_tool, get no answer. An automatic
// allow is written through `input` outside the session lock; a failed write is only
// logged. A null `askRules` means no ask rules.
void handleControlRequest(core::Session& session, const boost::json::object& event,
                          core::CliInputWriter& input, AskRuleCache* askRules);

}  // namespace vantle::claude
