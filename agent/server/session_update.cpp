#include <array>
#include <utility>

#include <boost/json/object.hpp>

#include "agent/core/config/config.h"
#include "agent/core/events/hub.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/turn/backend.h"
#include "agent/platform/json.h"
#include "agent/server/http_helpers.h"
#include "agent/server/session_fields.h"
#include "agent/server/sessions_api.h"

namespace vantle::server {

namespace {

bool isPermissionMode(std::string_view mode) {
  return mode == "plan" || mode == "default" || mode == "acceptEdits" ||
         mode == "bypassPermissions";
}

// SettingsChange: the settings a request changes (an empty value: unchanged), applied to a
// session and, when it could not be saved, taken back where nothing changed them since.
class SettingsChange {
 public:
  SettingsChange(std::string model, std::string name, std::string effort, std::string mode)
      : fields_{{{&core::Session::model, std::move(model)},
                 {&core::Session::name, std::move(name)},
                 {&core::Session::effort, std::move(effort)},
                 {&core::Session::permissionMode, std::move(mode)}}} {}

  void apply(core::Session& s) {
    for (Field& f : fields_) {
      if (!f.value.empty()) f.old = std::exchange(s.*f.member, f.value);
    }
  }
  void undo(core::Session& s) const {
    for (const Field& f : fields_) {
      if (!f.value.empty() && s.*f.member == f.value) s.*f.member = f.old;
    }
  }

 private:
  struct Field {
    std::string core::Session::*member;
    std::string value;
    std::string old{};
  };
  std::array<Field, 4> fields_;
};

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

  if (!isPermissionMode(mode)) mode.clear();
  // The change is kept only once it is on disk; the running CLI hears of it after that.
  SettingsChange change(model, name, effort, mode);
  std::string modeBeforePlan;  // as it was, for an undo
  {
    std::lock_guard lock(s->mu);
    modeBeforePlan = s->modeBeforePlan;
    if (!mode.empty() && mode != "plan") {
      s->modeBeforePlan.clear();
    } else if (mode == "plan" && s->permissionMode != "plan") {
      s->modeBeforePlan = s->permissionMode;
    }
    change.apply(*s);
  }
  if (auto st = api.manager->Save(s->id); !st) {
    {
      std::lock_guard lock(s->mu);
      change.undo(*s);
      if (!mode.empty()) s->modeBeforePlan = modeBeforePlan;
    }
    return writeJSONError(w, "Cannot save session: " + st.error().message(), 500);
  }
  // A CLI that cannot take them now gets them with the next turn.
  auto backend = core::backendFor(*s);
  if (auto* live = core::offered<core::LiveSettings>(backend.get())) live->SettingsChanged(*api.config, *s, model, mode);
  if (api.hub) api.hub->BroadcastSessionList();
  writeJSON(w, boost::json::object{{"ok", true}});
}

}  // namespace vantle::server
