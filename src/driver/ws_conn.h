// The WebSocket transport of the driver (RFC 6455 over TCP or TLS). Connection attempts run
// asynchronously on a small shared I/O pool. After the upgrade, a ws:// connection is read by the
// thread that calls Read() (frames parsed on that thread, waiting in the kernel for the socket) and
// written by the thread that calls Write(), one write at a time; a wss:// connection keeps every
// operation on its strand of the pool, and the calls below wait for their completion (reads are
// taken from what the strand has read ahead).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/value.h"
#include "driver/format.h"
#include "scriptlib/script_vm.h"

namespace driver {

struct WsMessage {
  int type = scriptlib::TextMessage;  // or scriptlib::BinaryMessage
  common::Bytes data;
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // The next complete message; control frames are handled underneath (pings answered, a close
  // frame answered with its own code, after which the read fails with the close code and text).
  // One thread reads. On wss:// messages are read ahead of the caller, a few at most (see the
  // connection's read-ahead limits).
  virtual common::Result<WsMessage> Read() = 0;
  // Writes one whole message of `type` (scriptlib::TextMessage or BinaryMessage): one frame, or frames
  // of 4 KiB each for a longer one.
  // A write that moves no byte for the stall limit (DialOptions) fails, and so does one still pending
  // when `ctx` is cancelled or past its deadline (with the context's error); the connection fails
  // with either.
  virtual common::Error Write(const common::Context& ctx, int type, std::span<const uint8_t> data) = 0;
  // Whether the next Read() has a whole message to return without waiting (reading thread only).
  virtual bool MessageWaiting() = 0;
  // Closes the network connection at once, without a close frame; pending operations fail.
  virtual common::Error CloseNow() = 0;
  virtual const std::string& RemoteAddr() const = 0;
  virtual const std::string& LocalAddr() const = 0;
};

// Called on the reading thread when Read() reaches the server's close frame, after the messages that
// came before it and before the read fails (1005 and an empty text for a frame without a code).
using CloseHandler = std::function<void(int code, const std::string& text)>;

struct TlsOptions {
  // PEM certificates trusted besides the system's trust store (tests; empty in production).
  std::string extraCaPem;
};

struct DialOptions {
  // Limit for TCP connect, TLS and the upgrade together.
  std::chrono::milliseconds handshakeTimeout{30000};
  // Time the peer has to close the connection once the closing handshake began (a close frame was
  // sent and received, or the connection was failed); then the socket is closed.
  std::chrono::milliseconds closeTimeout{3000};
  // Largest message the peer may send.
  uint64_t maxMessageSize = 32ull << 20;
  // A write that moves no byte for this long fails ("write tcp ...: i/o timeout") and the connection
  // with it: a peer that stopped reading must not hold the table's commands for ever.
  std::chrono::milliseconds writeStallTimeout{10000};
  TlsOptions tls;
};

struct DialResult {
  std::shared_ptr<WsConnection> conn;
  common::Error err;
  int status = 0;         // the HTTP status when the server answered the upgrade with a response
  std::string body;       // the first 1024 bytes of that response's body
  common::Error bodyErr;  // set when not even those could be read (the body ended early)
};

// Opens a connection to a ws:// or wss:// URL with the given request headers. A stop of `token`
// abandons the attempt at once.
DialResult Dial(const std::string& url, const HeaderList& headers, CloseHandler onClose, const DialOptions& opts,
                std::stop_token token);

// Number of bytes of a refused upgrade's body that are kept.
inline constexpr size_t kRefusedBodyLimit = 1024;

}  // namespace driver
