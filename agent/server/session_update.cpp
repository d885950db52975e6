#include <boost/json/object.hpp>

#include "agent/claude/claude_backend.h"
#include "agent/core/config/cli_version.h"
#include "agent/core/config/config.h"
#include "agent/core/events/hub.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/cli_command.h"
#include "agent/platform/crypto.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/server/http_helpers.h"
#include "agent/server/session_fields.h"
#include "agent/server/sessions_api.h"

namespace vantle::server {

namespace {

bool isPermissionMode(std::string_view mode) {
  return mode == "plan" || mode == "default" || mode == "acceptEdits" ||
         mode == "bypassPermissions";
}

// writeControl: one control request to the running CLI; a failure is only logged.
void writeControl(core::Session& s, std::string_view subtype, boost::json::object request) {
  request.emplace("subtype", subtype);
  boost::json::object line{{"type", "control_request"},
                           {"request_id", newUUID()},
                           {"request", std::move(request)}};
  if (auto st = s.currentStdin->writeJSON(line); !st) {
    logf("[{}] {} write failed: {}", s.id, subtype, st.error().message());
  }
}

}  // namespace

void handleSessionUpdate(const SessionsApi& api, std::string_view id, Request& r,
                         ResponseWriter& w) {
  std::shared_ptr<core::Session> s = api.manager->Get(id);
  if (!s) return writeJSONError(w, "Session not found", 404);
  auto body = decodeRequestObject(w, r);
  if (!body) return;
  std::string model, name, effort, mode;
  JsonFieldReader fields(*body);
  fields.str("model", model);
  fields.str("name", name);
  fields.str("effort", effort);
  fields.str("permissionMode", mode);
  if (!fields.mismatches().empty()) return writeJSONError(w, "Invalid request", 400);
  if (std::string why = overlongSessionField({name, model, effort, mode}); !why.empty()) {
    return writeJSONError(w, why, 400);
  }
  if (!model.empty() && core::modelBelongsToOtherBackend(*api.config, *s, model)) {
    return writeJSONError(w, "model belongs to another backend", 400);
  }

  {
    // Under mu: the turn runner writes to the same CLI input under it too.
    std::lock_guard lock(s->mu);
    if (!model.empty()) {
      s->model = model;
      if (s->currentStdin && core::isSafeCliWord(model) &&
          core::cliVersionAtLeast(api.config->claudeVersion, 2, 1, 269)) {
        writeControl(*s, "set_model", {{"model", model}});
      }
    }
    if (!name.empty()) s->name = name;
    if (!effort.empty()) s->effort = effort;
    if (isPermissionMode(mode)) {
      if (mode != "plan") {
        s->modeBeforePlan.clear();
      } else if (s->permissionMode != "plan") {
        s->modeBeforePlan = s->permissionMode;
      }
      s->permissionMode = mode;
      if (s->currentStdin) {
        writeControl(*s, "set_permission_mode", {{"mode", claude::claudeCliPermissionMode(mode)}});
      }
    }
  }
  (void)api.manager->Save(s->id);
  if (api.hub) api.hub->BroadcastSessionList();
  writeJSON(w, boost::json::object{{"ok", true}});
}

}  // namespace vantle::server
