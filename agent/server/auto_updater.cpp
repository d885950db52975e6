/*
 * Runs the update cycle on one thread: loop waits between checks, checkAndApplyUpdate fetches the
 * release data and polls for idleness, and applyUpdate downloads and hands over to an installer
 * process. Return values steer it: kBusy keeps the polling going, kFinished ends the current
 * check, and a false from sleepFor means stop. The thread works on this object's members, so the
 * destructor requests a stop and joins before they go.
 */
#include "agent/server/auto_updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "agent/platform/crypto.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/guarded.h"
#include "agent/platform/log.h"
#include "agent/platform/net/placeholder_host.h"
#include "agent/platform/process.h"

namespace vantle::server {

namespace {

using std::chrono::milliseconds;

// randomBelow: uniform in [0, limit) from the system's random source; 0 when it fails.
milliseconds randomBelow(milliseconds limit) {
  // Also keeps the modulo below from dividing by zero.
  if (limit.count() <= 0) return milliseconds(0);
  auto bytes = randomBytes(8);
  if (!bytes) return milliseconds(0);
  uint64_t n = 0;
  std::memcpy(&n, bytes->data(), sizeof n);
  return milliseconds(static_cast<int64_t>(n % static_cast<uint64_t>(limit.count())));
}

// canOpenLog: whether the installer's log file opens for appending (created 0600).
Status canOpenLog(const std::string& path) {
  // Only a probe: the descriptor is closed again, and O_APPEND without O_TRUNC leaves earlier
  // output in place.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  ::close(fd);
  return {};
}

}  // namespace

AutoUpdater::AutoUpdater(AutoUpdaterOptions options) : o_(std::move(options)) {
  if (!o_.jitter) o_.jitter = randomBelow;
}

AutoUpdater::~AutoUpdater() {
  {
    std::lock_guard lock(mu_);
    // Wakes the default wait in sleepFor through its stop token; an injected sleep has to return
    // false by itself for the task to end.
    stop_.request_stop();
  }
  cv_.notify_all();
  if (task_.joinable()) task_.join();
}

void AutoUpdater::start(const core::Config& config) {
  if (!isReleaseVersion(o_.version)) {
    logf("[update] auto-update off (non-release version {})", jsonQuote(o_.version, JsonEscape::kRaw));
    return;
  }
  if (!config.autoUpdate) {
    logLine("[update] auto-update disabled");
    return;
  }
  if (namesPlaceholderHost(o_.site.baseURL)) {
    logf("[update] auto-update off: {}", updateSiteNeeds());
    return;
  }
  o_.activity->touch();
  // Call start at most once: assigning over a std::thread that is still joinable terminates the
  // process.
  task_ = std::thread([this] { runGuarded("[update] auto-update task", [this] { loop(); }); });
}

bool AutoUpdater::sleepFor(milliseconds d) {
  if (o_.sleep) return o_.sleep(d);
  std::unique_lock lock(mu_);
  // The predicate is constantly false, so wait_for returns false after a timeout and after a stop
  // alike; stop_requested tells them apart.
  return !cv_.wait_for(lock, stop_.get_token(), d, [] { return false; }) && !stop_.stop_requested();
}

void AutoUpdater::loop() {
  // With the default jitter the first check comes 5 to 65 minutes after the start, later ones 24
  // to 26 hours after the previous check ends.
  if (!sleepFor(kFirstCheck + o_.jitter(kFirstSpread))) return;
  for (;;) {
    checkAndApplyUpdate();
    if (!sleepFor(kCheckInterval + o_.jitter(kCheckSpread))) return;
  }
}

bool AutoUpdater::setUpdateState(const std::string& latest) {
  const bool newer = isNewerVersion(latest, o_.version);
  // The state is published even when nothing is newer, which clears a pending flag left by an
  // earlier check.
  o_.state->set({.latestVersion = latest, .pending = newer});
  return newer;
}

bool AutoUpdater::idle() const {
  // The turn count keeps a turn that outlasts kIdleTime from passing as idle when nothing touched
  // the clock meanwhile.
  return o_.activeTurns() == 0 && o_.activity->since() >= kIdleTime;
}

void AutoUpdater::checkAndApplyUpdate() {
  auto meta = fetchUpdateMeta(o_.site);
  if (!meta) {
    logf("[update] check failed: {}", meta.error().message());
    return;
  }
  if (!setUpdateState(meta->version)) return;
  logf("[update] new version available: {} → {} - waiting for idle", o_.version, meta->version);
  while (!o_.shuttingDown()) {
    // kFinished covers failures too, so a failed download or spawn is not repeated every five
    // minutes but waits for loop's next check.
    if (idle() && applyUpdate(*meta) == Outcome::kFinished) return;
    if (!sleepFor(kIdleRecheck)) return;
    auto again = fetchUpdateMeta(o_.site);
    if (!again) continue;  // keep the one in hand
    if (!setUpdateState(again->version)) {
      logf("[update] {} is no longer newer than {} - canceling", again->version, o_.version);
      return;
    }
    meta = std::move(again);  // a release published while waiting replaces the first
  }
}

AutoUpdater::Outcome AutoUpdater::applyUpdate(const UpdateMeta& meta) {
  auto path = downloadRelease(meta, o_.site, o_.downloadDir);
  if (!path) {
    logf("[update] download failed: {}", path.error().message());
    return Outcome::kFinished;
  }
  if (!idle()) {  // a turn or a client came while it downloaded
    (void)removeFile(*path);
    return Outcome::kBusy;
  }
  // Tested before the spawn so that an unusable log is reported here and no installer starts. Each
  // exit before a successful spawn removes the download; afterwards the file stays, as the
  // installer runs from it.
  if (auto st = canOpenLog(o_.logFile); !st) {
    (void)removeFile(*path);
    logf("[update] cannot open log file: {}", st.error().message());
    return Outcome::kFinished;
  }
  auto installer = ChildProcess::Spawn(
      {.argv = {*path, "install", "--from-update"}, .newSession = true, .outputFile = o_.logFile});
  if (!installer) {
    (void)removeFile(*path);
    logf("[update] cannot spawn installer: {}", installer.error().message());
    return Outcome::kFinished;
  }
  logf("[update] installing {} (installer PID {}) - the agent will restart", meta.version,
       installer->pid());
  // The installer stops this server meanwhile; only a failed one lets the wait end.
  const bool waited = sleepFor(kInstallerGrace);
  // An installer that ended is reaped; one still running is left to finish on its own.
  if (!installer->WaitFor(milliseconds(0))) installer->Detach();
  // waited is true only if the whole grace period passed; when a stop cut it short, the server is
  // ending and there is nothing to report.
  if (waited) logLine("[update] installer did not stop the agent - will retry at the next check");
  return Outcome::kFinished;
}

}  // namespace vantle::server
