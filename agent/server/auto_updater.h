// auto_updater.h: the server's daily look for a newer release, installed once the agent
// has been idle for a while.
//
// Started after the PID file is written, one task looks at the download site a few
// minutes after start and then about once a day (each wait spread by a random extra, so
// many agents do not ask at the same moment). A newer release waits until no turn runs
// and no client has made an authenticated request for 15 minutes, re-reading meta.json
// every 5 minutes while it waits; then the verified download is started detached as
// "install --from-update", which stops this server and starts the new one. Every failure
// is a log line with the "[update] " prefix and never affects the server.
//
//   AutoUpdater updater({.version = kVersion, .state = &updates, .activity = clock,
//                        .activeTurns = [&] { return turns.ActiveTurnCount(); },
//                        .shuttingDown = [&] { return manager.IsShuttingDown(); }});
//   updater.start(config);
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <stop_token>
#include <thread>

#include "agent/core/config/config.h"
#include "agent/core/events/activity.h"
#include "agent/server/pid_file.h"
#include "agent/server/release_download.h"
#include "agent/server/updates.h"

namespace vantle::server {

struct AutoUpdaterOptions {
  std::string version{};                             // the running build's
  UpdateState* state = nullptr;                      // published for the info reply
  std::shared_ptr<core::ActivityClock> activity{};   // touched by requests and turns
  std::function<int()> activeTurns{};
  std::function<bool()> shuttingDown{};
  UpdateSite site{};
  std::string downloadDir{};                         // "" = the install folder
  std::string logFile = logFilePath();               // the installer's output
  // sleep: waits `d`; false when the updater is to end. By default a wait that the
  // destructor cuts short.
  std::function<bool(std::chrono::milliseconds d)> sleep{};
  // jitter: a uniformly random duration in [0, limit); by default from the system's
  // random source.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds limit)> jitter{};
};

class AutoUpdater {
 public:
  static constexpr std::chrono::minutes kIdleTime{15};
  static constexpr std::chrono::minutes kIdleRecheck{5};
  static constexpr std::chrono::minutes kFirstCheck{5};
  static constexpr std::chrono::hours kFirstSpread{1};
  static constexpr std::chrono::hours kCheckInterval{24};
  static constexpr std::chrono::hours kCheckSpread{2};
  static constexpr std::chrono::minutes kInstallerGrace{5};

  explicit AutoUpdater(AutoUpdaterOptions options);
  // The destructor ends the task (a wait is cut short) and joins it.
  ~AutoUpdater();
  AutoUpdater(const AutoUpdater&) = delete;
  AutoUpdater& operator=(const AutoUpdater&) = delete;

  // start: off by configuration logs "[update] auto-update disabled"; for a version that
  // is no release stamp "[update] auto-update off (non-release version \"<v>\")"; for a
  // download site on a placeholder host "[update] auto-update off: " and what it needs.
  // Otherwise it touches the activity clock (the idle time counts from the start at the
  // earliest) and starts the task. Returns at once.
  void start(const core::Config& config);

  // setUpdateState: publishes `latest` and whether it is newer than the running build;
  // gives the latter.
  bool setUpdateState(const std::string& latest);
  // idle: no active turn and no activity for kIdleTime.
  bool idle() const;
  // checkAndApplyUpdate: one daily check: fetch, then wait for idle and hand over.
  void checkAndApplyUpdate();

  enum class Outcome { kBusy, kFinished };
  // applyUpdate: downloads, checks idleness again, starts the installer detached.
  Outcome applyUpdate(const UpdateMeta& meta);

 private:
  void loop();
  bool sleepFor(std::chrono::milliseconds d);

  AutoUpdaterOptions o_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::stop_source stop_;
  std::thread task_;  // joined by the destructor
};

}  // namespace vantle::server
