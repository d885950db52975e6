#include "agent/server/pid_file.h"

#include <unistd.h>

#include <fmt/format.h>

#include "agent/core/config/config.h"
#include "agent/platform/fs.h"
#include "agent/platform/log.h"

namespace vantle::server {

std::string pidFilePath() { return joinPath(core::configDir(), kPIDFileName); }

void writePID() {
  Status st = mkdirAll(core::configDir(), 0700);
  if (st) st = writeAtomicFile(pidFilePath(), fmt::format("{}\n", ::getpid()), 0600);
  if (!st) logf("warning: could not write PID file: {}", st.error().message());
}

void removePID() { (void)removeFile(pidFilePath()); }

void removeOwnPID() {
  auto text = readFile(pidFilePath());
  if (text && *text == fmt::format("{}\n", ::getpid())) removePID();
}

}  // namespace vantle::server
