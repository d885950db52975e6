// permission.h: the permission answer endpoint.
//
// POST <session>/permission {behavior, requestId, updatedInput, message} answers the
// permission, question or plan prompt the session shows. A `requestId` that is not the
// shown one's gets 409, so a phone never answers a prompt it did not see. The answer goes
// to the session's backend (Backend::AnswerPrompt), which takes the prompt out of the
// queue only once its CLI got the answer, so that a failed delivery leaves it shown to be
// answered again. Answers of one session are taken one at a time (its answerMu); the
// permission queue's lock is taken only to resolve the prompt, never across the write to
// the CLI, and the reply is written after every lock is let go.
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

// handlePermission: the endpoint. Replies: {"ok":true}; 404 "Session not found" (none, or
// deleted); 413 / 400 from the body decoder, also for members of the wrong type; 400
// "Invalid permission behavior"; 409 "Permission request changed"; then, as the session
// backend's AnswerPrompt went, {"ok":true}, 400 "No pending permission" or 502 "Could not
// deliver the answer to the CLI".
void handlePermission(const PermissionContext& ctx, Request& r, ResponseWriter& w,
                      std::string_view sessionId);

}  // namespace vantle::server
