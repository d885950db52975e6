#include "agent/server/pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "agent/core/config/config.h"
#include "agent/platform/fs.h"
#include "agent/platform/log.h"
#include "agent/platform/process.h"

namespace vantle::server {

std::string pidFilePath() { return joinPath(core::configDir(), kPIDFileName); }

std::string logFilePath() { return joinPath(core::configDir(), "vantle.log"); }

namespace {

// lockPIDFile: the file at `path` opened with `flags` and locked exclusively without
// waiting, checked to be still the file at the path (a holder that deletes the file under
// its lock leaves the next one an inode nobody finds); -1 with errno set otherwise.
int lockPIDFile(const std::string& path, int flags) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    struct stat held {}, now {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 &&
        held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
      return fd;
    }
    ::close(fd);
  }
  errno = EWOULDBLOCK;
  return -1;
}

}  // namespace

PIDFile::~PIDFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status PIDFile::take() {
  using namespace std::chrono_literals;
  if (fd_ >= 0) return {};
  const std::string path = pidFilePath();
  if (auto st = mkdirAll(core::configDir(), 0700); !st) return st;
  const auto end = std::chrono::steady_clock::now() + 2s;
  int fd = -1;
  while ((fd = lockPIDFile(path, O_RDWR | O_CREAT)) < 0 && errno == EWOULDBLOCK &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  if (fd < 0 && errno != EWOULDBLOCK) return fail(Error::fromErrno("open " + path, errno));
  if (fd < 0) {
    auto other = readPIDFile(path);
    const std::string folder = core::configDir();
    return fail(Error(other ? fmt::format("another Vantle server runs for {} (PID {})", folder, *other)
                            : fmt::format("another Vantle server is starting for {}", folder),
                      std::string(kPIDFileHeld)));
  }
  // A stale ID left by a server that did not shut down names nobody from now on.
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::fromErrno("write " + path, err));
  }
  fd_ = fd;
  return {};
}

void PIDFile::writePID() {
  // Written in place: the lock belongs to this inode. Readers meet an empty file for a
  // moment at most, which names nobody.
  Status st = take();
  const std::string text = fmt::format("{}\n", ::getpid());
  if (st && (::ftruncate(fd_, 0) != 0 ||
             ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))) {
    st = fail(Error::fromErrno("write " + pidFilePath(), errno));
  }
  if (!st) logf("warning: could not write PID file: {}", st.error().message());
}

bool pidFileHeld() {
  int fd = lockPIDFile(pidFilePath(), O_RDWR);
  if (fd >= 0) ::close(fd);
  return fd < 0 && errno == EWOULDBLOCK;
}

void removeUnheldPIDFile() {
  const std::string path = pidFilePath();
  int fd = lockPIDFile(path, O_RDWR);
  if (fd < 0) return;
  (void)removeFile(path);
  ::close(fd);
}

std::optional<pid_t> readPIDFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  std::string_view s(*text);
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return std::nullopt;
  s = s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
  pid_t pid = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc() || ptr != s.data() + s.size() || pid <= 0) return std::nullopt;
  return pid;
}

void removePIDFileAt(const std::string& path) {
  if (auto pid = readPIDFile(path); pid && *pid != ::getpid() && processAlive(*pid)) return;
  (void)removeFile(path);
}

void removePID() { removePIDFileAt(pidFilePath()); }

void PIDFile::removeOwn() const {
  const std::string path = pidFilePath();
  struct stat held {}, now {};
  if (fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::stat(path.c_str(), &now) == 0 &&
      held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
    (void)removeFile(path);
    return;
  }
  auto text = readFile(path);
  if (text && *text == fmt::format("{}\n", ::getpid())) removePID();
}

}  // namespace vantle::server
