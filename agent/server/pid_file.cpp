#include "agent/server/pid_file.h"

#include <unistd.h>

#include <fmt/format.h>

#include "agent/core/config/config.h"
#include "agent/platform/fs.h"
#include "agent/platform/log.h"

namespace vantle::server {

std::string pidFilePath() { return joinPath(core::configDir(), kPIDFileName); }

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

void removePID() { (void)removeFile(pidFilePath()); }

void removeOwnPID() {
  auto text = readFile(pidFilePath());
  if (text && *text == fmt::format("{}\n", ::getpid())) removePID();
}

}  // namespace vantle::server
