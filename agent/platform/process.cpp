#include "agent/platform/process.h"
#include "agent/platform/run_capped.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "agent/platform/fs.h"
#include "agent/platform/paths.h"
#include "agent/platform/process_tree.h"

extern char** environ;

namespace vantle {

namespace chr = std::chrono;

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

Result<uint64_t> raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(Error::fromErrno("getrlimit", errno));
  if (lim.rlim_cur == lim.rlim_max) return static_cast<uint64_t>(lim.rlim_cur);
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return fail(Error::fromErrno("setrlimit", errno));
  return static_cast<uint64_t>(raised.rlim_cur);
}

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

Result<size_t> readFd(int fd, char* buf, size_t n, std::string_view what) {
  if (fd < 0) return fail(std::string("read ") + std::string(what) + ": closed", std::string(kClosed));
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return fail(Error::fromErrno(std::string("read ") + std::string(what), errno));
  }
}

// Pipe: both ends close-on-exec from birth, so no concurrently started child inherits them.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    closeFd(fd[0]);
    closeFd(fd[1]);
  }
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  int take(int i) {
    int f = fd[i];
    fd[i] = -1;
    return f;
  }
};

}  // namespace

std::string lookPath(std::string_view name) {
  if (name.empty()) return {};
  std::string n(name);
  if (n.find('/') != std::string::npos) return isExecutableFile(n) ? n : std::string();
  std::string path = getEnv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir(path.data() + start, end - start);
    // Empty and relative entries would make the result depend on our working folder.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = joinPath(dir, n);
      if (isExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

struct ChildProcess::State {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  mutable std::mutex mu;  // guards reaped and status against KillGroup/Wait races
  bool reaped = false;
  bool detached = false;
  bool newSession = false;  // meant to outlive us: endChildren leaves it alone
  int status = -1;

  // tryReapLocked: reaps without blocking; true once reaped. Caller holds mu.
  bool tryReapLocked() {
    if (reaped) return true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      reaped = true;
      status = decodeStatus(st);
    } else if (r < 0 && errno == ECHILD) {
      // Someone else reaped it (a SIGCHLD handler set to ignore); nothing more to learn.
      reaped = true;
    }
    return reaped;
  }
};

ChildProcess::ChildProcess(std::shared_ptr<State> state) : s_(std::move(state)) {}

namespace {

// Children: every child started, for endChildren and for telling our own children from
// orphans that came back to us. Entries whose child is gone are dropped as new ones come.
struct Children {
  std::mutex mu;
  std::vector<std::weak_ptr<void>> all;  // each a ChildProcess::State
  bool ending = false;  // endChildren has begun: a new child is killed at once
  // Held shared from a spawn until its child is recorded, and exclusively by reapOrphans,
  // which so never takes a just-started child for an orphan.
  std::shared_mutex spawning;
};

// signalTree: `sig` to the group of `pid` and to every process below it, wherever its group.
void signalTree(pid_t pid, int sig) {
  std::vector<pid_t> below = processDescendants(pid);
  ::kill(-pid, sig);
  for (pid_t p : below) ::kill(p, sig);
}

Children& children() {
  static auto* c = new Children;  // never destroyed: children may start while statics go
  return *c;
}

}  // namespace

// adopt: records a started child; one started after endChildren began is killed at once.
void ChildProcess::adopt(const std::shared_ptr<State>& s) {
  Children& c = children();
  std::lock_guard lock(c.mu);
  if (c.ending && !s->newSession) {
    signalTree(s->pid, SIGKILL);
    return;
  }
  std::erase_if(c.all, [](const std::weak_ptr<void>& w) { return w.expired(); });
  c.all.push_back(s);
}

std::vector<std::string> ourEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

void addEnvironment(SpawnOptions& opt, std::string entry) {
  if (!opt.env) opt.env = ourEnvironment();
  opt.env->push_back(std::move(entry));
}

void endChildren(chr::milliseconds grace) {
  using State = ChildProcess::State;
  std::vector<std::shared_ptr<State>> live;
  {
    Children& c = children();
    std::lock_guard lock(c.mu);
    c.ending = true;
    for (const auto& w : c.all) {
      if (auto s = w.lock()) live.push_back(std::static_pointer_cast<State>(std::move(s)));
    }
  }
  // groupRuns: a member of the group still runs. The leader is reaped here when it has
  // ended (its owner's wait then sees it reaped), so that only live members count; its
  // group's ID cannot be handed out again while any member is left.
  auto groupRuns = [](State& s) {
    std::lock_guard lock(s.mu);
    if (s.detached || s.newSession) return false;
    s.tryReapLocked();
    return ::kill(-s.pid, 0) == 0;
  };
  auto signalAll = [&](int sig) {
    for (const auto& s : live) {
      if (groupRuns(*s)) signalTree(s->pid, sig);
    }
  };
  signalAll(SIGTERM);
  auto deadline = chr::steady_clock::now() + grace;
  for (;;) {
    bool any = false;
    for (const auto& s : live) any = any || groupRuns(*s);
    if (!any || chr::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(chr::milliseconds(10));
  }
  signalAll(SIGKILL);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess dying(std::move(*this));
    s_ = std::move(other.s_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!s_) return;
  closeFd(s_->in);
  closeFd(s_->out);
  closeFd(s_->err);
  if (s_->detached || s_->pid <= 0) return;
  std::lock_guard lock(s_->mu);
  if (s_->reaped) return;
  signalTree(s_->pid, SIGKILL);
  int st = 0;
  while (::waitpid(s_->pid, &st, 0) < 0 && errno == EINTR) {
  }
  s_->reaped = true;
}

Result<ChildProcess> ChildProcess::Spawn(const SpawnOptions& opt) {
  if (opt.argv.empty() || opt.argv[0].empty()) return fail("spawn: no program given");
  const std::string& name = opt.argv[0];
  std::string program = name.find('/') != std::string::npos ? name : lookPath(name);
  if (program.empty()) {
    return fail(Error("spawn " + name + ": no such file or directory", std::string(kNotFound), ENOENT));
  }
  if (!opt.dir.empty()) {
    struct stat st {};
    if (::stat(opt.dir.c_str(), &st) != 0) {
      return fail(Error::fromErrno("spawn " + name + ": chdir " + opt.dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return fail(Error::fromErrno("spawn " + name + ": chdir " + opt.dir, ENOTDIR));
    }
  }

  Pipe in, out, err;
  bool piped = opt.outputFile.empty();
  if (piped && (!in.open() || !out.open() || !err.open())) {
    return fail(Error::fromErrno("spawn " + name + ": pipe", errno));
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  if (piped) {
    posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, opt.outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  // Descriptors opened elsewhere without close-on-exec must not leak into the child either.
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  if (!opt.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.dir.c_str());

  // The child starts with no blocked signals and default handling of all of them, so an
  // ignored SIGPIPE of ours does not carry over.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opt.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.reserve(opt.argv.size() + 1);
  for (const auto& a : opt.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envStore;
  char** envp = environ;
  if (opt.env) {
    envStore.reserve(opt.env->size() + 1);
    for (const auto& e : *opt.env) envStore.push_back(const_cast<char*>(e.c_str()));
    envStore.push_back(nullptr);
    envp = envStore.data();
  }

  std::shared_lock spawning(children().spawning);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp);
  if (rc != 0) return fail(Error::fromErrno("spawn " + name, rc));

  auto state = std::make_shared<State>();
  state->pid = pid;
  state->newSession = opt.newSession;
  if (piped) {
    state->in = in.take(1);
    state->out = out.take(0);
    state->err = err.take(0);
  }
  adopt(state);
  return ChildProcess(std::move(state));
}

pid_t ChildProcess::pid() const { return s_ ? s_->pid : -1; }
int ChildProcess::stdinFd() const { return s_ ? s_->in : -1; }
int ChildProcess::stdoutFd() const { return s_ ? s_->out : -1; }
int ChildProcess::stderrFd() const { return s_ ? s_->err : -1; }

void ChildProcess::closeStdin() {
  if (s_) closeFd(s_->in);
}
void ChildProcess::closeStdout() {
  if (s_) closeFd(s_->out);
}
void ChildProcess::closeStderr() {
  if (s_) closeFd(s_->err);
}

SigpipeGuard::SigpipeGuard() {
  sigemptyset(&pipeSet_);
  sigaddset(&pipeSet_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  sigset_t pending;
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
  sigset_t pending;
  sigpending(&pending);
  if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
    timespec zero{};
    while (::sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Status ChildProcess::writeStdin(std::string_view data) {
  if (!s_ || s_->in < 0) return fail("write stdin: closed", std::string(kClosed));
  SigpipeGuard noSignal;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(s_->in, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write stdin", errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Result<size_t> ChildProcess::readStdout(char* buf, size_t n) {
  return readFd(s_ ? s_->out : -1, buf, n, "stdout");
}

Result<size_t> ChildProcess::readStderr(char* buf, size_t n) {
  return readFd(s_ ? s_->err : -1, buf, n, "stderr");
}

Result<int> ChildProcess::Wait() {
  if (!s_ || s_->pid <= 0) return fail("wait: no process");
  for (;;) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->tryReapLocked()) return s_->status;
    }
    // Wait for the exit without reaping, so that KillGroup, which may run meanwhile on
    // another thread, never signals an ID that has been handed to another process.
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOWAIT);
    if (r < 0 && errno != EINTR && errno != ECHILD) return fail(Error::fromErrno("wait", errno));
  }
}

std::optional<int> ChildProcess::WaitFor(chr::milliseconds limit) {
  if (!s_ || s_->pid <= 0) return std::nullopt;
  auto deadline = chr::steady_clock::now() + limit;
  auto pause = chr::milliseconds(1);
  for (;;) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->tryReapLocked()) return s_->status;
    }
    auto now = chr::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<chr::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, chr::milliseconds(20));
  }
}

bool ChildProcess::exited() const {
  if (!s_) return true;
  std::lock_guard lock(s_->mu);
  return s_->reaped;
}

void ChildProcess::KillGroup(int sig) {
  if (!s_ || s_->pid <= 0) return;
  std::lock_guard lock(s_->mu);
  if (!s_->reaped) signalTree(s_->pid, sig);
}

void ChildProcess::Detach() {
  if (!s_) return;
  closeFd(s_->in);
  closeFd(s_->out);
  closeFd(s_->err);
  std::lock_guard lock(s_->mu);
  s_->detached = true;
}

Result<RunOutput> runWithTimeout(const SpawnOptions& opt, chr::milliseconds limit) {
  auto r = runCapped(opt, limit, SIZE_MAX);
  if (!r) return fail(r.error());
  return std::move(r->run);
}

Result<CappedOutput> runCapped(const SpawnOptions& opt, chr::milliseconds limit,
                               size_t maxOutput) {
  SpawnOptions o = opt;
  o.outputFile.clear();
  auto child = ChildProcess::Spawn(o);
  if (!child) return fail(child.error());
  child->closeStdin();

  CappedOutput capped;
  RunOutput& res = capped.run;
  auto deadline = chr::steady_clock::now() + limit;
  auto remainingMs = [&]() -> int {
    auto left = chr::ceil<chr::milliseconds>(deadline - chr::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
  };

  char buf[65536];
  bool timedOut = false;
  while (child->stdoutFd() >= 0 || child->stderrFd() >= 0) {
    int left = remainingMs();
    if (left == 0) {
      timedOut = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (child->stdoutFd() >= 0) fds[n++] = {child->stdoutFd(), POLLIN, 0};
    if (child->stderrFd() >= 0) fds[n++] = {child->stderrFd(), POLLIN, 0};
    int r = ::poll(fds, n, left);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      child->KillGroup();
      return fail(Error::fromErrno("poll", e));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      bool isOut = fds[i].fd == child->stdoutFd();
      auto got = isOut ? child->readStdout(buf, sizeof buf) : child->readStderr(buf, sizeof buf);
      if (!got || *got == 0) {
        isOut ? child->closeStdout() : child->closeStderr();
        continue;
      }
      size_t room = maxOutput - res.out.size() - res.err.size();
      (isOut ? res.out : res.err).append(buf, std::min(*got, room));
      if (*got > room) capped.truncated = true;
    }
    if (capped.truncated) break;
  }
  if (!timedOut && !capped.truncated) {
    if (auto code = child->WaitFor(chr::milliseconds(remainingMs()))) {
      res.exitCode = *code;
      return capped;
    }
    timedOut = true;
  }
  // Kill the whole group and stop at once: a grandchild that still holds an output pipe
  // must not keep us waiting for an end of stream that would never come.
  child->KillGroup(SIGKILL);
  child->closeStdout();
  child->closeStderr();
  res.timedOut = timedOut;
  auto code = child->Wait();
  res.exitCode = code ? *code : -1;
  return capped;
}

namespace {

// processState: the state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or 0 when unreadable.
// The command name before it is in parentheses and may itself hold ") ", so the state is read
// after the last ')'.
char processState(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return 0;
  return (*stat)[close + 2];
}

}  // namespace

void reapOrphans() {
  Children& c = children();
  std::unique_lock spawning(c.spawning);
  std::vector<pid_t> ours;
  {
    std::lock_guard lock(c.mu);
    for (const auto& w : c.all) {
      if (auto s = w.lock()) ours.push_back(std::static_pointer_cast<ChildProcess::State>(s)->pid);
    }
  }
  const pid_t self = ::getpid();
  for (const std::string& name : listDir("/proc").value_or(std::vector<std::string>{})) {
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (pid <= 0 || processState(pid) != 'Z' || processParent(pid) != self) continue;
    if (std::find(ours.begin(), ours.end(), pid) != ours.end()) continue;
    int st = 0;
    (void)::waitpid(pid, &st, WNOHANG);
  }
}

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // An exited process that its parent has not reaped yet still answers kill(pid, 0); it runs no
  // code and holds no port, so waiting for it would only wait for the reaper.
  char state = processState(pid);
  return state != 'Z' && state != 'X';
}

std::string processExePath(pid_t pid) {
  if (pid <= 0) return {};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace vantle
