/*
 * Keeps the registered backends by name behind a reader/writer lock and picks the one that serves
 * a session, falling back to the default. On top of that lookup it builds the list of backend
 * descriptions and its JSON form, and uses the same list to tell whether a model is another
 * backend's. The last function passes a user's answer to a permission prompt on to the backend and
 * then resolves the prompt.
 */
#include "agent/core/turn/backend.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <mutex>

#include "agent/core/events/permission_queue.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"

namespace vantle::core {

namespace json = boost::json;

void BackendRegistry::Register(std::shared_ptr<Backend> backend) {
  if (!backend) return;
  std::string name = backend->Name();
  std::unique_lock lock(mu_);
  // The first backend registered becomes the default, and later ones leave it alone. This has to
  // come before `name` is moved into the map key on the next line.
  if (default_.empty()) default_ = name;
  backends_[std::move(name)] = std::move(backend);
}

void BackendRegistry::Unregister(std::string_view name) {
  std::unique_lock lock(mu_);
  if (auto it = backends_.find(name); it != backends_.end()) backends_.erase(it);
}

std::shared_ptr<Backend> BackendRegistry::find(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = backends_.find(name);
  return it == backends_.end() ? nullptr : it->second;
}

// Returns shared pointers by value, so callers can use the backends without the lock, and a
// backend unregistered meanwhile lives until they let go.
std::vector<std::shared_ptr<Backend>> BackendRegistry::all() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Backend>> out;
  for (const auto& [name, backend] : backends_) out.push_back(backend);
  return out;
}

std::string BackendRegistry::defaultName() const {
  std::shared_lock lock(mu_);
  return default_;
}

// Gives an empty string for the default backend as well as for an unknown name; named and
// forSession both read an empty name as the default.
std::string BackendRegistry::storedName(std::string_view name) const {
  if (name == defaultName() || !has(name)) return {};
  return std::string(name);
}

std::shared_ptr<Backend> BackendRegistry::named(std::string_view name) const {
  return find(name.empty() ? defaultName() : name);
}

// Differs from named for an unknown name: it logs and falls back where named returns null. The
// result is still null when the default itself is not registered.
std::shared_ptr<Backend> BackendRegistry::forSession(std::string_view sessionId,
                                                     std::string_view name) const {
  const std::string fallback = defaultName();
  if (name.empty()) return find(fallback);
  if (auto b = find(name)) return b;
  logf("[{}] unknown backend {}, falling back to {}", sessionId, jsonQuote(name, JsonEscape::kRaw), fallback);
  return find(fallback);
}

std::shared_ptr<Backend> backendFor(const Session& session) {
  if (session.manager == nullptr) return nullptr;
  // id and backend never change after creation, so they are read without the lock.
  return session.services().backends->forSession(session.id, session.backend);
}

// Models are left out when there are none, and `default` appears only when true, so a reader must
// take a missing key as an empty list or false.
json::value toJSON(const BackendInfo& info) {
  json::object o;
  o.emplace("id", info.id);
  o.emplace("status", info.status);
  putIfSet(o, "detail", info.detail);
  putIfSet(o, "version", info.version);
  if (!info.models.empty()) {
    json::array models;
    for (const auto& m : info.models) models.push_back(toJSON(m));
    o.emplace("models", std::move(models));
  }
  if (info.isDefault) o.emplace("default", true);
  return o;
}

json::value toJSON(const std::vector<BackendInfo>& infos) {
  json::array a;
  for (const auto& i : infos) a.push_back(toJSON(i));
  return a;
}

std::vector<BackendInfo> backendInfo(const Config& config, const BackendRegistry& backends) {
  std::vector<BackendInfo> out;
  const std::string defaultName = backends.defaultName();
  for (const auto& backend : backends.all()) {
    out.push_back(backend->Info(config));
    // Set after Info has returned, so the registry's default decides the flag whatever the backend
    // filled in.
    out.back().isDefault = backend->Name() == defaultName;
  }
  return out;
}

// If backend a lists m1 and backend b lists m2, then for a session on a, m2 gives true and m1
// false. A model nobody lists also gives false.
bool modelBelongsToOtherBackend(std::string_view backendName, std::string_view model,
                                const std::vector<BackendInfo>& infos) {
  if (model.empty()) return false;
  for (const auto& info : infos) {
    if (info.id == backendName) continue;
    for (const auto& m : info.models) {
      if (m.id == model) return true;
    }
  }
  return false;
}

bool modelBelongsToOtherBackend(const Config& config, const Session& session,
                                std::string_view model) {
  if (model.empty()) return false;
  auto backend = backendFor(session);
  // Taking the name from the resolved backend means a session with an unknown backend name is
  // judged as one on the default it falls back to.
  std::string name = backend ? backend->Name() : session.services().backends->defaultName();
  return modelBelongsToOtherBackend(name, model, backendInfo(config, *session.services().backends));
}

Backend::PromptAnswer answerShownPrompt(Session& session, const std::string& requestId,
                                        const std::function<bool(const std::string& requestId)>& deliver) {
  if (requestId.empty()) return Backend::PromptAnswer::kNoPending;
  {
    // The lock covers just this comparison and is released before `deliver` runs. If r2 is pending
    // and the answer is for r1, the result is kChanged and nothing is delivered.
    std::lock_guard lock(session.mu);
    if (!session.pendingPermission || session.pendingPermission->requestId != requestId) {
      return Backend::PromptAnswer::kChanged;
    }
  }
  // Delivery comes first: when it fails, the prompt is not resolved here and the caller gets
  // kNotDelivered.
  if (!deliver(requestId)) return Backend::PromptAnswer::kNotDelivered;
  std::lock_guard permission(session.permissionMu);
  resolvePermissionID(session, requestId);
  return Backend::PromptAnswer::kAnswered;
}

}  // namespace vantle::core
