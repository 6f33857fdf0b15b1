#include "test_server.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/wait.h"

namespace drvtest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Names are compared without regard to case, as HTTP requires. A header that occurs several times
// yields one entry for each, in the order received, and an absent one yields an empty list.
std::vector<std::string> ServerConn::header(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers()) {
    if (beast::iequals(k, name)) out.push_back(v);
  }
  return out;
}

namespace {

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
};

template <bool Tls>
class Session final : public ServerConn, public std::enable_shared_from_this<Session<Tls>> {
 public:
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  Session(tcp::socket sock, net::ssl::context* ssl) : ws_(make(std::move(sock), ssl)) {}

  // Goes through the TLS handshake if there is one, the HTTP request and the WebSocket accept.
  // onAccepted is called only when all have succeeded; a failure at any step just marks the
  // session as gone.
  template <typename Done>
  void run(Done onAccepted) {
    auto self = this->shared_from_this();
    if constexpr (Tls) {
      ws_.next_layer().async_handshake(net::ssl::stream_base::server, [self, onAccepted](beast::error_code ec) {
        if (ec) return self->ended();
        self->readRequest(onAccepted);
      });
    } else {
      readRequest(onAccepted);
    }
  }

  const std::string& target() const override { return target_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const override { return headers_; }
  std::string remoteAddr() const override { return remote_; }

  // Beast allows one write at a time, so a write is started only when the queue was empty before.
  // Of three quick sends, the first starts writing and the other two are picked up by writeNext as
  // each write completes.
  void send(int type, std::string data) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), type, data = std::move(data)]() mutable {
      self->outbox_.emplace_back(type, std::move(data));
      if (self->outbox_.size() == 1) self->writeNext();
    });
  }
  void sendClose(int code, std::string reason) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason] {
      websocket::close_reason cr;
      // Code 0 sends a close frame without code or reason; the reason argument is then ignored.
      if (code != 0) {
        cr.code = static_cast<websocket::close_code>(code);
        cr.reason = reason;
      }
      self->ws_.async_close(cr, [self](beast::error_code) { self->noteClose(); });
    });
  }
  // A control frame carries at most 125 bytes, so the payload must not be longer. The client's
  // answer is collected by waitPong.
  void ping(std::string payload) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), payload] {
      self->ws_.async_ping(websocket::ping_data(payload.c_str()), [self](beast::error_code) {});
    });
  }
  // Closes the TCP socket without a closing handshake. The pending read then fails, and that marks
  // the session as gone.
  void drop() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

  bool next(Frame& out, std::chrono::milliseconds timeout) override {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, testsupport::Scaled(timeout), [&] { return !inbox_.empty(); })) return false;
    out = std::move(inbox_.front());
    inbox_.pop_front();
    return true;
  }
  std::optional<std::string> waitPong(std::chrono::milliseconds timeout) override {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, testsupport::Scaled(timeout), [&] { return !pongs_.empty(); })) return std::nullopt;
    std::string p = pongs_.front();
    pongs_.pop_front();
    return p;
  }
  std::optional<int> waitCloseAnswer(std::chrono::milliseconds timeout) override {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, testsupport::Scaled(timeout), [&] { return closeAnswer_.has_value(); })) return std::nullopt;
    return closeAnswer_;
  }
  bool waitGone(std::chrono::milliseconds timeout) override {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, testsupport::Scaled(timeout), [&] { return gone_; });
  }

  void shutdown() { drop(); }

 private:
  static websocket::stream<Next> make(tcp::socket sock, net::ssl::context* ssl) {
    if constexpr (Tls)
      return websocket::stream<Next>(beast::tcp_stream(std::move(sock)), *ssl);
    else
      return websocket::stream<Next>(beast::tcp_stream(std::move(sock)));
  }

  // The upgrade request is read here, not by the WebSocket accept, so that its target and headers
  // can be kept for the test.
  template <typename Done>
  void readRequest(Done onAccepted) {
    auto self = this->shared_from_this();
    beast::error_code ignored;
    auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ignored);
    remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    http::async_read(ws_.next_layer(), buf_, req_, [self, onAccepted](beast::error_code ec, std::size_t) {
      if (ec) return self->ended();
      self->target_ = std::string(self->req_.target());
      for (const auto& f : self->req_)
        self->headers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
      // The session owns the stream and the stream owns this callback, so a shared_ptr here would
      // be a cycle that keeps the session alive for good. The callback runs on the io thread
      // during reads, hence the lock before pongs_ is touched.
      self->ws_.control_callback([w = std::weak_ptr<Session>(self)](websocket::frame_type kind, beast::string_view p) {
        auto s = w.lock();
        if (!s || kind != websocket::frame_type::pong) return;
        std::lock_guard l(s->mu_);
        s->pongs_.emplace_back(p);
        s->cv_.notify_all();
      });
      // The accept takes the request already read, since those bytes are no longer on the socket.
      // onAccepted comes before the first read, so the session is handed out before any frame
      // reaches its inbox.
      self->ws_.async_accept(self->req_, [self, onAccepted](beast::error_code ec) {
        if (ec) return self->ended();
        onAccepted(self);
        self->readNext();
      });
    });
  }

  // Keeps one read pending until the first error, which includes a close by the client. Beast
  // answers pings and close frames only while a read is in progress, so the loop matters even to a
  // test that expects no data.
  void readNext() {
    auto self = this->shared_from_this();
    ws_.async_read(rd_, [self](beast::error_code ec, std::size_t) {
      if (ec) {
        // The close code is recorded before gone_ is set, so a test that has seen waitGone succeed
        // finds the code already there.
        self->noteClose();
        return self->ended();
      }
      {
        std::lock_guard l(self->mu_);
        self->inbox_.push_back(Frame{self->ws_.got_text() ? 1 : 2, beast::buffers_to_string(self->rd_.data())});
        self->cv_.notify_all();
      }
      // Without this the next message would be appended to the one just delivered.
      self->rd_.consume(self->rd_.size());
      self->readNext();
    });
  }

  // The message stays at the front of the queue until its write completes, because the write
  // refers to the string in place; appending to a deque does not move it. The text flag is set
  // anew for each message, as types may alternate. After an error the rest of the queue is not
  // written.
  void writeNext() {
    auto self = this->shared_from_this();
    ws_.text(outbox_.front().first == 1);
    ws_.async_write(net::buffer(outbox_.front().second), [self](beast::error_code ec, std::size_t) {
      self->outbox_.pop_front();
      if (!ec && !self->outbox_.empty()) self->writeNext();
    });
  }

  // Records the code of the client's close frame, once one arrived.
  void noteClose() {
    std::lock_guard l(mu_);
    // The first value is kept. A stream that is no longer open without a known code gives 0, so a
    // waiting test gets an answer in that case as well.
    if (!closeAnswer_ && (ws_.reason().code != 0 || !ws_.is_open())) closeAnswer_ = static_cast<int>(ws_.reason().code);
    cv_.notify_all();
  }

  // Called when a step of the handshake or a read fails. gone_ is never reset.
  void ended() {
    std::lock_guard l(mu_);
    gone_ = true;
    cv_.notify_all();
  }

  websocket::stream<Next> ws_;
  beast::flat_buffer buf_, rd_;
  http::request<http::string_body> req_;
  std::string target_, remote_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::deque<std::pair<int, std::string>> outbox_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> inbox_;
  std::deque<std::string> pongs_;
  std::optional<int> closeAnswer_;
  bool gone_ = false;
};

}  // namespace

