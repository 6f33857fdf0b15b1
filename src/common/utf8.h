// The one UTF-8 decoder, shared by the JSON reader and writer, the logger, the MQTT topic checks and
// the scripts' Buffer text. Inline: each caller's loop decodes a sequence without a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace common {

// Decodes the UTF-8 sequence at p (n > 0 bytes available) into cp; returns its length (1 to 4), or 0
// when the sequence is invalid (truncated, overlong, a surrogate or above U+10FFFF).
inline size_t DecodeRune(const unsigned char* p, size_t n, uint32_t& cp) {
  unsigned c = p[0];
  size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else
    return 0;
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// Whether every sequence of s decodes.
inline bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    size_t len = DecodeRune(p + i, n - i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace common
