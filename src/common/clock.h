// The time source of the process's waits: pauses, deadlines and waits on a condition. Production
// uses the machine's steady clock (SystemClock); a test hands a clock whose time moves only when the
// test advances it, through the options of the component or through a Context (WithClock), so that
// what a wait decides is checked without waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "common/context.h"
#include "common/error.h"
#include "common/time.h"

namespace common {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Sleeps until `until`; false when `token` was stopped first (or already).
  virtual bool SleepUntil(time_point until, std::stop_token token) = 0;
  bool SleepFor(duration d, std::stop_token token) { return SleepUntil(After(Now(), d), std::move(token)); }
  // Waits on `cv` with `lock` held (the mutex under which `ready`'s state changes and `cv` is
  // notified) until `ready()` holds, `token` is stopped or `until` has come on this clock. Returns
  // whether `ready()` held.
  virtual bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token token,
                         time_point until, const std::function<bool()>& ready) = 0;
};

// `n` of `Unit` (a configured count of seconds or milliseconds) as a pause, limited to kLongestWait
// either way; nothing overflows whatever `n` is.
template <class Unit>
constexpr Clock::duration SaturatingPause(int64_t n) {
  constexpr int64_t most = std::chrono::duration_cast<Unit>(kLongestWait).count();
  if (n >= most) return std::chrono::duration_cast<Clock::duration>(kLongestWait);
  if (n <= -most) return -std::chrono::duration_cast<Clock::duration>(kLongestWait);
  return std::chrono::duration_cast<Clock::duration>(Unit(n));
}

// The steady clock of the machine.
std::shared_ptr<Clock> SystemClock();

// The one wait of a caller's request: waits on `cv` with `lock` held until `ready()` holds (no
// error), or the context is cancelled ("context canceled") or its deadline passes on the context's
// clock ("context deadline exceeded"). Without deadline and cancellation it waits for `ready` alone.
Error Wait(const Context& ctx, std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
           const std::function<bool()>& ready);

}  // namespace common
