#include "agent/core/turn/cli_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "agent/platform/log.h"
#include "agent/platform/process.h"
#include "agent/platform/time_util.h"

namespace vantle::core {

namespace {

Status closedError() { return fail("stdin closed", std::string(kClosed)); }

}  // namespace

CliInput::CliInput(std::shared_ptr<ChildProcess> child) : child_(std::move(child)) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) logf("cli input: {}; writes poll instead", Error::fromErrno("eventfd", errno).message());
  // Only our end of the pipe becomes non-blocking: the child's end is a file of its own.
  if (int fd = child_ ? child_->stdinFd() : -1; fd >= 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
}

CliInput::~CliInput() {
  if (wake_ >= 0) ::close(wake_);
}

Status CliInput::Write(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds(0)) timeout = kCliWriteTimeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(writeMu_);
  if (closing_.load() || !child_) return closedError();
  const int fd = child_->stdinFd();
  if (fd < 0) return closedError();
  // A child that has closed its input gives EPIPE, never the signal that would end us.
  SigpipeGuard noSignal;
  size_t done = 0;
  Status st;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      st = fail(Error::fromErrno("write stdin", errno));
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      st = fail(fmt::format("write stdin: timed out after {}", durationText(timeout)), std::string(kTimeout));
      break;
    }
    pollfd fds[2] = {{.fd = fd, .events = POLLOUT, .revents = 0}, {.fd = wake_, .events = POLLIN, .revents = 0}};
    // Without the eventfd a Close is seen at the next slice.
    const int64_t slice = wake_ >= 0 ? left.count() + 1 : std::min<int64_t>(left.count() + 1, 50);
    int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(slice, INT32_MAX)));
    if (ready < 0 && errno != EINTR) {
      st = fail(Error::fromErrno("poll stdin", errno));
      break;
    }
    if (fds[1].revents != 0 || closing_.load()) {
      st = closedError();
      break;
    }
  }
  if (!st && done > 0 && done < bytes.size()) {
    // The child would read the rest of this line glued to the next one.
    torn_.store(true);
    closing_.store(true);
    child_->closeStdin();
  }
  return st;
}

void CliInput::Close() {
  if (!closing_.exchange(true)) {
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }
  // The writer in flight has been woken, so this waits only for it to let go.
  std::lock_guard lock(writeMu_);
  if (child_) child_->closeStdin();
}

}  // namespace vantle::core
