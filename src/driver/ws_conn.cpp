// Beast/Asio live in this file only.
#include "driver/ws_conn.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/ascii.h"
#include "common/clock.h"
#include "driver/ws_conn_frames.h"
#include "logger/logger.h"

namespace driver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using common::Error;
using common::Errorf;

namespace {

// The shared I/O threads of every connection of the process.
class IoPool {
 public:
  IoPool() : guard_(net::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] {
        for (;;) {
          try {
            ioc_.run();
            return;
          } catch (const std::exception& e) {
            logger::Errorf("panic: WebSocket I/O, {}", e.what());
          } catch (...) {
            logger::Errorf("panic: WebSocket I/O");
          }
        }
      });
    }
  }
  ~IoPool() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  net::io_context& ioc() { return ioc_; }

 private:
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

IoPool& pool() {
  static IoPool p;
  return p;
}

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;  // host[:port] as written
  std::string target;      // path and query
};

bool parseUrl(const std::string& url, Url& u) {
  size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  const std::string scheme = common::AsciiLower(url.substr(0, sep));
  if (scheme == "ws")
    u.tls = false;
  else if (scheme == "wss")
    u.tls = true;
  else
    return false;
  std::string rest = url.substr(sep + 3);
  size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  size_t end = rest.find_first_of("/?");
  std::string authority = rest.substr(0, end);
  std::string target = end == std::string::npos ? std::string() : rest.substr(end);
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return false;
  std::string host, port;
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  if (port.empty()) port = u.tls ? "443" : "80";
  u.host = host;
  u.port = port;
  u.hostHeader = authority;
  u.target = target;
  return true;
}

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

const char* closeCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake error";
    default:
      return nullptr;
  }
}

// The failure of an opening handshake that got no usable answer.
std::string handshakeErrorText(const beast::error_code& ec) {
  if (ec == beast::http::error::end_of_stream || ec == net::error::eof) return "end of file";
  if (ec == beast::http::error::partial_message || ec == net::ssl::error::stream_truncated) {
    return "unexpected end of file";
  }
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category()) {
    return "malformed HTTP response: " + ec.message();
  }
  return ec.message();
}

std::string closeErrorText(int code, const std::string& text) {
  std::string s = "websocket: close " + std::to_string(code);
  if (const char* name = closeCodeName(code)) s += std::string(" (") + name + ")";
  if (!text.empty()) s += ": " + text;
  return s;
}

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Header names that the handshake owns.
bool reservedHeader(const std::string& lowerKey) {
  return lowerKey == "upgrade" || lowerKey == "connection" || lowerKey == "sec-websocket-key" ||
         lowerKey == "sec-websocket-version" || lowerKey == "sec-websocket-extensions";
}

using Strand = net::strand<net::io_context::executor_type>;

// The layer between the WebSocket stream and the byte stream under it (TCP or TLS): it shows every
// received byte to the frame scanner (text messages reach the WebSocket library as binary ones, see
// ws_conn_frames.h), and bounds the closing of the connection (see onTeardown).
template <class Next>
class FrameTap {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit FrameTap(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  InboundFrameScanner& scanner() noexcept { return scanner_; }

  // Called when the WebSocket library starts the teardown of the connection: a close frame was sent
  // and received, or the library failed the connection. It then waits for the peer to close.
  std::function<void()> onTeardown;
  // Set by the owner when it closed the connection because the peer did not close in time.
  bool closedByLimit = false;

  template <class MutableBuffers, class ReadHandler>
  auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
    return net::async_compose<ReadHandler, void(beast::error_code, std::size_t)>(ReadOp<MutableBuffers>{*this, buffers},
                                                                                 handler, next_);
  }

  // When the last write moved bytes (writes that stall fail the connection, see Session::write).
  std::chrono::steady_clock::time_point lastWrite{};

  template <class ConstBuffers, class WriteHandler>
  auto async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
    return net::async_compose<WriteHandler, void(beast::error_code, std::size_t)>(WriteOp<ConstBuffers>{*this, buffers},
                                                                                  handler, next_);
  }

 private:
  template <class ConstBuffers>
  struct WriteOp {
    FrameTap& tap;
    ConstBuffers buffers;
    bool started = false;
    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        tap.next_.async_write_some(buffers, std::move(self));
        return;
      }
      if (n > 0) tap.lastWrite = std::chrono::steady_clock::now();
      self.complete(ec, n);
    }
  };

  template <class MutableBuffers>
  struct ReadOp {
    FrameTap& tap;
    MutableBuffers buffers;
    bool started = false;
    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        tap.next_.async_read_some(buffers, std::move(self));
        return;
      }
      size_t left = n;
      for (auto it = net::buffer_sequence_begin(buffers); left > 0 && it != net::buffer_sequence_end(buffers); ++it) {
        net::mutable_buffer b = *it;
        size_t k = std::min(left, b.size());
        tap.scanner_.scan(static_cast<uint8_t*>(b.data()), k);
        left -= k;
      }
      self.complete(ec, n);
    }
  };

  Next next_;
  InboundFrameScanner scanner_;
};

