/*
 * Turns three signals into plain calls on a watcher thread. They must be blocked before a
 * SignalWatcher exists, since signalfd and sigtimedwait take only signals left pending. The
 * constructor opens the descriptors, whose success decides which of two wait loops the thread
 * runs; the destructor ends either loop.
 */
#include "agent/server/signals.h"

#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>

#include "agent/platform/log.h"

namespace vantle::server {

namespace {

// The mask and both wait loops use this one set, so a signal added here is blocked and taken
// alike.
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
  const sigset_t set = serverSignals();
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  stopFd_ = signalFd_ >= 0 ? ::eventfd(0, EFD_CLOEXEC) : -1;
  // Both descriptors or neither: without stopFd_ an endless poll could not be woken for the join.
  if (stopFd_ < 0 && signalFd_ >= 0) {
    ::close(signalFd_);
    signalFd_ = -1;
  }
  // Started last, because the thread reads both descriptors without a lock.
  thread_ = std::jthread([this, onShutdown = std::move(onShutdown)](std::stop_token stop) {
    bool shuttingDown = false;
    auto handle = [&](int sig) {
      if (sig == SIGHUP) {
        logf("received {} - ignoring (server keeps running); stop with Ctrl-C or `vantle stop`",
             signalName(sig));
        return;
      }
      if (shuttingDown) return;
      shuttingDown = true;
      onShutdown(sig);
    };
    if (signalFd_ < 0) {
      // No signalfd: a short wait, so that a stop request is seen soon.
      const sigset_t set = serverSignals();
      // 200'000'000 ns is 200 ms, about the longest the destructor waits for this loop.
      const timespec wait{0, 200'000'000};
      while (!stop.stop_requested()) {
        int sig = sigtimedwait(&set, nullptr, &wait);
        if (sig > 0) handle(sig);  // otherwise EAGAIN (time-out) or EINTR
      }
      return;
    }
    pollfd fds[2] = {{.fd = signalFd_, .events = POLLIN, .revents = 0},
                     {.fd = stopFd_, .events = POLLIN, .revents = 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        logf("warning: signal watch stopped: {}", std::strerror(errno));
        return;
      }
      // Checked before the read, so a stop wins over a signal that arrives with it.
      if (fds[1].revents != 0) return;  // stop
      signalfd_siginfo info{};
      if (::read(signalFd_, &info, sizeof info) == sizeof info) {
        handle(static_cast<int>(info.ssi_signo));
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  thread_.request_stop();
  if (stopFd_ >= 0) {
    // request_stop does not wake poll; an eventfd takes an 8-byte value and then becomes readable.
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  // Joined before the closes, so the thread never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  if (signalFd_ >= 0) ::close(signalFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

}  // namespace vantle::server
