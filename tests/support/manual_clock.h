// A clock whose time moves only when the test advances it: pauses, deadlines and waits on a
// condition that run on it end when the test says so, not after real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>

#include "common/clock.h"
#include "wait.h"

namespace testsupport {

class ManualClock : public common::Clock {
 public:
  time_point Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  bool SleepUntil(time_point until, std::stop_token token) override {
    std::unique_lock l(mu_);
    auto it = sleepers_.insert(until);
    cv_.notify_all();
    bool reached = cv_.wait(l, token, [&] { return now_ >= until; });
    sleepers_.erase(it);
    cv_.notify_all();
    return reached && !token.stop_requested();
  }
  // The caller's condition is notified on its own variable, the time on this clock's: the wait looks
  // at both in short slices of real time.
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, std::stop_token token,
                 time_point until, const std::function<bool()>& ready) override {
    auto it = enter(until);
    bool ok = false;
    for (;;) {
      if (ready()) {
        ok = true;
        break;
      }
      if (token.stop_requested() || Now() >= until) break;
      cv.wait_for(lock, token, std::chrono::milliseconds(1), ready);
    }
    leave(it);
    return ok;
  }
  void advance(duration d) {
    std::lock_guard l(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Tasks sleeping or waiting on this clock with a deadline still ahead, now.
  int sleepers() {
    std::lock_guard l(mu_);
    return pending();
  }
  // Waits until at least `n` tasks sleep or wait on this clock with a deadline still ahead.
  bool waitSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, Scaled(timeout), [&] { return pending() >= n; });
  }

 private:
  std::multiset<time_point>::iterator enter(time_point until) {
    std::lock_guard l(mu_);
    auto it = sleepers_.insert(until);
    cv_.notify_all();
    return it;
  }
  void leave(std::multiset<time_point>::iterator it) {
    std::lock_guard l(mu_);
    sleepers_.erase(it);
    cv_.notify_all();
  }
  int pending() const {
    int n = 0;
    for (auto t : sleepers_) n += t > now_;
    return n;
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_ = time_point{} + std::chrono::hours(1);
  std::multiset<time_point> sleepers_;
};

}  // namespace testsupport
