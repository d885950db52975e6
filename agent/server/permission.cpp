#include "agent/server/permission.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "agent/claude/control_request.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/services.h"
#include "agent/core/turn/backend.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/server/http_helpers.h"

namespace vantle::server {
namespace {

namespace json = boost::json;

constexpr std::string_view kNotDelivered = "Could not deliver the answer to the CLI";
constexpr std::string_view kPlanTool = "ExitPlanModeV2";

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
    if (!v || v->is_null()) continue;
    if (!v->is_string()) {
      writeJSONError(w, "Invalid request", 400);
      return std::nullopt;
    }
    *into = std::string(v->as_string());
  }
  if (const json::value* v = jsonField(*o, "updatedInput"); v && !v->is_null()) {
    a.updatedInput = *v;
  }
  return a;
}

bool validBehavior(std::string_view b) { return b == "allow" || b == "allowAlways" || b == "deny"; }

// workPath: the session's live work tree, else its project folder.
std::string workPath(const core::Session& s) {
  if (auto wt = s.liveWorktree()) return wt->path;
  return s.ProjectPath();
}

// savePlan: writes an edited plan as PLAN.md; best effort.
void savePlan(const core::Session& s, const Answer& a) {
  if (!a.updatedInput || !a.updatedInput->is_object()) return;
  std::string plan = jsonString(a.updatedInput->as_object(), "plan");
  if (plan.empty()) return;
  const std::string path = joinPath(workPath(s), kPlanFileName);
  // Atomic: a symbolic link named PLAN.md is replaced, never followed.
  if (auto st = writeAtomicFile(path, plan, 0644); !st) {
    logf("[{}] failed to write PLAN.md: {}", s.id, st.error().message());
  }
}

// answerClaude: steps of a Claude Code session for the shown prompt `shownId`, with the
// session's answerMu held and no other lock: the write to the CLI holds up no new prompt,
// cancellation or stop.
core::Backend::PromptAnswer answerClaude(core::Session& s, const std::string& shownId, const Answer& a) {
  using PromptAnswer = core::Backend::PromptAnswer;
  std::shared_ptr<core::CliInputWriter> input;
  std::string record;
  {
    std::lock_guard lock(s.mu);
    if (s.currentStdin && s.pendingPermission) {
      if (s.pendingPermission->requestId != shownId) return PromptAnswer::kChanged;
      input = s.currentStdin;
      record = s.pendingPermission->record;
    }
  }
  if (!input) return PromptAnswer::kNoPending;

  json::object shown;
  if (auto v = jsonParse(record); v && v->is_object()) shown = std::move(v->as_object());
  const std::string tool = jsonString(shown, "toolName");
  const std::string requestId = jsonString(shown, "requestId");
  const std::string toolUseId = jsonString(shown, "toolUseId");
  const json::value* storedInput = jsonField(shown, "toolInput");

  json::object response;
  if (a.behavior == "deny") {
    if (tool == kPlanTool) savePlan(s, a);
    std::string message = a.message.empty() ? "User denied this action" : a.message;
    if (tool == kPlanTool && a.updatedInput) message += kPlanEditedNote;
    response = claude::denyResponse(requestId, message, toolUseId);
  } else {
    const json::value input_ = a.updatedInput ? *a.updatedInput
                                              : (storedInput ? *storedInput : json::value());
    response = claude::allowResponse(requestId, input_, toolUseId);
  }

  // Written outside mu like every record for the CLI (the writer keeps records whole).
  if (auto st = input->writeJSON(response); !st) {
    logf("[{}] failed to write permission response: {}", s.id, st.error().message());
    return PromptAnswer::kNotDelivered;
  }
  if (a.behavior == "allowAlways") {
    std::lock_guard lock(s.mu);
    s.allowedTools.insert(tool);
  }
  std::lock_guard permission(s.permissionMu);
  core::resolvePermissionID(s, requestId);
  return PromptAnswer::kAnswered;
}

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
  PromptAnswer outcome = PromptAnswer::kNotDelivered;
  bool deleted = false;
  {
    // Answers of one session go one at a time, each checked against the prompt shown when
    // its turn comes; the reply is written once the lock is let go.
    std::lock_guard answering(s.answerMu);
    std::string shownId;
    {
      std::lock_guard lock(s.mu);
      shownId = s.pendingPermission ? s.pendingPermission->requestId : std::string();
      deleted = s.deleted;
    }
    if (!deleted) {
      if (!answer->requestId.empty() && answer->requestId != shownId) {
        outcome = PromptAnswer::kChanged;
      } else if (std::shared_ptr<core::Backend> backend = core::backendFor(s);
                 backend && backend->AnswersPromptsItself()) {
        const json::value* updated = answer->updatedInput ? &*answer->updatedInput : nullptr;
        outcome = backend->AnswerPrompt(s, shownId, answer->behavior, answer->message, updated);
      } else {
        outcome = answerClaude(s, shownId, *answer);
      }
    }
  }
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
