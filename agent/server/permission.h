// permission.h: the permission answer endpoint.
//
// POST <session>/permission {behavior, requestId, updatedInput, message} answers the
// permission, question or plan prompt the session shows. A `requestId` that is not the
// shown one's gets 409, so a phone never answers a prompt it did not see. A backend that
// answers prompts itself (Codex) gets the answer through Backend::AnswerPrompt; for
// Claude Code sessions the endpoint
// writes the control response to the running CLI itself, remembers "allowAlways" for the
// rest of the run, saves a plan the user edited before denying it as PLAN.md in the work
// folder, and only then takes the prompt out of the queue, so that a failed delivery
// leaves it shown to be answered again. Answers of one session are taken one at a time
// (its answerMu); the permission queue's lock is taken only to resolve the prompt, never
// across the write to the CLI, and the reply is written after every lock is let go.
//
//   PermissionContext ctx{.manager = &manager};
//   routes.permission = [ctx](std::string_view id, Request& r, ResponseWriter& w) {
//     handlePermission(ctx, r, w, id);
//   };
#pragma once

#include <string_view>

#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/net/http_types.h"

namespace vantle::server {

// PermissionContext: what the endpoint works with; `manager` must outlive it.
struct PermissionContext {
  core::SessionManager* manager = nullptr;
};

// kPlanFileName: the edited plan's file in the session's work folder.
inline constexpr std::string_view kPlanFileName = "PLAN.md";

// kPlanEditedNote: appended to the message of a denied plan that came with an edit.
inline constexpr std::string_view kPlanEditedNote =
    "\n\nI've edited the plan and saved it to PLAN.md — read it for the updated version.";

// handlePermission: the endpoint. Replies: {"ok":true}; 404 "Session not found" (none, or
// deleted); 413 / 400 from the body decoder, also for members of the wrong type; 400
// "Invalid permission behavior"; 409 "Permission request changed"; for Claude Code 400
// "No pending permission" (no running CLI or nothing shown) and 502 "Could not deliver
// the answer to the CLI"; for a backend that answers itself {"ok":true}, 400 "No pending
// permission" or 502 "Could not deliver the answer to the CLI" as its AnswerPrompt went.
void handlePermission(const PermissionContext& ctx, Request& r, ResponseWriter& w,
                      std::string_view sessionId);

}  // namespace vantle::server
