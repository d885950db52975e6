// codex_turn.h: the record of one running Codex turn of one session.
//
// The turn's task waits in `wait` until `finish` delivers the exit code (turn completed,
// stop of a deleted session, failed interrupt, forgotten session: the first one counts),
// the app server it runs on ends its output, or an accepted interrupt has gone unanswered
// for its grace (giveUpAfter).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantle::codex {

// CodexCommandOutput: the streamed output of one command item of a turn.
struct CodexCommandOutput {
  std::string text{};     // the kept tail, at most kCodexOutputTail bytes
  uint64_t timer = 0;     // the pending flush's number; 0 = none
  bool done = false;      // the item completed: later output is ignored
};

struct CodexTurn {
  explicit CodexTurn(std::string thread, bool retry) : threadID(std::move(thread)), isRetry(retry) {}

  const std::string threadID;
  const bool isRetry;

  // Guarded by the backend's state lock.
  std::string turnID{};  // empty until the reply to "turn/start" or its first event
  bool completed = false;
  bool authStale = false;
  std::string reportedError{};
  std::map<std::string, int64_t> blocks{};   // item ID -> block index, from 0 in each turn
  std::map<std::string, std::string> thinking{};  // reasoning item ID -> streamed text
  std::map<std::string, CodexCommandOutput> outputs{};  // command item ID -> its output
  // commands: running command item ID -> its process ("" until known: a command that
  // waited for its approval starts after its item, which names no process then).
  std::map<std::string, std::string> commands{};
  bool outputClosed = false;  // no more progress of this turn's commands
  // openMessage, openText: the agent message streaming now (started, not completed) and
  // its text so far.
  std::string openMessage{};
  std::string openText{};
  std::string lastReply{};  // the turn's last completed agent message: its history message's ID
  // shownItems: the completed agent messages and commands, which the thread lists once
  // Codex has saved them (a moment after it reports the turn's end).
  std::vector<std::string> shownItems{};

  // finish: delivers the exit code once (0 completed, 1 otherwise).
  void finish(int code) {
    std::lock_guard lock(doneMu_);
    if (code_) return;
    code_ = code;
    doneCv_.notify_all();
  }

  // connectionEnded: the app server of this turn has ended its output.
  void connectionEnded() {
    std::lock_guard lock(doneMu_);
    ended_ = true;
    doneCv_.notify_all();
  }

  // giveUpAfter: a stopped turn ends with 1 when it has not completed `grace` from now (an
  // app server that took the interrupt but never ends the turn); an earlier limit stays.
  void giveUpAfter(std::chrono::milliseconds grace) {
    std::lock_guard lock(doneMu_);
    auto at = std::chrono::steady_clock::now() + grace;
    if (!giveUpAt_ || at < *giveUpAt_) giveUpAt_ = at;
    doneCv_.notify_all();
  }

  // wait: the exit code, or nullopt when the connection ended first.
  std::optional<int> wait() {
    std::unique_lock lock(doneMu_);
    auto over = [this] { return code_.has_value() || ended_; };
    while (!over()) {
      if (!giveUpAt_) {
        doneCv_.wait(lock, [&] { return over() || giveUpAt_.has_value(); });
      } else if (!doneCv_.wait_until(lock, *giveUpAt_, over)) {
        code_ = 1;
      }
    }
    return code_;
  }

 private:
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  std::optional<int> code_;
  bool ended_ = false;
  std::optional<std::chrono::steady_clock::time_point> giveUpAt_;
};

}  // namespace vantle::codex
