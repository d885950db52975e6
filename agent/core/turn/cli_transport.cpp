/*
 * Runs one CLI child over its pipes: Begin starts a detached reader and a detached error-stream
 * drain, and the reader then carries the connection through to reaping the child. Its end is
 * published in two steps under doneMu_: done_ once the output is over and onEnd has run, finished_
 * once the watchers have run and the child is reaped. Alive and waitDone look at the first, Close
 * waits for the second. Other threads stop the reader by setting stopping_ and writing to the
 * wake_ eventfd, which its poll watches beside standard output and the child's exit.
 */
#include "agent/core/turn/cli_transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "agent/core/turn/cli_command.h"
#include "agent/platform/json.h"
#include "agent/platform/log.h"
#include "agent/platform/process.h"
#include "agent/platform/time_util.h"

namespace vantle::core {

namespace {

// forwardStderr: hands the child's error stream to `fn` chunk by chunk until it ends.
void forwardStderr(ChildProcess& child, std::string_view label,
                   const std::function<void(std::string_view)>& fn) {
  std::string buf(16 << 10, '\0');
  for (;;) {
    auto n = child.readStderr(buf.data(), buf.size());
    if (!n) logf("[{}] stderr read: {}", label, n.error().message());
    if (!n || *n == 0) return;
    // A throwing handler loses only its own chunk; the loop has to keep reading, or the child
    // would block on a full error pipe.
    try {
      fn(std::string_view(buf.data(), *n));
    } catch (const std::exception& e) {
      logf("[{}] stderr handler failed: {}", label, e.what());
    }
  }
}

}  // namespace

Result<std::shared_ptr<ChildProcess>> startCliChild(const SpawnOptions& command, std::string_view bin,
                                                    CliProgram program) {
  auto child = ChildProcess::Spawn(command);
  if (child) return std::make_shared<ChildProcess>(std::move(*child));
  if (child.error().is(kNotFound)) {
    return fail(fmt::format("{} not found at {} — install it or set {}", program.name,
                            jsonQuote(bin, JsonEscape::kRaw), program.variable),
                std::string(kNotFound));
  }
  return fail(child.error());
}

std::shared_ptr<CliTransport> CliTransport::Create(std::shared_ptr<ChildProcess> child,
                                                   CliTransportOptions options) {
  return std::shared_ptr<CliTransport>(new CliTransport(std::move(child), std::move(options)));
}

// input_ is built from the member child_, not from the parameter, which has been moved from by
// then; this relies on child_ being declared before input_.
CliTransport::CliTransport(std::shared_ptr<ChildProcess> child, CliTransportOptions options)
    : options_(std::move(options)), child_(std::move(child)), input_(child_) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) logf("[{}] {}; the reader polls instead", options_.label, Error::fromErrno("eventfd", errno).message());
}

CliTransport::~CliTransport() {
  // The reader holds the transport while it runs, so it has finished by now.
  if (wake_ >= 0) ::close(wake_);
}

Status CliTransport::Begin() {
  {
    std::lock_guard lock(doneMu_);
    if (began_) return {};
    began_ = true;
  }
  const SpawnThread spawn = options_.spawn ? options_.spawn : SpawnThread(spawnThread);
  // The reader keeps the transport alive while it runs; the drain only the child, since
  // a grandchild may hold the error stream open long after.
  auto reader = spawn([self = shared_from_this()] { self->readLoop(); });
  if (!reader) {
    Error e = reader.error().wrap("[" + options_.label + "] start reader");
    logLine(e.message());
    input_.Close();
    child_->KillGroup(SIGKILL);
    errors_->end();
    // No reader will ever set these flags, so they are set here; otherwise Close would sit out its
    // whole limit and waitDone could wait forever.
    std::lock_guard lock(doneMu_);
    done_ = true;
    finished_ = true;
    doneCv_.notify_all();
    return fail(std::move(e));
  }
  reader->detach();
  auto drain = spawn([child = child_, label = options_.label, onStderr = options_.onStderr, errors = errors_] {
    if (onStderr) {
      forwardStderr(*child, label, onStderr);
    } else {
      drainCLIStderr(label, child->stderrFd());
    }
    errors->end();
  });
  if (drain) {
    drain->detach();
  } else {
    // Undrained, a full error pipe would stop the child; closed, its writes fail instead.
    logf("[{}] start stderr drain: {}", options_.label, drain.error().message());
    child_->closeStderr();
    errors_->end();
  }
  return {};
}

