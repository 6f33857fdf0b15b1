// Durations for waits and their text form. Every wait of the process adds its duration to a time
// point through After: a duration beyond a century (a configured value up to the 64-bit limit)
// counts as a century, so nothing overflows and every time point made stays far from the clock's
// limits (a later conversion to another clock or unit overflows neither).
#pragma once

#include <chrono>
#include <string>

namespace common {

inline constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

// `d` limited to plus or minus kLongestWait, whatever its unit and representation.
template <class Rep, class Period>
constexpr std::chrono::nanoseconds BoundedWait(std::chrono::duration<Rep, Period> d) {
  using D = std::chrono::duration<Rep, Period>;
  if (d >= std::chrono::duration_cast<D>(kLongestWait)) return kLongestWait;
  if (d <= -std::chrono::duration_cast<D>(kLongestWait)) return -kLongestWait;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

// The time point `d` after `t`, with `d` bounded as above (and the result no later than the clock's
// largest time point).
template <class Clock, class Dur, class Rep, class Period>
constexpr auto After(std::chrono::time_point<Clock, Dur> t, std::chrono::duration<Rep, Period> d) {
  using TP = std::chrono::time_point<Clock, std::common_type_t<Dur, std::chrono::nanoseconds>>;
  const std::chrono::nanoseconds b = BoundedWait(d);
  if (b > std::chrono::nanoseconds(0) && TP(t) > TP::max() - b) return TP::max();
  if (b < std::chrono::nanoseconds(0) && TP(t) < TP::min() - b) return TP::min();
  return TP(t) + b;
}

// The text form of a duration, as the documentation writes them: "1h2m3.5s", "250ms", "1ns", "0s"
// (hours, minutes and seconds from a second up, else one of ns, µs, ms; fractions without trailing zeros).
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace common
