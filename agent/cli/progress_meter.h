// progress_meter.h: the sign of life of a long transfer (a download, an upload) on standard
// error, and the end of one whose peer has stopped.
//
// On a terminal one line is redrawn in place with the bytes so far, the percentage and the
// rate; otherwise a plain line is written every few seconds, so that a log shows progress
// without carriage returns. On a terminal the line shows from the first byte; elsewhere a
// transfer that ends within the first interval shows nothing. When no byte has moved for the stall limit (a minute, or
// VANTLE_STALL_TIMEOUT seconds), the meter's token is stopped: the transfer, which runs
// with it, is aborted and stalled() says why.
//
//   ProgressMeter meter({.total = size, .outer = interrupt.token()});
//   client.send({.url = u, .stop = meter.token()});   // meter.advance(n) as bytes move
//   if (meter.stalled()) ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace vantle::cli {

// stallLimit: how long a transfer may move nothing: VANTLE_STALL_TIMEOUT (whole seconds,
// at least 1) when set, else 60 s.
std::chrono::seconds stallLimit();

class ProgressMeter {
 public:
  struct Options {
    uint64_t total = 0;           // 0: not known, no percentage
    std::stop_token outer{};      // stops the meter's token too (Ctrl+C)
    std::chrono::seconds stall = stallLimit();
    bool quiet = false;           // watch for a stall only, show nothing
    std::string label{};          // before the bytes: "hashed "
  };
  explicit ProgressMeter(Options options);
  ~ProgressMeter();
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // advance: `bytes` more have moved; redraws the line when due. Any thread.
  void advance(uint64_t bytes);
  // setTotal: the size once it is known exactly (an encrypted body's length).
  void setTotal(uint64_t total);
  // restartClock: the stall limit counts afresh from now (a new phase, such as the wait
  // for the reply once the body is sent).
  void restartClock();
  // finish: the last line (ended on a terminal); the stall watch stops.
  void finish();

  std::stop_token token() const { return stop_.get_token(); }
  bool stalled() const;
  std::chrono::seconds stall() const { return options_.stall; }

 private:
  void draw(bool last);  // with mu_ held

  Options options_;
  const bool terminal_;
  const std::chrono::steady_clock::time_point start_;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> outer_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t done_ = 0;
  // A line is first drawn once the transfer has taken a while: a quick one shows none.
  std::chrono::steady_clock::time_point lastMove_, lastDraw_;
  bool stalled_ = false, finished_ = false, drawn_ = false;
  std::jthread watchdog_;
};

}  // namespace vantle::cli
