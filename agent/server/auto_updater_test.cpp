// The auto-updater against a real TLS download site (openssl s_server) with an injected
// clock: its waits advance the clock at once, so days and idle spells take no time.
#include "agent/server/auto_updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "agent/core/config/config_test_support.h"
#include "agent/platform/crypto.h"
#include "agent/platform/fs.h"
#include "agent/platform/test_support.h"
#include "tests/fakes/download_site.h"

namespace vantle::server {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

class AutoUpdaterTest : public ::testing::Test {
 protected:
  AutoUpdaterTest() { activity->touch(); }

  // options: the running build 20260101; every wait is recorded, moves the clock on and
  // then runs `onWait` with its number (from 1); its answer ends the updater when false.
  AutoUpdaterOptions options() {
    return {.version = "20260101",
            .state = &state,
            .activity = activity,
            .activeTurns = [this] { return turnsSeen(turnCalls++); },
            .shuttingDown = [this] { return shutDown.load(); },
            .site = {.baseURL = site.url(), .caFile = site.caFile()},
            .downloadDir = dir / "install",
            .logFile = dir / "vantle.log",
            .sleep =
                [this](milliseconds d) {
                  size_t n;
                  {
                    std::lock_guard lock(mu);
                    waits.push_back(d);
                    n = waits.size();
                  }
                  nowMs += d.count();
                  return onWait ? onWait(n) : true;
                },
            .jitter = [](milliseconds limit) { return limit / 2; }};
  }

  // publish: meta.json offering `version` with the installer script as this system's
  // asset; `sha` replaces its digest when given.
  void publish(const std::string& version, std::optional<std::string> sha = std::nullopt) {
    const std::string files = R"(,"files":{"vantle-linux-amd64":{"size":)" +
                              std::to_string(installer.size()) + R"(,"sha256":")" +
                              sha.value_or(sha256Hex(installer)) + R"("}})";
    ASSERT_TRUE(core::testing::writeText(site.root() + "/" + std::string(kReleaseAsset), installer, 0644));
    ASSERT_TRUE(core::testing::writeText(site.root() + "/meta.json",
                                         R"({"version":")" + version + "\"" + files + "}", 0644));
  }
  void goIdle() { nowMs += milliseconds(AutoUpdater::kIdleTime).count(); }

  std::vector<milliseconds> recordedWaits() {
    std::lock_guard lock(mu);
    return waits;
  }
  std::vector<std::string> downloads() { return listDir(dir / "install").value_or(std::vector<std::string>{}); }
  std::string installerRun() { return readFile(dir / "ran").value_or(""); }

  vantle::testing::TempDir dir;
  fakes::DownloadSite site;
  // installer: records its arguments, and says something for the log file.
  const std::string installer = "#!/bin/sh\necho \"$*\" > '" + (dir / "ran") + "'\necho installer says hi\n";
  std::atomic<int64_t> nowMs{1'800'000'000'000};
  std::shared_ptr<core::ActivityClock> activity =
      std::make_shared<core::ActivityClock>([this] { return nowMs.load(); });
  UpdateState state;
  std::atomic<int> turnCalls{0};
  std::function<int(int call)> turnsSeen = [](int) { return 0; };
  std::atomic<bool> shutDown{false};
  std::function<bool(size_t wait)> onWait;
  std::mutex mu;
  std::vector<milliseconds> waits;
  vantle::testing::LogCapture log;
};

TEST_F(AutoUpdaterTest, AnIdleAgentHandsANewerVerifiedReleaseToItsInstaller) {
  publish("20991231");
  goIdle();
  AutoUpdater updater(options());
  updater.checkAndApplyUpdate();
  EXPECT_TRUE(log.contains("[update] new version available: 20260101 → 20991231 - waiting for idle\n"));
  EXPECT_TRUE(log.contains("[update] installing 20991231 (installer PID ")) << log.text();
  // The fake wait returns at once, as if the installer had not stopped us.
  EXPECT_TRUE(log.contains("[update] installer did not stop the agent - will retry at the next check"));
  EXPECT_EQ(recordedWaits(), std::vector<milliseconds>{milliseconds(AutoUpdater::kInstallerGrace)});
  ASSERT_TRUE(eventually([&] { return !installerRun().empty(); }));
  EXPECT_EQ(installerRun(), "install --from-update\n");
  EXPECT_TRUE(eventually([&] { return readFile(dir / "vantle.log").value_or("").contains("installer says hi"); }));
  EXPECT_EQ(state.snapshot().latestVersion, "20991231");
  EXPECT_TRUE(state.snapshot().pending);
}

TEST_F(AutoUpdaterTest, APollingPhoneKeepsItWaitingAndANewerReleaseReplacesTheFirst) {
  publish("20991231");
  // The phone asks at each of the first three waits; meanwhile 20991232 is published.
  onWait = [this](size_t n) {
    EXPECT_TRUE(state.snapshot().pending);
    if (n <= 6) {  // the 7th is the installer's grace
      EXPECT_TRUE(downloads().empty()) << "wait " << n;
    }
    if (n <= 3) activity->touch();
    if (n == 2) publish("20991232");
    return true;
  };
  AutoUpdater updater(options());
  updater.checkAndApplyUpdate();
  // Three waits with activity, three more to reach 15 quiet minutes, then the grace.
  EXPECT_EQ(recordedWaits().size(), 7u);
  EXPECT_FALSE(log.contains("[update] installing 20991231"));
  EXPECT_TRUE(log.contains("[update] installing 20991232 (installer PID "));
  ASSERT_TRUE(eventually([&] { return !installerRun().empty(); }));
  EXPECT_EQ(state.snapshot().latestVersion, "20991232");
}

