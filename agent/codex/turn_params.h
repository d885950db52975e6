// turn_params.h: what a Codex thread or turn is started with, derived from the session:
// the approval policy and sandbox of its permission mode, the reasoning effort, the input
// items of a queued message, and the test for a stale sign-in.
//
//   auto [policy, sandbox] = codexApprovalPolicy(session.permissionMode);
//   params["sandboxPolicy"] = codexSandboxPolicy(sandbox);
//   params["input"] = codexTurnInput(turn);
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace vantle::core {
struct queuedTurn;
}

namespace vantle::codex {

// codexApprovalPolicy: (approval policy, thread sandbox) of a permission mode: "plan"
// ("untrusted", "read-only"), "acceptEdits" ("on-request", "workspace-write"),
// "bypassPermissions" ("never", "danger-full-access"), anything else ("untrusted",
// "workspace-write").
std::pair<std::string, std::string> codexApprovalPolicy(std::string_view mode);

// codexSandboxPolicy: a turn's {"type"} for a thread sandbox name ("readOnly",
// "workspaceWrite", "dangerFullAccess").
boost::json::object codexSandboxPolicy(std::string_view sandbox);

// codexTurnInput: the input items of a message: its text (the prompt, with the paths of
// attachments Codex cannot take as images in front), then a local image item per image
// attachment; a single empty text item when there is nothing else.
boost::json::array codexTurnInput(const core::queuedTurn& turn);

// codexClientMessageID: "vantle-<seq>", the id Codex echoes on the user message item.
std::string codexClientMessageID(int64_t userMsgSeq);

// codexAuthStale: whether an error text means the app server's sign-in has gone stale.
bool codexAuthStale(std::string_view text);

}  // namespace vantle::codex
