#include "agent/server/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "agent/platform/log.h"
#include "agent/platform/process.h"

namespace vantle::server {

void fatalExit(core::SessionManager* manager, const PIDFile& pidFile, std::string_view line) {
  if (manager) manager->SaveAll();
  pidFile.removeOwn();
  logLine(line);
  exitProcess(1);
}

void exitProcess(int status) {
  // Whatever still runs of the CLIs (a discovery's agent, a listing's, an app server in its
  // handshake) would otherwise outlive us, adopted by init.
  endChildren(kChildGrace);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace vantle::server
