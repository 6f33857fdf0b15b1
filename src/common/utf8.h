// UTF-8 decoding shared by the JSON writer and the logger.
#pragma once

#include <cstddef>
#include <cstdint>

namespace common {

// Decodes the UTF-8 sequence at p (n bytes available) into cp; returns its length (1 to 4), or 0 when
// the sequence is invalid (truncated, overlong, a surrogate or above U+10FFFF).
size_t DecodeRune(const unsigned char* p, size_t n, uint32_t& cp);

}  // namespace common
