// The keep-alive decision of the MQTT connection, as a function of time alone: the I/O thread asks it
// after every wake-up what to do now and when to look again. Kept apart so that its rules are
// checked with a table of times.
#pragma once

#ifndef WSDRIVER_MQ_INTERNAL
#error "mq/internal/ headers belong to the mq library and its tests"
#endif

#include <chrono>
#include <optional>

namespace mq {

struct KeepAliveTimes {
  std::chrono::milliseconds keepAlive;
  std::chrono::milliseconds pingTimeout;
};

struct KeepAliveState {
  std::chrono::steady_clock::time_point now;
  std::chrono::steady_clock::time_point lastIn;                   // the last bytes read from the broker
  std::chrono::steady_clock::time_point lastOut;                  // the last packet written whole
  std::optional<std::chrono::steady_clock::time_point> pingSent;  // a PINGREQ not yet answered
};

enum class KeepAliveAction {
  Wait,  // nothing to do before wakeAt
  Ping,  // send a PINGREQ now (and note it as sent at `now`)
  Gone,  // the broker did not answer the ping in time: the connection is lost
};

struct KeepAliveStep {
  KeepAliveAction action;
  std::chrono::steady_clock::time_point wakeAt;  // look again then at the latest
};

// A PINGREQ goes out when nothing was read or nothing was written for the keep-alive period, or when
// packets went out and nothing came back for the ping time-out (so that a broker that hangs while it
// is being published to is noticed within twice the ping time-out rather than the keep-alive). A
// ping unanswered for the ping time-out means the broker is gone. Sends may start at any time, so
// without a ping pending the next look is at most a ping time-out away.
inline KeepAliveStep NextKeepAliveStep(const KeepAliveState& s, const KeepAliveTimes& t) {
  const auto K = t.keepAlive, PT = t.pingTimeout;
  if (s.pingSent) {
    if (s.now >= *s.pingSent + PT) return {KeepAliveAction::Gone, s.now};
    return {KeepAliveAction::Wait, *s.pingSent + PT};
  }
  if (s.now - s.lastIn >= K || s.now - s.lastOut >= K || (s.lastOut > s.lastIn && s.now - s.lastIn >= PT))
    return {KeepAliveAction::Ping, s.now + PT};
  const auto quiet = s.lastIn + PT > s.now ? s.lastIn + PT : s.now + PT;
  return {KeepAliveAction::Wait, std::min({s.lastIn + K, s.lastOut + K, quiet})};
}

}  // namespace mq
