// interrupt_watch.h: Ctrl+C turned into a stop request for the length of one command step.
//
// While an InterruptWatch lives, SIGINT no longer ends the process: it stops the watch's
// token (a watcher thread does it, the signal handler only writes to a pipe). The earlier
// handling comes back when the watch ends.
//
//   InterruptWatch watch;
//   client.send({.url = u, .timeout = 30s, .stop = watch.token()});
#pragma once

#include <signal.h>

#include <stop_token>
#include <thread>

namespace vantle::cli {

class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  std::stop_token token() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  struct sigaction previous_ {};
  int pipe_[2] = {-1, -1};
  std::jthread watcher_;
};

}  // namespace vantle::cli
