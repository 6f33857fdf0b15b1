/*
 * Checks that contexts derived from one another keep their own values, deadline and cancellation
 * while the parent stays as it was.
 */
#include "common/context.h"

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

  // A negative time-out puts the deadline in the past, so d has expired at once, while its parent
  // b is untouched.
  Context d = b.WithTimeout(std::chrono::milliseconds(-1));
  EXPECT_EQ(d.Err().text(), "context deadline exceeded");
  EXPECT_FALSE(b.Done());
  // The largest time-out (a configured duration of 2^63-1 ns) is a far deadline, not a wrapped one.
  Context far = b.WithTimeout(Context::Clock::duration::max());
  EXPECT_FALSE(far.Err());
  EXPECT_GT(*far.Deadline(), Context::Clock::now() + std::chrono::hours(24 * 365 * 50));

  std::stop_source src;
  Context c = b.WithCancel(src.get_token());
  // The empty token adds no cancel source of its own; child must still follow its parent c when
  // src is stopped.
  Context child = c.WithCancel({});
  EXPECT_FALSE(child.Done());
  src.request_stop();
  EXPECT_EQ(c.Err().text(), "context canceled");
  EXPECT_TRUE(child.Cancelled());
  EXPECT_FALSE(child.WithoutCancel().Done());
  EXPECT_EQ(std::get<std::string>(*child.WithoutCancel().Value(1)), "t2");
}
