#include "agent/platform/process.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/platform/fs.h"
#include "agent/platform/paths.h"
#include "agent/platform/test_support.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;

using testing::TempDir;

void writeScript(const std::string& path, const std::string& body, mode_t mode = 0755) {
  ASSERT_TRUE(writeFileInPlace(path, "#!/bin/sh\n" + body + "\n", mode));
}

// readAll reads one of the child's streams to its end.
std::string readAll(ChildProcess& c, bool out = true) {
  std::string s;
  char buf[4096];
  for (;;) {
    auto n = out ? c.readStdout(buf, sizeof buf) : c.readStderr(buf, sizeof buf);
    if (!n || *n == 0) return s;
    s.append(buf, *n);
  }
}

// readStdoutWithin reads the child's standard output until its end; "<no end>" when the
// end does not come within `limit`.
std::string readStdoutWithin(ChildProcess& c, std::chrono::milliseconds limit) {
  std::string s;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{c.stdoutFd(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "<no end>";
    auto n = c.readStdout(buf, sizeof buf);
    if (!n || *n == 0) return s;
    s.append(buf, *n);
  }
}

// liveNonZombie: whether `pid` exists and has not merely finished awaiting its reaper.
bool liveNonZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// goneBefore: whether `pid` is seen ended (or only left for its reaper) before `deadline`.
bool goneBefore(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (!liveNonZombie(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class EnvGuard {
 public:
  EnvGuard(std::string name, std::string value) : name_(std::move(name)), old_(lookupEnv(name_)) {
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(Process, LookPath) {
  TempDir dir;
  // First entries hold things named like the program that must be passed over: a folder
  // and a file without an execute bit. Empty and relative entries are skipped too.
  ASSERT_TRUE(mkdirAll(dir / "a/tool", 0755));
  ASSERT_TRUE(mkdirAll(dir / "b", 0755));
  writeScript(dir / "b/tool", "exit 0", 0644);
  ASSERT_TRUE(mkdirAll(dir / "c", 0755));
  writeScript(dir / "c/tool", "exit 0");
  ASSERT_TRUE(mkdirAll(dir / "rel", 0755));
  writeScript(dir / "rel/tool", "exit 0");

  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EnvGuard path("PATH", "::rel:" + (dir / "a") + ":" + (dir / "b") + ":" + (dir / "c") + "/");
  EXPECT_EQ(lookPath("tool"), dir / "c/tool");
  EXPECT_EQ(lookPath("missing"), "");
  EXPECT_EQ(lookPath(""), "");
  // A name with a slash is checked as it stands.
  EXPECT_EQ(lookPath(dir / "c/tool"), dir / "c/tool");
  EXPECT_EQ(lookPath(dir / "b/tool"), "");
  EXPECT_EQ(lookPath("./rel/tool"), "./rel/tool");
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(Process, SpawnErrors) {
  auto missing = ChildProcess::Spawn({.argv = {"vantle-no-such-program-xyz"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "spawn vantle-no-such-program-xyz: no such file or directory");
  EXPECT_TRUE(missing.error().is(kNotFound));

  auto missingPath = ChildProcess::Spawn({.argv = {"/nonexistent/prog"}});
  ASSERT_FALSE(missingPath);
  EXPECT_EQ(missingPath.error().message(), "spawn /nonexistent/prog: no such file or directory");
  EXPECT_TRUE(missingPath.error().is(kNotFound));

  TempDir dir;
  writeScript(dir / "noexec", "exit 0", 0644);
  auto noexec = ChildProcess::Spawn({.argv = {dir / "noexec"}});
  ASSERT_FALSE(noexec);
  EXPECT_EQ(noexec.error().message(), "spawn " + (dir / "noexec") + ": permission denied");

  auto badDir = ChildProcess::Spawn({.argv = {"true"}, .dir = dir / "nodir"});
  ASSERT_FALSE(badDir);
  EXPECT_TRUE(badDir.error().is(kNotFound));

  EXPECT_FALSE(ChildProcess::Spawn({}));
}

TEST(Process, PipesDirEnvAndExitStatus) {
  TempDir dir;
  auto c = ChildProcess::Spawn({.argv = {"sh", "-c", "read x; echo \"$x $FOO $(pwd)\"; echo err >&2; exit 3"},
                                .dir = dir.path(),
                                .env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->writeStdin("hello\n"));
  c->closeStdin();
  EXPECT_EQ(readAll(*c), "hello bar " + dir.path() + "\n");
  EXPECT_EQ(readAll(*c, false), "err\n");
  EXPECT_EQ(c->Wait().value(), 3);
  EXPECT_EQ(c->Wait().value(), 3);  // again: the same status
  EXPECT_TRUE(c->exited());
}

TEST(Process, OwnProcessGroupAndSignals) {
  auto c = ChildProcess::Spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(c);
  EXPECT_EQ(::getpgid(c->pid()), c->pid());
  EXPECT_EQ(c->WaitFor(50ms), std::nullopt);
  c->KillGroup(SIGTERM);
  EXPECT_EQ(c->WaitFor(5s), 128 + SIGTERM);

  auto s = ChildProcess::Spawn({.argv = {"sleep", "30"}, .newSession = true});
  ASSERT_TRUE(s);
  EXPECT_EQ(::getsid(s->pid()), s->pid());
}

TEST(Process, WriteToExitedChildIsAnError) {
  ignoreSigpipe();
  auto c = ChildProcess::Spawn({.argv = {"true"}});
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Wait().value(), 0);
  auto st = c->writeStdin("data");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write stdin: broken pipe");
}

TEST(Process, WriteToExitedChildWithoutIgnoringSigpipe) {
  // Even with the default SIGPIPE action the write reports EPIPE instead of ending us.
  auto old = ::signal(SIGPIPE, SIG_DFL);
  auto c = ChildProcess::Spawn({.argv = {"true"}});
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Wait().value(), 0);
  EXPECT_FALSE(c->writeStdin("data"));
  ::signal(SIGPIPE, old);
}

TEST(Process, DestructorKillsTheGroup) {
  pid_t grandchild = 0;
  const auto began = std::chrono::steady_clock::now();
  {
    auto c = ChildProcess::Spawn({.argv = {"sh", "-c", "sleep 30 & echo $!; wait"}});
    ASSERT_TRUE(c);
    char buf[64];
    auto n = c->readStdout(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    grandchild = std::atoi(std::string(buf, *n).c_str());
    ASSERT_GT(grandchild, 0);
  }
  // Gone before its sleep could end it: the group was killed.
  EXPECT_TRUE(goneBefore(grandchild, began + 30s));
}

TEST(Process, KillGroupReachesGrandchildrenInAGroupOrSessionOfTheirOwn) {
  struct Case {
    const char* name;
    const char* script;  // prints the grandchild's PID, then waits
  } cases[] = {
      {"own group",
       "python3 -c 'import os, time; os.setpgid(0, 0); print(os.getpid(), flush=True); time.sleep(30)' & wait"},
      {"own session", "setsid -w sh -c 'echo $$; exec sleep 30' & wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto began = std::chrono::steady_clock::now();
    auto child = ChildProcess::Spawn({.argv = {"sh", "-c", c.script}});
    ASSERT_TRUE(child);
    char buf[64];
    auto n = child->readStdout(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    const pid_t grandchild = std::atoi(std::string(buf, *n).c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_NE(::getpgid(grandchild), child->pid());
    child->KillGroup(SIGKILL);
    EXPECT_TRUE(goneBefore(grandchild, began + 30s));
    (void)child->Wait();
  }
}

TEST(Process, ConcurrentChildrenHoldNoneOfEachOthersPipes) {
  // Many children started at once from several threads: beyond its own standard input,
  // output and error, none may hold a pipe (another child's, made at the same moment).
  // Other descriptors can appear briefly while the program starts (locale files).
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto c = ChildProcess::Spawn({.argv = {"sleep", "5"}});
        if (!c) {
          ++failures;
          continue;
        }
        std::string fdDir = "/proc/" + std::to_string(c->pid()) + "/fd";
        auto fds = listDir(fdDir);
        if (!fds) {
          ++failures;
          continue;
        }
        for (const auto& fd : *fds) {
          char target[256] = {};
          ssize_t n = ::readlink((fdDir + "/" + fd).c_str(), target, sizeof target - 1);
          bool pipe = n > 0 && std::string_view(target, static_cast<size_t>(n)).starts_with("pipe:");
          if (pipe && fd != "0" && fd != "1" && fd != "2") ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // The first child's output ends when it exits although a second one lives on.
  auto first = ChildProcess::Spawn({.argv = {"sh", "-c", "read x; echo done"}});
  auto second = ChildProcess::Spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(first && second);
  first->closeStdin();
  EXPECT_EQ(readStdoutWithin(*first, 5s), "done\n");
  EXPECT_TRUE(processAlive(second->pid()));
}

TEST(Process, RunWithTimeoutCollectsOutput) {
  auto r = runWithTimeout({.argv = {"sh", "-c", "echo out; echo err >&2; exit 4"}}, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitCode, 4);
  EXPECT_FALSE(r->timedOut);

  // Large output on both streams at once does not dead-lock.
  auto big = runWithTimeout(
      {.argv = {"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}}, 10s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 300000u);
  EXPECT_EQ(big->err.size(), 300000u);

  auto missing = runWithTimeout({.argv = {"vantle-no-such-program-xyz"}}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotFound));
}

TEST(Process, RunWithTimeoutStopsAtTheLimitDespiteAGrandchild) {
  struct Case {
    std::string script;
    std::string out;
  };
  // The scripts' sleeps: what ends them and their output without the limit.
  constexpr auto kSleep = 30s;
  const Case cases[] = {
      // The child hangs and its background grandchild holds the output open.
      {"echo start; sleep 30 & echo $! >&2; sleep 30", "start\n"},
      // The child exits at once but the grandchild keeps the output open.
      {"echo start; sleep 30 & echo $! >&2; exit 0", "start\n"},
  };
  for (const auto& c : cases) {
    auto began = std::chrono::steady_clock::now();
    auto r = runWithTimeout({.argv = {"sh", "-c", c.script}}, 300ms);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timedOut) << c.script;
    EXPECT_EQ(r->out, c.out);
    // Both ended before the sleeps could end them: the limit killed them.
    EXPECT_LT(took, kSleep) << c.script;
    pid_t grandchild = std::atoi(r->err.c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(goneBefore(grandchild, began + kSleep)) << c.script;
  }
}

TEST(Process, DetachedOutputGoesToAFile) {
  TempDir dir;
  std::string log = dir / "out.log";
  ASSERT_TRUE(writeFileInPlace(log, "before\n", 0600));
  auto c = ChildProcess::Spawn(
      {.argv = {"sh", "-c", "echo out; echo err >&2"}, .newSession = true, .outputFile = log});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->stdoutFd(), -1);
  EXPECT_EQ(c->WaitFor(5s), 0);
  EXPECT_EQ(readFile(log).value(), "before\nout\nerr\n");
}

TEST(Process, ProcessChecks) {
  EXPECT_TRUE(processAlive(::getpid()));
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));
  EXPECT_EQ(processExePath(::getpid()), executablePath());
  auto c = ChildProcess::Spawn({.argv = {"sleep", "30"}});
  ASSERT_TRUE(c);
  EXPECT_TRUE(processExePath(c->pid()).ends_with("/sleep"));
  pid_t pid = c->pid();
  c->KillGroup();
  ASSERT_TRUE(c->Wait());
  EXPECT_FALSE(processAlive(pid));
  EXPECT_EQ(processExePath(pid), "");
}

TEST(Process, AnExitedChildNotYetReapedIsNotAlive) {
  // The agent's manager waits for a stopped agent whose parent may reap it late: until then the
  // process is a zombie, which must not count as still running.
  auto c = ChildProcess::Spawn({.argv = {"true"}});
  ASSERT_TRUE(c);
  pid_t pid = c->pid();
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "the zombie should still hold its PID";
  EXPECT_FALSE(processAlive(pid));
  ASSERT_TRUE(c->Wait());
}

}  // namespace
}  // namespace vantle

namespace vantle {
namespace {

// The way out of a process that skips its destructors ends every child still running,
// whoever holds it: one that ignores SIGTERM gets SIGKILL after the grace, a grandchild in
// its group goes with it, and a child started afterwards is killed at once.
TEST(ProcessDeathTest, EndChildrenLeavesNoChildRunning) {
  GTEST_FLAG_SET(death_test_style, "fast");
  vantle::testing::TempDir dir;
  const std::string pids = dir / "pids";
  EXPECT_EXIT(
      {
        std::string all;
        std::vector<ChildProcess> held;
        for (const char* script : {"sleep 60", "trap '' TERM; sleep 60 & echo $!; wait"}) {
          auto c = ChildProcess::Spawn({.argv = {"/bin/sh", "-c", script}});
          if (!c) std::_Exit(2);
          all += std::to_string(c->pid()) + "\n";
          held.push_back(std::move(*c));
        }
        char buf[32] = {};
        auto n = held[1].readStdout(buf, sizeof buf - 1);  // the grandchild's ID
        if (!n || *n == 0) std::_Exit(3);
        all += std::string(buf, *n);
        auto leaked = new ChildProcess(std::move(*ChildProcess::Spawn({.argv = {"sleep", "60"}})));
        all += std::to_string(leaked->pid()) + "\n";
        const auto t0 = std::chrono::steady_clock::now();
        endChildren(std::chrono::milliseconds(300));
        auto late = ChildProcess::Spawn({.argv = {"sleep", "60"}});
        if (!late) std::_Exit(4);
        all += std::to_string(late->pid()) + "\n";
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(20)) std::_Exit(5);
        (void)writeFileInPlace(pids, all, 0600);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  auto text = readFile(pids);
  ASSERT_TRUE(text);
  std::istringstream lines(*text);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    ++count;
    const pid_t pid = static_cast<pid_t>(std::stol(line));
    EXPECT_TRUE(vantle::testing::waitUntil([&] { return !processAlive(pid); })) << "process " << pid << " runs on";
    if (processAlive(pid)) ::kill(pid, SIGKILL);
  }
  EXPECT_EQ(count, 5);
}

TEST(RaiseOpenFileLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto got = raiseOpenFileLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, static_cast<uint64_t>(saved.rlim_max));
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(raiseOpenFileLimit().value_or(0), static_cast<uint64_t>(saved.rlim_max));  // again: a no-op
}

}  // namespace
}  // namespace vantle