template <class Next>
struct TeardownOp {
  FrameTap<Next>& tap;
  beast::role_type role;
  bool started = false;
  template <class Self>
  void operator()(Self& self, beast::error_code ec = {}) {
    if (!started) {
      started = true;
      using beast::websocket::async_teardown;
      async_teardown(role, tap.next_layer(), std::move(self));
      return;
    }
    // The peer did not close in time and the connection was closed here: the closing is over, and
    // the library reports the reason it closed for (the close frame, or its own failure).
    if (tap.closedByLimit) ec = {};
    self.complete(ec);
  }
};

template <class Next, class TeardownHandler>
void async_teardown(beast::role_type role, FrameTap<Next>& tap, TeardownHandler&& handler) {
  if (tap.onTeardown) tap.onTeardown();
  net::async_compose<TeardownHandler, void(beast::error_code)>(TeardownOp<Next>{tap, role}, handler, tap);
}

template <class Next>
void teardown(beast::role_type role, FrameTap<Next>& tap, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, tap.next_layer(), ec);
}

// ---- the connection after a plain upgrade ---------------------------------------------------------

// A ws:// connection once the upgrade is done: the thread that reads (the client's receive worker)
// parses the frames itself and waits in the kernel for its own socket, so a frame costs the one
// wake-up of the thread that handles it, and several frames that came while it was busy cost one read.
// Writes (messages, pong and close answers) go out whole under a lock on the thread that makes them.
// The results and texts are those of the WebSocket library's connection (see Session): the same
// answers to control frames, the same failures and close codes, the same closing limit and write
// stall limit. wss:// connections stay on the I/O pool (an OpenSSL connection must not be read and
// written from two threads at once).
class PlainConnection final : public WsConnection {
 public:
  struct Limits {
    uint64_t maxMessage = 0;
    std::chrono::milliseconds closeLimit{0};
    std::chrono::milliseconds writeStall{0};
  };

