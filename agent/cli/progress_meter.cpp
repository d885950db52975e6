#include "agent/cli/progress_meter.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "agent/cli/share_client.h"
#include "agent/platform/paths.h"

namespace vantle::cli {

using namespace std::chrono_literals;

namespace {

// How often the line is redrawn on a terminal, and a plain line written elsewhere.
constexpr auto kRedraw = 250ms;
constexpr auto kPlainLine = 5s;

}  // namespace

std::chrono::seconds stallLimit() {
  const std::string text = getEnv("VANTLE_STALL_TIMEOUT");
  int seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 1) return 60s;
  return std::chrono::seconds(seconds);
}

ProgressMeter::ProgressMeter(Options options)
    : options_(std::move(options)),
      terminal_(::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      lastMove_(start_),
      lastDraw_(terminal_ ? start_ - kRedraw : start_) {
  outer_.emplace(options_.outer, std::function<void()>([this] { stop_.request_stop(); }));
  // Also redraws while nothing arrives, so that a transfer that waits still shows its line.
  watchdog_ = std::jthread([this](std::stop_token quit) {
    const auto interval = terminal_ ? kRedraw : kPlainLine;
    std::unique_lock lock(mu_);
    while (!quit.stop_requested() && !finished_) {
      const auto now = std::chrono::steady_clock::now();
      const auto due = lastMove_ + options_.stall;
      if (now >= due) {
        stalled_ = true;
        stop_.request_stop();
        return;
      }
      if (now - lastDraw_ >= interval) draw(false);
      cv_.wait_until(lock, quit, std::min(due, lastDraw_ + interval), [this] { return finished_; });
    }
  });
}

ProgressMeter::~ProgressMeter() {
  finish();
  watchdog_.request_stop();
  if (watchdog_.joinable()) watchdog_.join();
}

void ProgressMeter::advance(uint64_t bytes) {
  std::lock_guard lock(mu_);
  done_ += bytes;
  const auto now = std::chrono::steady_clock::now();
  lastMove_ = now;
  // On a terminal the first byte shows the line, even just after a redraw of nothing.
  if (now - lastDraw_ >= (terminal_ ? kRedraw : kPlainLine) || (terminal_ && !drawn_)) draw(false);
}

void ProgressMeter::setTotal(uint64_t total) {
  std::lock_guard lock(mu_);
  options_.total = total;
}

void ProgressMeter::restartClock() {
  std::lock_guard lock(mu_);
  lastMove_ = std::chrono::steady_clock::now();
  cv_.notify_all();
}

void ProgressMeter::finish() {
  std::lock_guard lock(mu_);
  if (finished_) return;
  finished_ = true;
  cv_.notify_all();
  if (drawn_) draw(true);
}

bool ProgressMeter::stalled() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

void ProgressMeter::draw(bool last) {
  const auto now = std::chrono::steady_clock::now();
  lastDraw_ = now;
  // Nothing to show before the first byte (a refused file, a reply not begun).
  if (options_.quiet || done_ == 0) return;
  drawn_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  std::string text = "  " + options_.label + humanBytes(static_cast<int64_t>(done_));
  if (options_.total > 0) {
    text += fmt::format(" of {} ({}%)", humanBytes(static_cast<int64_t>(options_.total)),
                        std::min<uint64_t>(100, done_ * 100 / options_.total));
  }
  if (seconds >= 0.5) text += fmt::format(", {}/s", humanBytes(static_cast<int64_t>(done_ / seconds)));
  // On a terminal the line is drawn over itself and ended once; elsewhere each is a line.
  if (terminal_) {
    fmt::print(stderr, "\r\x1b[K{}{}", text, last ? "\n" : "");
  } else {
    fmt::print(stderr, "{}\n", text);
  }
  std::fflush(stderr);
}

}  // namespace vantle::cli
