// session_manager.h: the registry of every session and its files on disk.
//
// The SessionManager creates sessions, keeps each one's durable record in
// "<dataDir>/.sessions/<id>.meta.json" (queue included), loads them all at start-up, saves
// them at once or debounced, and deletes them with every file they own. It takes what it
// needs as options, so it works without the global configuration.
//
// Locks: the manager's reader-writer lock `mu_` guards the session map and the set of
// sessions waiting for the debounced saver. Its place in the agent's lock order: at
// Session's locks (session.h).
//
//   SessionManager manager({.dataDir = cfg.dataDir, .projectsDir = cfg.projectsDir,
//                           .services = {.hub = &hub, .backends = registry}});
//   if (auto st = manager.Load(); !st) logf("load sessions: {}", st.error().message());
//   auto s = manager.Create({.project = "app", .backend = "codex"});
//   manager.SaveDebounced(s->id);      // written within one save period
//   manager.Delete(s->id);             // every file of the session is gone
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/core/services.h"
#include "agent/core/session/session.h"
#include "agent/core/session/session_info.h"
#include "agent/platform/error.h"
#include "agent/platform/flush_group.h"

namespace vantle::core {

// SessionManagerOptions: where the manager keeps its files and what it calls.
struct SessionManagerOptions {
  std::string dataDir{};      // the sessions folder is dataDir/.sessions
  std::string projectsDir{};  // relative projects are resolved against it (ProjectPath)
  // tempRoot: where "vantle-session-*" folders are made, and the only folder whose
  // children Delete may remove as temporary folders. "" means the system temporary folder.
  std::string tempRoot{};
  // savePeriod: the debounced saver's period.
  std::chrono::milliseconds savePeriod{2000};
  // services: the hub, the backends and the other parts the manager and its sessions
  // reach (services.h); null pointers get the do-nothing defaults.
  Services services{};
  // writeFile: how metadata reaches the disk; empty means writeAtomicFile. Tests count and
  // fail writes with it.
  std::function<Status(const std::string& path, std::string_view data, mode_t mode)> writeFile{};
  // afterSaverPass: called on the debounced saver's thread after each of its passes, so that
  // tests can wait for a pass instead of sleeping through a period.
  std::function<void()> afterSaverPass{};
};

// SessionSettings: what a new session is created with. Empty permissionMode means
// "default"; an empty name takes the default of the creating operation.
struct SessionSettings {
  std::string project{};
  std::string backend{};
  std::string permissionMode{};
  std::string name{};
  std::string model{};
  std::string effort{};
  std::vector<std::string> disabledMCPs{};
};

// SessionManager: see the file comment. Thread-safe.
class SessionManager {
 public:
  // SessionManager: creates the sessions folder with its parents (0755; a failure is
  // ignored) and starts empty.
  explicit SessionManager(SessionManagerOptions options);
  // ~SessionManager: stops the debounced saver (marks not yet written are dropped; the
  // shutdown sequence calls SaveAll first). Sessions still held elsewhere lose their
  // manager, so the manager must outlive every use of them.
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Load: registers every session of the sessions folder. A file is loaded only when it
  // is a regular file named "<id>.meta.json" whose stem is a plain file name equal to the
  // ID inside it, when it decodes, when no queued turn has a msgSeq below 1, and when the
  // receipt of every queued turn with a transaction ID is consistent; otherwise the
  // session is skipped with "failed to load session <id>: <error>", its files untouched.
  // Running turns recorded in activeSends are dropped and the last turn reads
  // "interrupted". Missing receipts of queued turns are written again. Returns only the
  // error of listing the folder.
  Status Load();

  // Get: the session with that ID, or null.
  std::shared_ptr<Session> Get(std::string_view id) const;

  // Count: the number of registered sessions.
  int Count() const;

  // Snapshot: every registered session, in no particular order.
  std::vector<std::shared_ptr<Session>> Snapshot() const;

  // List: one Info per session, in no particular order. The sessions are taken under the
  // read lock and summarised after it is released (Info reads files).
  std::vector<SessionInfo> List() const;

  // Create: a new session with a new ID, saved at once. An empty project gets a new
  // "vantle-session-*" folder in tempRoot as its project and tempDir, and the default name
  // "tmp"; otherwise the default name is the project text. "claude" and unregistered
  // backend names are stored as "". Null when the temporary folder cannot be made, or
  // when the metadata cannot be saved: then the session is not kept (its temporary folder
  // goes) and `saveError` gets why.
  std::shared_ptr<Session> Create(const SessionSettings& settings,
                                  std::optional<Error>* saveError = nullptr);

