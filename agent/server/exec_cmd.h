// exec_cmd.h: running a short helper program (git) in a folder for its output.
//
// A helper never hangs a request and never fills memory: it is killed with its whole
// process group at the time limit or once its output passes the cap, and whatever it wrote
// until then is the answer. A program that cannot start or fails gives what it wrote
// (usually nothing), never an error.
//
//   std::string branch = execCmd(dir, "git", {"rev-parse", "--abbrev-ref", "HEAD"});
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vantle::server {

// ExecLimits: how long a helper may run and how much it may write.
struct ExecLimits {
  std::chrono::milliseconds timeout{30000};
  size_t maxOutput = 64u << 20;
};

// execCmd: the standard output of `program` with `args`, run in `dir` through newCommand,
// its standard input closed; cut at the limits (a note is logged when a limit was hit).
// `env` ("K=V") is set over our environment, each entry replacing any of the same name.
std::string execCmd(const std::string& dir, const std::string& program,
                    std::vector<std::string> args, const ExecLimits& limits = {},
                    const std::vector<std::string>& env = {});

}  // namespace vantle::server
