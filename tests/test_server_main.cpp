// vantle_test_server: `vantle run` with a backend double in place of Claude Code, for the
// end-to-end tests of the shutdown while a turn runs. Environment:
//   VANTLE_TEST_TURN          "cli": each turn runs a child that ignores SIGINT, SIGTERM and
//                             SIGHUP until it is killed; "stuck": each turn blocks for good,
//                             even after the kill; "real": no double, the real backends
//   VANTLE_TEST_GRACE_MS      the wait for running turns (production: 12 s)
//   VANTLE_TEST_AFTER_KILL_MS the wait after the kill (production: 3 s)
//   VANTLE_TEST_PUSH_RETRY_MS the push retry period (production: 30 s)
//   VANTLE_TEST_TELEMETRY_MS  the telemetry flush period (production: 60 s)
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/core/session/session.h"
#include "agent/core/turn/backend_test_util.h"
#include "agent/core/turn/turn_queue.h"
#include "agent/platform/log.h"
#include "agent/platform/process.h"
#include "agent/server/run.h"

namespace {

using namespace std::chrono_literals;
using vantle::core::queuedTurn;
using vantle::core::Session;

std::chrono::milliseconds envMillis(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::chrono::milliseconds(std::atoll(v)) : fallback;
}

class DoubleBackend : public vantle::core::testing::TurnOnlyBackend {
 public:
  explicit DoubleBackend(bool stuck) : stuck_(stuck) {}

  std::string Name() const override { return "claude"; }
  bool ConversationExists(const Session&) const override { return true; }

  int RunTurn(Session& session, const queuedTurn& turn, bool) override {
    if (stuck_) {
      vantle::logf("[{}] test turn started: {}", session.id, turn.prompt);
      for (;;) std::this_thread::sleep_for(1s);  // ends only with the process
    }
    auto child = vantle::ChildProcess::Spawn(
        {.argv = {"/bin/sh", "-c", "trap '' INT TERM HUP; while :; do sleep 1; done"}});
    if (!child) return 1;
    auto process = std::make_shared<vantle::ChildProcess>(std::move(*child));
    {
      std::lock_guard lock(session.mu);
      session.currentProcess = process;
    }
    vantle::logf("[{}] test turn started: {} (pid {})", session.id, turn.prompt, process->pid());
    auto code = process->Wait();
    {
      std::lock_guard lock(session.mu);
      session.currentProcess.reset();
    }
    vantle::logf("[{}] test turn ended", session.id);
    return code ? *code : 1;
  }

  bool Steer(Session&, const queuedTurn&) override { return false; }

  void Stop(Session& session) override { vantle::core::markStopped(session); }

 private:
  const bool stuck_;
};

}  // namespace

int main() {
  const char* mode = std::getenv("VANTLE_TEST_TURN");
  const bool stuck = mode && std::string(mode) == "stuck";
  vantle::server::RunOptions options;
  options.shutdown.grace = envMillis("VANTLE_TEST_GRACE_MS", options.shutdown.grace);
  options.shutdown.afterKill = envMillis("VANTLE_TEST_AFTER_KILL_MS", options.shutdown.afterKill);
  options.gateway.pushRetry = envMillis("VANTLE_TEST_PUSH_RETRY_MS", 30s);
  options.gateway.telemetryFlush = envMillis("VANTLE_TEST_TELEMETRY_MS", 60s);
  if (!(mode && std::string(mode) == "real")) options.backends.push_back(std::make_shared<DoubleBackend>(stuck));
  return vantle::server::runServer(options);
}
