// Beast/Asio live in this file only.
#include "driver/ws_conn.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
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
  std::string scheme = url.substr(0, sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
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
      self->finish(*st, Error());
    });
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
