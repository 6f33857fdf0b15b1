// The MQTT keep-alive decision as a function of time: a table of moments, then whole runs of a
// connection whose broker stops answering, idle and under publish load.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mq/internal/keep_alive.h"

namespace {

using namespace std::chrono_literals;
using mq::KeepAliveAction;
using TimePoint = std::chrono::steady_clock::time_point;

const mq::KeepAliveTimes kProduct{60s, 10s};
const TimePoint t0 = TimePoint{} + 1h;

TEST(KeepAlive, WhatToDoAndWhenToLookAgain) {
  struct Case {
    const char* name;
    std::chrono::seconds now, lastIn, lastOut;
    std::optional<std::chrono::seconds> pingSent;
    KeepAliveAction action;
    std::chrono::seconds wakeAt;
  };
  const std::vector<Case> cases{
      {"just connected: look again within a ping time-out", 0s, 0s, 0s, {}, KeepAliveAction::Wait, 10s},
      {"quiet for less than the keep-alive", 59s, 0s, 0s, {}, KeepAliveAction::Wait, 60s},
      {"quiet for the keep-alive", 60s, 0s, 0s, {}, KeepAliveAction::Ping, 70s},
      {"reading but nothing written for the keep-alive", 60s, 50s, 0s, {}, KeepAliveAction::Ping, 70s},
      {"written but nothing read for the keep-alive", 60s, 0s, 59s, {}, KeepAliveAction::Ping, 70s},
      {"written since the last read, no answer yet", 9s, 0s, 1s, {}, KeepAliveAction::Wait, 10s},
      {"written since the last read, no answer for the ping time-out", 10s, 0s, 1s, {}, KeepAliveAction::Ping, 20s},
      {"answered after the last write", 10s, 5s, 3s, {}, KeepAliveAction::Wait, 15s},
      {"ping pending", 69s, 0s, 60s, 60s, KeepAliveAction::Wait, 70s},
      {"ping unanswered for the ping time-out", 70s, 0s, 60s, 60s, KeepAliveAction::Gone, 70s},
  };
  for (const auto& c : cases) {
    std::optional<TimePoint> ping;
    if (c.pingSent) ping = t0 + *c.pingSent;
    const mq::KeepAliveStep s = mq::NextKeepAliveStep({t0 + c.now, t0 + c.lastIn, t0 + c.lastOut, ping}, kProduct);
    EXPECT_EQ(s.action, c.action) << c.name;
    EXPECT_EQ(s.wakeAt, t0 + c.wakeAt) << c.name;
  }
}

// A connection run by the decision alone: the broker answers until `hangAt` and never after, the
// client publishes every `publishEvery` (0: never). Returns when the broker counts as gone.
TimePoint goneAt(std::chrono::seconds hangAt, std::chrono::seconds publishEvery) {
  TimePoint now = t0, lastIn = t0, lastOut = t0;
  std::optional<TimePoint> ping;
  TimePoint nextPublish = publishEvery.count() ? t0 + publishEvery : TimePoint::max();
  for (int steps = 0; steps < 100000; ++steps) {
    const mq::KeepAliveStep s = mq::NextKeepAliveStep({now, lastIn, lastOut, ping}, kProduct);
    if (s.action == KeepAliveAction::Gone) return now;
    if (s.action == KeepAliveAction::Ping) {
      lastOut = now;
      ping = now;
      if (now < t0 + hangAt) {  // answered at once
        lastIn = now;
        ping.reset();
      }
      continue;
    }
    EXPECT_GT(s.wakeAt, now) << "a wait that does not move time";
    now = std::min(s.wakeAt, nextPublish);
    if (now == nextPublish) {
      lastOut = now;
      if (now < t0 + hangAt) lastIn = now;  // the broker's traffic back (its answers, its messages)
      nextPublish += publishEvery;
    }
  }
  ADD_FAILURE() << "never gone";
  return TimePoint::max();
}

TEST(KeepAlive, AHungBrokerIsNoticedWithinItsBound) {
  // Idle: a keep-alive period of silence, then the ping's time-out.
  EXPECT_LE(goneAt(125s, 0s), t0 + 125s + kProduct.keepAlive + kProduct.pingTimeout);
  EXPECT_GT(goneAt(125s, 0s), t0 + 125s);
  // Under publish load: within twice the ping time-out of the last answer.
  EXPECT_LE(goneAt(125s, 1s), t0 + 125s + 2 * kProduct.pingTimeout);
  EXPECT_GT(goneAt(125s, 1s), t0 + 125s);
}

}  // namespace
