// backend.h: the Backend interface, the registry of backends and their availability report.
//
// The agent drives its coding CLIs through one interface. Start-up registers one
// implementation per name, each backend's folder giving its own (backend_registration.h),
// the default first; a session's `backend` field picks one, an empty or unknown name
// meaning the registry's default. backendInfo reports, for
// the info and usage endpoints, whether each CLI is there, its version and its models, as
// each backend's Info tells.
//
//   registry->Register(std::make_shared<ClaudeBackend>());       // at start-up
//   auto backend = backendFor(session);                          // the session's services
//   int code = backend ? backend->RunTurn(session, turn, fresh) : 1;
//   boost::json::value info = toJSON(backendInfo(config, *services.backends));
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/config/config.h"
#include "agent/core/config/models.h"
#include "agent/core/store/history_source.h"
#include "agent/core/turn/backend_capabilities.h"
#include "agent/core/turn/backend_threads.h"
#include "agent/platform/error.h"

namespace vantle::core {

class Session;
class SessionManager;
struct QueuedTurn;
struct Services;

// BackendInfo: one backend's availability. JSON keys in field order; `detail`, `version`
// and `models` left out when empty, `default` when false.
struct BackendInfo {
  std::string id{};       // the backend's Name
  std::string status{};   // "ok", "not_found" or (Codex) "unsupported"
  std::string detail{};   // why, when the status is not "ok"
  std::string version{};  // the CLI version found at start-up
  std::vector<ModelInfo> models{};
  bool isDefault = false;  // "default": true only for the registry's default backend

  bool operator==(const BackendInfo&) const = default;
};

// ThreadQuery: the project whose conversations the phone asks to list: the request's
// text and, when that names a valid project, its absolute folder ("" otherwise).
struct ThreadQuery {
  std::string project{};
  std::string folder{};
};

// Backend: one coding CLI as the core and the server drive it: what every backend does.
// Every method is the backend's own: none has a default, so a backend cannot inherit
// another's behaviour. What only some CLIs can do (steering, files of their own, live
// settings, MCP servers) a backend offers as a capability (backend_capabilities.h).
// Implementations are thread-safe; per-session state lives on the Session or behind the
// backend's own locks.
class Backend {
 public:
  virtual ~Backend() = default;

  // Name: the name the backend is registered under.
  virtual std::string Name() const = 0;

  // RunTurn: runs one turn to its end and returns its exit code: 0 when it completed, else
  // the CLI's own code, or 1 when no CLI could be started or reached, or it did not take
  // the turn's message (told with failTurnStart, cli_command.h, which keeps the turn's
  // sends in their place in the history with the reason). Called only by the
  // turn task, with no lock held, after the turn was moved to activeSends, processing was
  // set and the session saved. `fresh`: the backend conversation must be created rather
  // than resumed. While it runs it streams every CLI event as a "stream" live event, keeps
  // the in-flight liveText, firstTokenAt, lastResult, the error class, the cached stats and
  // context tracking, hands prompts to the permission queue and ends early once
  // turnStopped holds.
  virtual int RunTurn(Session& session, const QueuedTurn& turn, bool fresh) = 0;

  // Stop: stops the session's work: under the session lock empties the queue, sets
  // stopRequested and increments stopVersion; calls persistStop; then ends the running
  // turn in the backend's own way (a signal, a cancel request), which completes with the
  // outcome "interrupted". Called with no lock held. Stop never waits for RunTurn to
  // return: the turn's completion takes the session's dispatch lock, which a send or a
  // deletion may be holding meanwhile.
  virtual void Stop(Session& session) = 0;

  // Shutdown: ends every process the backend keeps beyond a turn's own CLI, so that a
  // turn still running on one ends; at the server's shutdown, after the grace period.
  virtual void Shutdown() = 0;

  // CliVersion: the version this backend's CLI reported at start-up ("" when none), for
  // telemetry.
  virtual std::string CliVersion() const = 0;

  // Info: this backend's entry of the availability report, computed anew on every call.
  virtual BackendInfo Info(const Config& config) const = 0;

  // UnavailableReason: why a session of this backend cannot be created now, "" when it
  // can.
  virtual std::string UnavailableReason(const Config& config) const = 0;

  // ResumeCommand: the terminal command that resumes the CLI conversation `cliSessionId`
  // (a word the caller checked is safe); "" when there is none.
  virtual std::string ResumeCommand(std::string_view cliSessionId) const = 0;

  // ThreadIds: the IDs of a session that resumes an existing CLI conversation.
  struct ThreadIds {
    std::string sessionId{};
    std::string cliSessionId{};  // "" when the session ID is the conversation's
  };
  // ThreadIdsFor: the IDs of a session resuming the conversation `threadId` (already
  // accepted by AcceptThreadId).
  virtual ThreadIds ThreadIdsFor(std::string_view threadId) const = 0;

  // AcceptThreadId: the conversation ID the phone asks to resume, as this CLI names it;
  // nullopt when it is none of this CLI's.
  virtual std::optional<std::string> AcceptThreadId(std::string_view id) const = 0;

