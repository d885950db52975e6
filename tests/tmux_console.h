// tmux_console.h: runs a command on a real console (a detached tmux session), for the
// command-line branches that only a terminal takes. Test code only.
//
//   TmuxConsole tty(env, {kVantle, "login"});
//   ASSERT_TRUE(tty.waitFor("Code:"));
//   tty.keys("C-c");
//   EXPECT_EQ(tty.exitCode(), 0);
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/platform/process.h"

namespace vantle::e2e {

class TmuxConsole {
 public:
  // TmuxConsole: starts `argv` with exactly the environment `env` in a new session of a
  // tmux server of its own; the pane stays after the command, which prints its exit status
  // as "[exit N]".
  TmuxConsole(const std::vector<std::string>& env, const std::vector<std::string>& argv) {
    static std::atomic<int> n{0};
    socket_ = "vantle-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    std::string cmd = "/usr/bin/env -i";
    for (const auto& e : env) cmd += " " + quote(e);
    for (const auto& a : argv) cmd += " " + quote(a);
    cmd += "; echo \"[exit $?]\"; exec /bin/sleep 3600";
    tmux({"new-session", "-d", "-s", "t", "-x", "200", "-y", "60", cmd});
  }
  ~TmuxConsole() { tmux({"kill-server"}); }
  TmuxConsole(const TmuxConsole&) = delete;
  TmuxConsole& operator=(const TmuxConsole&) = delete;

  // screen: the pane's text, long lines joined.
  std::string screen() const {
    auto out = tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "t"});
    return out ? *out : "";
  }
  // waitFor: whether `text` shows within `limit`.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(40)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return screen().find(text) != std::string::npos;
  }
  // exitCode: the command's exit status once it ended, within `limit`.
  std::optional<int> exitCode(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    if (!waitFor("[exit ", limit)) return std::nullopt;
    std::smatch m;
    const std::string s = screen();
    if (!std::regex_search(s, m, std::regex(R"(\[exit (\d+)\])"))) return std::nullopt;
    return std::stoi(m[1]);
  }
  // title: the pane's title, which a program can set with an escape sequence.
  std::string title() const {
    auto out = tmux({"display-message", "-p", "-t", "t", "#{pane_title}"});
    return out ? *out : "";
  }
  // keys: tmux send-keys (for example "C-c").
  void keys(const std::string& k) const { tmux({"send-keys", "-t", "t", k}); }

 private:
  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::optional<std::string> tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null"});
    auto run = runWithTimeout({.argv = std::move(args)}, std::chrono::seconds(20));
    if (!run || run->exitCode != 0) return std::nullopt;
    return run->out;
  }

  std::string socket_;
};

}  // namespace vantle::e2e