  PlainConnection(int fd, std::string local, std::string remote, std::string early, CloseHandler onClose, Limits limits)
      : fd_(fd),
        local_(std::move(local)),
        remote_(std::move(remote)),
        onClose_(std::move(onClose)),
        limits_(limits),
        frames_(limits.maxMessage) {
    // Reads block (a stop shuts the socket down, which ends them); writes and the closing wait poll.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    in_.resize(std::max(kReadChunk, early.size()));
    std::memcpy(in_.data(), early.data(), early.size());
    inEnd_ = early.size();
    uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, 0) != sizeof seed)
      seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    rng_ = seed | 1;
  }

  ~PlainConnection() override { ::close(fd_); }

  common::Result<WsMessage> Read() override {
    if (ended_) return {{}, opError("read", net::error::operation_aborted)};
    for (;;) {
      const uint8_t* p = in_.data() + inPos_;
      const InboundFrameReader::Event ev = frames_.next(p, in_.data() + inEnd_);
      inPos_ = static_cast<size_t>(p - in_.data());
      switch (ev) {
        case InboundFrameReader::Event::Message: {
          common::Result<WsMessage> m;
          m.value.type = frames_.messageType() == 1 ? scriptlib::TextMessage : scriptlib::BinaryMessage;
          m.value.data = std::move(frames_.message());
          return m;
        }
        case InboundFrameReader::Event::Ping:
          if (auto ec = sendControl(kOpPong, frames_.control())) return fail(ec);
          continue;
        case InboundFrameReader::Event::Pong:
          continue;
        case InboundFrameReader::Event::Close:
          return onCloseFrame();
        case InboundFrameReader::Event::Fault:
          return onFault(frames_.fault());
        case InboundFrameReader::Event::More:
          break;
      }
      if (auto ec = fill()) return fail(ec);
    }
  }

  Error Write(const common::Context& ctx, int type, std::span<const uint8_t> data) override {
    std::unique_lock lk(wrMu_);
    // One write at a time; a write that waits for its turn past its context fails the connection,
    // as it would if it had begun.
    if (Error waited = common::Wait(ctx, wrCv_, lk, [&] { return !writing_; })) {
      failed_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      return waited;
    }
    // As on the library's stream: a write after CloseNow finds no socket, one after the connection
    // failed or began to close is abandoned.
    if (aborted_.load()) return opError("write", net::error::bad_descriptor);
    if (failed_.load() || closing_.load()) return opError("write", net::error::operation_aborted);
    writing_ = true;
    lk.unlock();
    frameMessage(type == scriptlib::TextMessage ? kOpText : kOpBinary, data);
    bool stalled = false;
    Error waited;
    beast::error_code ec = sendOut(ctx, stalled, waited);
    if (out_.capacity() > (1u << 20)) out_ = {};  // a large message's buffer is not kept
    lk.lock();
    writing_ = false;
    wrCv_.notify_all();
    lk.unlock();
    if (waited) return ec || stalled ? waited : Error();
    if (stalled) return Errorf("write tcp {}->{}: i/o timeout", local_, remote_);
    if (ec) {
      failed_ = true;
      return opError("write", ec);
    }
    return Error();
  }

  bool MessageWaiting() override { return frames_.messageAt(in_.data() + inPos_, in_.data() + inEnd_); }

  Error CloseNow() override {
    if (!aborted_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);  // wakes a read or write in progress
    return Error();
  }

  const std::string& RemoteAddr() const override { return remote_; }
  const std::string& LocalAddr() const override { return local_; }

 private:
  static constexpr size_t kReadChunk = 16 * 1024;
  static constexpr size_t kFragment = 4096;  // a longer message is sent in frames of this size
  static constexpr uint8_t kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPong = 10;

  static beast::error_code sysError(int e) { return beast::error_code(e, boost::system::system_category()); }

  Error opError(const char* op, const beast::error_code& ec) const {
    return Errorf("{} tcp {}->{}: {}", op, local_, remote_, ec.message());
  }

  common::Result<WsMessage> fail(const beast::error_code& ec) {
    ended_ = true;
    failed_ = true;
    return {{}, opError("read", ec)};
  }

  // Reads more bytes after those kept (a part of a header or control frame).
  beast::error_code fill() {
    if (inPos_ == inEnd_) {
      inPos_ = inEnd_ = 0;
    } else if (inPos_ > 0 && in_.size() - inEnd_ < kReadChunk / 2) {
      std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
      inEnd_ -= inPos_;
      inPos_ = 0;
    }
    if (in_.size() - inEnd_ < kReadChunk / 2) in_.resize(inEnd_ + kReadChunk);
    for (;;) {
      if (aborted_.load() || failed_.load()) return net::error::operation_aborted;
      const ssize_t n = ::recv(fd_, in_.data() + inEnd_, in_.size() - inEnd_, 0);
      if (n > 0) {
        inEnd_ += static_cast<size_t>(n);
        return {};
      }
      if (aborted_.load() || failed_.load()) return net::error::operation_aborted;
      if (n == 0) return net::error::eof;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pfd{fd_, POLLIN, 0};
        ::poll(&pfd, 1, -1);
        continue;
      }
      return sysError(errno);
    }
  }

  // The server's close frame: answered with its code (1000 for a frame without one), then the server
  // has the closing limit to close its side.
  common::Result<WsMessage> onCloseFrame() {
    const int code = frames_.closeCode();
    const std::string reason = frames_.control();
    if (auto ec = sendClose(code == 0 ? 1000 : code)) return fail(ec);
    if (auto ec = teardown()) return fail(ec);
    ended_ = true;
    const int reported = code == 0 ? 1005 : code;
    if (onClose_) onClose_(reported, reason);
    return {{}, Error::New(closeErrorText(reported, reason))};
  }

  // A frame the server must not send fails the connection: a close frame with 1009 (too big) or 1002.
  common::Result<WsMessage> onFault(FrameFault f) {
    if (auto ec = sendClose(f == FrameFault::MessageTooBig ? 1009 : 1002)) return fail(ec);
    if (auto ec = teardown()) return fail(ec);
    return fail(faultCode(f));
  }

  static beast::error_code faultCode(FrameFault f) {
    switch (f) {
      case FrameFault::BadOpcode:
        return websocket::error::bad_opcode;
      case FrameFault::BadDataFrame:
        return websocket::error::bad_data_frame;
      case FrameFault::BadContinuation:
        return websocket::error::bad_continuation;
      case FrameFault::BadReservedBits:
        return websocket::error::bad_reserved_bits;
      case FrameFault::BadControlFragment:
        return websocket::error::bad_control_fragment;
      case FrameFault::BadControlSize:
        return websocket::error::bad_control_size;
      case FrameFault::BadMaskedFrame:
        return websocket::error::bad_masked_frame;
      case FrameFault::BadSize:
        return websocket::error::bad_size;
      case FrameFault::MessageTooBig:
        return websocket::error::message_too_big;
      case FrameFault::BadCloseSize:
        return websocket::error::bad_close_size;
      case FrameFault::BadCloseCode:
        return websocket::error::bad_close_code;
      case FrameFault::BadClosePayload:
        return websocket::error::bad_close_payload;
      case FrameFault::None:
        break;
    }
    return websocket::error::bad_opcode;
  }

  // Waits for the server to close its side after the close frames (reading and dropping what still
  // comes), at most the closing limit; then the socket is shut down whatever the server does.
  beast::error_code teardown() {
    const auto until = std::chrono::steady_clock::now() + limits_.closeLimit;
    char buf[2048];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (aborted_.load()) return net::error::operation_aborted;
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError(errno);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::shutdown(fd_, SHUT_RDWR);  // the server did not close in time: the closing is over
        return {};
      }
      pollfd pfd{fd_, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    }
    if (::shutdown(fd_, SHUT_WR) != 0) return sysError(errno);
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  // A pong or close answer of the reading thread, after the write in progress (as the library does).
  beast::error_code sendControl(uint8_t op, std::string_view payload) {
    std::unique_lock lk(wrMu_);
    wrCv_.wait(lk, [&] { return !writing_; });
    if (aborted_.load()) return net::error::bad_descriptor;
    if (failed_.load()) return net::error::operation_aborted;
    writing_ = true;
    lk.unlock();
    out_.clear();
    appendFrame(op, true, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    outAt_ = 0;
    bool stalled = false;
    const beast::error_code ec = sendAll(std::chrono::milliseconds(0), stalled);
    lk.lock();
    writing_ = false;
    wrCv_.notify_all();
    return ec;
  }

  beast::error_code sendClose(int code) {
    closing_ = true;
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return sendControl(kOpClose, std::string_view(payload, 2));
  }

  // The frames of a message into out_ (the writer's own).
  void frameMessage(uint8_t op, std::span<const uint8_t> data) {
    out_.clear();
    size_t at = 0;
    do {
      const size_t n = std::min(kFragment, data.size() - at);
      appendFrame(at == 0 ? op : 0, at + n == data.size(), data.data() + at, n);
      at += n;
    } while (at < data.size());
  }

  // One masked client frame (the writer's own).
  void appendFrame(uint8_t op, bool fin, const uint8_t* data, size_t n) {
    uint8_t head[14];
    size_t h = 0;
    head[h++] = static_cast<uint8_t>((fin ? 0x80 : 0) | op);
    if (n < 126) {
      head[h++] = static_cast<uint8_t>(0x80 | n);
    } else if (n <= 0xffff) {
      head[h++] = 0x80 | 126;
      head[h++] = static_cast<uint8_t>(n >> 8);
      head[h++] = static_cast<uint8_t>(n);
    } else {
      head[h++] = 0x80 | 127;
      for (int i = 7; i >= 0; --i) head[h++] = static_cast<uint8_t>(uint64_t(n) >> (8 * i));
    }
    uint32_t key = 0;
    while (key == 0) key = static_cast<uint32_t>(nextRandom() >> 32);
    uint8_t k[4];
    std::memcpy(k, &key, 4);
    std::memcpy(head + h, k, 4);
    h += 4;
    const size_t start = out_.size();
    out_.resize(start + h + n);
    std::memcpy(out_.data() + start, head, h);
    uint8_t* dst = out_.data() + start + h;
    for (size_t i = 0; i < n; ++i) dst[i] = data[i] ^ k[i & 3];
  }

  uint64_t nextRandom() {  // xorshift64*, seeded from the system's random source
    rng_ ^= rng_ >> 12;
    rng_ ^= rng_ << 25;
    rng_ ^= rng_ >> 27;
    return rng_ * 0x2545F4914F6CDD1Dull;
  }

  // Sends out_ from outAt_ until it is all sent, the socket is full (would_block) or a send fails
  // (the writer's own, writing_ set).
  beast::error_code sendSome() {
    while (outAt_ < out_.size()) {
      if (aborted_.load()) return net::error::operation_aborted;
      const ssize_t n = ::send(fd_, out_.data() + outAt_, out_.size() - outAt_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        outAt_ += static_cast<size_t>(n);
        continue;
      }
      if (aborted_.load()) return net::error::operation_aborted;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return net::error::would_block;
      return sysError(errno);
    }
    return {};
  }

  // Sends the rest of out_, waiting for room in the socket. With a stall limit, a send that moves no
  // byte for that long stops and sets `stalled`.
  beast::error_code sendAll(std::chrono::milliseconds stall, bool& stalled) {
    auto moved = std::chrono::steady_clock::now();
    for (;;) {
      const size_t before = outAt_;
      const beast::error_code ec = sendSome();
      if (ec != net::error::would_block) return ec;
      if (outAt_ != before) moved = std::chrono::steady_clock::now();
      int timeout = -1;
      if (stall.count() > 0) {
        const auto rest =
            std::chrono::ceil<std::chrono::milliseconds>(moved + stall - std::chrono::steady_clock::now());
        if (rest.count() <= 0) {
          stalled = true;
          failed_ = true;
          ::shutdown(fd_, SHUT_RDWR);  // fails the read as well, and so the connection
          return {};
        }
        timeout = static_cast<int>(std::min<int64_t>(rest.count(), 60000));
      }
      pollfd pfd{fd_, POLLOUT, 0};
      ::poll(&pfd, 1, timeout);
    }
  }

  // A message's frames: sent at once while the socket takes them; else the rest is sent by a helper
  // thread while the caller waits on its context, and a context that ends first cuts the write (the
  // connection fails with it) and sets `waited`.
  beast::error_code sendOut(const common::Context& ctx, bool& stalled, Error& waited) {
    outAt_ = 0;
    beast::error_code ec = sendSome();
    if (ec != net::error::would_block) return ec;
    struct Done {
      std::mutex mu;
      std::condition_variable_any cv;
      bool done = false;
    } d;
    std::thread helper;
    try {
      helper = std::thread([&] {
        ec = sendAll(limits_.writeStall, stalled);
        std::lock_guard dl(d.mu);
        d.done = true;
        d.cv.notify_all();
      });
    } catch (const std::system_error&) {
      return sendAll(limits_.writeStall, stalled);  // no thread to spare: the stall limit alone bounds it
    }
    {
      std::unique_lock dl(d.mu);
      waited = common::Wait(ctx, d.cv, dl, [&] { return d.done; });
      if (waited) {
        failed_ = true;
        ::shutdown(fd_, SHUT_RDWR);  // cuts the write; the connection fails with it
        d.cv.wait(dl, [&] { return d.done; });
      }
    }
    helper.join();
    return ec;
  }

  const int fd_;
  const std::string local_, remote_;
  const CloseHandler onClose_;
  const Limits limits_;

  // The reading thread's own.
  InboundFrameReader frames_;
  std::vector<uint8_t> in_;
  size_t inPos_ = 0, inEnd_ = 0;
  bool ended_ = false;  // the read failed: every later read fails at once

  std::mutex wrMu_;
  std::condition_variable_any wrCv_;
  bool writing_ = false;      // a write is in progress (guarded by wrMu_)
  std::vector<uint8_t> out_;  // the frames of the write in progress (its writer's own)
  size_t outAt_ = 0;          // bytes of out_ sent
  uint64_t rng_ = 1;          // the masks' source (its writer's own)

  std::atomic<bool> aborted_{false};  // CloseNow was called
  std::atomic<bool> failed_{false};   // a read or write failed
  std::atomic<bool> closing_{false};  // a close frame is being sent or was sent
};

