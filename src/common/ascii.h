// ASCII case folding for keys, schemes and header names: bytes outside A-Z / a-z stay as they are,
// whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace common {

inline std::string AsciiLower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

inline std::string AsciiUpper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

}  // namespace common