// State shared by the io thread and the test. mu guards conns, all and the two counters, while raw
// belongs to the io thread. conns holds the sessions that waitConn has yet to hand out; all keeps
// every accepted one so that the destructor can drop it. ioc is declared before everything that
// uses it, so it is also destroyed after them.
struct TestServer::Impl {
  ServerOptions opts;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<net::ssl::context> ssl;
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<ServerConn>> conns;
  std::vector<std::shared_ptr<ServerConn>> all;
  std::vector<std::shared_ptr<tcp::socket>> raw;  // refused and silent connections
  int accepted = 0, refused = 0;

  // Starts itself again after each connection and stops at the first error, which is how closing
  // the acceptor ends it. The count is of TCP connections, so it includes silent and refused ones.
  void acceptNext() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;
      {
        std::lock_guard l(mu);
        ++accepted;
      }
      serve(std::move(sock));
      acceptNext();
    });
  }

  void serve(tcp::socket sock) {
    if (opts.mode == Mode::Silent) {
      // Keeping the socket open without reading leaves the client waiting for its handshake;
      // letting it go out of scope would close the connection at once.
      raw.push_back(std::make_shared<tcp::socket>(std::move(sock)));
      return;
    }
    if (opts.mode == Mode::Refuse) {
      auto s = std::make_shared<tcp::socket>(std::move(sock));
      raw.push_back(s);
      auto buf = std::make_shared<beast::flat_buffer>();
      auto req = std::make_shared<http::request<http::string_body>>();
      // The lambda holds the socket, the buffer and the request because the read refers to them
      // until it completes; the write below holds the response for the same reason.
      http::async_read(*s, *buf, *req, [this, s, buf, req](beast::error_code ec, std::size_t) {
        if (ec) return;
        // The 11 stands for HTTP/1.1.
        auto res =
            std::make_shared<http::response<http::string_body>>(static_cast<http::status>(opts.refuseStatus), 11);
        res->set(http::field::content_type, "text/plain");
        res->body() = opts.refuseBody;
        // Sets Content-Length from the body, so it has to follow the assignment.
        res->prepare_payload();
        http::async_write(*s, *res, [this, s, res](beast::error_code, std::size_t) {
          {
            std::lock_guard l(mu);
            // Counted when the reply's write has finished, not when the request arrives.
            ++refused;
          }
          beast::error_code ignored;
          // Only the sending side is shut down: the client gets the whole reply and then the end
          // of the stream, while the socket itself stays in raw until the server is destroyed.
          s->shutdown(tcp::socket::shutdown_send, ignored);
        });
      });
      return;
    }
    // Runs on the io thread. Capturing this is enough, since the destructor joins that thread
    // before Impl goes away.
    auto onAccepted = [this](std::shared_ptr<ServerConn> c) {
      std::lock_guard l(mu);
      conns.push_back(c);
      all.push_back(c);
      cv.notify_all();
    };
    if (opts.tls)
      std::make_shared<Session<true>>(std::move(sock), ssl.get())->run(onAccepted);
    else
      std::make_shared<Session<false>>(std::move(sock), nullptr)->run(onAccepted);
  }
};

