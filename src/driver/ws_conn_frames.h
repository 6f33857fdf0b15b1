// Watches the bytes a WebSocket client receives (RFC 6455, server-to-client frames) before the
// WebSocket library parses them, and presents every text message to the library as a binary one.
//
// Why: the library fails the connection (close 1007) on a text message that is not valid UTF-8, and
// has no switch for it. Devices that send GBK or other non-UTF-8 text would then lose every such
// frame and reconnect forever. Scripts receive text and binary messages alike as bytes, so the driver
// takes the text payload as it is and keeps only the fact that the message was text (log lines and
// the message type reported to the receive loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace driver {

class InboundFrameScanner {
 public:
  // Processes the next received bytes, in order, in place: the opening handshake's response head
  // first (left unchanged), then, after a 101 answer, the frames. Every frame header that starts a
  // text message gets the binary opcode; continuation and control frames are left as they are. After
  // any other answer than 101 the scanner stands aside for good.
  void scan(uint8_t* p, size_t n);

  // The type of the oldest data message whose first frame was scanned and not taken yet: 1 text,
  // 2 binary; 0 when there is none.
  int takeMessageType();

  // Whether the response head announced the upgrade and frames are being scanned.
  bool scanningFrames() const { return phase_ == Phase::Frames; }

  // After an answer other than 101: its head, and the bytes that came after it (the first
  // kRefusedCapture of them), for the status and the start of the body when the WebSocket library
  // cannot read the whole body (it ends early, is too large, or never ends).
  static constexpr size_t kRefusedCapture = 16 * 1024;
  const std::string& refusedHead() const { return refusedHead_; }
  const std::string& refusedRest() const { return refusedRest_; }

 private:
  enum class Phase { Head, Frames, Off };
  void scanHead(uint8_t*& p, size_t& n);

  Phase phase_ = Phase::Head;
  std::string head_;          // the response head read so far
  uint8_t hdr_[14] = {};      // the frame header read so far
  size_t hdrLen_ = 0;         // bytes of hdr_ filled
  size_t hdrNeed_ = 2;        // length of the current header, once its second byte is known
  uint64_t payloadLeft_ = 0;  // payload bytes of the current frame not seen yet
  std::deque<uint8_t> types_;
  std::string refusedHead_, refusedRest_;
};

// The status and up to `limit` bytes of the body of a refused answer, from its head and the bytes
// after it (a body with Content-Length, chunked, or up to the end of the connection). `readable` when
// `limit` bytes or the whole body are there.
struct RefusedAnswer {
  int status = 0;  // 0: no status line
  std::string body;
  bool readable = false;
};
RefusedAnswer ReadRefusedAnswer(std::string_view head, std::string_view rest, size_t limit);

}  // namespace driver
