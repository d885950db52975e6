// e2e_support.h: what the end-to-end tests share: the built executables, a sandboxed
// environment, a running server child, raw loopback requests, a live-event stream reader, a
// port taker, and a session with a queued message for the real Claude CLI against the fake
// model server.
#pragma once

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/config/config_test_support.h"
#include "agent/platform/net/net_test_util.h"
#include "agent/platform/fs.h"
#include "agent/platform/json.h"
#include "agent/platform/process.h"
#include "tests/fakes/fake_model_server.h"

namespace vantle::e2e {

// The names most end-to-end tests use; `using namespace e2e` brings them in.
using ::testing::HasSubstr;
using ::testing::Not;
using core::testing::HomeSandbox;
using core::testing::readText;
using core::testing::writeText;
using testutil::RawConn;
using namespace std::chrono_literals;

// kReplyLimit: the wait for something a test expects to come (a reply, a log line, an
// exit). It runs out only when the server fails, so it is long: on a loaded CI machine a
// request that starts a CLI first can take many seconds.
inline constexpr std::chrono::seconds kReplyLimit{90};

inline const std::string kVantle = std::string(VANTLE_BINARY_DIR) + "/agent/vantle";
// kTestServer: the server with a backend double (test_server_main.cpp).
inline const std::string kTestServer = std::string(VANTLE_BINARY_DIR) + "/tests/vantle_test_server";

// vantleEnv: the sandbox's home and folders, and `extraEnv` ("K=V"); nothing else of this
// process's environment but what the sanitizers read.
inline std::vector<std::string> vantleEnv(const HomeSandbox& sandbox,
                                   const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env = {
      "HOME=" + sandbox.home(),
      "XDG_CONFIG_HOME=" + (sandbox.dir / "config"),
      "XDG_DATA_HOME=" + (sandbox.dir / "data"),
      "PATH=" + sandbox.bin() + ":/usr/bin:/bin",
  };
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = ::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return env;
}

// runVantle: runs the executable to its end (for commands that return at once).
inline RunOutput runVantle(const HomeSandbox& sandbox, std::vector<std::string> args,
                    const std::vector<std::string>& extraEnv = {}) {
  args.insert(args.begin(), kVantle);
  SpawnOptions opt{.argv = std::move(args), .env = vantleEnv(sandbox, extraEnv)};
  // Only a bound against a hang: `install` copies a sanitizer build of several hundred MB
  // and waits for the agent it starts, which took over 30 s on a loaded two-core machine.
  auto run = runWithTimeout(opt, 120s);
  EXPECT_TRUE(run) << (run ? "" : run.error().message());
  EXPECT_FALSE(run && run->timedOut);
  return run ? *run : RunOutput{};
}

// Server: `vantle run` as a running child whose output is collected as it comes.
class Server {
 public:
  // Server: starts `argv` (by default `vantle run`) on `port`.
  Server(const HomeSandbox& sandbox, int port, const std::vector<std::string>& extraEnv = {},
         std::vector<std::string> argv = {kVantle, "run"}) {
    std::vector<std::string> env = vantleEnv(sandbox, extraEnv);
    env.push_back("VANTLE_PORT=" + std::to_string(port));
    auto child = ChildProcess::Spawn({.argv = std::move(argv), .env = std::move(env)});
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    child_->closeStdin();
    outReader_ = std::jthread([this] { drain(&ChildProcess::readStdout, out_); });
    errReader_ = std::jthread([this] { drain(&ChildProcess::readStderr, err_); });
  }
  ~Server() {
    if (child_ && !child_->exited()) child_->KillGroup(SIGKILL);
  }

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  void signal(int sig) const {
    if (child_) ::kill(child_->pid(), sig);
  }
  // exitCode: waits up to `limit` for the process to end; nullopt when it did not.
  std::optional<int> exitCode(std::chrono::milliseconds limit = kReplyLimit) {
    if (!child_) return std::nullopt;
    auto code = child_->WaitFor(limit);
    if (code) {
      outReader_ = {};  // joins once the pipes hit their end
      errReader_ = {};
    }
    return code;
  }
  // waitForLog: whether the standard error shows `text` within `limit`.
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = kReplyLimit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (err().find(text) != std::string::npos) return true;
      if (child_ && child_->WaitFor(0ms)) return err().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void drain(Result<size_t> (ChildProcess::*read)(char*, size_t), std::string& into) {
    char buf[4096];
    for (;;) {
      auto n = ((*child_).*read)(buf, sizeof buf);
      if (!n || *n == 0) return;
      std::lock_guard lock(mu_);
      into.append(buf, *n);
    }
  }

