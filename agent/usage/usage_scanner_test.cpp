/*
 * Writes small Claude and Codex logs into a temporary folder, scans them at a fixed time and
 * compares the published rows as text. The fixture supplies the local zone, the folders and the
 * time. A test then appends to, rewrites, links, ages or removes logs and scans again, either with
 * the same scanner or with a new one on the same index, which stands for a restart. Because the
 * index is written in the background, tests wait for it or end the scanner before they read it or
 * change it. The remaining tests check the index encoding, the choice of Codex limits and the line
 * reader without a scanner.
 */
#include "agent/usage/usage_scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>
#include <utime.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/platform/fs.h"
#include "agent/platform/line_reader.h"
#include "agent/platform/json.h"
#include "agent/platform/test_support.h"
#include "agent/platform/time_util.h"
#include "agent/usage/log_generator.h"
#include "agent/usage/log_lines.h"

namespace vantle::usage {
namespace {

using namespace std::chrono_literals;
using vantle::testing::LogCapture;
using vantle::testing::ScopedEnv;
using vantle::testing::TempDir;

// The tests' local zone: five hours behind UTC, no daylight saving time.
class LocalZone {
 public:
  LocalZone() {
    // In a POSIX TZ string the number counts hours west of UTC, so "EST5" means UTC-5, and with no
    // second zone name there is no daylight saving rule. The C library takes the value over in
    // tzset.
    env_.set("TZ", "EST5");
    tzset();
  }
  ~LocalZone() { tzset(); }

 private:
  ScopedEnv env_;
};

// Dereferences the parse result unchecked, so pass only valid RFC 3339 text.
TimePoint at(const char* text) { return *parseRFC3339(text); }

// Adds to the end of the file and creates its folder when needed, so a second call on a path looks
// like a CLI still writing its log. Line ends are the caller's business, which lets a test leave a
// line half written.
void append(const std::string& path, std::string_view text) {
  (void)mkdirAll(dirName(path), 0755);
  // The temporary stream closes at the end of the statement, so the bytes have reached the file
  // before the next scan opens it.
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// The message ID is derived from `req`, so two lines with the same `req` are the same request,
// whether they stand in one file or in two.
std::string claude(const char* ts, const char* req, const char* model, int in, int out,
                   int read = 0, int write = 0) {
  return testing::claudeAssistantLine(ts, req, std::string("msg-") + req, model, in, out, read,
                                      write, "hi");
}

std::string codexContext(const char* ts, const char* model) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"turn_context","payload":{{"cwd":"/w","model":"{}"}}}})"
      "\n",
      ts, model);
}

// The counts are running totals of the session, not of one request. `in` includes the cached and
// cache-write tokens, which the scanner subtracts again. `limits` is raw JSON placed beside
// "info"; when empty, the member is left out.
std::string codexTokens(const char* ts, int in, int cached, int write, int out,
                        std::string_view limits = "") {
  std::string rl = limits.empty() ? "" : fmt::format(R"(,"rate_limits":{})", limits);
  return fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"cache_write_input_tokens":{},"output_tokens":{}}}}}{}}}}})"
      "\n",
      ts, in, cached, write, out, rl);
}

// blankOut: each file keeps its size but holds only blanks, so a scan that read it again
// would count nothing.
void blankOut(std::initializer_list<std::string> paths) {
  // One byte of the old size goes to the closing newline, so the file must not be empty: size() -
  // 1 would wrap around. A failed ASSERT returns from this helper only, and the test itself runs
  // on.
  for (const std::string& path : paths) {
    auto text = readFile(path);
    ASSERT_TRUE(text);
    ASSERT_TRUE(writeFileInPlace(path, std::string(text->size() - 1, ' ') + "\n", 0644));
  }
}

class ScannerTest : public ::testing::Test {
 protected:
  // Each call names the same paths, so a second scanner built from it finds the index the first
  // one left. Without `pricing` no model is known, and the tests compare token counts only.
  UsageScannerOptions options() {
    return {.claudeRoot = dir / "claude", .codexRoot = dir / "codex",
            .indexPath = dir / "usage-index.json", .threads = 3};
  }
  std::string claudeFile(std::string_view name) { return dir / ("claude/-p/" + std::string(name)); }
  std::string codexFile(std::string_view name) { return dir / ("codex/2026/03/" + std::string(name)); }