  // CreateWithID: a new session on an existing backend conversation `id`: the session's ID
  // is `id` (a new UUID for "cursor"), cliSessionId is `id` for "codex" and "cursor",
  // messageCount is 1, the default name is the project text, no temporary folder is made.
  // When a session with the resulting ID is registered, that session is returned
  // unchanged and nothing is written. Null when `id` is not a plain file name, since it
  // names the session's files, or when the new session's metadata cannot be saved (as
  // Create's).
  std::shared_ptr<Session> CreateWithID(std::string_view id, const SessionSettings& settings,
                                        std::optional<Error>* saveError = nullptr);

  // Delete: under the dispatch lock marks the session deleted and stopped and unregisters
  // it; then, with the dispatch lock released (the turn's completion needs it), calls the
  // backend's Stop, drops the permission prompts, tells the Codex and Cursor hooks and
  // the clients ("session_killed"), and removes its temporary folder (only when
  // safeSessionTempDir allows, never following a symbolic link) and every file it has in
  // the sessions folder. Errors are ignored. An unknown ID changes nothing and broadcasts
  // nothing.
  void Delete(std::string_view id);

  // IsKnownSessionDir: whether `dir` is byte for byte some session's tempDir or the path
  // of some session's live work tree. The empty path is never known.
  bool IsKnownSessionDir(std::string_view dir) const;

  // Save: writes the session's metadata now (atomically, 0644). An unknown or deleted
  // session is success and writes nothing. A failure is logged "[<id>] metadata save
  // failed: <error>" and returned; the session in memory stays as it is.
  Status Save(std::string_view id);

  // Stage: Save with the write staged in `group`: the file goes in place at the group's
  // commit, and the session's persist lock is held until then, so no later save is
  // overtaken. With a writeFile option the write is made at once instead.
  Status Stage(std::string_view id, FlushGroup& group);

  // SaveDebounced: marks the session for the debounced saver, which writes every marked
  // session once per savePeriod; any number of marks within a period give one write. The
  // first call starts the saver.
  void SaveDebounced(std::string_view id);

  // SaveAll: saves every registered session.
  void SaveAll();

  // BeginShutdown: from now on no turn starts; one-way. IsShuttingDown reads it.
  void BeginShutdown() { shuttingDown_.store(true); }
  bool IsShuttingDown() const { return shuttingDown_.load(); }

  // DataDir, SessionsDir, ProjectsDir, TempRoot: the folders the manager works with.
  const std::string& DataDir() const { return dataDir_; }
  const std::string& SessionsDir() const { return sessionsDir_; }
  const std::string& ProjectsDir() const { return projectsDir_; }
  const std::string& TempRoot() const { return tempRoot_; }

    // metaPath, logPath: "<id>.meta.json" and the legacy "<id>.jsonl" in the sessions folder.
  std::string metaPath(std::string_view id) const;
  std::string logPath(std::string_view id) const;

  // services: what the manager and its sessions reach outside themselves.
  const Services& services() const { return services_; }

 private:
  Result<std::shared_ptr<Session>> loadNew(const std::string& id);
  std::shared_ptr<Session> newSession(std::string id, const SessionSettings& settings,
                                      std::string tempDir);
  std::string normalizeBackend(std::string_view backend) const;
  void saverLoop(std::stop_token stop);

  std::string dataDir_;
  std::string sessionsDir_;
  std::string projectsDir_;
  std::string tempRoot_;
  std::chrono::milliseconds savePeriod_;
  const Services services_;
  // saveWith: Save's write, staged in `group` (which then holds the persist lock) or,
  // without one, made at once by writeFile_.
  Status saveWith(std::string_view id, FlushGroup* group);
  // keepSaved: saves a just-registered session; on failure unregisters it and gives why.
  bool keepSaved(const std::shared_ptr<Session>& s, std::optional<Error>* saveError);

  bool ownWrites_ = false;  // writeFile_ is writeAtomicFile, so Stage may stage
  std::function<Status(const std::string&, std::string_view, mode_t)> writeFile_;
  std::function<void()> afterSaverPass_;

  mutable std::shared_mutex mu_;  // over sessions_ and dirty_
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  std::set<std::string> dirty_;

  std::atomic<bool> shuttingDown_{false};

  std::once_flag saveOnce_;
  std::mutex saverMu_;  // only for the saver's sleep
  std::condition_variable_any saverWake_;
  std::jthread saver_;  // last: stopped and joined before the members above go
};

// safeSessionTempDir: whether `path` may be deleted as a session's temporary folder: its
// last element starts with "vantle-session-" and is longer than that, and its parent
// folder, with symbolic links resolved, is byte for byte `tempRoot` with links resolved.
// A relative path is taken against the working folder. Empty or unresolvable: false.
bool safeSessionTempDir(std::string_view path, std::string_view tempRoot);

}  // namespace vantle::core
