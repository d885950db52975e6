#include "agent/core/turn/backend.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <mutex>

#include "agent/core/config/cli_version.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/core/store/message_store.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/platform/crypto.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/process.h"

namespace vantle::core {

namespace json = boost::json;

std::string Backend::CliVersion(const CliVersions& versions) const { return versions.claude; }

std::string Backend::ResumeCommand(std::string_view) const { return {}; }

Backend::ThreadIds Backend::ThreadIdsFor(std::string_view threadId) const {
  return {.sessionId = std::string(threadId)};
}

std::optional<std::string> Backend::AcceptThreadId(std::string_view id) const {
  if (!isUUIDText(id)) return std::nullopt;
  std::string lower(id);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

Result<std::vector<ResumableThread>> Backend::ListThreads(const Config&, SessionManager&,
                                                          const std::string&) const {
  return {};
}

std::string Backend::UnavailableReason(const Config&, const Services&) const { return {}; }

void Backend::ForgetSession(Session&) {}

BackendHistory Backend::ReadHistory(const MessageStoreOptions&, const std::string&) const {
  return {};
}

Backend::PromptAnswer Backend::AnswerPrompt(Session&, const std::string&, std::string_view,
                                            std::string_view, const json::value*) {
  return PromptAnswer::kNotDelivered;
}

void BackendRegistry::Register(std::shared_ptr<Backend> backend) {
  if (!backend) return;
  std::string name = backend->Name();
  std::unique_lock lock(mu_);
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

std::shared_ptr<Backend> BackendRegistry::named(std::string_view name) const {
  return find(name.empty() ? kBackendClaude : name);
}

std::shared_ptr<Backend> BackendRegistry::forSession(std::string_view sessionId,
                                                     std::string_view name) const {
  if (name.empty()) return find(kBackendClaude);
  if (auto b = find(name)) return b;
  logf("[{}] unknown backend {}, falling back to {}", sessionId,
       jsonQuote(name, JsonEscape::kRaw), kBackendClaude);
  return find(kBackendClaude);
}

std::shared_ptr<Backend> backendFor(const Session& session) {
  if (session.manager == nullptr) return nullptr;
  // id and backend never change after creation, so they are read without the lock.
  return session.services().backends->forSession(session.id, session.backend);
}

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

CLIStatus CodexProvider::codexStatus(const Config& config) const {
  if (config.codexBin.empty()) {
    return {"not_found", "Codex CLI not found — install it or set VANTLE_CODEX_BIN"};
  }
  if (!cliVersionAtLeast(config.codexVersion, 0, 152, 0)) {
    return {"unsupported", "Codex CLI is older than the supported app-server protocol"};
  }
  return {"ok", ""};
}

std::vector<ModelInfo> CodexProvider::codexModels(const Config&) const { return {}; }

bool CursorProvider::cursorAvailable(const Config& config) const {
  return !config.cursorBin.empty() && !lookPath(config.cursorBin).empty();
}

std::vector<ModelInfo> CursorProvider::cursorModels(const Config&) const { return {}; }

Result<json::value> CodexProvider::codexCall(const Config&, std::string_view,
                                             const json::value&, std::chrono::milliseconds) const {
  return fail("codex app-server is not running", std::string(kBackendUnavailable));
}

Result<std::unique_ptr<CursorConnection>> CursorProvider::cursorConnect(const Config&,
                                                                        const std::string&) const {
  return fail("cursor ACP process is not running", std::string(kBackendUnavailable));
}

std::vector<BackendInfo> backendInfo(const Config& config, const CodexProvider& codex,
                                     const CursorProvider& cursorProvider) {
  std::vector<BackendInfo> out;

  BackendInfo claude{.id = std::string(kBackendClaude), .status = "ok"};
  claude.version = config.claudeVersion;
  claude.models.assign(config.models.begin(), config.models.end());
  claude.isDefault = true;
  if (config.claudeBin.empty() || lookPath(config.claudeBin).empty()) {
    claude.status = "not_found";
    claude.detail = "Claude CLI not found at " + jsonQuote(config.claudeBin, JsonEscape::kRaw);
  }
  out.push_back(std::move(claude));

  CLIStatus cs = codex.codexStatus(config);
  out.push_back(BackendInfo{.id = std::string(kBackendCodex),
                            .status = std::move(cs.status),
                            .detail = std::move(cs.detail),
                            .version = config.codexVersion,
                            .models = codex.codexModels(config)});

  BackendInfo cursor{.id = std::string(kBackendCursor), .status = "ok"};
  if (!cursorProvider.cursorAvailable(config)) {
    cursor.status = "not_found";
    cursor.detail = "Cursor Agent CLI not found — install it or set VANTLE_CURSOR_BIN";
  }
  cursor.version = config.cursorVersion;
  cursor.models = cursorProvider.cursorModels(config);
  out.push_back(std::move(cursor));
  return out;
}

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
  std::string name = backend ? backend->Name() : std::string(kBackendClaude);
  const Services& services = session.services();
  return modelBelongsToOtherBackend(name, model,
                                    backendInfo(config, *services.codex, *services.cursor));
}

Backend::PromptAnswer answerShownPrompt(Session& session, const std::string& requestId,
                                        const std::function<bool(const std::string& requestId)>& deliver) {
  if (requestId.empty()) return Backend::PromptAnswer::kNoPending;
  {
    std::lock_guard lock(session.mu);
    if (!session.pendingPermission || session.pendingPermission->requestId != requestId) {
      return Backend::PromptAnswer::kChanged;
    }
  }
  if (!deliver(requestId)) return Backend::PromptAnswer::kNotDelivered;
  std::lock_guard permission(session.permissionMu);
  resolvePermissionID(session, requestId);
  return Backend::PromptAnswer::kAnswered;
}

}  // namespace vantle::core
