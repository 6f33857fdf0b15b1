// The time limit of script calls: each runtime with a limit arms a deadline when a call begins and
// disarms it when the call ends (both under the lock it already takes there); one watchdog thread for
// the whole process looks at the armed deadlines a few times per limit and interrupts a call that ran
// past its own, as InterruptCall does (scripts cannot catch it; a SleepMill wakes). A runtime without
// a limit is never looked at.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "common/clock.h"
#include "common/time.h"
#include "scriptlib/internal/runtime.h"

namespace scriptlib {

namespace {

// The clock of the limits: the machine's unless a test set its own. Every clock a test gives stays
// alive to the end of the process: a watchdog look or a call's start may still hold one.
std::atomic<common::Clock*> limitClock{nullptr};
std::vector<std::shared_ptr<common::Clock>> testClocks;
std::mutex testClockMu;

class Watchdog {
 public:
  void Add(Runtime* rt) {
    std::lock_guard l(mu_);
    runtimes_.push_back(rt);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_all();
  }
  void Remove(Runtime* rt) {
    std::lock_guard l(mu_);
    runtimes_.erase(std::remove(runtimes_.begin(), runtimes_.end(), rt), runtimes_.end());
  }

 private:
  void run() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return !runtimes_.empty(); });
      // A look every twentieth of the shortest limit (5 ms to 50 ms): a call is ended at most that
      // much after its deadline. The runtimes cannot go away while the lock is held.
      auto tick = std::chrono::nanoseconds::max();
      const int64_t now = detail::TimeLimitNowNs();
      for (Runtime* rt : runtimes_) {
        tick = std::min(tick, rt->timeLimit() / 20);
        rt->InterruptIfPastDeadline(now);
      }
      tick = std::clamp<std::chrono::nanoseconds>(tick, std::chrono::milliseconds(5), std::chrono::milliseconds(50));
      cv_.wait_for(l, tick);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Runtime*> runtimes_;
  bool started_ = false;
};

Watchdog& watchdog() {
  static Watchdog* w = new Watchdog();  // its thread runs until the process ends
  return *w;
}

}  // namespace

int64_t detail::TimeLimitNowNs() {
  common::Clock* c = limitClock.load(std::memory_order_acquire);
  const auto now = c ? c->Now() : std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

void SetTimeLimitClockForTest(std::shared_ptr<common::Clock> clock) {
  std::lock_guard l(testClockMu);
  limitClock.store(clock.get(), std::memory_order_release);
  if (clock) testClocks.push_back(std::move(clock));
}

void detail::WatchRuntime(Runtime* rt) { watchdog().Add(rt); }
void detail::UnwatchRuntime(Runtime* rt) { watchdog().Remove(rt); }

std::string detail::FormatLimit(std::chrono::nanoseconds d) { return common::FormatDuration(d); }

void Runtime::SetTimeLimit(std::chrono::nanoseconds limit) {
  const bool had = timeLimit_.count() > 0;
  timeLimit_ = limit.count() > 0 ? limit : std::chrono::nanoseconds(0);
  if (!had && timeLimit_.count() > 0) detail::WatchRuntime(this);
  if (had && timeLimit_.count() == 0) detail::UnwatchRuntime(this);
}

}  // namespace scriptlib