// How far the reader runs ahead of the caller: a few frames, and never much memory (one frame of
// any allowed size is always read).
constexpr size_t kReadAheadFrames = 64;
constexpr size_t kReadAheadBytes = 1u << 20;

template <bool Tls>
class Session final : public WsConnection, public std::enable_shared_from_this<Session<Tls>> {
 public:
  using Next = FrameTap<std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>>;

  Session(Strand strand, std::shared_ptr<net::ssl::context> ssl)
      : strand_(strand),
        resolver_(strand),
        closeTimer_(strand),
        writeTimer_(strand),
        ssl_(std::move(ssl)),
        ws_(make()) {}

  // ---- dialing ----

  struct DialState {
    std::promise<DialResult> done;
    bool completed = false;
    Url url;
    HeaderList headers;
    DialOptions opts;
    CloseHandler onClose;
    websocket::response_type res;
  };

  void start(std::shared_ptr<DialState> st) {
    net::post(strand_, [self = this->shared_from_this(), st] {
      if (self->aborted_) return self->finish(*st, Error::New("context canceled"));
      self->resolver_.async_resolve(st->url.host, st->url.port,
                                    [self, st](beast::error_code ec, tcp::resolver::results_type results) {
                                      self->onResolve(st, ec, std::move(results));
                                    });
    });
  }

