// vantle_send_bench <vantle> [sends] [soak]: starts `vantle run` in a throw-away home with one
// idle session and a fake Claude CLI that answers every turn at once, then posts `sends`
// (default 1,000) messages, one after the other, each with its own transaction ID, to the
// session's send route over loopback HTTP. Reports sends per second and the p50, p99 and
// largest latency of the send reply. Every send writes its pending line and its receipt
// and saves the session's metadata, all flushed to disk together, before it is answered.
// Beside it, the limit: after every send one small append to a file in the same data
// folder is flushed (fdatasync) and timed, so both see the same disk under the same load;
// the send's p99 is held against twice the flush's p99.
//
// Each send is a turn: the server's resident memory after the first 100 and after the last
// is printed as a soak figure (target: within 10 MB of each other at 1,000 turns).
//
// Then the same session's sends again while four other sessions take sends one after the
// other, each into its running turn, first four whose IDs are in other entries of the
// dispatch lock table, then four whose IDs share the session's entry: the difference shows
// whether a send waits for another session's flushes. With `soak` only the first run goes
// (a quick figure, or a heap profile with <vantle> a script that runs it under a profiler).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/session/session_locks.h"
#include "agent/platform/fs.h"
#include "agent/platform/net/net_test_util.h"
#include "agent/platform/paths.h"
#include "agent/platform/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSession = "0b3c2a9e-5b7d-4c1e-8a2b-9d0e1f2a3b4c";
// kSoakGrowthMB: how much the server's resident memory may grow from the 100th turn on.
constexpr double kSoakGrowthMB = 10;

// kFakeCli: records every user message on its input in its transcript, with the working
// folder and the session ID of its arguments, which the agent finds it by (so the agent's
// pending line settles); for the measured session (SESSION) it prints a finished turn at
// once, as the real CLI does in stream-json mode (steered messages included), for the
// others never, so that their turn runs on and every later send is steered into it. Ends
// with its input. Shell built-ins only, so it keeps up with the sends.
constexpr const char* kFakeCli =
    "#!/bin/bash\n"
    "measured=$SESSION prev=; for a in \"$@\"; do\n"
    "  [[ $prev == --session-id || $prev == --resume ]] && SESSION=$a; prev=$a\n"
    "done\n"
    "dir=\"$HOME/.claude/projects/bench\"; mkdir -p \"$dir\"; export TZ=UTC\n"
    "re='\"(content|text)\":\"([^\"]*)\"'\n"
    "echo '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\",\"model\":\"m\"}'\n"
    "while IFS= read -r line; do\n"
    "  text=; [[ $line =~ $re ]] && text=${BASH_REMATCH[2]}\n"
    "  t=$EPOCHREALTIME; us=${t#*.}\n"
    "  printf -v now '%(%Y-%m-%dT%H:%M:%S)T.%sZ' \"${t%.*}\" \"${us:0:3}\"\n"
    "  printf '{\"type\":\"user\",\"cwd\":\"%s\",\"sessionId\":\"%s\",\"uuid\":\"u%s\","
    "\"timestamp\":\"%s\",\"message\":{\"role\":\"user\",\"content\":\"%s\"}}\\n' \"$PWD\" "
    "\"$SESSION\" \"${t/./}\" \"$now\" \"$text\" >> \"$dir/$SESSION.jsonl\"\n"
    "  [[ $SESSION == \"$measured\" ]] || continue\n"
    "  echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"duration_ms\":1,"
    "\"num_turns\":1,\"result\":\"ok\",\"session_id\":\"s\",\"usage\":{\"input_tokens\":1,"
    "\"output_tokens\":1}}'\n"
    "done\n";

