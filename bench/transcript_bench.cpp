// transcript_bench: the first page of a long Claude session's history.
//
// Writes a transcript of about 100 MB in the shape the CLI writes (turns of a typed
// prompt, thinking, text and tool calls split over several lines of one API message,
// large tool outputs recorded twice, base64 screenshots, side-chain sub-agent lines and
// file-history snapshots), then reads its history through the message store as the
// message API does for the first page (the newest 200 messages, encoded): once cold
// (the first read of the process) and then warm (the file unchanged). Prints the times
// and the peak resident memory.
//
//   vantle_transcript_bench [megabytes]     (default 100)
//   vantle_transcript_bench write <path>     (only writing the 100 MB transcript)
//   vantle_transcript_bench read <path>      (only the reading, of an existing transcript)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "agent/claude/claude_backend.h"
#include "agent/claude/transcript_find.h"
#include "agent/core/session/session_manager.h"
#include "agent/core/store/message_store.h"
#include "agent/platform/encoding.h"
#include "agent/platform/fs.h"
#include "agent/platform/paths.h"

namespace {

using namespace vantle;

std::string filler(size_t n, char seed) {
  std::string s;
  s.reserve(n);
  static const char* words[] = {"src/", "main.cpp", " +", "return ", "0;", "\\n", "  if (x) ", "{", "}",
                                "// comment ", "error: ", "warning ", "PASS ", "test_", "\\\"q\\\" "};
  size_t i = static_cast<size_t>(seed);
  while (s.size() < n) s += words[i++ % (sizeof(words) / sizeof(*words))];
  s.resize(n);
  return s;
}

std::string envelope(const std::string& type, const std::string& uuid, int turn, bool sidechain) {
  return fmt::format(
      R"("parentUuid":"p-{}","isSidechain":{},"userType":"external","cwd":"/srv/demo/project","sessionId":"bench-session","version":"2.1.0","gitBranch":"main","type":"{}","uuid":"{}","timestamp":"2026-03-01T10:{:02}:{:02}.000Z")",
      uuid, sidechain ? "true" : "false", type, uuid, (turn / 60) % 60, turn % 60);
}

// writeTranscript: about `bytes` of turns; gives the number of lines.
size_t writeTranscript(const std::string& path, size_t bytes) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) std::exit(1);
  const std::string image = base64Encode(filler(150'000, 3));
  size_t written = 0, lines = 0;
  auto line = [&](const std::string& text) {
    std::fputs(text.c_str(), f);
    std::fputc('\n', f);
    written += text.size() + 1;
    ++lines;
  };
  for (int turn = 0; written < bytes; ++turn) {
    std::string t = std::to_string(turn);
    std::string prompt = turn % 25 == 0 ? fmt::format(
        R"([{{"type":"text","text":"look at this screenshot {}"}},{{"type":"image","source":{{"type":"base64","media_type":"image/png","data":"{}"}}}}])",
        t, image) : fmt::format(R"("please fix the failing test number {} in the parser")", t);
    line("{" + envelope("user", "u" + t, turn, false) +
         R"(,"message":{"role":"user","content":)" + prompt + "}}");
    for (int call = 0; call < 4; ++call) {
      std::string id = fmt::format("msg_{}_{}", t, call);
      std::string tool = fmt::format("toolu_{}_{}", t, call);
      std::string usage = R"("usage":{"input_tokens":1200,"cache_creation_input_tokens":300,"cache_read_input_tokens":90000,"output_tokens":400})";
      line("{" + envelope("assistant", id + "a", turn, false) + R"(,"message":{"id":")" + id +
           R"(","type":"message","role":"assistant","model":"claude-bench","content":[{"type":"thinking","thinking":")" +
           filler(600, 1) + R"(","signature":")" + filler(300, 2) + R"("}],"stop_reason":null,)" + usage + "}}");
      line("{" + envelope("assistant", id + "b", turn, false) + R"(,"message":{"id":")" + id +
           R"(","type":"message","role":"assistant","model":"claude-bench","content":[{"type":"text","text":"Now I will run the tests again."}],"stop_reason":null,)" + usage + "}}");
      line("{" + envelope("assistant", id + "c", turn, false) + R"(,"message":{"id":")" + id +
           R"(","type":"message","role":"assistant","model":"claude-bench","content":[{"type":"tool_use","id":")" + tool +
           R"(","name":"Bash","input":{"command":"make test -j4","description":"run the tests"}}],"stop_reason":"tool_use",)" + usage + "}}");
      std::string output = filler(call == 3 ? 40'000 : 6'000, static_cast<char>(call));
      line("{" + envelope("user", "r" + t + std::to_string(call), turn, false) +
           R"(,"message":{"role":"user","content":[{"tool_use_id":")" + tool +
           R"(","type":"tool_result","content":")" + output + R"(","is_error":false}]},"toolUseResult":{"stdout":")" +
           output + R"(","stderr":"","interrupted":false,"isImage":false}})");
    }
    if (turn % 10 == 0) {
      line("{" + envelope("assistant", "side" + t, turn, true) +
           R"(,"message":{"id":"side","role":"assistant","content":[{"type":"text","text":")" + filler(4000, 5) + R"("}]}})");
      line(R"({"type":"file-history-snapshot","messageId":"x","snapshot":{"trackedFileBackups":{"src/a.cpp":{"backupFileName":"b","version":3}}}})");
    }
    line("{" + envelope("assistant", "end" + t, turn, false) + R"(,"message":{"id":"final_)" + t +
         R"(","type":"message","role":"assistant","model":"claude-bench","content":[{"type":"text","text":"All tests pass now."}],"stop_reason":"end_turn"}})");
  }
  std::fclose(f);
  return lines;
}

