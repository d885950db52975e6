// vantle_server_start_bench <vantle> [idle seconds]: starts `vantle run` in a throw-away home
// on a free port and reports how long until /health first answers 200 (on the first start,
// which creates the configuration, token and agent ID, and on a restart), then the idle
// server's resident memory, threads and CPU time over the idle period (default 60 s) with
// no client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "agent/platform/fs.h"
#include "agent/platform/net/net_test_util.h"
#include "agent/platform/paths.h"
#include "agent/platform/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// healthy: one GET /health; whether it answered 200.
bool healthy(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char req[] = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    char buf[16] = {};
    if (::send(fd, req, sizeof req - 1, 0) > 0 && ::recv(fd, buf, 12, MSG_WAITALL) == 12) {
      ok = std::string(buf, 12) == "HTTP/1.1 200";
    }
  }
  ::close(fd);
  return ok;
}

// procField: a "Name:" line's first value in /proc/<pid>/status.
long procField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

// cpuTicks: user plus system time of the process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <vantle> [idle seconds]\n", argv[0]);
    return 2;
  }
  const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 60;
  std::string home = vantle::joinPath(vantle::tempDir(), "vantle-start-XXXXXX");
  if (!::mkdtemp(home.data())) return 1;
  const int port = vantle::testutil::freePort();
  const std::vector<std::string> env = {
      "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
      "PATH=/usr/bin:/bin", "VANTLE_PORT=" + std::to_string(port)};

  auto start = [&](const char* label) -> std::optional<vantle::ChildProcess> {
    auto t0 = Clock::now();
    auto child = vantle::ChildProcess::Spawn(
        {.argv = {argv[1], "run"}, .env = env, .outputFile = home + "/log"});
    if (!child) return std::nullopt;
    while (!healthy(port)) {
      if (Clock::now() - t0 > 30s) return std::nullopt;
    }
    auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("%s: first 200 of /health %.1f ms after start\n", label, ms);
    return std::move(*child);
  };

  int status = 1;
  if (auto first = start("first start (creates configuration, token, agent ID)")) {
    first->KillGroup(SIGTERM);
    (void)first->WaitFor(30s);
    if (auto server = start("restart")) {
      std::this_thread::sleep_for(2s);  // let start-up work settle
      const long before = cpuTicks(server->pid());
      std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
      const long after = cpuTicks(server->pid());
      std::printf("idle: resident %ld kB (target: at most 10,240 kB), %ld threads, CPU %ld ms "
                  "over %d s\n",
                  procField(server->pid(), "VmRSS"), procField(server->pid(), "Threads"),
                  (after - before) * 1000 / ::sysconf(_SC_CLK_TCK), idleSeconds);
      server->KillGroup(SIGTERM);
      (void)server->WaitFor(30s);
      status = 0;
    }
  }
  (void)vantle::removeAllNoFollow(home);
  return status;
}
