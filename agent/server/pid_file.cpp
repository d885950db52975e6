#include "agent/server/pid_file.h"

#include <unistd.h>

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "agent/core/config/config.h"
#include "agent/platform/fs.h"
#include "agent/platform/log.h"
#include "agent/platform/process.h"

namespace vantle::server {

std::string pidFilePath() { return joinPath(core::configDir(), kPIDFileName); }

std::string logFilePath() { return joinPath(core::configDir(), "vantle.log"); }

void writePID() {
  // Written beside and renamed into place, so a reader never sees half of it; not synced
  // to disk: after a crash the file is stale anyway, and a sync can cost many milliseconds
  // of start-up on a busy disk.
  const std::string path = pidFilePath();
  const std::string temporary = fmt::format("{}.{}.tmp", path, ::getpid());
  Status st = mkdirAll(core::configDir(), 0700);
  if (st) st = writeFileInPlace(temporary, fmt::format("{}\n", ::getpid()), 0600);
  if (st) st = renameFile(temporary, path);
  if (!st) {
    (void)removeFile(temporary);
    logf("warning: could not write PID file: {}", st.error().message());
  }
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

void removeOwnPID() {
  auto text = readFile(pidFilePath());
  if (text && *text == fmt::format("{}\n", ::getpid())) removePID();
}

}  // namespace vantle::server
