// transcript_bench: the first page of a long Claude session's history, through the HTTP
// route on a fresh agent.
//
// Writes a transcript of about 100 MB in the shape the CLI writes (turns of a typed
// prompt, thinking, text and tool calls split over several lines of one API message,
// large tool outputs recorded twice, base64 screenshots, side-chain sub-agent lines and
// file-history snapshots), starts `vantle run` in a scratch home that holds it, and asks
// GET /v2/sessions/<id>/messages?limit=200 as a phone does: once on the fresh agent (the
// first read of the process) and then warm (the file unchanged). Prints the times beside
// a read of the same file from the page cache, and the agent's peak resident memory.
//
//   vantle_transcript_bench <vantle> [megabytes]   (default 100)
//   vantle_transcript_bench write <path>            (only writing the 100 MB transcript)
//   vantle_transcript_bench <vantle> read <path>    (only the reading, of an existing transcript)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/platform/encoding.h"
#include "agent/platform/fs.h"
#include "agent/platform/net/net_test_util.h"
#include "agent/platform/paths.h"
#include "agent/platform/process.h"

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

// get: one GET with the token on a fresh connection: the status and the body's size. The
// reply's buffer is kept between calls, so the client's own page faults are not timed.
std::pair<int, size_t> get(int port, const std::string& target, const std::string& token) {
  testutil::RawConn conn(port);
  if (!conn.ok()) return {0, 0};
  conn.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
            "\r\nConnection: close\r\n\r\n");
  static std::string reply;
  reply.clear();
  while (!conn.eof()) reply += conn.recvSome(std::chrono::seconds(60));
  size_t head = reply.find("\r\n\r\n");
  int status = reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::atoi(reply.c_str() + 9) : 0;
  return {status, head == std::string::npos ? 0 : reply.size() - head - 4};
}

// residentMb: a "Vm...:" line of /proc/<pid>/status in MB.
long residentMb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1) / 1024;
  }
  return -1;
}

// pageCacheReadMs: reading the whole file once, as the kernel has it cached.
double pageCacheReadMs(const std::string& path) {
  auto t0 = std::chrono::steady_clock::now();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string buf(1 << 20, '\0');
  while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
  }
  if (fd >= 0) ::close(fd);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "write") {
    std::printf("%zu lines\n", writeTranscript(argv[2], size_t{100} << 20));
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <vantle> [megabytes | read <path>]\n", argv[0]);
    return 2;
  }
  const std::string vantle = argv[1];
  bool readOnly = argc > 3 && std::string(argv[2]) == "read";
  size_t megabytes = argc > 2 && !readOnly ? std::strtoul(argv[2], nullptr, 10) : 100;
  std::string dir = joinPath(tempDir(), "vantle-transcript-bench-" + std::to_string(::getpid()));
  // The agent finds the transcript among the projects of a scratch home (a given
  // transcript is linked there).
  const std::string home = joinPath(dir, "home");
  const std::string projects = joinPath(home, ".claude/projects/-srv-demo-project");
  (void)mkdirAll(projects, 0700);
  std::string path = readOnly ? argv[3] : joinPath(projects, "bench-session.jsonl");
  if (readOnly) (void)::symlink(path.c_str(), joinPath(projects, "bench-session.jsonl").c_str());
  size_t lines = readOnly ? 0 : writeTranscript(path, megabytes << 20);
  (void)pageCacheReadMs(path);  // into the page cache
  double cacheMs = pageCacheReadMs(path);

  // A fresh agent: `vantle run` in the scratch home, asked over loopback HTTP.
  const int port = testutil::freePort();
  const std::vector<std::string> env = {
      "HOME=" + home, "XDG_CONFIG_HOME=" + dir + "/config", "XDG_DATA_HOME=" + dir + "/data",
      "PATH=/usr/bin:/bin", "VANTLE_PORT=" + std::to_string(port),
      "VANTLE_PROJECTS_DIR=" + dir + "/projects"};
  auto server = ChildProcess::Spawn({.argv = {vantle, "run"}, .env = env, .outputFile = dir + "/log"});
  if (!server) return 1;
  using clock = std::chrono::steady_clock;
  std::string token;
  for (auto t = clock::now(); token.size() < 32 && clock::now() - t < std::chrono::seconds(30);) {
    if (get(port, "/health", "").first == 200) {
      token = readFile(dir + "/data/vantle/.vantle-token").value_or("").substr(0, 32);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string target = "/v2/sessions/bench-session/messages?limit=200";
  const long rssBefore = residentMb(server->pid(), "VmHWM");
  auto t0 = clock::now();
  auto [status, pageBytes] = get(port, target, token);
  auto t1 = clock::now();
  const long rssCold = residentMb(server->pid(), "VmHWM");
  const int warmRounds = 50;
  for (int i = 0; i < warmRounds; ++i) (void)get(port, target, token);
  auto t2 = clock::now();

  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("transcript: %zu MB, %zu lines; reading it from the page cache: %.1f ms\n", megabytes,
              lines, cacheMs);
  std::printf("first page on a fresh agent (GET %s: %d, %zu bytes): %.1f ms (target: under 150 ms)\n",
              target.c_str(), status, pageBytes, ms(t1 - t0));
  std::printf("warm page (file unchanged): %.2f ms (target: under 3 ms)\n", ms(t2 - t1) / warmRounds);
  std::printf("agent's peak resident memory: %ld MB, %ld MB before the read (target: under 100 MB)\n",
              rssCold, rssBefore);
  std::printf("load average: %.60s", readFile("/proc/loadavg").value_or("?\n").c_str());
  server->KillGroup(SIGTERM);
  (void)server->WaitFor(std::chrono::seconds(30));
  (void)removeAllNoFollow(dir);
  return status == 200 ? 0 : 1;
}
