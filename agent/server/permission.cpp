/*
 * Turns the phone's answer to a prompt into a call on the session's backend, and the result into
 * an HTTP status. The session lookup, the decoding and the check of the behavior come before
 * `answerMu` is locked, so a malformed answer never waits for another one. Under that lock the
 * handler reads the shown prompt's ID and passes it on to AnswerPrompt. The result leaves the
 * locked block in two locals, from which the reply is made.
 */
#include "agent/server/permission.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "agent/core/events/permission_queue.h"
#include "agent/core/services.h"
#include "agent/core/turn/backend.h"
#include "agent/platform/json.h"
#include "agent/server/http_helpers.h"

namespace vantle::server {
namespace {

namespace json = boost::json;

constexpr std::string_view kNotDelivered = "Could not deliver the answer to the CLI";

struct Answer {
  std::string behavior;
  std::string requestId;
  std::string message;
  std::optional<json::value> updatedInput;  // absent or null: none
};

// decodeAnswer: the body; on failure it has replied (a member of the wrong type is an
// invalid request, as a body that does not decode).
std::optional<Answer> decodeAnswer(ResponseWriter& w, Request& r) {
  auto o = decodeRequestObject(w, r);
  if (!o) return std::nullopt;
  Answer a;
  for (auto [key, into] : {std::pair{"behavior", &a.behavior},
                           std::pair{"requestId", &a.requestId},
                           std::pair{"message", &a.message}}) {
    const json::value* v = jsonField(*o, key);
    // An explicit null counts as left out: {"behavior":null} keeps the empty string, which
    // validBehavior then refuses.
    if (!v || v->is_null()) continue;
    if (!v->is_string()) {
      writeJSONError(w, "Invalid request", 400);
      return std::nullopt;
    }
    *into = std::string(v->as_string());
  }
  // Any JSON type but null is taken here, so a string reaches the backend as it came.
  if (const json::value* v = jsonField(*o, "updatedInput"); v && !v->is_null()) {
    a.updatedInput = *v;
  }
  return a;
}

bool validBehavior(std::string_view b) { return b == "allow" || b == "allowAlways" || b == "deny"; }

}  // namespace

void handlePermission(const PermissionContext& ctx, Request& r, ResponseWriter& w,
                      std::string_view sessionId) {
  std::shared_ptr<core::Session> session = ctx.manager->Get(sessionId);
  if (!session) return writeJSONError(w, "Session not found", 404);
  auto answer = decodeAnswer(w, r);
  if (!answer) return;
  if (!validBehavior(answer->behavior)) {
    return writeJSONError(w, "Invalid permission behavior", 400);
  }
  core::Session& s = *session;

  using PromptAnswer = core::Backend::PromptAnswer;
  // Keeps this value when the session has no backend, which then gives 502.
  PromptAnswer outcome = PromptAnswer::kNotDelivered;
  bool deleted = false;
  {
    // Answers of one session go one at a time, each checked against the prompt shown when
    // its turn comes; the reply is written once the lock is let go.
    std::lock_guard answering(s.answerMu);
    std::string shownId;
    {
      // `mu` covers just this copy and is free again when the backend is called; shownId tells
      // AnswerPrompt which prompt was checked.
      std::lock_guard lock(s.mu);
      shownId = s.pendingPermission ? s.pendingPermission->requestId : std::string();
      deleted = s.deleted;
    }
    if (!deleted) {
      // An answer without a requestId skips this check and goes to whatever is shown. With nothing
      // shown, shownId is empty, so a named "r1" differs and gets 409.
      if (!answer->requestId.empty() && answer->requestId != shownId) {
        outcome = PromptAnswer::kChanged;
      } else if (std::shared_ptr<core::Backend> backend = core::backendFor(s)) {
        const json::value* updated = answer->updatedInput ? &*answer->updatedInput : nullptr;
        outcome = backend->AnswerPrompt(s, shownId, answer->behavior, answer->message, updated);
      }
    }
  }
  // Deletion is tested first because no answer was tried and `outcome` still holds its starting
  // value.
  if (deleted) return writeJSONError(w, "Session not found", 404);
  switch (outcome) {
    case PromptAnswer::kAnswered:
      return writeJSON(w, json::object{{"ok", true}});
    case PromptAnswer::kNoPending:
      return writeJSONError(w, "No pending permission", 400);
    case PromptAnswer::kChanged:
      return writeJSONError(w, "Permission request changed", 409);
    case PromptAnswer::kNotDelivered:
      break;
  }
  writeJSONError(w, kNotDelivered, 502);
}

}  // namespace vantle::server
