// discovery_bench: the Claude conversation listings over a large projects folder.
//
// Writes 5,000 transcripts in 50 project folders (each a few realistic head lines, a
// title, a last prompt, and a few large lines), then times scanCLISessions with the
// session list's limit of 200, the all-projects listing, one findClaudeSessionFile, and the
// walk of the folders alone on one thread and on several.
//
//   vantle_discovery_bench [conversations [rounds]]     (default 5000 and 2)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "agent/claude/claude_listings.h"
#include "agent/claude/discovery.h"
#include "agent/claude/project_dirs.h"
#include "agent/claude/transcript_walk.h"
#include "agent/platform/fs.h"
#include "agent/platform/paths.h"

namespace {

using namespace vantle;
using namespace vantle::claude;
using Clock = std::chrono::steady_clock;

std::string uuidOf(int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i); }

std::string transcriptText(const std::string& project, int i) {
  std::string big(2000, 'x');
  std::string t;
  t += R"({"type":"queue-operation","operation":"enqueue"})" "\n";
  t += R"({"type":"user","cwd":")" + project + R"(","message":{"role":"user","content":"question )" +
       std::to_string(i) + R"( about the build"}})" "\n";
  for (int k = 0; k < 8; ++k) {
    t += R"({"type":"assistant","cwd":")" + project + R"(","message":{"model":"claude-x","content":[{"type":"text","text":")" +
         big + R"("}]}})" "\n";
  }
  t += R"({"type":"last-prompt","lastPrompt":"last )" + std::to_string(i) + "\"}\n";
  return t;
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const std::string root = joinPath(tempDir(), fmt::format("vantle-discovery-bench-{}", ::getpid()));
  for (int i = 0; i < count; ++i) {
    std::string project = fmt::format("/srv/demo/work/project_{}", i % 50);
    std::string folder = joinPath(root, claudeProjectDirName(project));
    if (i < 50 && !mkdirAll(folder, 0755)) return 1;
    if (!writeFileInPlace(joinPath(folder, uuidOf(i) + ".jsonl"), transcriptText(project, i), 0644)) return 1;
  }
  for (int round = 0; round < rounds; ++round) {
    auto t = Clock::now();
    auto scanned = scanCLISessionsIn(root, 200);
    double scan = msSince(t);
    t = Clock::now();
    auto all = allClaudeSessionsListing({.root = root, .home = "", .projectsDir = ""}, {});
    double listing = msSince(t);
    t = Clock::now();
    auto found = findClaudeSessionFileIn(root, uuidOf(count / 2));
    double find = msSince(t);
    t = Clock::now();
    size_t walked = walkTranscripts(root, 1).files.size();
    double walkOne = msSince(t);
    t = Clock::now();
    walked += walkTranscripts(root, kWalkThreads).files.size();
    double walkMany = msSince(t);
    std::printf("%s: scanCLISessions(200) of %d: %.1f ms (%zu kept); all-projects listing: %.1f ms "
                "(%zu rows); findClaudeSessionFile: %.2f ms%s; the walk alone on 1 thread %.1f ms, "
                "on %d %.1f ms%s\n",
                round == 0 ? "first" : "again", count, scan, scanned.size(), listing, all.size(), find,
                found.transcriptPath.empty() ? " (not found!)" : "", walkOne, kWalkThreads, walkMany,
                walked == 2 * static_cast<size_t>(count) ? "" : " (files missed!)");
  }
  (void)removeAllNoFollow(root);
  return 0;
}