TestServer::TestServer(ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  if (impl_->opts.tls) {
    impl_->ssl = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(net::buffer(impl_->opts.certPem));
    impl_->ssl->use_private_key(net::buffer(impl_->opts.keyPem), net::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, so servers can exist side by side; port() reads
  // back the one chosen.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // The first accept must be pending before the thread starts, because run() returns as soon as
  // the context has no work.
  impl_->acceptNext();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// Drops the sessions, closes the sockets, stops the context and joins the thread, in that order.
// drop only posts, so holding mu while calling it cannot block the io thread for long.
TestServer::~TestServer() {
  {
    std::lock_guard l(impl_->mu);
    for (auto& c : impl_->all) c->drop();
  }
  std::promise<void> closed;
  // The acceptor and raw are in use on the io thread, so they are closed there. closed may be
  // captured by reference because the destructor waits for it.
  net::post(impl_->ioc, [this, &closed] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& s : impl_->raw) s->close(ec);
    closed.set_value();
  });
  // stop() can leave posted handlers unrun, so it has to wait for this one; the drops were posted
  // earlier and have run by then.
  closed.get_future().wait();
  impl_->ioc.stop();
  impl_->thread.join();
}

uint16_t TestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestServer::url(const std::string& path) const {
  return std::string(impl_->opts.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + path;
}

std::shared_ptr<ServerConn> TestServer::waitConn(std::chrono::milliseconds timeout) {
  std::unique_lock l(impl_->mu);
  if (!impl_->cv.wait_for(l, testsupport::Scaled(timeout), [&] { return !impl_->conns.empty(); })) return nullptr;
  auto c = impl_->conns.front();
  impl_->conns.pop_front();
  return c;
}

int TestServer::accepted() const {
  std::lock_guard l(impl_->mu);
  return impl_->accepted;
}

int TestServer::refused() const {
  std::lock_guard l(impl_->mu);
  return impl_->refused;
}

namespace {

// A certificate for the names, signed by `caCert`/`caKey`, or self-signed (and a CA) without them.
Cert makeCert(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips, bool expired, X509* caCert,
              EVP_PKEY* caKey) {
  // The certificate gets a fresh P-256 key. With no CA given, the same key also signs it.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen");
  X509* x = X509_new();
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), caCert ? 2 : 1);
  // Valid from an hour ago until tomorrow, which tolerates a small clock difference; an expired
  // one ran from two days ago to one day ago.
  X509_gmtime_adj(X509_getm_notBefore(x), expired ? -2 * 24 * 3600 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), expired ? -24 * 3600 : 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  // The two subjects differ on purpose: if an issued certificate had its CA's name, issuer and
  // subject would match and it would look self-signed.
  const char* cn = caCert ? "driver test server" : "driver test";
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, caCert ? X509_get_subject_name(caCert) : name);
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, caCert ? caCert : x, x, nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> exts{
      {NID_basic_constraints, caCert ? "critical,CA:FALSE" : "critical,CA:TRUE"}};
  // Without names the extension is left out, since an empty list is no valid value for it.
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  for (auto [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(x, caKey ? caKey : key, EVP_sha256());
  Cert c;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  // p points into the BIO's own memory, so the text must be copied before BIO_free. The same holds
  // for the key below, which is written without a passphrase.
  long n = BIO_get_mem_data(b, &p);
  c.certPem.assign(p, static_cast<size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &p);
  c.keyPem.assign(p, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

}  // namespace

// The certificate is marked as a CA, so the result can be passed to MakeIssued as well as being
// served directly.
Cert MakeSelfSigned(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) {
  return makeCert(dnsNames, ips, false, nullptr, nullptr);
}

Cert MakeIssued(const Cert& ca, const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips,
                bool expired) {
  // Turns the CA's PEM texts back into OpenSSL objects. These do not refer to the BIO, so it can
  // be freed right after each read; the objects themselves are freed once makeCert has used them.
  BIO* b = BIO_new_mem_buf(ca.certPem.data(), static_cast<int>(ca.certPem.size()));
  X509* caCert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(ca.keyPem.data(), static_cast<int>(ca.keyPem.size()));
  EVP_PKEY* caKey = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (caCert == nullptr || caKey == nullptr) throw std::runtime_error("MakeIssued: unreadable CA");
  Cert c = makeCert(dnsNames, ips, expired, caCert, caKey);
  X509_free(caCert);
  EVP_PKEY_free(caKey);
  return c;
}

// ---- RawServer -------------------------------------------------------------------------------------

std::string ServerFrame(int opcode, std::string_view payload, bool fin) {
  // Frames sent by a server carry no mask, so the payload follows the length directly. The opcode
  // and the length are not checked against each other, which lets a test build frames that a
  // regular server would not send.
  std::string f;
  // The top bit marks the final fragment: a complete text frame, opcode 1, starts with 0x81.
  f += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f));
  // The length takes the shortest of three forms: up to 125 in the second byte itself, up to 65535
  // as 126 plus two bytes, and above that as 127 plus eight, high byte first. A payload of 300
  // bytes gives 126, 0x01, 0x2c.
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((uint64_t{payload.size()} >> (8 * i)) & 0xff);
  }
  f += payload;
  return f;
}

