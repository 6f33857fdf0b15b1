/*
 * Backs the driver's pauses with the steady clock and a wait that a stop token can cut short.
 */
#include "driver/clock.h"

#include <condition_variable>
#include <mutex>

namespace driver {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(time_point until, std::stop_token token) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false, so a spurious wakeup resumes the wait until the deadline or a
    // stop request.
    cv.wait_until(lock, token, until, [] { return false; });
    return !token.stop_requested();
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> c = std::make_shared<SteadyClock>();
  return c;
}

}  // namespace driver