  // rows: the snapshot's rows as "date backend model in/out/read/write/requests".
  static std::vector<std::string> rows(const UsageScanner& s) {
    // The order is the snapshot's own, so the expected lists check the sorting as well. A missing
    // snapshot and one without rows both give an empty list.
    std::vector<std::string> out;
    auto snap = s.current();
    if (!snap) return out;
    for (const UsageRow& r : snap->rows) {
      out.push_back(fmt::format("{} {} {} {}/{}/{}/{}/{}", r.key.date, r.key.backend, r.key.model,
                                r.totals.input, r.totals.output, r.totals.cacheRead,
                                r.totals.cacheWrite, r.totals.requests));
    }
    return out;
  }

  LocalZone zone;
  TempDir dir;
  // Passed to scan explicitly, so the window and the day borders do not depend on when the tests
  // run.
  const TimePoint now = at("2026-03-31T15:00:00Z");  // 10:00 local
};

// The expected rows follow from the largest value of each count per request. r1 gives 10/40/100/5,
// since max(10, 9) is 10 and max(1, 40) is 40; r3 adds 1/2/3/4, making 11/42/103/9 for two
// requests. The dated and the undated model name share that row, while the broken line and the
// "<synthetic>" model add nothing. For claude-y, r4 gives 7/7 and msg_r5 gives 3/9/0/2, together
// 10/16/0/2.
TEST_F(ScannerTest, ClaudeRequestsAreCountedOnceWithTheirLargestCounts) {
  append(claudeFile("a.jsonl"),
         claude("2026-03-30T15:00:00Z", "r1", "claude-x-4-20250514", 10, 1, 100, 5) +
             claude("2026-03-30T15:00:01Z", "r1", "claude-x-4-20250514", 9, 40, 100, 5) +
             "not json at all \"usage\" \"assistant\"\n" +
             claude("2026-03-30T15:00:02Z", "r2", "<synthetic>", 1000, 1000) +
             claude("2026-03-30T15:00:03Z", "r3", "claude-x-4", 1, 2, 3, 4));
  // A resumed conversation repeats r1 in a later file: counted in the first only.
  append(claudeFile("b.jsonl"), claude("2026-03-30T15:00:00Z", "r1", "claude-x-4", 10, 40, 100, 5) +
                                    claude("2026-03-29T15:00:00Z", "r4", "claude-y", 7, 7));
  // The CLI's own shape today: a "requestRef" per line and no "requestId"; the message ID
  // names the request, in a resumed copy too.
  const std::string real1 = testing::claudeRequestRefLine("2026-03-29T15:00:01Z", "ref-a", "msg_r5",
                                                          "claude-y", 3, 1, 0, 2, "part one");
  const std::string real2 = testing::claudeRequestRefLine("2026-03-29T15:00:02Z", "ref-b", "msg_r5",
                                                          "claude-y", 3, 9, 0, 2, "part two");
  append(claudeFile("c.jsonl"), real1 + real2);
  // This copy carries only the second line of msg_r5. It must add nothing, because c.jsonl comes
  // first in path order and has already claimed the message ID.
  append(claudeFile("d.jsonl"), real2);
  UsageScanner s(options());
  s.scan(now);
  EXPECT_EQ(rows(s), (std::vector<std::string>{"2026-03-30 claude claude-x-4 11/42/103/9/2",
                                               "2026-03-29 claude claude-y 10/16/0/2/2"}));
}

