/*
 * Keeps the live sessions in a map and their metadata in files: Load fills the map from disk,
 * creation registers a session and saves it at once, and Delete unregisters it before removing its
 * files. mu_ guards the map and the set of dirty IDs, a session's mu guards the state that is
 * saved, and its persistMu orders the work on its files. Locks nest as dispatch lock, mu_, session
 * mu, and persistMu comes before the session's mu. Slow work runs on shared pointers copied out
 * under mu_. SaveDebounced only marks an ID, and a background thread saves the marked ones once
 * per period.
 */
#include "agent/core/session/session_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>

#include "agent/core/events/hub.h"
#include "agent/core/events/live_events.h"
#include "agent/core/events/permission_queue.h"
#include "agent/core/session/identicon.h"
#include "agent/core/session/send_receipt.h"
#include "agent/core/session/session_emoji.h"
#include "agent/core/session/session_file_names.h"
#include "agent/core/session/session_locks.h"
#include "agent/core/session/session_meta.h"
#include "agent/platform/crypto.h"
#include "agent/platform/fs.h"
#include "agent/platform/log.h"
#include "agent/platform/paths.h"
#include "agent/platform/time_util.h"

namespace vantle::core {
namespace {

constexpr std::string_view kTempPrefix = kSessionTempPrefix;

// realPath: `path` with every symbolic link resolved; nullopt when it cannot be.
std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// A relative path is taken from the current directory. Links are not resolved here, so the last
// name stays the one the caller gave.
std::optional<std::string> absolutePath(std::string_view path) {
  if (path.starts_with('/')) return cleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return joinPath(buf, path);
}

// lstat looks at the entry itself, so a symbolic link to a regular file is refused; a missing path
// gives false too.
bool isRegularNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// makeSessionTempDir: a new, uniquely named "vantle-session-*" folder (0700) in `root`.
Result<std::string> makeSessionTempDir(const std::string& root) {
  // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
  // finished path afterwards.
  std::string pattern = joinPath(root, std::string(kTempPrefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::fromErrno("mkdtemp " + root, errno));
  return pattern;
}

// checkQueuedReceipts: the read-only half of re-ensuring the queued turns' receipts, so
// that a session that fails to load leaves its files as they were.
Status checkQueuedReceipts(const std::string& sessionsDir, const std::string& id,
                           const std::vector<DurableTurn>& queue) {
  // Turns may share a txnId only if client and msgSeq agree too. Two turns with one txnId and
  // msgSeq 4 pass, with one look at the disk; msgSeq 4 and 5 fail.
  std::map<std::string, SendReceipt> seen;
  for (const auto& t : queue) {
    if (t.txnId.empty()) continue;
    SendReceipt want{t.txnId, t.clientId, t.msgSeq};
    if (auto [it, fresh] = seen.emplace(t.txnId, want); !fresh) {
      if (it->second != want) return fail("queued send receipt is inconsistent");
      continue;
    }
    if (auto present = checkSendReceiptIn(sessionsDir, id, want); !present)
      return fail(present.error());
  }
  return {};
}

}  // namespace

// Decides whether a folder may be removed with all its content: it must sit directly in the temp
// root and have a name longer than the prefix. With root /tmp, /tmp/vantle-session-ab passes,
// while /tmp/vantle-session- and /tmp/x/vantle-session-ab do not.
bool safeSessionTempDir(std::string_view path, std::string_view tempRoot) {
  if (path.empty() || tempRoot.empty()) return false;
  auto abs = absolutePath(path);
  if (!abs) return false;
  std::string base = baseName(*abs);
  if (!base.starts_with(kTempPrefix) || base.size() <= kTempPrefix.size()) return false;
  // Both sides are resolved, so a temp root reached through a link still matches. Only the parent
  // of the path is resolved, never its last part, and a parent that no longer exists gives false.
  auto root = realPath(std::string(tempRoot));
  auto parent = realPath(dirName(*abs));
  return root && parent && *root == *parent;
}

// Members are initialised in the order of their declaration, so dataDir_ must stand before
// sessionsDir_, and ownWrites_ before writeFile_, which moves options.writeFile away.
SessionManager::SessionManager(SessionManagerOptions options)
    : dataDir_(std::move(options.dataDir)),
      sessionsDir_(joinPath(dataDir_, kSessionsFolder)),
      projectsDir_(std::move(options.projectsDir)),
      tempRoot_(options.tempRoot.empty() ? tempDir() : std::move(options.tempRoot)),
      savePeriod_(options.savePeriod),
      services_(withDefaults(std::move(options.services))),
      ownWrites_(!options.writeFile),
      writeFile_(options.writeFile ? std::move(options.writeFile) : writeAtomicFile),
      afterSaverPass_(std::move(options.afterSaverPass)) {
  (void)mkdirAll(sessionsDir_, 0755);
}

// The thread uses this object's members, so it must end before they are destroyed. A pass under
// way is finished, but IDs still marked dirty are not saved here; SaveAll writes every registered
// session.
SessionManager::~SessionManager() {
  if (saver_.joinable()) {
    saver_.request_stop();
    saver_.join();
  }
}

std::string SessionManager::metaPath(std::string_view id) const {
  return sessionFilePath(sessionsDir_, id, kMetaSuffix);
}

std::string SessionManager::logPath(std::string_view id) const {
  return sessionFilePath(sessionsDir_, id, kLogSuffix);
}

std::string SessionManager::normalizeBackend(std::string_view backend) const {
  return services_.backends->storedName(backend);
}

// --- loading ------------------------------------------------------------------------------

Status SessionManager::Load() {
  // Only an unreadable folder makes the whole load fail; a session that cannot be loaded is logged
  // and skipped.
  auto names = listDir(sessionsDir_);
  if (!names) return fail(names.error());
  for (const auto& entry : *names) {
    if (!entry.ends_with(kMetaSuffix)) continue;
    if (!isRegularNoFollow(joinPath(sessionsDir_, entry))) continue;
    std::string id = entry.substr(0, entry.size() - kMetaSuffix.size());
    auto session = loadNew(id);
    if (!session) {
      logf("failed to load session {}: {}", id, session.error().message());
      continue;
    }
    // Taken per session and only after its files are read. emplace keeps a session already
    // registered under the ID, so loading again does not replace live state.
    std::unique_lock lock(mu_);
    sessions_.emplace(id, std::move(*session));
  }
  logf("loaded {} sessions from disk", Count());
  return {};
}

// Builds the session from its metadata file without registering it. The checks come first, then
// the receipts are written, and the Session is filled last.
Result<std::shared_ptr<Session>> SessionManager::loadNew(const std::string& id) {
  // The ID names every file of the session: only a plain name that the file itself
  // confirms may steer later saves and deletes.
  if (!isPlainFileName(id)) return fail("invalid session file name");
  auto bytes = readFile(metaPath(id));
  if (!bytes) return fail(bytes.error());
  std::vector<std::string> ignored;
  auto meta = decodeMeta(*bytes, &ignored);
  if (!meta) return fail(meta.error());
  for (const auto& why : ignored) logf("session {}: metadata field read as absent: {}", id, why);
  if (meta->id != id) return fail("session ID does not match its file name");
  for (const auto& t : meta->queue) {
    if (t.msgSeq <= 0) return fail("invalid queued message sequence");
  }
  // All receipts are checked before the loop below writes the first one. In a single pass, a bad
  // third turn would be found after receipts for the first two had been written.
  if (auto st = checkQueuedReceipts(sessionsDir_, id, meta->queue); !st) return fail(st.error());
  for (const auto& t : meta->queue) {
    if (t.txnId.empty()) continue;
    if (auto st = ensureSendReceiptIn(sessionsDir_, id, t.txnId, t.clientId, t.msgSeq); !st)
      return fail(st.error());
  }

  auto s = std::make_shared<Session>();
  s->manager = this;
  s->id = meta->id;
  s->name = std::move(meta->name);
  s->project = std::move(meta->project);
  s->backend = std::move(meta->backend);
  s->cliSessionId = std::move(meta->cliSessionId);
  s->permissionMode = std::move(meta->permissionMode);
  s->createdAt = std::move(meta->createdAt);
  s->updatedAt = std::move(meta->updatedAt);
  s->messageCount = meta->messageCount;
  s->model = std::move(meta->model);
  s->effort = std::move(meta->effort);
  s->cachedStats = meta->cachedStats.value_or(SessionStats{});
  s->disabledMCPs = std::move(meta->disabledMCPs);
  s->icon = std::move(meta->icon);
  s->emoji = std::move(meta->emoji);
  s->tempDir = std::move(meta->tempDir);
  s->lastTurn = std::move(meta->lastTurn);
  if (meta->worktree) s->worktree.store(std::make_shared<const WorktreeInfo>(*meta->worktree));
  s->seq = meta->seq;
  s->acceptedMsgSeq = meta->acceptedMsgSeq;
  // Queue order is kept, and acceptedMsgSeq is raised to the highest queued number: a stored 4
  // with queued turns 5 and 6 becomes 6.
  for (const auto& t : meta->queue) {
    s->queue.push_back(fromDurable(t));
    if (t.msgSeq > s->acceptedMsgSeq) s->acceptedMsgSeq = t.msgSeq;
  }
  // Turns that were running when the process ended are not run again.
  if (!meta->activeSends.empty()) s->lastTurn = LastTurnInfo{"interrupted", nowRFC3339()};
  // Only the numbers of the interrupted turns are kept; the turns do not go back into the queue.
  for (const auto& t : meta->activeSends) s->cutShortSends.push_back(t.msgSeq);
  return s;
}

// --- lookup -------------------------------------------------------------------------------

std::shared_ptr<Session> SessionManager::Get(std::string_view id) const {
  // The returned pointer keeps the session alive even if Delete unregisters it meanwhile, so a
  // holder may see a session whose deleted flag is set.
  std::shared_lock lock(mu_);
  auto it = sessions_.find(std::string(id));
  return it == sessions_.end() ? nullptr : it->second;
}

int SessionManager::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(sessions_.size());
}

// Copies pointers, not sessions: the list is fixed at this moment, while the sessions in it go on
// changing.
std::vector<std::shared_ptr<Session>> SessionManager::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

std::vector<SessionInfo> SessionManager::List() const {
  // Info reads files; a save waiting for the write lock must not wait for that.
  std::vector<SessionInfo> out;
  for (const auto& s : Snapshot()) out.push_back(s->Info());
  return out;
}

// Knows temp folders and live worktrees, not ordinary project folders. The text is compared as it
// is, so a trailing slash is enough to miss.
bool SessionManager::IsKnownSessionDir(std::string_view dir) const {
  if (dir.empty()) return false;
  for (const auto& s : Snapshot()) {  // liveWorktree asks the file system
    if (s->tempDir == dir) return true;
    if (auto wt = s->liveWorktree(); wt && wt->path == dir) return true;
  }
  return false;
}

// --- creation -----------------------------------------------------------------------------

std::shared_ptr<Session> SessionManager::newSession(std::string id,
                                                    const SessionSettings& settings,
                                                    std::string tempDir) {
  // Fills a session but neither registers nor saves it, and leaves the name to the caller. The ID
  // and project are set before the icon, which is made from both.
  auto s = std::make_shared<Session>();
  s->manager = this;
  s->id = std::move(id);
  s->project = tempDir.empty() ? settings.project : tempDir;
  s->tempDir = std::move(tempDir);
  s->createdAt = s->updatedAt = nowRFC3339();
  s->backend = normalizeBackend(settings.backend);
  s->permissionMode = settings.permissionMode.empty() ? "default" : settings.permissionMode;
  s->model = settings.model;
  s->effort = settings.effort;
  s->disabledMCPs = settings.disabledMCPs;
  s->icon = generateIdenticon(s->id, s->project);
  s->emoji = std::string(sessionEmojiFor(s->id));
  return s;
}

// Gives nullptr on failure. saveError is set only when the save failed, not when the temp folder
// could not be made.
std::shared_ptr<Session> SessionManager::Create(const SessionSettings& settings,
                                                std::optional<Error>* saveError) {
  std::string temp;
  if (settings.project.empty()) {
    auto made = makeSessionTempDir(tempRoot_);
    if (!made) {
      logf("failed to create temp dir: {}", made.error().message());
      return nullptr;
    }
    temp = std::move(*made);
  }
  auto s = newSession(newUUID(), settings, temp);
  if (!settings.name.empty()) s->name = settings.name;
  else s->name = temp.empty() ? settings.project : "tmp";
  {
    // Registration must come before the save: Save looks the session up by ID, and for an unknown
    // one it reports success without writing anything.
    std::unique_lock lock(mu_);
    sessions_.emplace(s->id, s);
  }
  if (!keepSaved(s, saveError)) {
    // temp is empty when the caller named a project, and the check refuses an empty path, so the
    // caller's own folder is left alone.
    if (safeSessionTempDir(temp, tempRoot_)) (void)removeAllNoFollow(temp);
    return nullptr;
  }
  return s;
}

bool SessionManager::keepSaved(const std::shared_ptr<Session>& s, std::optional<Error>* saveError) {
  auto st = Save(s->id);
  if (st) return true;
  // Not kept as if it were saved: a restart would not know it.
  {
    std::unique_lock lock(mu_);
    // The pointer is compared because another session may have been registered under the same ID
    // since the failed save.
    if (auto it = sessions_.find(s->id); it != sessions_.end() && it->second == s) sessions_.erase(it);
    dirty_.erase(s->id);
  }
  if (saveError) *saveError = st.error();
  return false;
}

std::shared_ptr<Session> SessionManager::CreateWithID(std::string_view id,
                                                      const SessionSettings& settings,
                                                      std::optional<Error>* saveError) {
  std::shared_ptr<Backend> backend = services_.backends->forSession(id, settings.backend);
  // Without a backend the given ID becomes the session ID and cliSessionId stays empty.
  Backend::ThreadIds ids =
      backend ? backend->ThreadIdsFor(id) : Backend::ThreadIds{.sessionId = std::string(id)};
  std::string sid = std::move(ids.sessionId);
  // Checks the ID the backend returned and not the argument, since this one names the session's
  // files.
  if (!isPlainFileName(sid)) {
    logf("refusing session ID \"{}\": not a plain file name", sid);
    return nullptr;
  }
  auto s = newSession(sid, settings, {});
  s->name = settings.name.empty() ? settings.project : settings.name;
  s->cliSessionId = std::move(ids.cliSessionId);
  // A count above zero makes the status "done" instead of "idle" while no turn runs.
  s->messageCount = 1;
  {
    std::unique_lock lock(mu_);
    // One session per ID: a registered one is handed back untouched, its file kept.
    auto [it, inserted] = sessions_.emplace(sid, s);
    // saveError is left untouched here, and the settings passed in are dropped.
    if (!inserted) return it->second;
  }
  return keepSaved(s, saveError) ? s : nullptr;
}

// --- deletion -----------------------------------------------------------------------------

void SessionManager::Delete(std::string_view idView) {
  std::string id(idView);
  std::shared_ptr<Session> s;
  {
    // Holding the dispatch lock, mu_ and the session's mu makes the deleted flag, the emptied
    // queue and the unregistering one step for senders and savers.
    std::lock_guard dispatch(dispatchLock(id));
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = it->second;
    {
      std::lock_guard slock(s->mu);
      s->deleted = true;
      s->stopRequested = true;
      ++s->stopVersion;
      s->queue.clear();
    }
    sessions_.erase(it);
    dirty_.erase(id);
  }
  // The dispatch lock is released: the running turn's completion takes it, so a Stop
  // that waits for the turn would otherwise never return.
  std::shared_ptr<Backend> backend = backendFor(*s);
  if (backend) backend->Stop(*s);
  clearPermissions(*s);
  if (backend) backend->ForgetSession(*s);
  // Sent before the files are removed; without a hub nobody is told.
  if (services_.hub) services_.hub->BroadcastAll(kEventSessionKilled, sessionKilledPayload(id));

  // Waits for a save that is already writing. A save that gets this lock later sees the deleted
  // flag and writes nothing, so no metadata file comes back after the removal.
  std::lock_guard persist(s->persistMu);
  // An ordinary session has an empty tempDir, which the check refuses, so its project folder
  // stays.
  if (safeSessionTempDir(s->tempDir, tempRoot_)) (void)removeAllNoFollow(s->tempDir);
  for (std::string_view suffix : kSessionFileSuffixes) {
    (void)removeFile(sessionFilePath(sessionsDir_, id, suffix));
  }
  (void)removeAllNoFollow(sessionFilePath(sessionsDir_, id, kReceiptsSuffix));
}

// --- saving -------------------------------------------------------------------------------

Status SessionManager::Save(std::string_view id) {
  // With a writer passed in the options, saveWith writes the file directly and there is nothing to
  // commit. Otherwise the save is a group of one file. An unknown ID counts as success.
  if (!ownWrites_) return saveWith(id, nullptr);
  FlushGroup group;
  if (auto st = saveWith(id, &group); !st) return st;
  if (auto st = group.commit(); !st) {
    logf("[{}] metadata save failed: {}", id, st.error().message());
    return st;
  }
  return {};
}

// With the built-in writer, success means only that the file is staged, and the caller's commit
// may still fail. A writer from the options writes at once and leaves the group unused.
Status SessionManager::Stage(std::string_view id, FlushGroup& group) {
  return ownWrites_ ? saveWith(id, &group) : saveWith(id, nullptr);
}

Status SessionManager::saveWith(std::string_view id, FlushGroup* group) {
  auto s = Get(id);
  if (!s) return {};
  // Held from before the bytes are made until they are written, so an older state cannot overwrite
  // a newer one.
  std::unique_lock persist(s->persistMu);
  std::string bytes;
  {
    // Covers only the serialising, so turns are not held up by the disk.
    std::lock_guard lock(s->mu);
    if (s->deleted) return {};
    bytes = serializeMeta(*s);
  }
  Status st = group ? group->stageFile(metaPath(s->id), bytes, 0644)
                    : writeFile_(metaPath(s->id), bytes, 0644);
  if (!st) {
    logf("[{}] metadata save failed: {}", s->id, st.error().message());
    return st;
  }
  // Hands the lock over instead of releasing it, so the session's files stay reserved after this
  // function returns.
  if (group) group->keep(std::move(persist));
  return {};
}

void SessionManager::SaveDebounced(std::string_view id) {
  {
    // The set holds an ID once, so ten marks within a period lead to one save.
    std::unique_lock lock(mu_);
    dirty_.emplace(id);
  }
  // The thread starts with the first mark, and later calls find it running.
  std::call_once(saveOnce_, [this] {
    saver_ = std::jthread([this](std::stop_token stop) { saverLoop(stop); });
  });
}

void SessionManager::saverLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      // The condition is always false, so the wait ends by the period running out or by a stop
      // request, which wakes it early. saverMu_ exists only for this wait.
      std::unique_lock lock(saverMu_);
      saverWake_.wait_for(lock, stop, savePeriod_, [] { return false; });
    }
    if (stop.stop_requested()) return;
    std::set<std::string> due;
    {
      std::unique_lock lock(mu_);
      // Empties the set in one step; an ID marked while the saves run goes to the next pass.
      due.swap(dirty_);
    }
    // A failed save is logged by Save and not marked again here. An ID deleted since the swap is
    // no longer found and is skipped.
    for (const auto& id : due) (void)Save(id);
    if (afterSaverPass_) afterSaverPass_();
  }
}

// Saves every session whether marked or not. One failure is logged and does not stop the others.
void SessionManager::SaveAll() {
  for (const auto& s : Snapshot()) (void)Save(s->id);
}

}  // namespace vantle::core
