#include "agent/server/exec_cmd.h"

#include "agent/core/turn/cli_command.h"
#include "agent/platform/log.h"
#include "agent/platform/run_capped.h"

namespace vantle::server {

std::string execCmd(const std::string& dir, const std::string& program,
                    std::vector<std::string> args, const ExecLimits& limits) {
  auto out = runCapped(core::newCommand(dir, program, std::move(args)), limits.timeout,
                       limits.maxOutput);
  if (!out) return {};
  if (out->run.timedOut) logf("{}: stopped after {} ms", program, limits.timeout.count());
  if (out->truncated) logf("{}: output cut at {} bytes", program, limits.maxOutput);
  return std::move(out->run.out);
}

}  // namespace vantle::server