TEST_F(ScannerTest, WindowStartsAtLocalMidnightTwentyNineDaysBack) {
  // 2026-03-02 00:00 local is 05:00 UTC.
  append(claudeFile("a.jsonl"), claude("2026-03-02T04:59:59Z", "old", "m", 1, 1) +
                                    claude("2026-03-02T05:00:00Z", "first", "m", 2, 2) +
                                    claude("2026-03-31T04:30:00Z", "late", "m", 3, 3));
  UsageScanner s(options());
  s.scan(now);
  // Today counts as one of the 30 days: the 31st minus 29 is the 2nd. The request one second
  // before that midnight is left out and the one exactly on it is kept, so the lower bound is
  // inclusive.
  EXPECT_EQ(usageSince(now), at("2026-03-02T05:00:00Z"));
  EXPECT_EQ(s.current()->since, "2026-03-02");
  EXPECT_EQ(s.current()->today, "2026-03-31");
  // 04:30 UTC on the 31st is still the 30th here.
  EXPECT_EQ(rows(s), (std::vector<std::string>{"2026-03-30 claude m 3/3/0/0/1",
                                               "2026-03-02 claude m 2/2/0/0/1"}));
}

// The walk goes down every folder, whatever its name, but never through a link to a
// folder; a link to a log file is read as the file.
TEST_F(ScannerTest, WalkEntersFoldersButNotLinkedOnes) {
  append(claudeFile("a.jsonl"), claude("2026-03-30T15:00:00Z", "r1", "m", 1, 1));
  append(claudeFile("notes.txt"), claude("2026-03-30T15:00:00Z", "r9", "m", 9, 9));
  // A folder whose name ends like a log file must still be entered, not opened as a log.
  append(dir / "claude/-q/odd.jsonl/c.jsonl", claude("2026-03-30T15:00:00Z", "r3", "m", 3, 3));
  append(dir / "elsewhere/b.jsonl", claude("2026-03-30T15:00:00Z", "r2", "m", 2, 2));
  append(dir / "elsewhere/d.txt", claude("2026-03-30T15:00:00Z", "r4", "m", 4, 4));
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "claude/linked").c_str()), 0);
  // The link's own name decides here: link.jsonl is read although its target ends in .txt. With r1
  // and r3 this makes 1 + 3 + 4 = 8 tokens in three requests, while r2, reachable only through the
  // linked folder, and r9 in notes.txt stay out.
  ASSERT_EQ(::symlink((dir / "elsewhere/d.txt").c_str(), claudeFile("link.jsonl").c_str()), 0);
  UsageScanner s(options());
  s.scan(now);
  EXPECT_EQ(rows(s), (std::vector<std::string>{"2026-03-30 claude m 8/8/0/0/3"}));
}

TEST_F(ScannerTest, AppendedAndCompletedLinesAreReadOnce) {
  const std::string path = claudeFile("a.jsonl");
  std::string second = claude("2026-03-30T16:00:00Z", "r2", "m", 5, 5);
  // The first 40 bytes of r2 have no newline, so the scan must leave them unread and take the line
  // up from its start once the rest arrives. Were they consumed, r2 would be lost.
  append(path, claude("2026-03-30T15:00:00Z", "r1", "m", 1, 1) + second.substr(0, 40));
  UsageScanner s(options());
  s.scan(now);
  EXPECT_EQ(rows(s), (std::vector<std::string>{"2026-03-30 claude m 1/1/0/0/1"}));
  append(path, second.substr(40));
  s.scan(now);
  // r2 was already counted as 5/5 by the scan before, so this line must raise it to 5/50 and not
  // add a request: 1 + 5 in, 1 + 50 out. That needs the last request of a file to stay open
  // between scans.
  append(path, claude("2026-03-30T16:00:01Z", "r2", "m", 5, 50));  // r2 still streaming
  s.scan(now);
  EXPECT_EQ(rows(s), (std::vector<std::string>{"2026-03-30 claude m 6/51/0/0/2"}));
}

TEST_F(ScannerTest, RewrittenFileIsReadAfreshAndItsRequestsMayCountElsewhere) {
  const std::string a = claudeFile("a.jsonl");
  append(a, claude("2026-03-30T15:00:00Z", "r1", "m", 1, 1) +
                claude("2026-03-30T15:00:01Z", "r2", "m", 2, 2));
  UsageScanner s(options());
  s.scan(now);
  // One line replaces two, so the file is now shorter than what was read from it. Its old counts
  // go, and so does its claim on r2; b.jsonl can then count r2, giving 9 + 2 = 11. If the claim
  // stayed, r2 would be in neither file's count.
  ASSERT_TRUE(writeFileInPlace(a, claude("2026-03-30T15:00:00Z", "r9", "m", 9, 9), 0644));
  append(claudeFile("b.jsonl"), claude("2026-03-30T15:00:01Z", "r2", "m", 2, 2));
  s.scan(now);
  EXPECT_EQ(rows(s), (std::vector<std::string>{"2026-03-30 claude m 11/11/0/0/2"}));
}

