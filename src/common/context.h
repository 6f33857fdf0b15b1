// Request context: an optional deadline, cancellation, the clock the deadline is read on (the
// machine's unless a test gives its own) and ordered log fields. Contexts are immutable and cheap to
// derive: a derived context shares its parent and adds one link.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "common/error.h"
#include "common/time.h"

namespace common {

class Clock;

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The value placed under a log key: a text, a number (focus) or an error (stack).
  using FieldValue = std::variant<std::string, int64_t, Error>;

  // The background context: no deadline, never cancelled, no fields.
  Context() = default;

  // A context that carries `value` under `key` besides everything this one carries.
  // Keys are small integers owned by the logger.
  Context WithValue(int key, FieldValue value) const;
  // The latest value placed under `key`, or nullptr.
  const FieldValue* Value(int key) const;

  // Deadline: the earlier of the parent's and the given one.
  Context WithDeadline(TimePoint deadline) const;
  // A deadline `d` from now on the context's clock. A time-out beyond a century (a configured
  // duration near the 64-bit limit) counts as a century (common::After), so that the deadline and
  // every conversion of it stay far from the clock's limits.
  Context WithTimeout(std::chrono::nanoseconds d) const;
  std::optional<TimePoint> Deadline() const;

  // A context whose deadline (this one's and later ones) is read on `clock`.
  Context WithClock(std::shared_ptr<Clock> clock) const;
  // The clock of this context: the machine's steady clock unless WithClock gave another.
  Clock& TimeSource() const;

  // A context that is also cancelled when `token` is stopped (the parent's cancellation still applies).
  Context WithCancel(std::stop_token token) const;
  // The same values and fields, with neither deadline nor cancellation.
  Context WithoutCancel() const;

  // Stopped when the context (or an ancestor) is cancelled. Does not fire for the deadline.
  std::stop_token StopToken() const;
  bool Cancelled() const;
  // Cancelled or past its deadline.
  bool Done() const;
  // "context canceled", "context deadline exceeded" or no error.
  Error Err() const;

  static const Error& Canceled();
  static const Error& DeadlineExceeded();

  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> n) : n_(std::move(n)) {}
  std::shared_ptr<const Node> n_;
};

}  // namespace common
