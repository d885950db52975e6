// turn_params.h: what a Codex thread or turn is started with, derived from the session:
// the approval policy and sandbox of its permission mode, the reasoning effort, the input
// items of a queued message, and the test for a stale sign-in.
//
//   auto [policy, sandbox] = codexApprovalPolicy(session.permissionMode);
//   params["sandboxPolicy"] = codexSandboxPolicy(sandbox);
//   params["input"] = codexTurnInput(turn.prompt, core::sortAttachments(...));
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "agent/core/turn/turn_attachments.h"

namespace vantle::codex {

// codexApprovalPolicy: (approval policy, thread sandbox) of a permission mode: "plan"
// ("untrusted", "read-only"), "acceptEdits" ("on-request", "workspace-write"),
// "bypassPermissions" ("never", "danger-full-access"), anything else ("untrusted",
// "workspace-write").
std::pair<std::string, std::string> codexApprovalPolicy(std::string_view mode);

// codexSandboxPolicy: a turn's {"type"} for a thread sandbox name ("readOnly",
// "workspaceWrite", "dangerFullAccess").
boost::json::object codexSandboxPolicy(std::string_view sandbox);

// codexTurnInput: the input items of a message: its text (the prompt, with the note of the
// kept attachments in front), then a local image item per accepted image, whose file the
// app server reads; a single empty text item when there is nothing else. The attachments
// are sorted by the rule every backend follows (core::sortAttachments, checking only).
boost::json::array codexTurnInput(std::string_view prompt, const core::TurnAttachments& attachments);

// codexClientMessageID: "vantle-<seq>", the id Codex echoes on the user message item.
std::string codexClientMessageID(int64_t userMsgSeq);

// codexAuthStale: whether an error text means the app server's sign-in has gone stale.
bool codexAuthStale(std::string_view text);

}  // namespace vantle::codex