TEST_F(AutoUpdaterTest, ATurnThatStartsDuringTheDownloadDeletesItAndKeepsWaiting) {
  publish("20991231");
  goIdle();
  turnsSeen = [](int call) { return call == 0 ? 0 : 1; };  // idle, then busy once downloaded
  onWait = [this](size_t) {
    shutDown = true;
    return true;
  };
  AutoUpdater updater(options());
  updater.checkAndApplyUpdate();
  EXPECT_EQ(recordedWaits(), std::vector<milliseconds>{milliseconds(AutoUpdater::kIdleRecheck)});
  EXPECT_TRUE(downloads().empty());
  EXPECT_FALSE(log.contains("[update] installing"));
  EXPECT_TRUE(installerRun().empty());
}

TEST_F(AutoUpdaterTest, ChecksThatEndWithoutAnInstall) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string logLine;  // "" for none
    UpdateState::Snapshot state;
  };
  const std::vector<Case> cases = {
      {"older release", [&] { publish("20250101"); }, "", {"20250101", false}},
      {"seven digits", [&] { publish("2099123"); }, "", {"2099123", false}},
      {"no asset for this system",
       [&] { ASSERT_TRUE(core::testing::writeText(site.root() + "/meta.json", R"({"version":"20991231","files":{}})")); },
       "[update] download failed: no release asset vantle-linux-amd64 in meta.json\n",
       {"20991231", true}},
      {"upper-case digest",
       [&] {
         std::string upper = sha256Hex(installer);
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         publish("20991231", upper);
       },
       "[update] download failed: download: sha256 mismatch\n",
       {"20991231", true}},
      {"withdrawn while waiting",
       [&] {
         publish("20991231");
         activity->touch();
         onWait = [&](size_t) {
           publish("20250101");
           return true;
         };
       },
       "[update] 20250101 is no longer newer than 20260101 - canceling\n",
       {"20250101", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vantle::testing::LogCapture log;
    onWait = nullptr;
    goIdle();
    c.arrange();
    AutoUpdater updater(options());
    updater.checkAndApplyUpdate();
    if (!c.logLine.empty()) {
      EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    }
    EXPECT_FALSE(log.contains("[update] installing"));
    EXPECT_EQ(state.snapshot().latestVersion, c.state.latestVersion);
    EXPECT_EQ(state.snapshot().pending, c.state.pending);
    EXPECT_TRUE(downloads().empty());
  }
  // Plain http to a host off this machine is refused before anything is asked.
  AutoUpdaterOptions o = options();
  o.site = {.baseURL = "http://192.0.2.1/dl"};
  AutoUpdater(std::move(o)).checkAndApplyUpdate();
  EXPECT_TRUE(log.contains(
      "[update] check failed: refusing http://192.0.2.1/dl/meta.json: the update site must use https\n"));
  EXPECT_TRUE(installerRun().empty());
}

TEST_F(AutoUpdaterTest, StartLooksAfterMinutesThenDaily) {
  core::Config off;
  off.autoUpdate = false;
  core::Config on;
  activity = std::make_shared<core::ActivityClock>([this] { return nowMs.load(); });  // never touched
  {
    AutoUpdaterOptions o = options();
    o.version = "dev";
    AutoUpdater(std::move(o)).start(on);
    AutoUpdater(options()).start(off);
    // A download site on a placeholder host is never asked.
    AutoUpdaterOptions placeholder = options();
    placeholder.site = {.baseURL = "https://dl.vantle.invalid/dl"};
    AutoUpdater(std::move(placeholder)).start(on);
  }
  EXPECT_TRUE(log.contains("[update] auto-update off (non-release version \"dev\")\n"));
  EXPECT_TRUE(log.contains("[update] auto-update disabled\n"));
  EXPECT_TRUE(log.contains("[update] auto-update off: updates need VANTLE_UPDATE_URL (the download site's "
                           "https:// address): a .invalid address is a placeholder and never resolves\n"))
      << log.text();
  EXPECT_GT(activity->since(), 24h);  // neither started the task, which touches the clock

  publish("20250101");
  onWait = [](size_t n) { return n < 2; };  // the second wait ends the task
  AutoUpdater updater(options());
  updater.start(on);
  ASSERT_TRUE(eventually([&] { return recordedWaits().size() == 2; }));
  EXPECT_EQ(recordedWaits(), (std::vector<milliseconds>{AutoUpdater::kFirstCheck + milliseconds(AutoUpdater::kFirstSpread) / 2,
                                                        AutoUpdater::kCheckInterval + milliseconds(AutoUpdater::kCheckSpread) / 2}));
  EXPECT_EQ(state.snapshot().latestVersion, "20250101");
  EXPECT_LT(activity->since(), 30h);  // touched at the start, two waits ago
}

TEST_F(AutoUpdaterTest, TheServerEndingCutsTheFirstWaitShort) {
  AutoUpdaterOptions o = options();
  o.sleep = nullptr;  // the real wait of five minutes and more
  const auto t0 = std::chrono::steady_clock::now();
  {
    AutoUpdater updater(std::move(o));
    updater.start(core::Config{});
  }
  // Sooner than the shortest the wait itself could last, so the server's end cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, AutoUpdater::kFirstCheck);
}

// An exception inside the daily task ends the task, logged, and not the server.
TEST_F(AutoUpdaterTest, AFaultInTheTaskEndsOnlyTheTask) {
  vantle::testing::LogCapture log;
  AutoUpdaterOptions o = options();
  o.sleep = [](milliseconds) -> bool { throw std::runtime_error("clock gone"); };
  {
    AutoUpdater updater(std::move(o));
    updater.start(core::Config{});
  }
  EXPECT_NE(log.text().find("[update] auto-update task failed: clock gone"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace vantle::server