// post: one request on a fresh connection; the status, 0 when none came.
int post(int port, const std::string& target, const std::string& token, const std::string& body) {
  vantle::testutil::RawConn conn(port);
  if (!conn.ok()) return 0;
  conn.send("POST " + target + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
            "\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  std::string reply = conn.recvUntil("\x01never", 30s);
  return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::atoi(reply.c_str() + 9) : 0;
}

bool healthy(int port) {
  vantle::testutil::RawConn conn(port);
  if (!conn.ok()) return false;
  conn.send("GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  return conn.recvUntil("\r\n", 2s).starts_with("HTTP/1.1 200");
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// writeSession: the metadata of an idle session in `project`.
bool writeSession(const std::string& data, const std::string& id, const std::string& project) {
  return vantle::writeFileInPlace(
             data + "/.sessions/" + id + ".meta.json",
             "{\"id\":\"" + id + "\",\"name\":\"bench\",\"project\":\"" + project +
                 "\",\"permissionMode\":\"default\",\"createdAt\":\"2026-01-01T00:00:00Z\","
                 "\"updatedAt\":\"2026-01-01T00:00:00Z\",\"messageCount\":0}",
             0644)
      .has_value();
}

// neighbourIds: `n` session IDs whose dispatch lock is kSession's (`shared`) or another.
std::vector<std::string> neighbourIds(int n, bool shared) {
  std::vector<std::string> ids;
  const size_t slot = vantle::core::dispatchLockIndex(kSession);
  for (int i = 0; static_cast<int>(ids.size()) < n; ++i) {
    char id[48];
    std::snprintf(id, sizeof id, "7f0e8d1c-2b3a-4958-a6b7-c8d9e0f1%04x", i & 0xffff);
    if ((vantle::core::dispatchLockIndex(id) == slot) == shared) ids.emplace_back(id);
  }
  return ids;
}

// Sends: one session's send replies, timed.
struct Sends {
  std::vector<double> ms;
  int failed = 0;
  void post(int port, const std::string& token, const std::string& session, const std::string& txn) {
    auto t0 = Clock::now();
    int code = ::post(port, "/v2/sessions/" + session + "/send", token,
                      "{\"txnId\":\"" + txn + "\",\"text\":\"message " + txn + "\"}");
    ms.push_back(msSince(t0));
    if (code != 200) ++failed;
  }
  void add(const Sends& other) {
    ms.insert(ms.end(), other.ms.begin(), other.ms.end());
    failed += other.failed;
  }
  double seconds() const {
    double total = 0;
    for (double m : ms) total += m / 1000;
    return total;
  }
};

// crowded: `sends` sends to kSession, their transaction IDs starting with `tag`, while each
// of `neighbours` takes sends one after the other; prints both latencies. The number of
// failed sends.
int crowded(int port, const std::string& token, const std::vector<std::string>& neighbours,
            int sends, const char* tag, const char* what) {
  std::atomic<bool> stop{false};
  std::vector<Sends> theirs(neighbours.size());
  std::vector<std::thread> senders;
  for (size_t n = 0; n < neighbours.size(); ++n) {
    senders.emplace_back([&, n] {
      for (int i = 0; !stop.load(); ++i) {
        theirs[n].post(port, token, neighbours[n], "neighbour-" + std::to_string(i));
      }
    });
  }
  std::this_thread::sleep_for(500ms);  // their turns have started
  Sends mine;
  for (int i = 0; i < sends; ++i) {
    mine.post(port, token, kSession, std::string(tag) + "-" + std::to_string(i));
  }
  stop = true;
  for (auto& t : senders) t.join();
  Sends all;
  for (const Sends& n : theirs) all.add(n);
  std::printf("while %zu sessions %s send (%zu sends, p50 %.2f ms): reply latency p50 %.2f ms, "
              "p99 %.2f ms, max %.2f ms; %d not 200\n",
              neighbours.size(), what, all.ms.size(), percentile(all.ms, 0.5),
              percentile(mine.ms, 0.5), percentile(mine.ms, 0.99),
              *std::max_element(mine.ms.begin(), mine.ms.end()), mine.failed + all.failed);
  return mine.failed + all.failed;
}

}  // namespace

// residentMB: the VmRSS of `pid` in MB, 0 when unreadable.
double residentMB(pid_t pid) {
  std::string status = vantle::readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::atof(status.c_str() + at + 6) / 1024;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <vantle> [sends] [soak]\n", argv[0]);
    return 2;
  }
  const int sends = argc > 2 ? std::atoi(argv[2]) : 1000;
  const bool soakOnly = argc > 3 && std::string(argv[3]) == "soak";
  constexpr int kNeighbours = 4;
  std::string home = vantle::joinPath(vantle::tempDir(), "vantle-send-XXXXXX");
  if (!::mkdtemp(home.data())) return 1;
  const std::string data = home + "/data/vantle", project = home + "/project";
  const std::string cli = home + "/fake-claude";
  const std::vector<std::string> apart = neighbourIds(kNeighbours, false);
  const std::vector<std::string> sharing = neighbourIds(kNeighbours, true);
  bool ok = vantle::mkdirAll(data + "/.sessions", 0700).has_value() &&
            vantle::mkdirAll(project, 0755).has_value() &&
            vantle::writeFileInPlace(cli, kFakeCli, 0755).has_value() &&
            writeSession(data, kSession, project);
  for (const auto* ids : {&apart, &sharing}) {
    for (const std::string& id : *ids) ok = ok && writeSession(data, id, project);
  }
  const int port = vantle::testutil::freePort();
  std::optional<vantle::ChildProcess> server;
  if (ok) {
    const std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                 "XDG_DATA_HOME=" + home + "/data", "PATH=/usr/bin:/bin",
                 "VANTLE_PORT=" + std::to_string(port), "VANTLE_CLAUDE_BIN=" + cli,
                 "VANTLE_PROJECTS_DIR=" + home + "/projects",
                                          std::string("SESSION=") + kSession};
    auto child = vantle::ChildProcess::Spawn(
        {.argv = {argv[1], "run"}, .env = env, .outputFile = home + "/log"});
    if (child) server.emplace(std::move(*child));
  }
  auto t0 = Clock::now();
  while (server && !healthy(port) && Clock::now() - t0 < 30s) std::this_thread::sleep_for(20ms);
  std::string token = vantle::readFile(data + "/.vantle-token").value_or("").substr(0, 32);

  int status = 1;
  if (server && token.size() == 32) {
    Sends alone;
    std::vector<double> syncMs;
    const std::string probe = data + "/fdatasync-probe";
    int probeFd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string line(100, 'x');
    double rssAt100 = 0;
    for (int i = 0; i < sends; ++i) {
      if (i == 100) rssAt100 = residentMB(server->pid());
      alone.post(port, token, kSession, "bench-" + std::to_string(i));
      if (probeFd >= 0 && ::write(probeFd, (line + "\n").data(), line.size() + 1) > 0) {
        auto f0 = Clock::now();
        if (::fdatasync(probeFd) == 0) syncMs.push_back(msSince(f0));
      }
    }
    if (probeFd >= 0) ::close(probeFd);
    if (sends > 100) {
      const double rssEnd = residentMB(server->pid());
      const double grown = rssEnd - rssAt100;
      std::printf("soak: resident memory after 100 turns %.1f MB, after %d turns %.1f MB (%+.1f MB; "
                  "target: within %.0f MB): %s\n",
                  rssAt100, sends, rssEnd, grown, kSoakGrowthMB, grown <= kSoakGrowthMB ? "met" : "NOT met");
    }
    const std::vector<double>& ms = alone.ms;
    std::printf("%d sends in %.2f s: %.0f sends/s; reply latency p50 %.2f ms, p99 %.2f ms, "
                "max %.2f ms; %d not 200\n",
                sends, alone.seconds(), sends / alone.seconds(), percentile(ms, 0.5),
                percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()), alone.failed);
    if (!syncMs.empty()) {
      double limit = 2 * percentile(syncMs, 0.99);
      std::printf("limit: fdatasync of a small append in the same folder p50 %.2f ms, p99 %.2f "
                  "ms; send p99 %.2f ms against 2 x %.2f = %.2f ms: %s\n",
                  percentile(syncMs, 0.5), percentile(syncMs, 0.99), percentile(ms, 0.99),
                  percentile(syncMs, 0.99), limit,
                  percentile(ms, 0.99) <= limit ? "met" : "NOT met");
    }

    int failed = 0;
    if (!soakOnly) {
      failed += crowded(port, token, apart, sends, "apart", "in other dispatch lock entries");
      failed += crowded(port, token, sharing, sends, "sharing", "of the same dispatch lock entry");
    }
    status = alone.failed + failed == 0 ? 0 : 1;
  } else {
    std::fprintf(stderr, "server did not start; see %s/log\n", home.c_str());
  }
  if (server) {
    server->KillGroup(SIGTERM);
    (void)server->WaitFor(30s);
  }
  if (status == 0 && !std::getenv("VANTLE_BENCH_KEEP")) (void)vantle::removeAllNoFollow(home);
  if (std::getenv("VANTLE_BENCH_KEEP")) std::printf("kept %s\n", home.c_str());
  return status;
}
