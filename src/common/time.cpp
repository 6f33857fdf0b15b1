// The text form of durations: hours, minutes and seconds, or one sub-second unit.
#include "common/time.h"

#include <cstdint>

namespace common {

namespace {
// The fraction of v / 10^prec as ".digits" without trailing zeros (empty when it is 0); v keeps the
// whole part.
std::string fracDigits(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  return print ? "." + digits : std::string();
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: ns, µs or ms with fraction.
    const char* unit;
    int prec;
    if (u < 1000ULL) {
      unit = "ns";
      prec = 0;
    } else if (u < 1000000ULL) {
      unit = "\xc2\xb5s";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    std::string frac = fracDigits(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = fracDigits(u, 9);
    uint64_t secs = u;  // whole seconds now
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace common
