// cli_input.h: the write side of a CLI child's standard input.
//
// Each write has a deadline and holds only this input's own write lock, which keeps lines
// whole and in order; nothing a reader or a waiting caller needs is held meanwhile, so a
// child that stops reading costs a writer at most its deadline. Close never waits for a
// blocked writer: it stops the write in flight at once and then ends the input. A line
// that could be written only in part leaves the stream torn, so the input is closed
// after it and every later write fails.
//
//   CliInput input(child);
//   if (auto st = input.Write(line, 10s); !st && st.error().is(kTimeout)) ...
//   input.Close();
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "agent/platform/error.h"

namespace vantle {
class ChildProcess;
}

namespace vantle::core {

// kCliWriteTimeout: the deadline of a write that names none.
inline constexpr std::chrono::milliseconds kCliWriteTimeout{30'000};

class CliInput {
 public:
  explicit CliInput(std::shared_ptr<ChildProcess> child);
  ~CliInput();
  CliInput(const CliInput&) = delete;
  CliInput& operator=(const CliInput&) = delete;

  // Write: all of `bytes` within `timeout` (zero: kCliWriteTimeout). Errors: "write stdin:
  // timed out after <d>" (code kTimeout), "stdin closed" (code kClosed) once closed or
  // when Close stops the write, a broken pipe.
  Status Write(std::string_view bytes, std::chrono::milliseconds timeout = {});

  // torn: whether a write stopped part way through (the input is closed then).
  bool torn() const { return torn_.load(); }

  // Close: stops a write in flight and closes the pipe; idempotent, from any thread.
  void Close();
  bool closed() const { return closing_.load(); }

 private:
  std::shared_ptr<ChildProcess> child_;
  int wake_ = -1;  // an eventfd, readable once Close begins
  std::atomic<bool> closing_{false};
  std::atomic<bool> torn_{false};
  std::mutex writeMu_;  // one write at a time, and the pipe's closing; nothing else under it
};

}  // namespace vantle::core
