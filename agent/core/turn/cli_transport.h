// cli_transport.h: one JSON-lines connection to a CLI child process, shared by every CLI
// child: the Codex app server, the Cursor agent and each turn's Claude CLI.
//
// The transport owns the child. Its reader task cuts standard output into lines under the
// one line bound (cli_lines.h) and hands each to onLine, one at a time in order; decoding
// stays the client's. Writes go through a CliInput, each with a deadline and under no lock
// the reader or a waiting caller needs; a write torn part way ends the connection. The
// error stream is logged under the client's label, or handed to onStderr as it comes. When
// the output ends (or, once the child has exited, closeGrace passed while a process it
// started still holds it open), a line is too long or Close or Kill stops the reader,
// onEnd runs once, then the done watchers; the child then gets up to exitGrace to exit by
// itself before its process group is killed and reaped.
//
// Close ends the input, waits up to closeGrace for the output to end, kills the group,
// stops the reader (no line is handed over from then on) and waits until it has finished
// (at most kReaderFinishLimit, logged past it): once Close returns no callback of this
// transport runs again but, past that limit, onEnd and the done watchers. Close from inside a
// callback does not wait for the reader (that callback is the last). A callback must
// never wait for a thread that may be inside Close. Kill ends the child and the reader
// without waiting for either, for a stop or a shutdown that must not block; the owner's
// Close then waits.
//
// A client that owns its transport starts its child with startCliChild and wires the
// transport with ForClient, which hands lines and the end to the client only while it
// lives:
//
//   auto child = startCliChild(spawn, bin, {.name = "codex CLI", .variable = "VANTLE_CODEX_BIN"});
//   if (!child) return fail(child.error());
//   auto t = CliTransport::ForClient(std::move(*child), client, {.label = "codex"},
//                                    &Client::handleLine, &Client::ended);
//   t->Begin();                                   // after the owner has stored `t`
//   if (auto st = t->Write(line + "\n", 10s); !st) ...
//   t->Close();
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <utility>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/core/turn/cli_input.h"
#include "agent/core/turn/cli_lines.h"
#include "agent/platform/error.h"
#include "agent/platform/spawn_thread.h"

namespace vantle {
class ChildProcess;
struct SpawnOptions;
}

namespace vantle::core {

struct CliTransportOptions {
  std::string label{};  // the log area: "[<label>] read loop ended: ..."
  // onLine: one line without its line feed, on the reader task.
  std::function<void(std::string_view line)> onLine{};
  // onEnd: once, on the reader task, after the last line.
  std::function<void()> onEnd{};
  // onStderr: the error stream's bytes as they come, on a task of its own, instead of
  // logging them line by line.
  std::function<void(std::string_view bytes)> onStderr{};
  std::chrono::milliseconds closeGrace{2'000};
  // exitGrace: how long a child whose output ended may take to exit by itself before its
  // group is killed, so that its own exit status is the one reaped.
  std::chrono::milliseconds exitGrace{0};
  size_t maxLine = kMaxCliLine;
  SpawnThread spawn{};  // how the reader and the drain start (default spawnThread)
};

// kReaderFinishLimit: how long Close waits, past the kill, for the reader to finish.
inline constexpr std::chrono::milliseconds kReaderFinishLimit{10'000};

// CliProgram: how a missing CLI is named to the user: the CLI and the variable that sets it.
struct CliProgram {
  std::string_view name;      // "codex CLI"
  std::string_view variable;  // "VANTLE_CODEX_BIN"
};

// startCliChild: starts `command`, which runs `bin`. A program that is not there gives
// "<name> not found at "<bin>" — install it or set <variable>" (code kNotFound); any other
// failure comes as it is.
Result<std::shared_ptr<ChildProcess>> startCliChild(const SpawnOptions& command, std::string_view bin,
                                                    CliProgram program);

class CliTransport : public std::enable_shared_from_this<CliTransport> {
 public:
  // Create: the transport over a started child; nothing is read before Begin.
  static std::shared_ptr<CliTransport> Create(std::shared_ptr<ChildProcess> child, CliTransportOptions options);

  // ForClient: Create, with `onLine(client, line)` and `onEnd(client)` (member functions or
  // callables) run on the reader for as long as `client` lives; once it is gone they are
  // not. `options`' own onLine and onEnd are replaced.
  template <typename Client, typename OnLine, typename OnEnd>
  static std::shared_ptr<CliTransport> ForClient(std::shared_ptr<ChildProcess> child,
                                                 const std::shared_ptr<Client>& client,
                                                 CliTransportOptions options, OnLine onLine, OnEnd onEnd) {
    std::weak_ptr<Client> weak = client;
    options.onLine = [weak, onLine = std::move(onLine)](std::string_view line) {
      if (auto c = weak.lock()) std::invoke(onLine, *c, line);
    };
    options.onEnd = [weak, onEnd = std::move(onEnd)] {
      if (auto c = weak.lock()) std::invoke(onEnd, *c);
    };
    return Create(std::move(child), std::move(options));
  }

  ~CliTransport();
  CliTransport(const CliTransport&) = delete;
  CliTransport& operator=(const CliTransport&) = delete;

  // Begin: starts the reader and the error-stream drain; once. A reader that cannot start
  // is an error: the child is killed and the transport counts as ended (Close and the
  // waits return at once; onEnd never runs). A drain that cannot start closes the error
  // stream instead.
  Status Begin();

  // Write: one whole line (with its line feed) within `timeout`; see CliInput::Write. A
  // write that tears a line ends the connection.
  Status Write(std::string_view line, std::chrono::milliseconds timeout = {});

  // CloseInput: ends the child's input (a write in flight stops); the connection stays up
  // until the output ends.
  void CloseInput();

  // Close: see above. Idempotent, from any thread.
  void Close();

  // Kill: kills the process group and stops the reader; returns at once. From any thread.
  void Kill();

  // Alive: the output has not ended yet.
  bool Alive() const;
  // waitDone: waits until the output has ended or `limit` passed (zero: no limit).
  bool waitDone(std::chrono::milliseconds limit) const;
  // onDone: runs `fn` once the output has ended: on the reader task, or at once when it
  // already has.
  void onDone(std::function<void()> fn);

  // waitErrorsEnd: waits until the error stream has ended (a grandchild may hold it open
  // after the child is gone) or `limit` passed; whether it ended.
  bool waitErrorsEnd(std::chrono::milliseconds limit) const;

  pid_t pid() const;

 private:
  CliTransport(std::shared_ptr<ChildProcess> child, CliTransportOptions options);
  void readLoop();
  void stopReader();

  // ErrorDrain: the end of the error stream; shared with the drain, which outlives the
  // transport when a grandchild holds the stream.
  struct ErrorDrain {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    void end();
  };

  CliTransportOptions options_;
  std::shared_ptr<ChildProcess> child_;
  CliInput input_;
  int wake_ = -1;                   // an eventfd: readable once the reader is to stop; -1: none
                                    // could be made, and the reader looks at stopping_ often
  std::atomic<bool> stopping_{false};  // no callback from now on
  std::atomic<std::thread::id> readerId_{};

  mutable std::mutex doneMu_;
  mutable std::condition_variable doneCv_;
  bool done_ = false;      // the output has ended
  bool finished_ = false;  // the reader has run its last callback and reaped the child
  bool began_ = false;
  std::vector<std::function<void()>> doneWatchers_;
  std::shared_ptr<ErrorDrain> errors_ = std::make_shared<ErrorDrain>();
};

}  // namespace vantle::core