  // Abandons a dial in progress or closes an open connection (on the strand).
  void abort() {
    net::post(strand_, [self = this->shared_from_this()] {
      self->aborted_ = true;
      self->resolver_.cancel();
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

  // ---- WsConnection ----

  // Frames are read ahead on the strand while the caller works on earlier ones, so a busy caller
  // finds its next frame waiting instead of handing every read to the I/O thread and back.
  common::Result<WsMessage> Read() override {
    std::unique_lock lk(inMu_);
    if (inbox_.empty()) restartReaderLocked();
    inCv_.wait(lk, [&] { return !inbox_.empty(); });
    Inbound in = std::move(inbox_.front());
    inbox_.pop_front();
    if (!in.msg.err) inboxBytes_ -= in.msg.value.data.size();
    // The reader stopped at the high mark: start it again once half the inbox is taken.
    if (inbox_.size() <= kReadAheadFrames / 2 && inboxBytes_ <= kReadAheadBytes / 2) restartReaderLocked();
    lk.unlock();
    // A close frame is reported when the caller reaches it, after the frames that came before it.
    if (in.closeFrame && onClose_) onClose_(in.closeCode, in.closeText);
    return std::move(in.msg);
  }

  // The write is bounded by the stall limit (no byte moved for that long) and by the caller's context:
  // once it is cancelled or its deadline has passed, a write still pending is cut as a stalled one is
  // (the socket is closed, and the connection fails with it), and the context's error is returned.
  Error Write(const common::Context& ctx, int type, std::span<const uint8_t> data) override {
    struct Done {
      std::mutex mu;
      std::condition_variable_any cv;
      bool done = false;
      Error err;
    };
    auto d = std::make_shared<Done>();
    net::post(strand_, [self = this->shared_from_this(), d, type, data] {
      self->ws_.text(type == scriptlib::TextMessage);
      self->ws_.next_layer().lastWrite = std::chrono::steady_clock::now();
      self->writing_ = true;
      self->armWriteStall();
      self->ws_.async_write(net::buffer(data.data(), data.size()), [self, d](beast::error_code ec, std::size_t) {
        self->writing_ = false;
        self->writeTimer_.cancel();
        Error err;
        if (ec && self->writeStalled_)
          err = Errorf("write tcp {}->{}: i/o timeout", self->local_, self->remote_);
        else if (ec)
          err = self->opError("write", ec);
        {
          std::lock_guard lk(d->mu);
          d->err = std::move(err);
          d->done = true;
        }
        d->cv.notify_all();
      });
    });
    std::unique_lock lk(d->mu);
    const Error waited = common::Wait(ctx, d->cv, lk, [&] { return d->done; });
    if (!waited) return d->err;
    // `data` is the caller's until the write has ended: cut it, then wait for its end.
    net::post(strand_, [self = this->shared_from_this()] {
      if (!self->writing_) return;  // it ended meanwhile
      beast::error_code ignored;
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      if (sock.is_open()) sock.close(ignored);
    });
    d->cv.wait(lk, [&] { return d->done; });
    return d->err ? waited : Error();
  }

  bool MessageWaiting() override {
    std::lock_guard lk(inMu_);
    return !inbox_.empty() && !inbox_.front().msg.err;
  }

  Error CloseNow() override {
    std::promise<Error> p;
    auto f = p.get_future();
    net::post(strand_, [self = this->shared_from_this(), &p] {
      self->aborted_ = true;
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      if (sock.is_open()) sock.close(ec);
      if (ec)
        p.set_value(Errorf("close tcp {}->{}: {}", self->local_, self->remote_, ec.message()));
      else
        p.set_value(Error());
    });
    return f.get();
  }

  const std::string& RemoteAddr() const override { return remote_; }
  const std::string& LocalAddr() const override { return local_; }

 private:
  // While a write is pending (strand only): once no byte has moved for the stall limit, the socket is
  // closed, which fails the write, the reads after it, and so the connection.
  void armWriteStall() {
    if (writeStall_.count() <= 0) return;
    writeTimer_.expires_at(ws_.next_layer().lastWrite + writeStall_);
    writeTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || !self->writing_) return;
      if (std::chrono::steady_clock::now() < self->ws_.next_layer().lastWrite + self->writeStall_)
        return self->armWriteStall();
      self->writeStalled_ = true;
      beast::error_code ignored;
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      if (sock.is_open()) sock.close(ignored);
    });
  }