void CliTransport::ErrorDrain::end() {
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
}

bool CliTransport::waitErrorsEnd(std::chrono::milliseconds limit) const {
  std::unique_lock lock(errors_->mu);
  return errors_->cv.wait_for(lock, limit, [this] { return errors_->ended; });
}

pid_t CliTransport::pid() const { return child_->pid(); }

Status CliTransport::Write(std::string_view line, std::chrono::milliseconds timeout) {
  auto st = input_.Write(line, timeout);
  // The input is already closed at this point, but the child may still be writing output, so the
  // group is killed and the reader stopped as well.
  if (!st && input_.torn()) {
    logf("[{}] {}; ending the connection", options_.label, st.error().message());
    child_->KillGroup(SIGKILL);
    stopReader();
  }
  return st;
}

void CliTransport::stopReader() {
  // The flag is set before the wake-up, so a reader that wakes already sees it. Nothing reads the
  // eventfd back, so it stays readable and a stop sent before the reader reaches poll is not lost.
  stopping_.store(true);
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

void CliTransport::readLoop() {
  readerId_.store(std::this_thread::get_id());
  CliLineSplitter lines(options_.maxLine);
  auto deliver = [this](std::string_view line) {
    // Tested for each line, not each read: if a stop arrives while the first of three lines from
    // one chunk is being handled, the other two are dropped.
    if (stopping_.load() || !options_.onLine) return;
    try {
      options_.onLine(line);
    } catch (const std::exception& e) {
      logf("[{}] line handler failed: {}", options_.label, e.what());
    }
  };
  std::string buf(64 << 10, '\0');
  const int fd = child_->stdoutFd();
  // Readable once the child has exited (it is reaped only here): a process it started
  // may hold its output open, so that output then gets closeGrace to end. -1: no such
  // descriptor, and only the end of the output or a stop ends the reader.
  int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, child_->pid(), 0));
  std::optional<std::chrono::steady_clock::time_point> exitDeadline;
  std::string why;
  while (why.empty()) {
    // poll ignores entries with a negative descriptor, which covers a missing eventfd or pidfd.
    // The pidfd is also masked once exitDeadline is set: it stays readable after the exit, so it
    // would make poll spin and push the deadline forward each time.
    pollfd fds[3] = {{.fd = fd, .events = POLLIN, .revents = 0},
                     {.fd = wake_, .events = POLLIN, .revents = 0},
                     {.fd = exitDeadline ? -1 : exitFd, .events = POLLIN, .revents = 0}};
    int timeout = wake_ >= 0 ? -1 : 100;
    if (exitDeadline) {
      // Rounded up so that 0.4 ms left becomes a 1 ms wait instead of 0, which would count as
      // expired early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*exitDeadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        why = "the CLI has exited but its output is still held open";
        break;
      }
      // The shorter wait wins: with no eventfd and 1500 ms left, poll still wakes after 100 ms to
      // look at stopping_.
      timeout = timeout < 0 ? static_cast<int>(left.count()) : std::min(timeout, static_cast<int>(left.count()));
    }
    const int ready = ::poll(fds, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      why = Error::fromErrno("poll stdout", errno).message();
      break;
    }
    // Closed: a grandchild may still hold the pipe.
    if (fds[1].revents != 0 || (wake_ < 0 && stopping_.load())) break;
    if (fds[2].revents != 0) exitDeadline = std::chrono::steady_clock::now() + options_.closeGrace;
    // POLLHUP and the error bits count as readable too, so that read can report the end of the
    // output or the error; with POLLIN alone a closed pipe would make this loop spin.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      why = Error::fromErrno("read stdout", errno).message();
      break;
    }
    // Only a real end of output hands over an unterminated last line; after a stop, an error or
    // the exit deadline the partial line is discarded.
    if (n == 0) {
      lines.finish(deliver);
      break;
    }
    if (auto st = lines.feed(std::string_view(buf.data(), static_cast<size_t>(n)), deliver); !st) {
      why = st.error().message();
    }
  }
  if (exitFd >= 0) ::close(exitFd);
  if (!why.empty()) logf("[{}] read loop ended: {}", options_.label, why);
  buf = std::string();
  // Runs before done_ is set, so whoever returns from waitDone after a normal run knows that onEnd
  // has already finished.
  if (options_.onEnd) {
    try {
      options_.onEnd();
    } catch (const std::exception& e) {
      logf("[{}] end handler failed: {}", options_.label, e.what());
    }
  }
  std::vector<std::function<void()>> watchers;
  {
    // Setting done_ and taking the watchers under one lock means an onDone call either gets into
    // this list or sees done_ and runs its function itself, so none is missed or run twice. They
    // run after the lock is released and may therefore call Alive or onDone.
    std::lock_guard lock(doneMu_);
    done_ = true;
    watchers.swap(doneWatchers_);
    doneCv_.notify_all();
  }
  for (auto& fn : watchers) {
    try {
      fn();
    } catch (const std::exception& e) {
      logf("[{}] done watcher failed: {}", options_.label, e.what());
    }
  }
  // Ending the input first lets a child that waits for more of it exit by itself within exitGrace.
  input_.Close();
  if (options_.exitGrace > std::chrono::milliseconds(0)) (void)child_->WaitFor(options_.exitGrace);
  // KillGroup is a no-op once the child is reaped, and only this task reaps it.
  child_->KillGroup(SIGKILL);
  (void)child_->Wait();
  std::lock_guard lock(doneMu_);
  finished_ = true;
  doneCv_.notify_all();
}

