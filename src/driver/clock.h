// The time source of the driver's pauses: reconnect waits, retry pauses, timer delays and ticks.
// Tests inject a manual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "common/time.h"

namespace driver {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Sleeps until `until`; false when `token` was stopped first (or already).
  virtual bool sleepUntil(time_point until, std::stop_token token) = 0;
  bool sleepFor(duration d, std::stop_token token) { return sleepUntil(common::After(now(), d), std::move(token)); }
};

// The longest pause the driver takes. A configured interval or delay beyond it (up to the largest
// 64-bit count) means "practically never", and deadlines stay far from the clock's limits.
inline constexpr Clock::duration kLongestPause = common::kLongestWait;

// `n` of `Unit` (a configured count of seconds or milliseconds) as a pause, limited to
// kLongestPause either way; nothing overflows whatever `n` is.
template <class Unit>
constexpr Clock::duration SaturatingPause(int64_t n) {
  constexpr int64_t most = kLongestPause / Unit(1);
  if (n >= most) return kLongestPause;
  if (n <= -most) return -kLongestPause;
  return std::chrono::duration_cast<Clock::duration>(Unit(n));
}

// The steady clock of the machine.
std::shared_ptr<Clock> SystemClock();

}  // namespace driver