  websocket::stream<Next> make() {
    if constexpr (Tls)
      return websocket::stream<Next>(strand_, *ssl_);
    else
      return websocket::stream<Next>(strand_);
  }

  // Starts the reader when it is idle (inMu_ held).
  void restartReaderLocked() {
    if (!readerIdle_ || readerEnded_) return;
    readerIdle_ = false;
    net::post(strand_, [self = this->shared_from_this()] { self->readNext(); });
  }

  // On the strand: reads one message into the inbox, then the next while there is room.
  void readNext() {
    rdVec_.clear();
    rdBuf_.emplace(rdVec_, maxMessage_);
    ws_.async_read(*rdBuf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      Inbound in;
      if (ec) {
        in.msg.err = self->readError(ec);
        if (ec == websocket::error::closed && self->closeFrameSeen_) {
          in.closeFrame = true;
          in.closeCode = self->closeCode();
          in.closeText = self->reasonText();
        }
      } else {
        int type = self->ws_.next_layer().scanner().takeMessageType();
        in.msg.value.type = type != 0 ? type : (self->ws_.got_text() ? 1 : 2);
        in.msg.value.data = std::move(self->rdVec_);
      }
      self->rdBuf_.reset();
      self->rdVec_ = {};
      bool more = false;
      {
        std::lock_guard lk(self->inMu_);
        if (in.msg.err)
          self->readerEnded_ = true;
        else
          self->inboxBytes_ += in.msg.value.data.size();
        self->inbox_.push_back(std::move(in));
        more = !self->readerEnded_ && self->inbox_.size() < kReadAheadFrames && self->inboxBytes_ < kReadAheadBytes;
        if (!more) self->readerIdle_ = true;
        self->inCv_.notify_one();
      }
      if (more) self->readNext();
    });
  }

  void finish(DialState& st, Error err) {
    if (st.completed) return;
    st.completed = true;
    DialResult r;
    r.err = std::move(err);
    if (!r.err) r.conn = this->shared_from_this();
    st.done.set_value(std::move(r));
  }

  Error opError(const char* op, const beast::error_code& ec) {
    if (ec == websocket::error::closed) return Error::New(closeErrorText(closeCode(), reasonText()));
    return Errorf("{} tcp {}->{}: {}", op, local_, remote_, ec.message());
  }
  Error readError(const beast::error_code& ec) { return opError("read", ec); }

  std::string reasonText() {
    const auto& r = ws_.reason().reason;
    return std::string(r.data(), r.size());
  }

  int closeCode() {
    int code = ws_.reason().code;
    return code == 0 ? 1005 : code;
  }

  void onResolve(std::shared_ptr<DialState> st, beast::error_code ec, tcp::resolver::results_type results) {
    if (aborted_) return finish(*st, Error::New("context canceled"));
    if (ec) return finish(*st, Errorf("dial tcp: lookup {}: {}", st->url.host, ec.message()));
    auto& tcpStream = beast::get_lowest_layer(ws_);
    tcpStream.expires_after(st->opts.handshakeTimeout);
    tcpStream.async_connect(results,
                            [self = this->shared_from_this(), st](beast::error_code ec, const tcp::endpoint& ep) {
                              self->onConnect(st, ec, ep);
                            });
  }

  void onConnect(std::shared_ptr<DialState> st, beast::error_code ec, const tcp::endpoint& ep) {
    if (aborted_) return finish(*st, Error::New("context canceled"));
    if (ec) {
      return finish(*st, Errorf("dial tcp {}:{}: {}", st->url.host, st->url.port,
                                ec == beast::error::timeout ? std::string("i/o timeout") : ec.message()));
    }
    beast::error_code ignored;
    remote_ = endpointText(ep);
    local_ = endpointText(beast::get_lowest_layer(ws_).socket().local_endpoint(ignored));
    if constexpr (Tls) {
      auto& ssl = ws_.next_layer().next_layer();
      if (!isIpLiteral(st->url.host) && !SSL_set_tlsext_host_name(ssl.native_handle(), st->url.host.c_str())) {
        return finish(*st, Error::New("tls: cannot set the server name"));
      }
      ssl.set_verify_mode(net::ssl::verify_peer);
      // OpenSSL checks the name itself, so that a mismatch is reported as such (the verify result).
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl.native_handle());
      int named = isIpLiteral(st->url.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, st->url.host.c_str())
                                            : X509_VERIFY_PARAM_set1_host(param, st->url.host.c_str(), 0);
      if (named != 1) return finish(*st, Error::New("tls: cannot set the server name to verify"));
      ssl.async_handshake(net::ssl::stream_base::client, [self = this->shared_from_this(), st](beast::error_code ec) {
        if (self->aborted_) return self->finish(*st, Error::New("context canceled"));
        if (ec) return self->finish(*st, Errorf("tls: {}", self->tlsErrorText(ec)));
        self->upgrade(st);
      });
    } else {
      upgrade(st);
    }
  }

  // Once the closing handshake is under way (a close frame was sent and received, or the connection
  // was failed), the peer has a short time to close its side; then the socket is closed whatever the
  // peer does, so that the pending read ends and the client reconnects.
  void armCloseLimit() {
    closeTimer_.expires_after(closeLimit_);
    closeTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->ws_.next_layer().closedByLimit = true;
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  std::string tlsErrorText(const beast::error_code& ec) {
    std::string s = ec.message();
    if constexpr (Tls) {
      long v = SSL_get_verify_result(ws_.next_layer().next_layer().native_handle());
      if (v != X509_V_OK) s += std::string(" (") + X509_verify_cert_error_string(v) + ")";
    }
    return s;
  }

  void upgrade(std::shared_ptr<DialState> st) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t;
    t.handshake_timeout = st->opts.handshakeTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(st->opts.maxMessageSize);
    maxMessage_ = st->opts.maxMessageSize;
    std::string host = st->url.hostHeader;
    HeaderList extra;
    for (const auto& [k, v] : st->headers) {
      std::string lk = common::AsciiLower(k);
      if (reservedHeader(lk)) return finish(*st, Errorf("websocket: duplicate header not allowed: {}", k));
      if (lk == "host")
        host = v;
      else
        extra.emplace_back(k, v);
    }
    ws_.set_option(websocket::stream_base::decorator([extra = std::move(extra)](websocket::request_type& req) {
      // Configured headers replace the defaults of the same name; repeated keys keep every value.
      for (const auto& [k, v] : extra) req.erase(k);
      for (const auto& [k, v] : extra) req.insert(k, v);
    }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) closeFrameSeen_ = true;
    });
    onClose_ = st->onClose;
    closeLimit_ = st->opts.closeTimeout;
    writeStall_ = st->opts.writeStallTimeout;
    ws_.next_layer().onTeardown = [this] { armCloseLimit(); };
    if constexpr (!Tls) ws_.next_layer().scanner().keepEarlyFrames();
    ws_.async_handshake(st->res, host, st->url.target, [self = this->shared_from_this(), st](beast::error_code ec) {
      if (self->aborted_) return self->finish(*st, Error::New("context canceled"));
      // A refusal: the server answered with a status of its own. The WebSocket library's own errors
      // come only from a response it has read; without one (closed, garbage, time-out) the response
      // object holds a status the library put there in advance, and the error itself is told.
      const bool answered = ec.category() == websocket::make_error_code(websocket::error::closed).category();
      if (ec && answered && st->res.result_int() != 101) {
        if (!st->completed) {
          st->completed = true;
          DialResult r;
          r.err = Error::New("websocket: bad handshake");
          r.status = static_cast<int>(st->res.result_int());
          const std::string& body = st->res.body();
          r.body = body.substr(0, std::min(body.size(), kRefusedBodyLimit));
          st->done.set_value(std::move(r));
        }
        return;
      }
      // A refusal whose body the library could not read whole (it ended early, is larger than the
      // library takes, or never ends): its status and the first bytes of its body all the same.
      const InboundFrameScanner& scanner = self->ws_.next_layer().scanner();
      if (ec && !scanner.refusedHead().empty() && !st->completed) {
        RefusedAnswer a = ReadRefusedAnswer(scanner.refusedHead(), scanner.refusedRest(), kRefusedBodyLimit);
        if (a.status != 0) {
          st->completed = true;
          DialResult r;
          r.err = Error::New("websocket: bad handshake");
          r.status = a.status;
          if (a.readable)
            r.body = std::move(a.body);
          else
            r.bodyErr = Error::New("unexpected EOF");
          st->done.set_value(std::move(r));
          return;
        }
      }
      if (ec) return self->finish(*st, Errorf("websocket: handshake: {}", handshakeErrorText(ec)));
      websocket::stream_base::timeout t;
      t.handshake_timeout = st->opts.handshakeTimeout;  // also bounds the closing handshake
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      self->ws_.set_option(t);
      if constexpr (!Tls) return self->takeOver(*st);
      self->finish(*st, Error());
    });
  }

  // A plain connection leaves the library after the upgrade: the socket, with the frames that came
  // with the answer, goes to the reader of its own (see PlainConnection).
  void takeOver(DialState& st) {
    if (st.completed) return;
    std::string early = ws_.next_layer().scanner().takeEarlyFrames();
    beast::error_code ec;
    const int fd = beast::get_lowest_layer(ws_).socket().release(ec);
    if (ec) return finish(st, Errorf("websocket: handshake: {}", ec.message()));
    st.completed = true;
    DialResult r;
    r.conn = std::make_shared<PlainConnection>(fd, local_, remote_, std::move(early), onClose_,
                                               PlainConnection::Limits{maxMessage_, closeLimit_, writeStall_});
    st.done.set_value(std::move(r));
  }

  Strand strand_;
  tcp::resolver resolver_;
  net::steady_timer closeTimer_;
  std::chrono::milliseconds closeLimit_{0};
  net::steady_timer writeTimer_;
  std::chrono::milliseconds writeStall_{0};
  bool writing_ = false;       // strand only
  bool writeStalled_ = false;  // strand only
  std::shared_ptr<net::ssl::context> ssl_;
  websocket::stream<Next> ws_;
  bool aborted_ = false;  // strand only
  std::string remote_, local_;
  CloseHandler onClose_;
  uint64_t maxMessage_ = 0;
  common::Bytes rdVec_;  // strand only
  std::optional<net::dynamic_vector_buffer<uint8_t, std::allocator<uint8_t>>> rdBuf_;
  bool closeFrameSeen_ = false;  // strand only

  // Frames read ahead, oldest first; an error ends the inbox.
  struct Inbound {
    common::Result<WsMessage> msg;
    bool closeFrame = false;  // the error is the answer to the server's close frame
    int closeCode = 0;
    std::string closeText;
  };
  std::mutex inMu_;
  std::condition_variable inCv_;
  std::deque<Inbound> inbox_;  // guarded by inMu_
  size_t inboxBytes_ = 0;      // guarded by inMu_
  bool readerIdle_ = true;     // no read in flight or scheduled (guarded by inMu_)
  bool readerEnded_ = false;   // a read failed; no more reads (guarded by inMu_)
};

