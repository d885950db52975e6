/*
 * Spreads a wait around its base with a random draw, and rounds durations to whole milliseconds.
 */
#include "agent/gateway/backoff.h"

#include <mutex>
#include <random>

namespace vantle::gateway {

uint64_t randomBelow(uint64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  // Each draw changes the shared generator, so callers on several threads take turns.
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(gen);
}

std::chrono::nanoseconds jitteredWait(std::chrono::nanoseconds b, const RandBelow& rand) {
  const int64_t base = b.count();
  const int64_t half = base / 2;
  // Bases below 2 ns skip the draw, as rand needs n of at least 1.
  const int64_t j = half > 0 ? static_cast<int64_t>(rand(static_cast<uint64_t>(half))) : 0;
  return std::chrono::nanoseconds(base + j - base / 4);
}

std::chrono::nanoseconds roundToMillis(std::chrono::nanoseconds d) {
  constexpr int64_t kMs = 1'000'000;
  int64_t n = d.count();
  int64_t r = n % kMs;
  if (r < 0) r = -r;
  int64_t down = n - (n < 0 ? -r : r);
  // Ties count too: 1,234,500,000 ns leaves r = 500,000 and goes up to 1,235 ms.
  if (r * 2 >= kMs) down += n < 0 ? -kMs : kMs;
  return std::chrono::nanoseconds(down);
}

}  // namespace vantle::gateway