  std::optional<ChildProcess> child_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::jthread outReader_, errReader_;
};

// Reply: a raw HTTP reply: its status and everything after the status line.
struct Reply {
  int status = 0;
  std::string rest;
};

// request: one GET over a fresh loopback connection with the given Host and extra header
// lines. `until` stops reading once seen (for streams); otherwise reads to the close.
inline Reply request(int port, const std::string& target, const std::string& host,
              const std::string& headers = "", bool v6 = false, const std::string& until = "") {
  RawConn conn(port, v6);
  if (!conn.ok()) return {};
  conn.send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
            "Connection: close\r\n\r\n");
  std::string text = until.empty() ? conn.recvUntil("\x01never", kReplyLimit) : conn.recvUntil(until, kReplyLimit);
  Reply r;
  if (text.starts_with("HTTP/1.1 ") && text.size() >= 12) {
    r.status = std::stoi(text.substr(9, 3));
    r.rest = text.substr(text.find("\r\n") + 2);
  }
  return r;
}

// body: the part of a reply after its header.
inline std::string body(const Reply& r) {
  size_t at = r.rest.find("\r\n\r\n");
  return at == std::string::npos ? "" : r.rest.substr(at + 4);
}

// waitHealthy: polls /health until it answers 200 (or the server gave up).
inline bool waitHealthy(Server& server, int port) {
  if (!server.waitForLog("Vantle server running on http://localhost:" + std::to_string(port))) {
    return false;
  }
  return request(port, "/health", "localhost:" + std::to_string(port)).status == 200;
}

// Events: one live-event stream, read as it comes.
class Events {
 public:
  Events(int port, const std::string& token) : conn_(port) {
    conn_.send("GET /v2/events HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
               "\r\n\r\n");
  }
  // next: the data of the first event named `name` whose data holds `with`, skipping
  // what comes before it; nullopt after `limit`.
  std::optional<std::string> next(const std::string& name, const std::string& with = "",
                                  std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t at; (at = buf_.find("\n\n")) != std::string::npos;) {
        std::string frame = buf_.substr(0, at);
        buf_.erase(0, at + 2);
        size_t ev = frame.find("event: "), data = frame.find("\ndata: ");
        if (ev == std::string::npos || data == std::string::npos) continue;
        std::string got = frame.substr(ev + 7, frame.find('\n', ev) - ev - 7);
        std::string payload = frame.substr(data + 7);
        if (got == name && payload.find(with) != std::string::npos) return payload;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || conn_.eof()) return std::nullopt;
      buf_ += conn_.recvSome(left);
    }
  }

 private:
  testutil::RawConn conn_;
  std::string buf_;
};

