#include "agent/cli/release_update.h"

#include <cstdio>

#include <fmt/format.h>

#include "agent/platform/fs.h"
#include "agent/platform/process.h"
#include "agent/server/release_download.h"
#include "agent/server/version.h"

namespace vantle::cli {

using namespace std::chrono_literals;
using server::downloadRelease;
using server::fetchUpdateMeta;
using server::isSafeVersion;

int runUpgrade() {
  fmt::print("Vantle {} - checking for updates...\n", server::kVersion);
  auto meta = fetchUpdateMeta();
  if (!meta) {
    fmt::print(stderr, "error: cannot reach update server: {}\n", meta.error().message());
    return 1;
  }
  if (meta->version == server::kVersion) {
    fmt::print("Already up to date (v{}).\n", meta->version);
    return 0;
  }
  fmt::print("New version available: {} → {}\nDownloading...\n", server::kVersion,
             isSafeVersion(meta->version) ? meta->version : "(unusable version)");
  std::fflush(stdout);
  auto path = downloadRelease(*meta);
  if (!path) {
    fmt::print(stderr, "error: download failed: {}\n", path.error().message());
    return 1;
  }
  auto run = runWithTimeout({.argv = {*path, "install"}}, 10min);
  if (run) {
    std::fputs(run->out.c_str(), stdout);
    std::fputs(run->err.c_str(), stderr);
  }
  if (!run || run->exitCode != 0) {
    (void)removeFile(*path);
    fmt::print(stderr, "error: install failed: {}\n",
               run ? fmt::format("exit status {}", run->exitCode) : run.error().message());
    return 1;
  }
  (void)removeFile(*path);
  return 0;
}

}  // namespace vantle::cli