long peakRssMb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// firstPage: what the message API does for the first page: the newest 200 messages of
// the merged history, encoded.
size_t firstPage(core::MessageStore& store) {
  auto history = store.get("bench-session");
  const auto& msgs = *history.messages;
  size_t from = msgs.size() > 200 ? msgs.size() - 200 : 0;
  size_t bytes = 0;
  for (size_t i = from; i < msgs.size(); ++i) bytes += core::encodeMessage(msgs[i], JsonEscape::kRaw).size();
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "write") {
    std::printf("%zu lines\n", writeTranscript(argv[2], size_t{100} << 20));
    return 0;
  }
  bool readOnly = argc > 2 && std::string(argv[1]) == "read";
  size_t megabytes = argc > 1 && !readOnly ? std::strtoul(argv[1], nullptr, 10) : 100;
  std::string dir = joinPath(tempDir(), "vantle-transcript-bench-" + std::to_string(::getpid()));
  // The store asks the Claude backend, which finds the transcript among the projects of a
  // scratch home (a given transcript is linked there).
  const std::string home = joinPath(dir, "home");
  const std::string projects = joinPath(home, ".claude/projects/-srv-demo-project");
  (void)mkdirAll(projects, 0700);
  std::string path = readOnly ? argv[2] : joinPath(projects, "bench-session.jsonl");
  if (readOnly) (void)::symlink(path.c_str(), joinPath(projects, "bench-session.jsonl").c_str());
  size_t lines = 0;
  if (!readOnly) {
    lines = writeTranscript(path, megabytes << 20);
  }
  long rssBefore = peakRssMb();

  auto backends = std::make_shared<core::BackendRegistry>();
  backends->Register(std::make_shared<claude::ClaudeBackend>(claude::ClaudeOptions{.home = [home] { return home; }}));
  core::SessionManager manager({.dataDir = joinPath(dir, "data"), .services = {.backends = backends}});
  core::MessageStore store({.manager = &manager, .bootNonce = "bench"});
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  size_t pageBytes = firstPage(store);
  auto t1 = clock::now();
  long rssCold = peakRssMb();
  const int warmRounds = 1000;
  for (int i = 0; i < warmRounds; ++i) (void)store.get("bench-session");
  auto t2 = clock::now();
  for (int i = 0; i < 20; ++i) (void)firstPage(store);
  auto t3 = clock::now();

  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("transcript: %zu MB, %zu lines, %zu messages\n", megabytes, lines,
              store.get("bench-session").messages->size());
  std::printf("first page (200 newest, %zu bytes encoded): cold %.1f ms\n", pageBytes, ms(t1 - t0));
  std::printf("warm read (file unchanged): %.3f ms; warm read and encoding the page: %.2f ms\n",
              ms(t2 - t1) / warmRounds, ms(t3 - t2) / 20);
  std::printf("peak resident memory: %ld MB (%ld MB before reading)\n", rssCold, rssBefore);
  (void)removeAllNoFollow(dir);
  return 0;
}