TEST_F(ScannerTest, IndexMakesARestartReadNothingAgain) {
  const std::string a = claudeFile("a.jsonl");
  append(a, claude("2026-03-30T15:00:00Z", "r1", "m", 1, 1) +
                claude("2026-03-30T15:00:01Z", "r2", "m", 2, 2));
  append(codexFile("rollout-1.jsonl"), codexContext("2026-03-30T15:00:00Z", "gpt-5") +
                                           codexTokens("2026-03-30T15:00:01Z", 100, 40, 0, 10));
  std::vector<std::string> before;
  {
    // Nothing here calls flushIndex, so the test relies on the index being on disk once this
    // scanner has been destroyed at the end of the block.
    UsageScanner s(options());
    s.scan(now);
    before = rows(s);
  }
  blankOut({a, codexFile("rollout-1.jsonl")});
  UsageScanner restarted(options());
  restarted.scan(now);
  EXPECT_EQ(rows(restarted), before);
  EXPECT_EQ(before, (std::vector<std::string>{"2026-03-30 claude m 3/3/0/0/2",
                                              "2026-03-30 codex gpt-5 60/10/40/0/1"}));
  // The pending request and the running Codex totals survived the restart too.
  append(a, claude("2026-03-30T15:00:02Z", "r2", "m", 2, 20) +
                claude("2026-03-30T15:00:03Z", "r1", "m", 100, 100));
  // Only the growth since the saved totals counts: 150 - 100 = 50 more input, no more cached, 15 -
  // 10 = 5 more output. Were the saved totals lost, the whole 150 would be counted again. On the
  // Claude side r2 rises from 2 to 20 output, while the late r1 line is ignored because that
  // request was already closed.
  append(codexFile("rollout-1.jsonl"), codexTokens("2026-03-30T15:00:05Z", 150, 40, 0, 15));
  restarted.scan(now);
  EXPECT_EQ(rows(restarted), (std::vector<std::string>{"2026-03-30 claude m 3/21/0/0/2",
                                                       "2026-03-30 codex gpt-5 110/15/40/0/2"}));
}

// The index is written after the scan returns. A crash before that write leaves the index
// of the scan before, and sometimes a half-written ".tmp" beside it: the restart reads again
// what came after that index, counting each request once, the pending one and the Codex
// running totals included.
TEST_F(ScannerTest, CrashBeforeTheIndexWriteReadsOnlyTheTailAgain) {
  const std::string a = claudeFile("a.jsonl"), b = claudeFile("b.jsonl");
  const std::string rollout = codexFile("rollout-1.jsonl");
  append(a, claude("2026-03-30T15:00:00Z", "r1", "m", 1, 1) +
                claude("2026-03-30T15:00:01Z", "r2", "m", 2, 2));
  append(rollout, codexContext("2026-03-30T15:00:00Z", "gpt-5") +
                      codexTokens("2026-03-30T15:00:01Z", 100, 40, 0, 10));
  UsageScanner s(options());
  s.scan(now);
  // Without this wait the file might still be missing, or the second scan's index might be the one
  // read as `before`.
  ASSERT_TRUE(s.flushIndex(20s));
  auto before = readFile(dir / "usage-index.json");
  ASSERT_TRUE(before);

  append(a, claude("2026-03-30T15:00:02Z", "r2", "m", 2, 20) +  // the pending request grows
                claude("2026-03-30T15:00:03Z", "r3", "m", 3, 3));
  append(b, claude("2026-03-30T15:00:00Z", "r1", "m", 1, 1) +  // counted in a.jsonl already
                claude("2026-03-30T15:00:04Z", "r4", "m", 4, 4));
  append(rollout, codexTokens("2026-03-30T15:00:05Z", 150, 40, 0, 15));
  s.scan(now);
  const std::vector<std::string> expected = rows(s);
  EXPECT_EQ(expected, (std::vector<std::string>{"2026-03-30 claude m 10/28/0/0/4",
                                                "2026-03-30 codex gpt-5 110/15/40/0/2"}));
  // The first scanner is still alive, so its write must be over before the old index is put back,
  // or it could land on top of the files planted below.
  ASSERT_TRUE(s.flushIndex(20s));

  // The disk as a crash before the second write leaves it.
  ASSERT_TRUE(writeFileInPlace(dir / "usage-index.json", *before, 0644));
  // The first 20 bytes are not a complete JSON text. The restart must load the real index beside
  // this file and get rid of the leftover when it saves.
  ASSERT_TRUE(writeFileInPlace(dir / "usage-index.json.tmp", before->substr(0, 20), 0644));
  {
    UsageScanner restarted(options());
    restarted.scan(now);
    EXPECT_EQ(rows(restarted), expected);
  }
  // The restart's index is whole again and counts the same without reading anything.
  auto after = readFile(dir / "usage-index.json");
  ASSERT_TRUE(after);
  EXPECT_TRUE(jsonParse(*after)) << *after;
  EXPECT_FALSE(pathExists(dir / "usage-index.json.tmp"));
  blankOut({a, b, rollout});
  UsageScanner again(options());
  again.scan(now);
  EXPECT_EQ(rows(again), expected);
}

