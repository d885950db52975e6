// usage_bench: the usage scanner over about 1 GB of generated Claude transcripts and
// Codex rollout logs (files of a few MB with long tool outputs): the first scan, the
// scan after 1 MB is appended to one file (until its snapshot is published; the index is
// then written in the background, timed apart), a scan with nothing new, a restart's scan
// from the index, and, on the same Claude logs in the same run, ccusage's daily report.
//
//   vantle_usage_bench [MB=1024] [ccusage]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/platform/fs.h"
#include "agent/platform/paths.h"
#include "agent/platform/process.h"
#include "agent/usage/log_generator.h"
#include "agent/usage/usage_scanner.h"

using namespace vantle;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the steady clock, so a change of the system's time during a run cannot distort a figure.
// The result is in seconds with a fraction; callers that print milliseconds multiply it by 1000.
double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Linux gives ru_maxrss in KiB, hence the division by 1024. It is a high-water mark that does not
// fall again, so the figure covers the generating of the logs as well as the scans.
long maxRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// Sums over the rows of the snapshot current at the call, so it must follow the scan whose total
// is wanted.
int64_t totalRequests(const usage::UsageScanner& s) {
  int64_t n = 0;
  for (const auto& row : s.current()->rows) n += row.totals.requests;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t megabytes = argc > 1 ? std::stoll(argv[1]) : 1024;
  const std::string ccusage = argc > 2 ? argv[2] : "";
  // mkdtemp writes the folder's real name over the six X's in place, so the paths below are built
  // from root only after it has returned.
  std::string root = joinPath(tempDir(), "vantle-usage-bench-XXXXXX");
  if (!::mkdtemp(root.data())) return 1;
  const std::string claudeRoot = root + "/.claude/projects", codexRoot = root + "/.codex/sessions";

  const int64_t fileBytes = 4 << 20;
  // About 60% of the size goes to Claude files and 40% to Codex files, 4 MB each, rounded down at
  // each division. 1024 gives 614 / 4 = 153 and 409 / 4 = 102 files. The append rounds need at
  // least one Claude file, so the argument must be 7 or more: 7 * 6 / 10 / 4 = 1.
  const int claudeFiles = static_cast<int>(megabytes * 6 / 10 / 4);
  const int codexFiles = static_cast<int>(megabytes * 4 / 10 / 4);
  auto start = Clock::now();
  usage::testing::writeClaudeLogs(
      claudeRoot, {.files = claudeFiles, .fileBytes = fileBytes, .days = 25, .toolOutputBytes = 32 << 10});
  usage::testing::writeCodexLogs(
      codexRoot, {.files = codexFiles, .fileBytes = fileBytes, .days = 25, .toolOutputBytes = 32 << 10});
  fmt::print("generated {} Claude and {} Codex files of {} MB in {:.1f} s\n", claudeFiles, codexFiles,
             fileBytes >> 20, since(start));

  usage::UsageScannerOptions options{.claudeRoot = claudeRoot, .codexRoot = codexRoot,
                                     .indexPath = root + "/usage-index.json"};
  // One instant serves the scans and the appended lines alike, so the runs differ by the files'
  // contents and not by the time they are given.
  const auto now = std::chrono::system_clock::now();
  {
    usage::UsageScanner scanner(options);
    start = Clock::now();
    scanner.scan(now);
    double first = since(start);
    // Comes after the first scan's time is taken, so the index write is not counted in it; the
    // size read next needs the index on disk.
    scanner.flushIndex(std::chrono::minutes(1));
    auto index = readFile(options.indexPath);
    fmt::print("first scan: {:.3f} s, {} rows, {} requests, index {} KB\n", first,
               scanner.current()->rows.size(), totalRequests(scanner),
               index ? index->size() >> 10 : 0);

    // 1 MB more in one transcript, as a running turn appends it; five times, the
    // median reported.
    auto names = listDir(claudeRoot + "/-home-user-project-0");
    std::string target = claudeRoot + "/-home-user-project-0/" + names->front();
    std::vector<double> took, wrote, idle;
    for (int round = 0; round < 5; ++round) {
      std::string more;
      // The round and line numbers make the ids differ in every appended line. With 2000 filler
      // bytes a line, at most 525 lines reach 1 MiB, and the excess is less than one line.
      for (int r = 0; more.size() < (1u << 20); ++r) {
        more += usage::testing::claudeAssistantLine(
            usage::testing::stamp(now), fmt::format("req_more_{}_{}", round, r),
            fmt::format("msg_more_{}_{}", round, r), "claude-sonnet-4-5", 10, 20, 30, 40,
            std::string(2000, 'x'));
      }
      std::ofstream(target, std::ios::app | std::ios::binary) << more;
      // The temporary stream above is closed at the end of its statement, so the new bytes are
      // already written when the clock starts.
      start = Clock::now();
      scanner.scan(now);
      took.push_back(since(start) * 1000);
      start = Clock::now();
      scanner.flushIndex(std::chrono::minutes(1));
      wrote.push_back(since(start) * 1000);
      start = Clock::now();
      scanner.scan(now);
      idle.push_back(since(start) * 1000);
    }
    // Five sorted values: index 2 is the median and index 0 the best. A change of the number of
    // rounds must change these indexes too.
    for (auto* v : {&took, &wrote, &idle}) std::sort(v->begin(), v->end());
    fmt::print("incremental scan after 1 MB appended to one file: median {:.2f} ms, best {:.2f} ms\n",
               took[2], took[0]);
    fmt::print("  then the index written in the background: median {:.2f} ms, best {:.2f} ms\n",
               wrote[2], wrote[0]);
    fmt::print("scan with nothing new (the walk and the snapshot): median {:.2f} ms, best {:.2f} ms\n",
               idle[2], idle[0]);
  }
  {
    // The first scanner is gone with its block, so this one shares nothing with it but the files
    // and the index, as after a restart.
    usage::UsageScanner restarted(options);
    start = Clock::now();
    restarted.scan(now);
    fmt::print("scan after a restart, from the index: {:.2f} ms\n", since(start) * 1000);
  }
  fmt::print("peak resident memory of this process: {} MB\n", maxRSSMiB());

  if (!ccusage.empty()) {
    // Both variables point the tool at the generated logs instead of the user's own.
    SpawnOptions opt{.argv = {ccusage, "claude", "daily", "--json", "--offline"},
                     .env = std::vector<std::string>{"HOME=" + root,
                                                     "CLAUDE_CONFIG_DIR=" + root + "/.claude",
                                                     "PATH=/usr/bin:/bin"}};
    start = Clock::now();
    auto run = runWithTimeout(opt, std::chrono::minutes(10));
    double took = since(start);
    // A failure is printed and the benchmark still returns 0; a tool that ran shows the first 300
    // bytes of its error stream, one that could not run shows the reason.
    if (run && run->exitCode == 0) {
      fmt::print("ccusage claude daily on the same Claude logs: {:.3f} s\n", took);
    } else {
      fmt::print("ccusage failed: {}\n", run ? run->err.substr(0, 300) : run.error().message());
    }
  }
  (void)removeAllNoFollow(root);
  return 0;
}
