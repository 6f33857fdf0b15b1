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
};

}  // namespace driver