// A save encodes again only the files a scan changed: what it writes after appends, a
// rewrite, a vanished file and buckets leaving the window is what a scan from nothing writes.
TEST_F(ScannerTest, IndexKeptBetweenScansEqualsOneWrittenAfresh) {
  const std::string a = claudeFile("a.jsonl"), b = claudeFile("b.jsonl"), c = claudeFile("c.jsonl");
  const std::string rollout = codexFile("rollout-1.jsonl");
  // r0 falls at 01:00 local time on March 2nd, the first day of the window, so it counts in these
  // scans and drops out a day later.
  append(a, claude("2026-03-02T06:00:00Z", "r0", "m", 1, 1) +
                claude("2026-03-30T15:00:00Z", "r1", "m", 1, 1) +
                claude("2026-03-30T15:00:01Z", "r2", "m", 2, 2));
  append(b, claude("2026-03-30T15:00:00Z", "r3", "m", 3, 3) +
                claude("2026-03-30T15:00:01Z", "r3", "m", 3, 30));
  append(c, claude("2026-03-30T15:00:00Z", "r4", "m", 4, 4));
  append(rollout, codexContext("2026-03-30T15:00:00Z", "gpt-5") +
                      codexTokens("2026-03-30T15:00:01Z", 100, 40, 0, 10));
  UsageScanner kept(options());
  kept.scan(now);
  append(a, claude("2026-03-30T15:00:02Z", "r5", "m", 5, 5));
  ASSERT_TRUE(writeFileInPlace(b, claude("2026-03-30T15:00:00Z", "r6", "n", 6, 6), 0644));
  ASSERT_TRUE(removeFile(c));
  append(rollout, codexTokens("2026-03-30T15:00:05Z", 150, 40, 0, 15));
  kept.scan(now);
  // Only a.jsonl changes before this third scan, so the entries of b.jsonl and the rollout log
  // have to come unchanged from the save before.
  append(a, claude("2026-03-30T15:00:03Z", "r7", "m", 7, 7));
  kept.scan(now);
  ASSERT_TRUE(kept.flushIndex(20s));

  UsageScannerOptions o = options();
  // A path of its own keeps this scanner from loading the index under test, so it has to read all
  // logs from their start.
  o.indexPath = dir / "fresh-index.json";
  UsageScanner fresh(o);
  fresh.scan(now);
  ASSERT_TRUE(fresh.flushIndex(20s));
  auto keptText = readFile(dir / "usage-index.json"), freshText = readFile(o.indexPath);
  ASSERT_TRUE(keptText && freshText);
  // Compared byte for byte, so the order of files and members must not depend on the order in
  // which the changes were found.
  EXPECT_EQ(*keptText, *freshText);

  // A day later r0's day has left the window; the next save drops its bucket.
  append(a, claude("2026-03-31T15:00:00Z", "r8", "m", 8, 8));
  kept.scan(now + 24h);
  ASSERT_TRUE(kept.flushIndex(20s));
  keptText = readFile(dir / "usage-index.json");
  ASSERT_TRUE(keptText);
  EXPECT_NE(keptText->find(R"("date":"2026-03-30")"), std::string::npos) << *keptText;
  EXPECT_EQ(keptText->find(R"("date":"2026-03-02")"), std::string::npos) << *keptText;
}

