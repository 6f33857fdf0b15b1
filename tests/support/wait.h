// Test helper: the time-outs of the tests, and a wait on a condition.
//
// Every time-out a test waits for goes through Scaled(): on a slow machine (a sanitizer build, a
// loaded CI runner) WSDRIVER_TEST_TIMEOUT_SCALE=N makes each of them N times longer. A time-out is
// only ever the longest a test waits for something that should happen; no test asserts that a thing
// happens within it, so a longer one changes no result, only how long a failure takes to show.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace testsupport {

// WSDRIVER_TEST_TIMEOUT_SCALE, read once; 1 when unset or not a positive number.
inline double TimeoutScale() {
  static const double scale = [] {
    const char* v = std::getenv("WSDRIVER_TEST_TIMEOUT_SCALE");
    double s = v != nullptr ? std::strtod(v, nullptr) : 1.0;
    return s > 0 ? s : 1.0;
  }();
  return scale;
}

// `d` times the scale, in milliseconds.
template <typename Rep, typename Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> d) {
  const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(d);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms.count() * TimeoutScale()));
}

// Asks `pred` every `poll` until it holds or the (scaled) `timeout` has passed; true when it held.
// The predicate is asked after the last pause too, so a condition that came true meanwhile counts.
template <typename Pred>
bool WaitFor(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5),
             std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + Scaled(timeout);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace testsupport
