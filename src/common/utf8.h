// The one UTF-8 decoder, shared by the JSON reader and writer, the logger, the MQTT topic checks and
// the scripts' Buffer text. Inline: each caller's loop decodes a sequence without a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace common {

// Decodes the UTF-8 sequence at p (n > 0 bytes available) into cp; returns its length (1 to 4), or 0
// when the sequence is invalid (truncated, overlong, a surrogate or above U+10FFFF). One branch per
// length, each with its own checks: a script's Buffer of CJK text turns into a string a fifth faster
// so than with one loop over the continuation bytes.
inline size_t DecodeRune(const unsigned char* p, size_t n, uint32_t& cp) {
  const uint32_t c = p[0];
  auto cont = [p](size_t k) { return (p[k] & 0xC0) == 0x80; };
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c < 0xE0) {  // C2..DF: two bytes; 80..BF continue a sequence, C0 and C1 only start overlong ones
    if (c < 0xC2 || n < 2 || !cont(1)) return 0;
    cp = (c & 0x1F) << 6 | (p[1] & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    const uint32_t v = (c & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    cp = v;
    return 3;
  }
  if (c < 0xF5) {  // F5..FF would start a value above U+10FFFF
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    const uint32_t v = (c & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    cp = v;
    return 4;
  }
  return 0;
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
