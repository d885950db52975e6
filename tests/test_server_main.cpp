// vantle_test_server: `vantle run` with short waits, for the end-to-end tests of the
// shutdown while a turn runs and of the gateway's timers. The backends are the ones
// `vantle run` has; the tests point them at fake CLI programs (VANTLE_CLAUDE_BIN).
// Environment:
//   VANTLE_TEST_GRACE_MS      the wait for running turns (production: 12 s)
//   VANTLE_TEST_AFTER_KILL_MS the wait after the kill (production: 3 s)
//   VANTLE_TEST_PUSH_RETRY_MS the push retry period (production: 30 s)
//   VANTLE_TEST_TELEMETRY_MS  the telemetry flush period (production: 60 s)
#include <chrono>
#include <cstdlib>

#include "agent/server/run.h"

namespace {

using namespace std::chrono_literals;

std::chrono::milliseconds envMillis(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::chrono::milliseconds(std::atoll(v)) : fallback;
}

}  // namespace

int main() {
  vantle::server::RunOptions options;
  options.shutdown.grace = envMillis("VANTLE_TEST_GRACE_MS", options.shutdown.grace);
  options.shutdown.afterKill = envMillis("VANTLE_TEST_AFTER_KILL_MS", options.shutdown.afterKill);
  options.gateway.pushRetry = envMillis("VANTLE_TEST_PUSH_RETRY_MS", 30s);
  options.gateway.telemetryFlush = envMillis("VANTLE_TEST_TELEMETRY_MS", 60s);
  return vantle::server::runServer(options);
}