TEST_F(ScannerTest, BadIndexIsLoggedAndEverythingReadAgain) {
  append(claudeFile("a.jsonl"), claude("2026-03-30T15:00:00Z", "r1", "m", 1, 1));
  struct Case {
    std::string index;
    bool logged;
  };
  // The cases are broken JSON, "files" as an array, "version" as a string, a negative offset and
  // an unknown version number. Each leads to a full read and a new version 1 index, but the
  // unknown version is well-formed and is passed over without a log message.
  for (const Case& c : {Case{"{not json", true}, Case{R"({"version":1,"files":[]})", true},
                        Case{R"({"version":"1"})", true},
                        // An offset that could never be read from.
                        Case{R"({"version":1,"files":{")" + claudeFile("a.jsonl") +
                                 R"(":{"offset":-5,"prev":{}}}})",
                             true},
                        Case{R"({"version":2,"files":{}})", false}}) {
    SCOPED_TRACE(c.index);
    ASSERT_TRUE(writeFileInPlace(dir / "usage-index.json", c.index, 0644));
    // Made anew for each case, so a message from the case before cannot satisfy the check.
    LogCapture log;
    UsageScanner s(options());
    s.scan(now);
    EXPECT_EQ(rows(s), (std::vector<std::string>{"2026-03-30 claude m 1/1/0/0/1"}));
    EXPECT_EQ(log.contains("unreadable, reading the logs again"), c.logged);
    ASSERT_TRUE(s.flushIndex(20s));
    auto text = readFile(dir / "usage-index.json");
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(R"({"version":1,"files":{)")) << *text;
  }
}

TEST_F(ScannerTest, FilesOutsideTheWindowOrGoneLeaveTheIndex) {
  const std::string a = claudeFile("a.jsonl"), b = claudeFile("b.jsonl");
  append(a, claude("2026-03-30T15:00:00Z", "r1", "m", 1, 1));
  append(b, claude("2026-03-30T15:00:00Z", "r2", "m", 2, 2));
  UsageScanner s(options());
  s.scan(now);
  // The file's content still lies in the window, but a modification time 40 days back is enough to
  // drop the file with its rows. A test log therefore has to look recently written as well as hold
  // recent lines.
  struct utimbuf old{.actime = 0, .modtime = std::chrono::system_clock::to_time_t(now - 40 * 24h)};
  ASSERT_EQ(::utime(a.c_str(), &old), 0);
  ASSERT_TRUE(removeFile(b));
  s.scan(now);
  EXPECT_TRUE(rows(s).empty());
  ASSERT_TRUE(s.flushIndex(20s));
  auto text = readFile(dir / "usage-index.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"version":1,"files":{}})");
}

