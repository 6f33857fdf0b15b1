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
#include <vector>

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

  // Keeps the bytes that follow a 101 answer's head as they were received (before any opcode is
  // changed), until takeEarlyFrames(): the frames that came with the answer, for a reader that takes
  // over the connection after the upgrade.
  void keepEarlyFrames() { keepEarly_ = true; }
  std::string takeEarlyFrames() {
    keepEarly_ = false;
    return std::move(early_);
  }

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
  bool keepEarly_ = false;
  std::string early_;
};

// Why a server's frames fail the connection (the checks and their order are those of RFC 6455 for a
// client: a server must not mask its frames, control frames are short and whole, lengths are
// canonical, fragments continue a message).
enum class FrameFault {
  None,
  BadOpcode,           // a reserved opcode
  BadDataFrame,        // a new message while a fragmented one is unfinished
  BadContinuation,     // a continuation without a message
  BadReservedBits,     // a reserved bit set (no extension is negotiated)
  BadControlFragment,  // a control frame without FIN
  BadControlSize,      // a control frame payload above 125 bytes
  BadMaskedFrame,      // a masked frame from the server
  BadSize,             // a length not in its shortest form
  MessageTooBig,       // above the connection's largest message
  BadCloseSize,        // a close payload of one byte
  BadCloseCode,        // a close code that must not be sent
  BadClosePayload,     // a close reason that is not UTF-8
};

// Reads the frames a WebSocket client receives after the upgrade (RFC 6455, server to client) into
// whole messages and control frames. Message payloads are taken as they are: a text message that is
// not UTF-8 is kept as bytes, with its type (see the scanner above for why).
class InboundFrameReader {
 public:
  explicit InboundFrameReader(uint64_t maxMessageSize) : max_(maxMessageSize) {}

  enum class Event {
    More,     // every byte was used; a part of a header or of a control frame is left at p
    Message,  // a whole message: messageType(), message()
    Ping,     // control(): the payload
    Pong,     // control(): the payload
    Close,    // closeCode() (0: a frame without code), control(): the reason
    Fault,    // fault(); nothing more is read
  };

  // Reads from [p, end) up to the next event and advances p past the bytes it used. Message payloads
  // are gathered across calls; a frame header or a control frame is used only once it is whole, so the
  // caller keeps the bytes left at p and gives them again, with more after them.
  Event next(const uint8_t*& p, const uint8_t* end);

  // Whether [p, end) begins with a whole unfragmented message (a text or binary frame with FIN and
  // all its payload) that the next call returns at once.
  bool messageAt(const uint8_t* p, const uint8_t* end) const;

  int messageType() const { return type_; }
  std::vector<uint8_t>& message() { return message_; }
  const std::string& control() const { return control_; }
  int closeCode() const { return closeCode_; }
  FrameFault fault() const { return fault_; }

 private:
  Event fail(FrameFault f) {
    fault_ = f;
    return Event::Fault;
  }

  uint64_t max_;
  bool inMessage_ = false;   // a fragmented message is unfinished
  bool finalFrame_ = false;  // the frame whose payload is being read ends its message
  bool inPayload_ = false;   // a data frame's payload is being read
  uint64_t remain_ = 0;      // payload bytes of that frame still to come
  int type_ = 0;
  std::vector<uint8_t> message_;
  std::string control_;
  int closeCode_ = 0;
  FrameFault fault_ = FrameFault::None;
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