// Takes ownership of the descriptor, which close or the destructor releases.
RawConn::RawConn(int fd) : fd_(fd) {}
RawConn::~RawConn() { close(); }

// Setting fd_ to -1 makes a second call harmless, so a test may close early and leave the rest to
// the destructor.
void RawConn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Reads until `in_` holds at least n bytes; false on time-out or end of connection.
bool RawConn::fill(size_t n, std::chrono::steady_clock::time_point until) {
  // One recv may bring more than was asked for; the surplus stays in in_ for the next call. An
  // interrupted or timed-out poll goes round again, and the check of the time left ends the loop.
  while (in_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
    if (k <= 0) return false;
    in_.append(buf, static_cast<size_t>(k));
  }
  return true;
}

std::string RawConn::readRequest(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + testsupport::Scaled(timeout);
  size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(in_.size() + 1, until)) return {};
  }
  std::string head = in_.substr(0, end + 4);
  in_.erase(0, end + 4);
  return head;
}

// Expects a head as readRequest returns it, with every line ending in CRLF. extra goes out in the
// same write as the response, so frames can reach the client together with the end of the
// handshake.
void RawConn::acceptUpgrade(const std::string& request, std::string_view extra) {
  std::string key;
  for (size_t pos = 0; pos < request.size();) {
    size_t eol = request.find("\r\n", pos);
    std::string line = request.substr(pos, eol - pos);
    pos = eol + 2;
    // 18 is the length of the header's name with its colon; the name is matched without regard to
    // case and the blanks before the value are removed.
    if (line.size() > 18 && beast::iequals(line.substr(0, 18), "Sec-WebSocket-Key:")) {
      key = line.substr(18);
      key.erase(0, key.find_first_not_of(' '));
    }
  }
  // The WebSocket standard derives the accept value from the client's key followed by this fixed
  // text: the SHA-1 digest in base64. The 20 digest bytes become 28 characters, well within the
  // 64-byte buffer.
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char accept[64];
  int n = EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  std::string res =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      std::string(reinterpret_cast<char*>(accept), static_cast<size_t>(n)) + "\r\n\r\n";
  res += extra;
  write(res);
}

