#include "agent/server/exec_cmd.h"

#include <string_view>

#include "agent/core/turn/cli_command.h"
#include "agent/platform/log.h"
#include "agent/platform/run_capped.h"

extern char** environ;

namespace vantle::server {

namespace {

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// environmentWith: ours, with `over` in place of the entries of the same names (the child
// reads the first of two, so a name must not appear twice).
std::vector<std::string> environmentWith(const std::vector<std::string>& over) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view name = envName(*e);
    bool replaced = false;
    for (const std::string& o : over) replaced = replaced || envName(o) == name;
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), over.begin(), over.end());
  return env;
}

}  // namespace

std::string execCmd(const std::string& dir, const std::string& program,
                    std::vector<std::string> args, const ExecLimits& limits,
                    const std::vector<std::string>& env) {
  SpawnOptions command = core::newCommand(dir, program, std::move(args));
  if (!env.empty()) command.env = environmentWith(env);
  auto out = runCapped(command, limits.timeout, limits.maxOutput);
  if (!out) return {};
  if (out->run.timedOut) logf("{}: stopped after {} ms", program, limits.timeout.count());
  if (out->truncated) logf("{}: output cut at {} bytes", program, limits.maxOutput);
  return std::move(out->run.out);
}

}  // namespace vantle::server