// The counts before any turn context go to the model name "codex". The next totals grow by 100
// input, of which 60 are cached and 30 cache writes, leaving 10, plus 10 output. The repeated
// totals are no request. When the input falls from 150 to 20 the counter has restarted, so all 20
// and the 2 output count: 10 + 20 = 30 input, 10 + 2 = 12 output, two requests.
TEST_F(ScannerTest, CodexTotalsAreSplitAndRestartedCountersCountWhole) {
  const char* limits =
      R"({"limit_id":"","plan_type":"plus","primary":{"used_percent":12.5,"window_minutes":300,"resets_in_seconds":60},"secondary":null})";
  append(codexFile("rollout-a.jsonl"),
         codexTokens("2026-03-30T14:00:00Z", 50, 0, 0, 5) +  // before any turn context
             codexContext("2026-03-30T15:00:00Z", "gpt-5") +
             codexTokens("2026-03-30T15:00:01Z", 150, 60, 30, 15) +
             codexTokens("2026-03-30T15:00:02Z", 150, 60, 30, 15) +  // unchanged: nothing
             codexTokens("2026-03-30T15:00:03Z", 20, 0, 0, 2) +      // a new process
             R"({"timestamp":"2026-03-30T15:00:04Z","type":"event_msg","payload":{"type":"token_count","info":null,"rate_limits":)" +
             limits + "}}\n");
  append(codexFile("x.jsonl"), codexTokens("2026-03-30T15:00:01Z", 999, 0, 0, 9));  // no rollout
  UsageScanner s(options());
  s.scan(now);
  EXPECT_EQ(rows(s), (std::vector<std::string>{"2026-03-30 codex codex 50/5/0/0/1",
                                               "2026-03-30 codex gpt-5 30/12/60/30/2"}));
  ASSERT_TRUE(s.current()->codex);
  // Limits are taken even from a line whose "info" is null. The reset time is that line's
  // timestamp plus the relative 60 seconds, 1774882804 + 60, and the null secondary window is left
  // out.
  EXPECT_EQ(jsonEncode(toJSON(*s.current()->codex)),
            R"({"backend":"codex","updatedAt":"2026-03-30T15:00:04Z","planType":"plus","windows":[{"id":"five_hour","usedPercent":12.5,"resetsAt":1774882864,"windowMinutes":300}]})");
}

// A rollout log as the real Codex CLI writes it (scripts/codex-rollout-fixture): one turn
// and a resumed one, with cumulative totals and the account's limits.
TEST_F(ScannerTest, RealCodexRolloutLog) {
  auto fixture = readFile(std::string(VANTLE_SOURCE_DIR) + "/agent/usage/testdata/rollout-codex.jsonl");
  ASSERT_TRUE(fixture);
  append(codexFile("rollout-2026-12-15T16-39-05-01a27a92.jsonl"), *fixture);
  UsageScanner s(options());
  s.scan(at("2026-12-16T15:00:00Z"));
  EXPECT_EQ(rows(s), (std::vector<std::string>{"2026-12-15 codex gpt-5 1800/60/1200/0/2"}));
  ASSERT_TRUE(s.current()->codex);
  // Windows are named by their length: 300 minutes is five hours, and 10080 is 7 * 24 * 60, seven
  // days. The plan type is left out of the JSON when the log gives none.
  EXPECT_EQ(jsonEncode(toJSON(*s.current()->codex)),
            R"({"backend":"codex","updatedAt":"2026-12-15T16:39:11Z","windows":[)"
            R"({"id":"five_hour","usedPercent":12,"resetsAt":1797356351,"windowMinutes":300},)"
            R"({"id":"seven_day","usedPercent":4,"resetsAt":1797439151,"windowMinutes":10080}]})");
}

TEST(UsageIndex, EveryMemberSurvivesARoundTrip) {
  // The values are picked to break a careless encoding: quotes in a path, angle brackets in a
  // model name, and the largest 64-bit ID, which a double cannot hold exactly.
  ScanState state;
  TrackedFile& f = state.files["/logs/a \"quoted\".jsonl"];
  f.file = {.offset = 42,
            .buckets = {{{"2026-03-30", "claude", "m<1>"}, {1, 2, 3, 4, 5}}},
            .hasPending = true,
            .pending = {6, 7, 8, 9, 0},
            .pendingKey = {"2026-03-31", "claude", "m"},
            .pendingID = 18446744073709551615ULL,
            .model = "gpt-5",
            .prev = {10, 11, 12, 13}};
  f.requests = {1, 18446744073709551615ULL};
  state.files["/logs/unread.jsonl"];  // offset 0: not saved
  state.codexLimits["codex"] = {{.limitId = "", .planType = "plus",
                                 .primary = CodexRolloutWindow{12.5, 300, 99, 0}},
                                at("2026-03-30T15:00:04.25Z")};
  const std::string text = encodeUsageIndex(state);
  ASSERT_TRUE(jsonParse(text)) << text;
  ScanState loaded;
  ASSERT_EQ(decodeUsageIndex(text, loaded), IndexLoad::kLoaded);
  EXPECT_EQ(encodeUsageIndex(loaded), text);
  // The set of seen requests is rebuilt from the requests of the loaded files. Without it, a
  // restarted scanner would count a request again when another file repeats it.
  EXPECT_EQ(loaded.seen.size(), 2u);
  EXPECT_NE(text.find(R"("at":"2026-03-30T15:00:04.25Z")"), std::string::npos) << text;
  EXPECT_EQ(loaded.files.size(), 1u);
}

