#include "agent/server/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "agent/platform/log.h"

namespace vantle::server {

namespace {

sigset_t serverSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void blockServerSignals() {
  sigset_t set = serverSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    default: return "signal";
  }
}

SignalWatcher::SignalWatcher(std::function<void(int sig)> onShutdown) {
  thread_ = std::jthread([onShutdown = std::move(onShutdown)](std::stop_token stop) {
    const sigset_t set = serverSignals();
    // A short wait, so that a stop request is seen soon.
    const timespec wait{0, 200'000'000};
    bool shuttingDown = false;
    while (!stop.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &wait);
      if (sig < 0) continue;  // EAGAIN (time-out) or EINTR
      if (sig == SIGHUP) {
        logf("received {} - ignoring (server keeps running); stop with Ctrl-C or `vantle stop`",
             signalName(sig));
        continue;
      }
      if (shuttingDown) continue;
      shuttingDown = true;
      onShutdown(sig);
    }
  });
}

SignalWatcher::~SignalWatcher() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vantle::server