std::shared_ptr<net::ssl::context> makeTlsContext(const TlsOptions& opts, Error& err) {
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) {
    err = Errorf("tls: cannot load the system trust store: {}", ec.message());
    return nullptr;
  }
  ctx->set_verify_mode(net::ssl::verify_peer);
  if (!opts.extraCaPem.empty()) {
    ctx->add_certificate_authority(net::buffer(opts.extraCaPem), ec);
    if (ec) {
      err = Errorf("tls: cannot add the certificate authority: {}", ec.message());
      return nullptr;
    }
  }
  return ctx;
}

template <bool Tls>
DialResult dial(const Url& url, const HeaderList& headers, CloseHandler onClose, const DialOptions& opts,
                std::stop_token token) {
  std::shared_ptr<net::ssl::context> ssl;
  if constexpr (Tls) {
    Error err;
    ssl = makeTlsContext(opts.tls, err);
    if (err) return DialResult{nullptr, err, 0, {}, {}};
  }
  auto session = std::make_shared<Session<Tls>>(net::make_strand(pool().ioc()), std::move(ssl));
  auto st = std::make_shared<typename Session<Tls>::DialState>();
  st->url = url;
  st->headers = headers;
  st->opts = opts;
  st->onClose = std::move(onClose);
  auto f = st->done.get_future();
  session->start(st);
  {
    std::stop_callback cancel(token, [&session] { session->abort(); });
    f.wait();
  }
  return f.get();
}

}  // namespace

DialResult Dial(const std::string& url, const HeaderList& headers, CloseHandler onClose, const DialOptions& opts,
                std::stop_token token) {
  if (Error e = CheckHandshakeText(url, headers)) return DialResult{nullptr, e, 0, {}, {}};
  Url u;
  if (!parseUrl(url, u)) return DialResult{nullptr, Error::New("malformed ws or wss URL"), 0, {}, {}};
  if (u.tls) return dial<true>(u, headers, std::move(onClose), opts, std::move(token));
  return dial<false>(u, headers, std::move(onClose), opts, std::move(token));
}

}  // namespace driver
