/*
 * Runs the upgrade as a chain of steps: ask the update site for its release data, compare
 * versions, download the release asset, run it with the argument install and delete it. Each step
 * that fails prints its own error and ends the chain with a nonzero status. The download is tied
 * to two watchers, one for Ctrl+C and one for progress and stalls, and their results are copied
 * out before they go out of scope. The installer's output is pumped through pipes to our own
 * descriptors by a poll loop that also enforces a time limit.
 */
#include "agent/cli/release_update.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent/cli/cli_settings.h"
#include "agent/cli/interrupt_watch.h"
#include "agent/cli/progress_meter.h"
#include "agent/core/config/config.h"
#include "agent/platform/fs.h"
#include "agent/platform/net/placeholder_host.h"
#include "agent/platform/net/tls.h"
#include "agent/platform/process.h"
#include "agent/server/release_download.h"
#include "agent/server/version.h"

namespace vantle::cli {

using namespace std::chrono_literals;
using server::downloadRelease;
using server::fetchUpdateMeta;
using server::isSafeVersion;

namespace {

// runPassingOutput: runs `argv` with its standard output and error passed on to ours as
// they come (the installer's progress shows while it works); its exit status. At `limit`
// its group is killed. Once it has exited, what its pipes still hold is passed on and a
// process it left holding them is not waited for.
Result<int> runPassingOutput(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto child = ChildProcess::Spawn({.argv = argv});
  if (!child) return fail(child.error());
  child->closeStdin();
  // poll skips entries whose descriptor is negative, so setting fd to -1 below retires a stream
  // while the other is still served.
  std::array<pollfd, 2> fds{{{child->stdoutFd(), POLLIN, 0}, {child->stderrFd(), POLLIN, 0}}};
  const std::array<int, 2> to{STDOUT_FILENO, STDERR_FILENO};
  const std::array<std::string, 2> names{"standard output", "standard error"};
  const auto end = std::chrono::steady_clock::now() + limit;
  std::optional<int> code;
  for (;;) {
    // The exit status is checked before the pipes, because it decides whether the rest of the
    // round waits for more output or only drains what is there.
    if (!code) code = child->WaitFor(0ms);
    if (!code && std::chrono::steady_clock::now() >= end) {
      child->KillGroup(SIGKILL);
      // 137 is 128 + 9, the shell's status for a process ended by SIGKILL, used when Wait gives no
      // status.
      code = child->Wait().value_or(137);
    }
    // Both streams can close while the child still runs. There is nothing left to poll then, so
    // the loop waits for the exit in steps of 100 ms and the limit keeps being checked.
    if (fds[0].fd < 0 && fds[1].fd < 0) {
      if (code) break;
      code = child->WaitFor(100ms);
      continue;
    }
    // Once the child has exited the timeout is 0: poll reports only what is ready now, and a
    // result of 0 ends the loop even if a leftover process still holds a pipe open.
    const int ready = ::poll(fds.data(), fds.size(), code ? 0 : 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (code) break;
      continue;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (void)writeFully(to[i], std::string_view(buf, static_cast<size_t>(n)), names[i]);
      } else if (n == 0 || errno != EINTR) {
        // End of file, or a read error other than an interrupted call, retires this stream.
        fds[i].fd = -1;
      }
    }
  }
  if (!code) code = child->Wait().value_or(-1);
  return *code;
}

}  // namespace

int runUpgrade() {
  const server::UpdateSite site{.baseURL = updateSiteURL(core::loadConfigFile()),
                                 .tlsContexts = std::make_shared<net::TlsContexts>()};
  if (namesPlaceholderHost(site.baseURL)) {
    fmt::print(stderr, "error: {}\n", server::updateSiteNeeds());
    return 1;
  }
  fmt::print("Vantle {} - checking for updates...\n", server::kVersion);
  auto meta = fetchUpdateMeta(site);
  if (!meta) {
    fmt::print(stderr, "error: cannot reach update server: {}\n", meta.error().message());
    return 1;
  }
  // The versions are compared for equality only. A site offering a lower number than ours also
  // goes on to the download step.
  if (meta->version == server::kVersion) {
    fmt::print("Already up to date (v{}).\n", meta->version);
    return 0;
  }
  fmt::print("New version available: {} → {}\nDownloading...\n", server::kVersion,
             isSafeVersion(meta->version) ? meta->version : "(unusable version)");
  std::fflush(stdout);
  Result<std::string> path;
  bool stalled = false, interrupted = false;
  std::chrono::seconds stall{};
  {
    // Ctrl+C ends the download itself, so that no partial file is left behind.
    InterruptWatch interrupt;
    const auto stated = meta->files.find(server::kReleaseAsset);
    // A total of 0 stands for an unstated size. A negative size is raised to 0 first, since a cast
    // of -1 to uint64_t would give a huge total.
    ProgressMeter meter({.total = stated == meta->files.end() ? 0 : static_cast<uint64_t>(std::max<int64_t>(0, stated->second.size)),
                         .outer = interrupt.token()});
    path = downloadRelease(*meta, site, "", {.stop = meter.token(), .progress = [&](uint64_t n) { meter.advance(n); }});
    meter.finish();
    // The meter and the interrupt watch end with this block, so what the messages below need is
    // copied out here.
    stalled = meter.stalled();
    stall = meter.stall();
    interrupted = interrupt.token().stop_requested();
  }
  // An interrupt counts only when the download gave no file. With a path in hand the install goes
  // on. 130 is 128 + 2, the shell's status for SIGINT.
  if (!path && interrupted) {
    fmt::print(stderr, "Upgrade cancelled; nothing was installed.\n");
    return 130;
  }
  if (!path) {
    fmt::print(stderr, "error: download failed: {}\n",
               stalled ? fmt::format("the download site sent nothing for {} s", stall.count()) : path.error().message());
    return 1;
  }
  // The installer's output is written straight to the descriptors, past stdio's buffer. Without
  // this flush our earlier lines could appear after it.
  std::fflush(stdout);
  auto run = runPassingOutput({*path, "install"}, 10min);
  // An error in run means that no exit status was obtained, and a nonzero value that the installer
  // itself failed. The downloaded file is removed in both cases.
  if (!run || *run != 0) {
    (void)removeFile(*path);
    fmt::print(stderr, "error: install failed: {}\n",
               run ? fmt::format("exit status {}", *run) : run.error().message());
    return 1;
  }
  (void)removeFile(*path);
  return 0;
}

}  // namespace vantle::cli