TEST(CodexLimitsInfo, PrefersTheCodexIDAndNamesOddWindowsByMinutes) {
  CodexRolloutWindow w{.usedPercent = 1, .windowMinutes = 60, .resetsAt = 5};
  std::map<std::string, CodexLimitSnap> limits{
      {"codex", {{.limitId = "", .planType = "pro", .primary = w}, at("2026-03-30T10:00:00Z")}},
      {"other", {{.limitId = "other", .secondary = w}, at("2026-03-30T12:00:00Z")}}};
  // The entry under "codex" wins although "other" is two hours newer. It is found by its map key,
  // since its own limitId is empty. A 60-minute window has no fixed name, so its ID is made from
  // the minutes.
  auto info = codexLimitsInfo(limits);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->planType, "pro");
  ASSERT_EQ(info->windows.size(), 1u);
  EXPECT_EQ(info->windows[0].id, "60m");
  limits.erase("codex");
  EXPECT_EQ(codexLimitsInfo(limits)->updatedAt, "2026-03-30T12:00:00Z");
  EXPECT_FALSE(codexLimitsInfo({}));
}

TEST_F(ScannerTest, RefreshRunsOneScanAtATimeAndKeepsASnapshotForItsAge) {
  // Both the clock and its mutex are declared before the scanner, so they outlive it: its
  // destructor waits for a running scan, which may still call the lambda.
  TimePoint clock = now;
  std::mutex clockMu;
  UsageScannerOptions o = options();
  o.clock = [&] {
    std::lock_guard lock(clockMu);
    return clock;
  };
  UsageScanner s(o);
  {
    std::vector<std::jthread> callers;
    // The threads join at the end of the block. A caller either joins the running scan or finds
    // its fresh snapshot, so four calls make one scan.
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { s.refresh(20s); });
  }
  EXPECT_EQ(s.scansDone(), 1);
  ASSERT_TRUE(s.current());
  EXPECT_TRUE(s.current()->rows.empty());
  {
    // The lock must be released before refresh is called, because the clock function takes the
    // same non-recursive mutex.
    std::lock_guard lock(clockMu);
    clock = now + 59s;
  }
  s.refresh(20s);
  EXPECT_EQ(s.scansDone(), 1);
  {
    std::lock_guard lock(clockMu);
    clock = now + 60s;
  }
  s.refresh(20s);
  // An age of exactly maxAge is already stale: 59 seconds kept the snapshot, 60 start a new scan.
  EXPECT_EQ(s.scansDone(), 2);
  EXPECT_EQ(s.current()->at, now + 60s);
}

// --- reading the logs ---

TEST(LogLines, DeliversCompleteLinesUpToNineMebibytes) {
  TempDir dir;
  const std::string path = dir / "lines";
  const size_t nine = 9u << 20;
  // The limit includes the newline: nine - 1 bytes of x plus "\n" just fit, while nine bytes of y
  // plus "\n" are one too many.
  std::string text = "a\n" + std::string(nine - 1, 'x') + "\n" + std::string(nine, 'y') + "\nb\n" + "tail";
  ASSERT_TRUE(writeFileInPlace(path, text, 0644));
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<size_t> sizes;
  int64_t used = LineReader(kLogLineLimits)
                     .read(fd, [&](std::string_view line, size_t) {
                       sizes.push_back(line.size());
                       return true;
                     })
                     .consumed;
  ::close(fd);
  EXPECT_EQ(sizes, (std::vector<size_t>{2, nine, 2}));  // the line over 9 MiB is dropped
  // All but the 4 bytes of the unfinished "tail" are consumed. The dropped line counts as consumed
  // too, or each later scan would meet it again.
  EXPECT_EQ(used, static_cast<int64_t>(text.size() - 4));
}

}  // namespace
}  // namespace vantle::usage
