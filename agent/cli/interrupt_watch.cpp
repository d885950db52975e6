/*
 * Carries each Ctrl+C as a byte through a pipe from the signal handler to a thread, because a stop
 * request may take locks and run callbacks, which a handler must not do. The destructor ends that
 * thread with a different byte on the same pipe.
 */
#include "agent/cli/interrupt_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace vantle::cli {

namespace {

// The write end of the live watch's pipe; one watch at a time.
std::atomic<int> gInterruptFd{-1};

constexpr char kInterrupted = 'i';
constexpr char kDone = 'q';

void onInterrupt(int) {
  const int fd = gInterruptFd.load();
  if (fd >= 0) {
    const char c = kInterrupted;
    (void)!::write(fd, &c, 1);
  }
}

}  // namespace

InterruptWatch::InterruptWatch() {
  // Without a pipe SIGINT keeps its earlier handling and the token is not stopped.
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  gInterruptFd.store(pipe_[1]);
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &previous_);
  watcher_ = std::jthread([this] {
    char c = 0;
    while (::read(pipe_[0], &c, 1) == 1 && c == kInterrupted) stop_.request_stop();
  });
}

InterruptWatch::~InterruptWatch() {
  if (pipe_[0] < 0) return;
  ::sigaction(SIGINT, &previous_, nullptr);
  gInterruptFd.store(-1);
  const char c = kDone;
  (void)!::write(pipe_[1], &c, 1);
  // Assigning an empty jthread joins the old one, so the thread has left read before the pipe is
  // closed.
  watcher_ = {};
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace vantle::cli
