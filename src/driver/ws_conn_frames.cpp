#include "driver/ws_conn_frames.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/ascii.h"
#include "common/utf8.h"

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

// A frame header's payload length, from its 7-bit length and the 2 or 8 bytes after it (present).
uint64_t payloadLength(const uint8_t* hdr) {
  const uint8_t len7 = hdr[1] & 0x7f;
  if (len7 == 126) return (uint64_t{hdr[2]} << 8) | hdr[3];
  uint64_t len = len7;
  if (len7 == 127) {
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | hdr[i];
  }
  return len;
}
}  // namespace

void InboundFrameScanner::scanHead(uint8_t*& p, size_t& n) {
  const size_t before = head_.size();
  head_.append(reinterpret_cast<const char*>(p), n);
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
  const size_t used = end + 4 - before;
  phase_ = switchingProtocols(head_) ? Phase::Frames : Phase::Off;
  if (phase_ == Phase::Off) refusedHead_ = head_.substr(0, end + 4);
  head_ = std::string();
  p += used;
  n -= used;
}

void InboundFrameScanner::scan(uint8_t* p, size_t n) {
  if (phase_ == Phase::Head) scanHead(p, n);
  if (phase_ == Phase::Off && !refusedHead_.empty() && refusedRest_.size() < kRefusedCapture)
    refusedRest_.append(reinterpret_cast<const char*>(p), std::min(n, kRefusedCapture - refusedRest_.size()));
  if (phase_ != Phase::Frames) return;
  if (keepEarly_) early_.append(reinterpret_cast<const char*>(p), n);
  while (n > 0) {
    if (payloadLeft_ > 0) {
      const size_t skip = static_cast<size_t>(std::min<uint64_t>(payloadLeft_, n));
      payloadLeft_ -= skip;
      p += skip;
      n -= skip;
      continue;
    }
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
      hdrNeed_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((hdr_[1] & 0x80) ? 4 : 0);
    }
    if (hdrLen_ < 2 || hdrLen_ < hdrNeed_) continue;
    payloadLeft_ = payloadLength(hdr_);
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

namespace {
constexpr uint8_t kOpContinuation = 0;
constexpr uint8_t kOpClose = 8;
constexpr uint8_t kOpPing = 9;
constexpr uint8_t kOpPong = 10;

bool validCloseCode(unsigned code) {
  if (code < 1000 || (code >= 1016 && code <= 2999)) return false;
  switch (code) {
    case 1004:
    case 1005:
    case 1006:
    case 1014:
    case 1015:
      return false;
    default:
      return true;
  }
}

}  // namespace

InboundFrameReader::Event InboundFrameReader::next(const uint8_t*& p, const uint8_t* end) {
  for (;;) {
    if (inPayload_) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(remain_, static_cast<uint64_t>(end - p)));
      message_.insert(message_.end(), p, p + take);
      p += take;
      remain_ -= take;
      if (remain_ > 0) return Event::More;
      inPayload_ = false;
      if (finalFrame_) {
        inMessage_ = false;
        return Event::Message;
      }
      continue;
    }
    const size_t have = static_cast<size_t>(end - p);
    if (have < 2) return Event::More;
    const uint8_t b0 = p[0], b1 = p[1];
    const uint8_t len7 = b1 & 0x7f;
    const bool masked = (b1 & 0x80) != 0;
    const size_t headLen = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (have < headLen) return Event::More;
    const uint8_t op = b0 & 0x0f;
    const bool fin = (b0 & 0x80) != 0;
    const bool rsv = (b0 & 0x70) != 0;
    const bool control = op >= 8;
    if (op == kOpText || op == kOpBinary) {
      if (inMessage_) return fail(FrameFault::BadDataFrame);
      if (rsv) return fail(FrameFault::BadReservedBits);
    } else if (op == kOpContinuation) {
      if (!inMessage_) return fail(FrameFault::BadContinuation);
      if (rsv) return fail(FrameFault::BadReservedBits);
    } else {
      if (op != kOpClose && op != kOpPing && op != kOpPong) return fail(FrameFault::BadOpcode);
      if (!fin) return fail(FrameFault::BadControlFragment);
      if (len7 > 125) return fail(FrameFault::BadControlSize);
      if (rsv) return fail(FrameFault::BadReservedBits);
    }
    if (masked) return fail(FrameFault::BadMaskedFrame);
    if (control && have < headLen + len7) return Event::More;  // a control frame is used whole
    const uint64_t len = payloadLength(p);
    if ((len7 == 126 && len < 126) || (len7 == 127 && len < 65536)) return fail(FrameFault::BadSize);
    p += headLen;
    if (control) {
      control_.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
      p += len;
      if (op == kOpPing) return Event::Ping;
      if (op == kOpPong) return Event::Pong;
      closeCode_ = 0;
      if (len == 0) return Event::Close;
      if (len == 1) return fail(FrameFault::BadCloseSize);
      closeCode_ = (uint8_t(control_[0]) << 8) | uint8_t(control_[1]);
      if (!validCloseCode(static_cast<unsigned>(closeCode_))) return fail(FrameFault::BadCloseCode);
      control_.erase(0, 2);
      if (!common::ValidUtf8(control_)) return fail(FrameFault::BadClosePayload);
      return Event::Close;
    }
    if (op != kOpContinuation) {
      type_ = op;
      message_.clear();
    } else if (message_.size() > UINT64_MAX - len) {
      return fail(FrameFault::MessageTooBig);
    }
    if (max_ != 0 && (len > max_ || message_.size() > max_ - len)) return fail(FrameFault::MessageTooBig);
    // Room for the frame (a bounded part of it ahead of the bytes, for a length that is only announced).
    const size_t want = message_.size() + static_cast<size_t>(std::min<uint64_t>(len, 1u << 20));
    if (want > message_.capacity()) message_.reserve(std::max(want, 2 * message_.capacity()));
    inMessage_ = !fin;
    finalFrame_ = fin;
    remain_ = len;
    inPayload_ = true;
    if (len == 0 && !fin) inPayload_ = false;  // an empty fragment adds nothing
  }
}

