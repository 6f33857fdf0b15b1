#include "common/context.h"
#include "common/time.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(d.Err().text(), "context deadline exceeded");
  EXPECT_FALSE(b.Done());
  // The largest time-out (a configured duration of 2^63-1 ns) is a far deadline, not a wrapped one.
  Context far = b.WithTimeout(Context::Clock::duration::max());
  EXPECT_FALSE(far.Err());
  EXPECT_GT(*far.Deadline(), Context::Clock::now() + std::chrono::hours(24 * 365 * 50));

  std::stop_source src;
  Context c = b.WithCancel(src.get_token());
  Context child = c.WithCancel({});
  EXPECT_FALSE(child.Done());
  src.request_stop();
  EXPECT_EQ(c.Err().text(), "context canceled");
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
