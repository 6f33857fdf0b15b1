#include "common/clock.h"

namespace common {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(time_point until, std::stop_token token) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, token, until, [] { return false; });
    return !token.stop_requested();
  }
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token token,
                 time_point until, const std::function<bool()>& ready) override {
    if (until == time_point::max()) return cv.wait(lock, token, ready);
    return cv.wait_until(lock, token, until, ready);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> c = std::make_shared<SteadyClock>();
  return c;
}

Error Wait(const Context& ctx, std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
           const std::function<bool()>& ready) {
  const auto until = ctx.Deadline().value_or(Clock::time_point::max());
  if (ctx.TimeSource().WaitUntil(cv, lock, ctx.StopToken(), until, ready)) return {};
  if (ready()) return {};
  if (Error e = ctx.Err()) return e;
  return Context::DeadlineExceeded();
}

}  // namespace common