bool InboundFrameReader::messageAt(const uint8_t* p, const uint8_t* end) const {
  if (inPayload_ || inMessage_ || end - p < 2) return false;
  const uint8_t op = p[0] & 0x0f;
  if ((p[0] & 0xf0) != 0x80 || (op != kOpText && op != kOpBinary) || (p[1] & 0x80) != 0) return false;
  const uint8_t len7 = p[1] & 0x7f;
  const size_t head = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
  const size_t have = static_cast<size_t>(end - p);
  if (have < head) return false;
  const uint64_t len = payloadLength(p);
  return len <= have - head && (max_ == 0 || len <= max_);
}

RefusedAnswer ReadRefusedAnswer(std::string_view head, std::string_view rest, size_t limit) {
  RefusedAnswer a;
  // "HTTP/1.1 403 Forbidden"
  const size_t sp = head.find(' ');
  if (sp == std::string_view::npos || head.substr(0, 5) != "HTTP/") return a;
  int status = 0;
  size_t i = sp + 1;
  for (; i < head.size() && i < sp + 4 && head[i] >= '0' && head[i] <= '9'; ++i) status = status * 10 + (head[i] - '0');
  if (i != sp + 4) return a;
  a.status = status;
  // The framing of the body: a length, chunks, or the rest of the connection.
  std::optional<uint64_t> length;
  bool chunked = false;
  for (size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
    const size_t next = head.find("\r\n", at + 2);
    const std::string line =
        common::AsciiLower(head.substr(at + 2, next == std::string_view::npos ? 0 : next - at - 2));
    if (line.rfind("content-length:", 0) == 0) {
      uint64_t v = 0;
      bool digits = false;
      for (char c : line.substr(15)) {
        if (c >= '0' && c <= '9') {
          digits = true;
          v = v > UINT64_MAX / 10 ? UINT64_MAX : v * 10 + uint64_t(c - '0');
        } else if (c != ' ' && c != '\t') {
          break;
        }
      }
      if (digits) length = v;
    } else if (line.rfind("transfer-encoding:", 0) == 0 && line.find("chunked") != std::string::npos) {
      chunked = true;
    }
    at = next;
  }
  if (chunked) {
    size_t at = 0;
    while (a.body.size() < limit) {
      const size_t eol = rest.find("\r\n", at);
      if (eol == std::string_view::npos) return a;  // the size line is not all there
      uint64_t size = 0;
      size_t k = at;
      for (; k < eol && std::isxdigit(static_cast<unsigned char>(rest[k])); ++k) {
        if (size > (UINT64_MAX >> 4)) return a;
        size =
            size * 16 + uint64_t(std::isdigit(static_cast<unsigned char>(rest[k])) ? rest[k] - '0'
                                                                                   : std::tolower(rest[k]) - 'a' + 10);
      }
      if (k == at) return a;  // not a chunk
      if (size == 0) {
        a.readable = true;  // the last chunk: the whole body is there
        return a;
      }
      const size_t data = eol + 2;
      const size_t have = rest.size() > data ? rest.size() - data : 0;
      const size_t take = static_cast<size_t>(std::min<uint64_t>({size, have, limit - a.body.size()}));
      a.body.append(rest.substr(data, take));
      if (take < size) break;
      at = data + size + 2;
    }
    a.readable = a.body.size() >= limit;
    if (a.body.size() > limit) a.body.resize(limit);
    return a;
  }
  const uint64_t want = std::min<uint64_t>(length.value_or(UINT64_MAX), limit);
  a.body = std::string(rest.substr(0, static_cast<size_t>(std::min<uint64_t>(want, rest.size()))));
  a.readable = a.body.size() >= want;
  return a;
}

}  // namespace driver
