// backoff.h: the tunnel's reconnect wait: the base back-off spread by ±25 %.
//
//   auto wait = jitteredWait(backoff, randBelow);   // in [0.75 b, 1.25 b)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vantle::gateway {

// RandBelow: a uniform whole number in [0, n); n is at least 1.
using RandBelow = std::function<uint64_t(uint64_t n)>;

// randomBelow: the process's random source.
uint64_t randomBelow(uint64_t n);

// jitteredWait: b + j - b/4 with j drawn from [0, b/2) (b/2 and b/4 rounded down, whole
// nanoseconds).
std::chrono::nanoseconds jitteredWait(std::chrono::nanoseconds b, const RandBelow& rand);

// roundToMillis: `d` rounded to the nearest millisecond, halves away from zero.
std::chrono::nanoseconds roundToMillis(std::chrono::nanoseconds d);

}  // namespace vantle::gateway