void CliTransport::CloseInput() { input_.Close(); }

void CliTransport::Kill() {
  child_->KillGroup(SIGKILL);
  stopReader();
}

void CliTransport::Close() {
  input_.Close();
  if (!waitDone(options_.closeGrace)) child_->KillGroup(SIGKILL);
  stopReader();
  // On the reader itself finished_ cannot become true until this callback returns, so waiting for
  // it here would only run into the limit.
  if (readerId_.load() == std::this_thread::get_id()) return;
  std::unique_lock lock(doneMu_);
  if (!began_) return;
  if (!doneCv_.wait_for(lock, kReaderFinishLimit, [this] { return finished_; })) {
    logf("[{}] the reader did not finish within {} of the close; not waiting for it", options_.label,
         durationText(kReaderFinishLimit));
  }
}

bool CliTransport::Alive() const {
  std::lock_guard lock(doneMu_);
  return !done_;
}

bool CliTransport::waitDone(std::chrono::milliseconds limit) const {
  std::unique_lock lock(doneMu_);
  // Before Begin there is no reader to set done_, so this answers at once instead of waiting.
  if (!began_) return done_;
  if (limit <= std::chrono::milliseconds(0)) {
    doneCv_.wait(lock, [this] { return done_; });
    return true;
  }
  return doneCv_.wait_for(lock, limit, [this] { return done_; });
}

void CliTransport::onDone(std::function<void()> fn) {
  {
    std::lock_guard lock(doneMu_);
    if (!done_) {
      doneWatchers_.push_back(std::move(fn));
      return;
    }
  }
  // Reached only when done_ was already set; the lock is released first because fn may call back
  // into the transport.
  fn();
}

}  // namespace vantle::core
