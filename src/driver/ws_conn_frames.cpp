/*
 * Follows the received byte stream as a state machine that keeps its place between calls, so a
 * head or frame header may be split anywhere across reads. scan gives bytes to scanHead until the
 * blank line, then steps through headers and payloads, changing opcodes in the caller's buffer.
 * Each text or binary opcode queues a type, which takeMessageType hands out in arrival order.
 */
#include "driver/ws_conn_frames.h"

#include <algorithm>
#include <string_view>

namespace driver {

namespace {
// Larger response heads are refused by the WebSocket library anyway.
constexpr size_t kMaxHead = 64 * 1024;

constexpr uint8_t kOpText = 1;
constexpr uint8_t kOpBinary = 2;

bool switchingProtocols(std::string_view head) {
  // "HTTP/1.1 101 Switching Protocols"
  size_t sp = head.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view code = head.substr(sp + 1, 4);
  return code.size() == 4 && code.substr(0, 3) == "101" && (code[3] == ' ' || code[3] == '\r');
}
}  // namespace

void InboundFrameScanner::scanHead(uint8_t*& p, size_t& n) {
  const size_t before = head_.size();
  head_.append(reinterpret_cast<const char*>(p), n);
  // Starts three bytes back because the four-byte terminator may straddle two reads.
  size_t end = head_.find("\r\n\r\n", before < 3 ? 0 : before - 3);
  if (end == std::string::npos) {
    if (head_.size() > kMaxHead) {
      phase_ = Phase::Off;
      head_ = std::string();
    }
    p += n;
    n = 0;
    return;
  }
  // Only this call's share of the head: with 100 bytes held before and the terminator at 98, 2
  // bytes are used and the rest are frames.
  const size_t used = end + 4 - before;
  phase_ = switchingProtocols(head_) ? Phase::Frames : Phase::Off;
  head_ = std::string();
  p += used;
  n -= used;
}

void InboundFrameScanner::scan(uint8_t* p, size_t n) {
  if (phase_ == Phase::Head) scanHead(p, n);
  if (phase_ != Phase::Frames) return;
  while (n > 0) {
    if (payloadLeft_ > 0) {
      const size_t skip = static_cast<size_t>(std::min<uint64_t>(payloadLeft_, n));
      payloadLeft_ -= skip;
      p += skip;
      n -= skip;
      continue;
    }
    // Continuation frames have opcode 0 and queue nothing, so a fragmented message counts once.
    if (hdrLen_ == 0) {
      const uint8_t op = *p & 0x0f;
      if (op == kOpText) {
        *p = static_cast<uint8_t>((*p & 0xf0) | kOpBinary);
        types_.push_back(1);
      } else if (op == kOpBinary) {
        types_.push_back(2);
      }
    }
    hdr_[hdrLen_++] = *p++;
    --n;
    if (hdrLen_ == 2) {
      const uint8_t len7 = hdr_[1] & 0x7f;
      // At most 2 + 8 + 4 = 14 bytes, the size of hdr_.
      hdrNeed_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((hdr_[1] & 0x80) ? 4 : 0);
    }
    if (hdrLen_ < 2 || hdrLen_ < hdrNeed_) continue;
    const uint8_t len7 = hdr_[1] & 0x7f;
    uint64_t len = len7;
    if (len7 == 126) {
      len = (uint64_t{hdr_[2]} << 8) | hdr_[3];
    } else if (len7 == 127) {
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | hdr_[i];
    }
    payloadLeft_ = len;
    hdrLen_ = 0;
    hdrNeed_ = 2;
  }
}

int InboundFrameScanner::takeMessageType() {
  if (types_.empty()) return 0;
  int t = types_.front();
  types_.pop_front();
  return t;
}

}  // namespace driver