  // ListThreads: the conversations the CLI holds for the project of `query`, as the
  // "/threads" endpoint answers them, asked of the backend's own processes. A CLI that is
  // absent, too old or cannot list gives none; one that cannot be reached an error with
  // the code kBackendUnavailable, a failed listing another; the error's message is what
  // the phone is told.
  virtual Result<boost::json::array> ListThreads(const Config& config, SessionManager& manager,
                                                 const ThreadQuery& query) = 0;

  // ForgetSession: drops the backend's state of a deleted session.
  virtual void ForgetSession(Session& session) = 0;

  // ReadHistory: where the message store reads the conversation of `sessionId`: the
  // transcript file the CLI keeps, or the history itself when the backend holds it (read
  // anew while a turn runs). `session` is null for an ID that no session has, asked of
  // the registry's default backend: a conversation its CLI left on disk.
  virtual HistorySource ReadHistory(const std::string& sessionId, Session* session) = 0;

  // PromptAnswer: how an answer to the shown prompt went.
  // kChanged: the session no longer shows the prompt the answer was checked against.
  enum class PromptAnswer { kAnswered, kNoPending, kNotDelivered, kChanged };

  // AnswerPrompt: answers the shown prompt `requestId` (the one the phone's answer was
  // checked against; "" when none is shown) with the phone's behavior ("allow",
  // "allowAlways" or "deny"), message and edited input (null when absent), and resolves it
  // once the answer was delivered; a prompt whose answer could not be delivered stays
  // shown. Called with the session's answerMu held and no other lock, so that its I/O holds
  // up no new prompt, cancellation or stop.
  virtual PromptAnswer AnswerPrompt(Session& session, const std::string& requestId,
                                    std::string_view behavior, std::string_view message,
                                    const boost::json::value* updatedInput) = 0;
};

// answerShownPrompt: AnswerPrompt for a backend whose CLI holds the open request: when the
// session still shows `requestId`, it goes to `deliver` (true when the CLI got the answer;
// called with no lock held), and the prompt is resolved under permissionMu once it did.
// kNoPending for "", kChanged when another prompt (or none) is shown now.
Backend::PromptAnswer answerShownPrompt(Session& session, const std::string& requestId,
                                        const std::function<bool(const std::string& requestId)>& deliver);

// BackendRegistry: name to Backend. Filled at start-up, read afterwards from any task.
class BackendRegistry {
 public:
  // Register: adds `backend` under its Name(), replacing an earlier one of that name. The
  // first backend registered is the default.
  void Register(std::shared_ptr<Backend> backend);

  // Unregister: removes the backend of that name (tests).
  void Unregister(std::string_view name);

  // find: the backend registered under `name`, or nullptr.
  std::shared_ptr<Backend> find(std::string_view name) const;

  // has: whether a backend is registered under `name`; the valid values of a session's
  // backend field.
  bool has(std::string_view name) const { return find(name) != nullptr; }

  // all: every registered backend, in the order of their names.
  std::vector<std::shared_ptr<Backend>> all() const;

  // defaultName: the name of the backend of a session whose backend field is empty: the
  // first one registered ("" before any).
  std::string defaultName() const;

  // storedName: a session's backend field for the requested `name`: "" for the default
  // backend and for a name that is not registered, else the name.
  std::string storedName(std::string_view name) const;

  // named: the backend a request names, "" meaning the default; nullptr for a name that
  // is not registered.
  std::shared_ptr<Backend> named(std::string_view name) const;

  // forSession: the backend for a session whose backend field is `name`: "" means the
  // default; a name that is not registered logs
  // "[<id>] unknown backend \"<name>\", falling back to <default>" and gives the default.
  // nullptr only when the default is not registered (a start-up wiring fault).
  std::shared_ptr<Backend> forSession(std::string_view sessionId, std::string_view name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Backend>, std::less<>> backends_;
  std::string default_;  // under mu_
};

// backendFor: the backend for `session` from the registry of its services (forSession with
// its ID and backend field); nullptr for a session without a manager.
std::shared_ptr<Backend> backendFor(const Session& session);

// toJSON: one BackendInfo, or the list, as JSON.
boost::json::value toJSON(const BackendInfo& info);
boost::json::value toJSON(const std::vector<BackendInfo>& infos);

// kBackendUnavailable: the error code of a backend process that cannot be reached.
inline constexpr std::string_view kBackendUnavailable = "backend unavailable";

// backendInfo: the Info of every registered backend, in the order of their names, the
// default's marked as such.
std::vector<BackendInfo> backendInfo(const Config& config, const BackendRegistry& backends);

// modelBelongsToOtherBackend: whether `model` is the `id` of a model listed, in `infos`,
// by an entry whose id differs from `backendName`. False for an empty model.
bool modelBelongsToOtherBackend(std::string_view backendName, std::string_view model,
                                const std::vector<BackendInfo>& infos);

// modelBelongsToOtherBackend: the same for a session: its backend's Name against
// backendInfo of the registry of its services. The session settings endpoint refuses
// such a model.
bool modelBelongsToOtherBackend(const Config& config, const Session& session,
                                std::string_view model);

}  // namespace vantle::core
