// Ports given as text or numbers: a number outside 0-65535 is refused wherever a port is used (the
// system's resolver would take it modulo 65536 and listen or connect somewhere else).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// Whether `port` is a number outside 0-65535; a service name ("http") is the resolver's to judge.
inline bool PortOutOfRange(std::string_view port) {
  std::string_view d = port;
  const bool neg = !d.empty() && d[0] == '-';
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) d.remove_prefix(1);
  if (d.empty() || !std::all_of(d.begin(), d.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  d.remove_prefix(std::min(d.find_first_not_of('0'), d.size()));
  if (d.empty()) return false;
  return neg || d.size() > 5 || std::stoi(std::string(d)) > 65535;
}
inline bool PortOutOfRange(int64_t port) { return port < 0 || port > 65535; }

}  // namespace common