// Listener: a socket bound and listening on a loopback address, to take a port.
class Listener {
 public:
  Listener(int port, bool v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Our own earlier connections may leave the port in TIME_WAIT.
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ok_ = ok_ && ::listen(fd_, 4) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// claudeServerEnv: what `vantle run` needs to run the real Claude CLI against `model`
// with the dummy login `login`, projects under the sandbox's "projects".
inline std::vector<std::string> claudeServerEnv(const HomeSandbox& sandbox,
                                                const testing::FakeModelServer& model,
                                                const std::string& login = "ANTHROPIC_API_KEY=dummy") {
  return {"ANTHROPIC_BASE_URL=" + model.baseURL(),
          login,
          "DISABLE_AUTOUPDATER=1",
          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
          "VANTLE_CLAUDE_BIN=" + testing::realClaudeBin(),
          "VANTLE_PROJECTS_DIR=" + (sandbox.dir / "projects")};
}

// QueuedSession: a session whose metadata holds one queued message, which the server runs
// as soon as it starts.
struct QueuedSession {
  std::string id;
  std::string name;
  std::string project;
  std::string prompt;
  std::string emoji{};  // left out when empty
  std::string backend{};  // left out when empty (Claude Code)
  std::string permissionMode = "default";
};

// writeQueuedSession: puts the session's metadata into the sandbox's sessions folder;
// gives the file's path.
inline std::string writeQueuedSession(const HomeSandbox& sandbox, const QueuedSession& s) {
  const std::string sessions = joinPath(sandbox.dataDir(), ".sessions");
  EXPECT_TRUE(mkdirAll(sessions, 0700));
  boost::json::object meta{
      {"queue", boost::json::array{boost::json::object{{"prompt", s.prompt}, {"msgSeq", 1}, {"acceptedAt", 1}}}},
      {"acceptedMsgSeq", 1},
      {"id", s.id},
      {"name", s.name}};
  if (!s.emoji.empty()) meta["emoji"] = s.emoji;
  if (!s.backend.empty()) meta["backend"] = s.backend;
  meta["project"] = s.project;
  meta["permissionMode"] = s.permissionMode;
  meta["createdAt"] = "2026-01-01T00:00:00Z";
  meta["updatedAt"] = "2026-01-01T00:00:00Z";
  meta["messageCount"] = 0;
  const std::string path = joinPath(sessions, s.id + ".meta.json");
  EXPECT_TRUE(writeFileInPlace(path, jsonEncode(meta), 0600));
  return path;
}

// waitForTurnEnd: the saved metadata at `metaPath` once it records a finished turn
// ("lastTurn"); empty when that did not happen within `limit`.
inline boost::json::object waitForTurnEnd(const std::string& metaPath,
                                          std::chrono::milliseconds limit = 90s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    auto v = jsonParse(readFile(metaPath).value_or(""));
    if (v && v->is_object() && v->as_object().contains("lastTurn")) return v->as_object();
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

// shownMessages: each history message as "<msgSeq> <role> <status>: <text blocks joined>".
inline std::vector<std::string> shownMessages(const boost::json::array& messages) {
  std::vector<std::string> out;
  for (const boost::json::value& m : messages) {
    const boost::json::object& o = m.as_object();
    std::string text;
    if (const boost::json::value* content = jsonField(o, "content"); content && content->is_array()) {
      for (const boost::json::value& b : content->as_array()) {
        if (jsonString(b.as_object(), "type") == "text") text += jsonString(b.as_object(), "text");
      }
    }
    out.push_back(std::to_string(toInt64(jsonField(o, "msgSeq"))) + " " + jsonString(o, "role") + " " +
                  jsonString(o, "status") + ": " + text);
  }
  return out;
}

// markedProcesses: the live processes but this one and `except` whose environment holds
// `marker` ("K=V"), and whose command line holds `arg` when given.
inline std::vector<pid_t> markedProcesses(const std::string& marker, pid_t except, const std::string& arg = "") {
  std::vector<pid_t> found;
  for (const std::string& entry : listDir("/proc").value_or(std::vector<std::string>{})) {
    const pid_t pid = std::atoi(entry.c_str());
    if (pid <= 0 || pid == ::getpid() || pid == except) continue;
    std::string env = readFile("/proc/" + entry + "/environ").value_or("");
    if (env.find(marker + '\0') == std::string::npos && !env.ends_with(marker)) continue;
    if (!arg.empty() && readFile("/proc/" + entry + "/cmdline").value_or("").find(arg) == std::string::npos) continue;
    if (processAlive(pid)) found.push_back(pid);
  }
  return found;
}

// waitFor: whether `cond` holds within `limit`.
inline bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = kReplyLimit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// countLines: how many of `lines` hold `piece` (and `also`, when given).
inline long countLines(const std::vector<std::string>& lines, const std::string& piece, const std::string& also = "") {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(piece) != std::string::npos && l.find(also) != std::string::npos;
  });
}

// notRunMarks: for each of `shown` (as shownMessages gives them), whether an error record
// below it says that its message never ran. A stop's record covers the messages it counts
// ("the N messages above", or the one message above); any other error covers every user
// message of the run above it.
inline std::vector<bool> notRunMarks(const std::vector<std::string>& shown) {
  std::vector<bool> marked(shown.size(), false);
  const auto isUser = [&](size_t i) { return shown[i].find(" user ") != std::string::npos; };
  for (size_t at = 0; at < shown.size(); ++at) {
    const std::string& line = shown[at];
    if (line.find(" assistant error: ") == std::string::npos) continue;
    size_t top = at;  // the first of the error records right below the run
    while (top > 0 && shown[top - 1].find(" assistant error: ") != std::string::npos) --top;
    size_t covers = static_cast<size_t>(-1);
    if (line.find(" assistant error: Stopped before the agent read it;") != std::string::npos) covers = 1;
    static const std::string kMany = " assistant error: Stopped before the agent read the ";
    if (size_t m = line.find(kMany); m != std::string::npos) covers = std::stoul(line.substr(m + kMany.size()));
    for (size_t i = top; i > 0 && covers > 0 && isUser(i - 1); --i, --covers) marked[i - 1] = true;
  }
  return marked;
}

}  // namespace vantle::e2e
