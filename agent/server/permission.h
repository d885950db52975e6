// permission.h: the permission answer endpoint.
//
// POST <session>/permission {behavior, requestId, updatedInput, message} answers the
// permission, question or plan prompt the session shows. A `requestId` that is not the
// shown one's gets 409, so a phone never answers a prompt it did not see. Codex and
// Cursor sessions are answered by their backends; for Claude Code sessions the endpoint
// writes the control response to the running CLI itself, remembers "allowAlways" for the
// rest of the run, saves a plan the user edited before denying it as PLAN.md in the work
// folder, and only then takes the prompt out of the queue, so that a failed delivery
// leaves it shown to be answered again.
//
//   PermissionContext ctx{.manager = &manager};
//   routes.permission = [ctx](std::string_view id, Request& r, ResponseWriter& w) {
//     handlePermission(ctx, r, w, id);
//   };
#pragma once

#include <functional>
#include <string_view>

#include <boost/json/value.hpp>

#include "agent/core/session/session.h"
#include "agent/core/session/session_manager.h"
#include "agent/platform/net/http_types.h"

namespace vantle::server {

// BackendPermissionAnswer: a backend's own answer handler (Codex, Cursor). It is called
// with the session's permissionMu held, the behavior ("allow", "allowAlways" or "deny"),
// the message and the updated input (null when absent); it replies itself ({"ok":true},
// 400 "No pending permission" or 502 "Could not deliver the answer to the CLI") and
// resolves the prompt once the answer was delivered.
using BackendPermissionAnswer =
    std::function<void(ResponseWriter& w, core::Session& session, std::string_view behavior,
                       std::string_view message, const boost::json::value* updatedInput)>;

// PermissionAnswerers: the backends' answer handlers; an empty one replies 502 "Could not
// deliver the answer to the CLI" (the backend is not there to take the answer).
struct PermissionAnswerers {
  BackendPermissionAnswer codex{};
  BackendPermissionAnswer cursor{};

  // find: the handler of the backend registered under `backendName`; nullptr for a
  // backend without one.
  const BackendPermissionAnswer* find(std::string_view backendName) const;
};

// PermissionContext: what the endpoint works with; `manager` must outlive it.
struct PermissionContext {
  core::SessionManager* manager = nullptr;
  PermissionAnswerers answerers{};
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
// the answer to the CLI"; for Codex and Cursor what their handlers reply.
void handlePermission(const PermissionContext& ctx, Request& r, ResponseWriter& w,
                      std::string_view sessionId);

}  // namespace vantle::server
