// signals.h: the server's signal handling, on a thread of its own.
//
// blockServerSignals blocks SIGINT, SIGTERM and SIGHUP in the calling thread before any
// other thread exists, so every thread inherits the mask and none is interrupted; a
// SignalWatcher then takes those signals synchronously (sigtimedwait), so no code runs in
// signal-handler context. The watcher sleeps in poll on a signalfd and a stop eventfd, so
// an idle server wakes for nothing. Child processes get the default mask back when they
// start.
//
//   blockServerSignals();                       // first thing in runServer
//   SignalWatcher signals([&](int sig) { shutdownRequested(sig); });
#pragma once

#include <functional>
#include <string_view>
#include <thread>

namespace vantle::server {

// blockServerSignals: blocks SIGINT, SIGTERM and SIGHUP in the calling thread.
void blockServerSignals();

// signalName: "interrupt", "terminated", "hangup"; "signal" for any other.
std::string_view signalName(int sig);

// SignalWatcher: takes the blocked signals until destroyed. A hang-up is logged as
// "received hangup - ignoring (server keeps running); stop with Ctrl-C or `vantle stop`"
// and nothing else happens. The first interrupt or terminate calls `onShutdown` with the
// signal, on the watcher's thread; later ones change nothing.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int sig)> onShutdown);
  // ~SignalWatcher: stops the thread and joins it.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  int signalFd_ = -1;  // -1 when signalfd failed: the thread then polls with sigtimedwait
  int stopFd_ = -1;
  std::jthread thread_;
};

}  // namespace vantle::server
