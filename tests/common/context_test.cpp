#include "common/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/clock.h"
#include "common/time.h"
#include "support/manual_clock.h"

using common::Context;

TEST(Context, FieldsDeadlineCancel) {
  Context root;
  Context a = root.WithValue(1, std::string("t1")).WithValue(2, int64_t{3});
  Context b = a.WithValue(1, std::string("t2"));
  EXPECT_EQ(std::get<std::string>(*a.Value(1)), "t1");
  EXPECT_EQ(std::get<std::string>(*b.Value(1)), "t2");
  EXPECT_EQ(std::get<int64_t>(*b.Value(2)), 3);
  EXPECT_EQ(root.Value(1), nullptr);

  Context d = b.WithTimeout(std::chrono::milliseconds(-1));
  EXPECT_EQ(d.Err().Text(), "context deadline exceeded");
  EXPECT_FALSE(b.Done());
  // The largest time-out (a configured duration of 2^63-1 ns) is a far deadline, not a wrapped one.
  Context far = b.WithTimeout(std::chrono::nanoseconds::max());
  EXPECT_FALSE(far.Err());
  EXPECT_GT(*far.Deadline(), std::chrono::steady_clock::now() + std::chrono::hours(24 * 365 * 50));

  std::stop_source src;
  Context c = b.WithCancel(src.get_token());
  Context child = c.WithCancel({});
  EXPECT_FALSE(child.Done());
  src.request_stop();
  EXPECT_EQ(c.Err().Text(), "context canceled");
  EXPECT_TRUE(child.Cancelled());
  EXPECT_FALSE(child.WithoutCancel().Done());
  EXPECT_EQ(std::get<std::string>(*child.WithoutCancel().Value(1)), "t2");
}

// Every wait adds its duration through After: the largest and smallest durations of any unit, and
// time points at the clock's ends, neither wrap nor overflow.
TEST(After, SaturatesWhateverTheDurationAndTimePoint) {
  using namespace std::chrono;
  using common::After;
  using common::kLongestWait;
  const auto now = steady_clock::now();
  EXPECT_EQ(After(now, nanoseconds::max()), now + kLongestWait);
  EXPECT_EQ(After(now, seconds::max()), now + kLongestWait);
  EXPECT_EQ(After(now, milliseconds::max()), now + kLongestWait);
  EXPECT_EQ(After(now, nanoseconds::min()), now - kLongestWait);
  EXPECT_EQ(After(now, duration<double>(1e300)), now + kLongestWait);
  EXPECT_EQ(After(now, 5ms), now + 5ms);
  EXPECT_EQ(After(steady_clock::time_point::max(), 1ns), steady_clock::time_point::max());
  EXPECT_EQ(After(steady_clock::time_point::min(), -1ns), steady_clock::time_point::min());
  const auto sys = system_clock::now();
  EXPECT_EQ(After(sys, hours::max()), sys + kLongestWait);
}

// A context's deadline is read on its clock, and the one wait of a request ends for the condition,
// the cancellation or the deadline, whichever comes first, with the context's text.
TEST(Wait, EndsForConditionCancelOrDeadlineOnTheContextsClock) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<testsupport::ManualClock>();
  const Context timed = Context().WithClock(clock).WithTimeout(10s);
  EXPECT_FALSE(timed.Done());
  clock->advance(10s);
  EXPECT_EQ(timed.Err().Text(), "context deadline exceeded");

  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  auto waitIn = [&](const Context& ctx, common::Error& out) {
    return std::thread([&, ctx] {
      std::unique_lock lk(mu);
      out = common::Wait(ctx, cv, lk, [&] { return ready; });
    });
  };

  // The deadline passes only when the clock is moved, however long the wait lasts in real time.
  common::Error byDeadline = common::Error::New("unset");
  std::thread t1 = waitIn(Context().WithClock(clock).WithTimeout(5s), byDeadline);
  ASSERT_TRUE(clock->waitSleepers(1));
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(byDeadline.Text(), "unset");
  }
  clock->advance(5s);
  t1.join();
  EXPECT_EQ(byDeadline.Text(), "context deadline exceeded");

  std::stop_source src;
  common::Error byCancel = common::Error::New("unset");
  std::thread t2 = waitIn(Context().WithCancel(src.get_token()), byCancel);
  src.request_stop();
  t2.join();
  EXPECT_EQ(byCancel.Text(), "context canceled");

  common::Error byReady = common::Error::New("unset");
  std::thread t3 = waitIn(Context().WithClock(clock).WithTimeout(5s), byReady);
  ASSERT_TRUE(clock->waitSleepers(1));
  {
    std::lock_guard lk(mu);
    ready = true;
  }
  cv.notify_all();
  t3.join();
  EXPECT_TRUE(byReady.Ok());
  // Ready before the wait: no error even past the deadline.
  std::unique_lock lk(mu);
  EXPECT_TRUE(common::Wait(timed, cv, lk, [&] { return ready; }).Ok());
}
