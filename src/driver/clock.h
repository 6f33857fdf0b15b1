// The time source of the driver's pauses: reconnect waits, retry pauses, timer delays and ticks.
// Tests inject a manual clock.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace driver {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Sleeps until `until`; false when `token` was stopped first (or already).
  virtual bool sleepUntil(time_point until, std::stop_token token) = 0;
  bool sleepFor(duration d, std::stop_token token) { return sleepUntil(now() + d, std::move(token)); }
};

// The steady clock of the machine.
std::shared_ptr<Clock> SystemClock();

}  // namespace driver