// send may take only part of the bytes, so it is repeated for the rest. MSG_NOSIGNAL turns a write
// to a closed connection into an error instead of a SIGPIPE that would end the test process.
// Errors are not reported to the caller.
void RawConn::write(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    ssize_t k = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (k <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(k));
  }
}

std::optional<WireFrame> RawConn::readFrame(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + testsupport::Scaled(timeout);
  if (!fill(2, until)) return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(in_[i]); };
  size_t len = byte(1) & 0x7f, hdr = 2;
  if (len == 126) {
    if (!fill(4, until)) return std::nullopt;
    len = (size_t{byte(2)} << 8) | byte(3);
    hdr = 4;
  } else if (len == 127) {
    if (!fill(10, until)) return std::nullopt;
    len = 0;
    for (size_t i = 2; i < 10; ++i) len = (len << 8) | byte(i);
    hdr = 10;
  }
  const bool masked = byte(1) & 0x80;
  const size_t maskAt = hdr;
  if (masked) hdr += 4;
  if (!fill(hdr + len, until)) return std::nullopt;
  WireFrame f;
  f.opcode = byte(0) & 0x0f;
  f.payload = in_.substr(hdr, len);
  if (masked) {
    for (size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ in_[maskAt + i % 4]);
  }
  in_.erase(0, hdr + len);
  return f;
}

bool RawConn::waitClosed(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + testsupport::Scaled(timeout);
  in_.clear();
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
    if (k == 0 || (k < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

RawServer::RawServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  // The system completes up to a backlog of connections by itself, so a client can connect before
  // waitConn is called.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
    throw std::runtime_error("raw server: cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  // Binding to port 0 made the system choose the port; getsockname reports it in network byte
  // order.
  port_ = ntohs(a.sin_port);
}

RawServer::~RawServer() { ::close(fd_); }

std::string RawServer::url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }

std::unique_ptr<RawConn> RawServer::waitConn(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(testsupport::Scaled(timeout).count())) <= 0) return nullptr;
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return nullptr;
  return std::make_unique<RawConn>(c);
}

}  // namespace drvtest
