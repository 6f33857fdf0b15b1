// MQTT backend: a small MQTT 3.1.1 client of its own over one TCP connection.
//
// Publishing (QoS 0) writes the packet on the caller's thread, with one sendmsg under the write
// lock, and returns once the bytes are in the socket: no hand-over to another thread and back, no
// library bookkeeping per call. One I/O thread per queue reads the connection (incoming messages,
// subscription acknowledgements, ping answers), keeps it alive and reconnects after a loss with a
// pause that doubles from one second up to ten minutes.
//
// Keep-alive: when nothing was received or nothing was sent for the keep-alive period (60 s), a
// PINGREQ goes out; when nothing comes back within the ping time-out (10 s), the connection is lost.
// While messages are being published and nothing came back for the ping time-out, the PINGREQ goes
// out early, so a broker that hangs under load is noticed within 10 to 20 s (the kernel's buffers
// take every publish meanwhile, so that is what QoS 0 can lose without an error). A write that
// makes no progress for the ping time-out (the broker stopped reading) is a loss as well.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "common/clock.h"
#include "common/utf8.h"
#include "logger/logger.h"
#include "mq/internal/keep_alive.h"
#include "mq/internal/topic_match.h"
#include "mq/mq.h"

namespace mq {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<size_t> openClients{0};
std::atomic<uint64_t> possiblyLost{0};

const char* const kNotConnected = "not Connected";
const char* const kConnectionLost = "MQTT error: connection lost";
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr size_t kMaxRemaining = 268435455;  // the largest packet body MQTT can express
constexpr auto kLongestRetry = std::chrono::minutes(10);
constexpr auto kAckGather = std::chrono::milliseconds(4);

enum : uint8_t {
  CONNECT = 1,
  CONNACK = 2,
  PUBLISH = 3,
  PUBACK = 4,
  SUBSCRIBE = 8,
  SUBACK = 9,
  UNSUBSCRIBE = 10,
  UNSUBACK = 11,
  PINGREQ = 12,
  PINGRESP = 13,
  DISCONNECT = 14,
};

// ---- names ----

// Why a topic name or filter is unacceptable to a broker (which drops the connection of a client
// that sends one), or nullptr. Topic texts are UTF-8 without NUL, control characters or
// non-characters, of at most 65,535 bytes.
const char* badText(std::string_view s) {
  if (s.empty()) return "empty";
  if (s.size() > 65535) return "longer than 65535 bytes";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0, n = s.size(); i < n;) {
    uint32_t c = 0;
    size_t len = common::DecodeRune(p + i, n - i, c);
    if (len == 0) return "not UTF-8";
    if (c == 0) return "holding NUL";
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return "holding a control character";
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return "holding a non-character";
    i += len;
  }
  return nullptr;
}

// A topic name for PUBLISH: no wildcards.
const char* badTopicName(std::string_view s) {
  if (const char* why = badText(s)) return why;
  if (s.find_first_of("+#") != std::string_view::npos) return "holding + or #";
  return nullptr;
}

// A topic filter for SUBSCRIBE: + stands alone in its level, # alone in the last one.
const char* badTopicFilter(std::string_view s) {
  if (const char* why = badText(s)) return why;
  size_t start = 0;
  while (true) {
    size_t end = s.find('/', start);
    std::string_view level = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (level.find_first_of("+#") != std::string_view::npos && level.size() != 1) {
      return "with a wildcard sharing its level";
    }
    if (level == "#" && end != std::string_view::npos) return "with # before the last level";
    if (end == std::string_view::npos) return nullptr;
    start = end + 1;
  }
}

std::string join(const Topic& topic, char sep) {
  size_t n = topic.empty() ? 0 : topic.size() - 1;
  for (const auto& s : topic) n += s.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < topic.size(); ++i) {
    if (i) out += sep;
    out += topic[i];
  }
  return out;
}

// ---- packets ----

void putLength(std::string& out, size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n) b |= 0x80;
    out += char(b);
  } while (n);
}

void putU16(std::string& out, size_t v) {
  out += char((v >> 8) & 0xFF);
  out += char(v & 0xFF);
}

void putText(std::string& out, std::string_view s) {
  putU16(out, s.size());
  out += s;
}

// Appends the head of a QoS-0 PUBLISH (fixed header, remaining length, topic length and topic); the
// payload follows it as it is.
// With a packet id (not 0) the message goes at QoS 1.
Error putPublishHead(std::string& out, const Topic& topic, size_t payloadSize, uint16_t packetId = 0) {
  size_t topicLen = topic.empty() ? 0 : topic.size() - 1;
  for (const auto& s : topic) topicLen += s.size();
  size_t idLen = packetId ? 2 : 0;
  if (2 + topicLen + idLen + payloadSize > kMaxRemaining) return Error::New("MQTT error: message too large");
  out += char(PUBLISH << 4 | (packetId ? 0x2 : 0));
  putLength(out, 2 + topicLen + idLen + payloadSize);
  putU16(out, topicLen);
  size_t topicAt = out.size();
  for (size_t i = 0; i < topic.size(); ++i) {
    if (i) out += '/';
    out += topic[i];
  }
  if (const char* why = badTopicName(std::string_view(out).substr(topicAt))) {
    return common::Errorf("MQTT error: invalid topic name ({})", why);
  }
  if (packetId) putU16(out, packetId);
  return {};
}

// Packet ids: subscriptions and unsubscriptions take 1 to 255, QoS-1 publishes the rest, so that
// neither can reuse an id the other has in flight.
constexpr uint16_t kFirstPublishId = 256;
constexpr size_t kPublishIds = 65536 - kFirstPublishId;

// The buffer's token of each QoS-1 packet id in flight: a flat table (made on first use), so that a
// publish and its acknowledgement cost no allocation.
class PidTable {
 public:
  size_t size() const { return n_; }
  bool count(uint16_t pid) const { return !slots_.empty() && slots_[pid] != 0; }
  void emplace(uint16_t pid, uint64_t token) {
    if (slots_.empty()) slots_.assign(65536, 0);
    n_ += slots_[pid] == 0;
    slots_[pid] = token + 1;
  }
  // The token, and the id freed; false when the id is not in flight.
  bool take(uint16_t pid, uint64_t& token) {
    if (!count(pid)) return false;
    token = slots_[pid] - 1;
    slots_[pid] = 0;
    --n_;
    return true;
  }
  void erase(uint16_t pid) {
    uint64_t t;
    take(pid, t);
  }
  void clear() {
    if (n_) std::fill(slots_.begin(), slots_.end(), 0);
    n_ = 0;
  }

 private:
  std::vector<uint64_t> slots_;
  size_t n_ = 0;
};

// Iovecs per write of a batch (two per message; well below IOV_MAX).
constexpr size_t kBatchIov = 512;

// A whole packet from its first byte and its body.
std::string packet(uint8_t first, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 5);
  out += char(first);
  putLength(out, body.size());
  out += body;
  return out;
}

const char* connackText(int rc) {
  switch (rc) {
    case 1:
      return "Connection Refused: unacceptable protocol version";
    case 2:
      return "Connection Refused: identifier rejected";
    case 3:
      return "Connection Refused: server unavailable";
    case 4:
      return "Connection Refused: bad user name or password";
    case 5:
      return "Connection Refused: not authorized";
    default:
      return "Connection Refused";
  }
}

std::string errnoText(int e) { return std::strerror(e); }

int remainingMs(Clock::time_point deadline, Clock::time_point now) {
  auto left = std::chrono::ceil<milliseconds>(deadline - now).count();
  return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : int(left);
}

// Waits for `events` on fd, or for the wake-up descriptor, until the deadline. Returns the fd's
// events, 0 at the deadline, -1 when woken. With `clock` the deadline is on that clock, which a test
// moves: it is looked at every millisecond.
int waitFor(int fd, short events, int wakeFd, Clock::time_point deadline, common::Clock* clock = nullptr) {
  auto now = [clock] { return clock ? clock->Now() : Clock::now(); };
  while (true) {
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int left = remainingMs(deadline, now());
    int n = ::poll(p, wakeFd >= 0 ? 2 : 1, clock ? std::min(left, 1) : left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return POLLERR;
    if (wakeFd >= 0 && p[1].revents) return -1;
    if (n == 0) {
      if (now() >= deadline) return 0;
      continue;
    }
    return p[0].revents;
  }
}

class MQTTClient final : public MQ, public std::enable_shared_from_this<MQTTClient> {
 public:
  MQTTClient(const MQTTTimings& t, const Reliable& r) : timings_(t), reliable_(r) { openClients.fetch_add(1); }

  ~MQTTClient() override {
    openClients.fetch_sub(1);
    stopIO();
    std::lock_guard lk(writeMu_);
    if (fd_ >= 0) ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  Error connect(const MQTTConfig& cfg) {
    host_ = cfg.Host;
    port_ = std::to_string(cfg.Port);
    username_ = cfg.Username;
    password_ = cfg.Password;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return common::Errorf("MQTT error: {}", errnoText(errno));
    int fd = -1;
    if (Error e = dial(fd)) {
      if (!reliable_.listener) return e;
      // For the buffer: the broker may come later; the I/O thread keeps trying.
      logger::Errorf("MQTT 连接失败: {}, 稍后重试", e.Text());
      reliable_.listener->Down(e.Text());
      io_ = std::thread([this] {
        if (reconnect()) run();
      });
      return {};
    }
    install(fd);
    // Callbacks registered from now on are first called on the next connection.
    onConnect(0);
    if (reliable_.listener) reliable_.listener->Up();
    io_ = std::thread([this] { run(); });
    return {};
  }

  // Says goodbye to the broker (at most 250 ms) and ends the I/O thread. A publish stuck on a
  // broker that stopped reading is ended by the stop, not waited for.
  void cleanup() {
    if (closed_.exchange(true)) return;
    {
      // At most 250 ms for the write lock, taken with try_lock in a loop (a timed lock is not seen
      // by ThreadSanitizer's runtime here, which then reports every access under it).
      std::unique_lock lk(writeMu_, std::defer_lock);
      for (auto until = Clock::now() + milliseconds(250); !lk.try_lock() && Clock::now() < until;)
        std::this_thread::sleep_for(milliseconds(1));
      if (lk.owns_lock() && up_) {
        static const char bye[2] = {char(DISCONNECT << 4), 0};
        iovec v{const_cast<char*>(bye), sizeof bye};
        // Best effort on the way out: the socket is closed next whether the farewell went or not.
        (void)writeLocked(&v, 1, milliseconds(250));
        up_ = false;
      }
    }
    stopIO();
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock lk(lock_);
    callbacks_.push_back(std::move(cb));
    callbackCount_.store(callbacks_.size());
  }

  Error Consume(const Context&, const Topic& topic, int split, Handler handler) override {
    if (closed_.load()) return Error::New(kNotConnected);
    std::string filter = join(topic, '/');
    if (const char* why = badTopicFilter(filter)) return common::Errorf("MQTT error: invalid topic filter ({})", why);
    uint64_t id;
    {
      std::lock_guard lk(routesMu_);
      id = ++nextRoute_;
      routes_.push_back(Route{id, filter, split, std::make_shared<Handler>(std::move(handler))});
    }
    auto build = [&](uint16_t pid) {
      std::string body;
      putU16(body, pid);
      putText(body, filter);
      body += char(0);  // QoS 0
      return packet(SUBSCRIBE << 4 | 0x2, body);
    };
    if (Error e = request(build)) {
      dropRoute(id);
      return e;
    }
    // A new subscription to the same filter replaces the earlier handler, as the broker does.
    std::lock_guard lk(routesMu_);
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter && r.id != id; });
    return {};
  }

  // QoS 0, not retained. Returns once the message is in the socket; while the client is
  // reconnecting or closed nothing can be written, which is reported instead of dropping the message.
  Error Publish(const Context&, const Topic& topic, std::span<const uint8_t> payload) override {
    thread_local std::string head;
    head.clear();
    if (Error e = putPublishHead(head, topic, payload.size())) return e;
    iovec v[2] = {{head.data(), head.size()}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
    std::lock_guard lk(writeMu_);
    if (closed_.load()) return Error::New(kNotConnected);
    Error e = writeLocked(v, payload.empty() ? 1 : 2, timings_.pingTimeout);
    if (!e) ++unanswered_;
    return e;
  }

  // The messages go out in one write (a few, for very many): one system call and one segment for
  // the packets of a frame instead of one each. A message whose bytes all reached the socket before
  // a failure is published; the failure is the result of the rest.
  void PublishBatch(const Context&, std::span<const Message> msgs, std::span<Error> errs) override {
    thread_local std::string heads;
    thread_local std::vector<size_t> ends;  // offset of each message's head end in `heads`
    thread_local std::vector<iovec> iov;
    heads.clear();
    ends.clear();
    for (size_t i = 0; i < msgs.size(); ++i) {
      size_t at = heads.size();
      errs[i] = putPublishHead(heads, *msgs[i].topic, msgs[i].payload.size());
      if (errs[i]) heads.resize(at);
      ends.push_back(heads.size());
    }
    std::lock_guard lk(writeMu_);
    size_t i = 0;
    while (i < msgs.size()) {
      // As many messages as kBatchIov iovecs hold go out in one write.
      size_t first = i;
      iov.clear();
      for (; i < msgs.size() && iov.size() + 2 <= kBatchIov; ++i) {
        if (errs[i]) continue;
        size_t from = i ? ends[i - 1] : 0;
        iov.push_back({heads.data() + from, ends[i] - from});
        if (!msgs[i].payload.empty())
          iov.push_back({const_cast<uint8_t*>(msgs[i].payload.data()), msgs[i].payload.size()});
      }
      if (iov.empty()) continue;
      Error err;
      size_t sent = 0;
      if (closed_.load())
        err = Error::New(kNotConnected);
      else
        err = writeLocked(iov.data(), int(iov.size()), timings_.pingTimeout, &sent);
      if (!err) {
        for (size_t k = first; k < i; ++k) unanswered_ += !errs[k];
        continue;
      }
      // The messages whose bytes were all written count as published.
      size_t done = 0;
      for (size_t k = first; k < i; ++k) {
        if (errs[k]) continue;
        size_t from = k ? ends[k - 1] : 0;
        done += ends[k] - from + msgs[k].payload.size();
        if (done > sent)
          errs[k] = err;
        else
          ++unanswered_;
      }
    }
  }

  Error CheckMessage(const Topic& topic, size_t payloadSize) override {
    thread_local std::string head;
    head.clear();
    return putPublishHead(head, topic, payloadSize, kFirstPublishId);
  }

  // QoS 1 for the buffer: the listener hears of the PUBACK. Fails at once while not connected.
  Error SendAcked(const Topic& topic, std::span<const uint8_t> payload, uint64_t token) override {
    if (!reliable_.listener) return MQ::SendAcked(topic, payload, token);
    AckedMessage m{&topic, payload, token};
    Error err;
    SendAckedBatch(std::span<const AckedMessage>(&m, 1), err);
    return err;
  }

  // The batch goes out in one write (a few, for very many), as PublishBatch does.
  size_t SendAckedBatch(std::span<const AckedMessage> msgs, Error& err) override {
    if (!reliable_.listener) return MQ::SendAckedBatch(msgs, err);
    thread_local std::string heads;
    thread_local std::vector<size_t> ends;
    thread_local std::vector<iovec> iov;
    std::lock_guard lk(writeMu_);
    size_t done = 0;
    while (done < msgs.size()) {
      if (closed_.load() || !up_) {
        err = Error::New(kNotConnected);
        return done;
      }
      heads.clear();
      ends.clear();
      iov.clear();
      size_t n = 0;
      {
        std::lock_guard ak(ackMu_);
        for (; done + n < msgs.size() && iov.size() + 2 <= kBatchIov; ++n) {
          const AckedMessage& m = msgs[done + n];
          if (acks_.size() >= kPublishIds) break;
          uint16_t pid;
          do {
            pid = uint16_t(kFirstPublishId + nextPublishId_++ % kPublishIds);
          } while (acks_.count(pid));
          size_t at = heads.size();
          if (Error e = putPublishHead(heads, *m.topic, m.payload.size(), pid)) {
            heads.resize(at);
            if (n == 0) {
              err = e;
              return done;
            }
            break;
          }
          acks_.emplace(pid, m.token);
          ends.push_back(heads.size());
        }
      }
      if (n == 0) {
        err = Error::New("MQTT error: too many messages awaiting acknowledgement");
        return done;
      }
      for (size_t k = 0; k < n; ++k) {
        size_t from = k ? ends[k - 1] : 0;
        iov.push_back({heads.data() + from, ends[k] - from});
        const auto& p = msgs[done + k].payload;
        if (!p.empty()) iov.push_back({const_cast<uint8_t*>(p.data()), p.size()});
      }
      // A failed write ends the connection: the Down that follows covers these messages too.
      if ((err = writeLocked(iov.data(), int(iov.size()), timings_.pingTimeout))) return done;
      done += n;
    }
    return done;
  }

  Error UnSubscription(const Context&, const Topic& topic) override {
    if (closed_.load()) return Error::New(kNotConnected);
    std::string filter = join(topic, '/');
    if (const char* why = badTopicFilter(filter)) return common::Errorf("MQTT error: invalid topic filter ({})", why);
    auto build = [&](uint16_t pid) {
      std::string body;
      putU16(body, pid);
      putText(body, filter);
      return packet(UNSUBSCRIBE << 4 | 0x2, body);
    };
    if (Error e = request(build)) return e;
    std::lock_guard lk(routesMu_);
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
    return {};
  }

 private:
  struct Route {
    uint64_t id;
    std::string filter;
    int split;
    std::shared_ptr<Handler> handler;
  };

  // A subscription or unsubscription waiting for its acknowledgement.
  struct Pending {
    bool done = false;
    Error err;
  };

  // ---- writing (callers hold writeMu_) ----

  // Writes the iovecs whole. A write that makes no progress for `stall` means the broker stopped
  // reading: the connection is lost.
  // `sent`, when given, counts the bytes written (also when the write fails part of the way).
  Error writeLocked(iovec* v, int n, milliseconds stall, size_t* sent = nullptr) {
    if (!up_) return Error::New(kNotConnected);
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = size_t(n);
    while (true) {
      ssize_t w = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w >= 0) {
        if (sent) *sent += size_t(w);
        size_t left = size_t(w);
        while (m.msg_iovlen && left >= m.msg_iov->iov_len) {
          left -= m.msg_iov->iov_len;
          ++m.msg_iov;
          --m.msg_iovlen;
        }
        if (m.msg_iovlen == 0) {
          lastOut_.store(keepAliveNow().time_since_epoch().count(), std::memory_order_relaxed);
          return {};
        }
        m.msg_iov->iov_base = static_cast<char*>(m.msg_iov->iov_base) + left;
        m.msg_iov->iov_len -= left;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        int ev = waitFor(fd_, POLLOUT, wakeFd_, Clock::now() + stall);
        if (ev == 0) return fail(fmt::format("no write progress for {} ms", stall.count()));
        if (ev < 0) return fail("stopped");
        continue;
      }
      return fail(errnoText(errno));
    }
  }

  // Marks the connection lost and wakes the I/O thread, which closes it.
  Error fail(const std::string& cause) {
    if (up_) {
      up_ = false;
      lostCause_ = cause;
      ::shutdown(fd_, SHUT_RDWR);
    }
    return common::Errorf("{} ({})", kConnectionLost, cause);
  }

  Error writePacket(const std::string& p) {
    iovec v{const_cast<char*>(p.data()), p.size()};
    std::lock_guard lk(writeMu_);
    return writeLocked(&v, 1, timings_.pingTimeout);
  }

  // Sends a packet that the broker acknowledges by packet id and waits for the acknowledgement.
  // Fails at once when the connection is lost meanwhile.
  template <class Build>
  Error request(Build build) {
    auto p = std::make_shared<Pending>();
    uint16_t pid;
    {
      std::lock_guard lk(pendMu_);
      if (pending_.size() >= kFirstPublishId - 1) return Error::New("MQTT error: too many requests in flight");
      do pid = uint16_t(++nextPacketId_ % kFirstPublishId);
      while (pid == 0 || pending_.count(pid));
      pending_[pid] = p;
    }
    if (Error e = writePacket(build(pid))) {
      std::lock_guard lk(pendMu_);
      pending_.erase(pid);
      return e;
    }
    std::unique_lock lk(pendMu_);
    if (!pendCv_.wait_for(lk, timings_.ackTimeout, [&] { return p->done; })) {
      pending_.erase(pid);
      return Error::New("MQTT error: no acknowledgement from the broker");
    }
    return p->err;
  }

  void settle(uint16_t pid, Error err) {
    std::lock_guard lk(pendMu_);
    auto it = pending_.find(pid);
    if (it == pending_.end()) return;
    it->second->done = true;
    it->second->err = std::move(err);
    pending_.erase(it);
    pendCv_.notify_all();
  }

  void failPending() {
    std::lock_guard lk(pendMu_);
    for (auto& [_, p] : pending_) {
      p->done = true;
      p->err = Error::New(kConnectionLost);
    }
    pending_.clear();
    pendCv_.notify_all();
  }

  void dropRoute(uint64_t id) {
    std::lock_guard lk(routesMu_);
    std::erase_if(routes_, [id](const Route& r) { return r.id == id; });
  }

  // ---- connecting ----

  // Opens the TCP connection and completes CONNECT/CONNACK within the connect time-out.
  Error dial(int& out) {
    auto deadline = Clock::now() + timings_.connectTimeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &res); rc != 0) {
      return common::Errorf("MQTT error [-1]: TCP connect failure: dial tcp {}: {}", peer(), ::gai_strerror(rc));
    }
    std::string why = "no address";
    int fd = -1;
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        why = errnoText(errno);
        continue;
      }
      int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        int ev = waitFor(fd, POLLOUT, wakeFd_, deadline);
        int soErr = 0;
        socklen_t len = sizeof soErr;
        if (ev > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0) {
          rc = 0;
        } else {
          errno = ev == 0 ? ETIMEDOUT : ev < 0 ? ECANCELED : soErr;
        }
      }
      if (rc != 0) {
        why = errnoText(errno);
        ::close(fd);
        fd = -1;
      }
    }
    ::freeaddrinfo(res);
    if (fd < 0) return common::Errorf("MQTT error [-1]: TCP connect failure: dial tcp {}: {}", peer(), why);

    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Unacknowledged data for longer than keep-alive + ping time-out also ends the connection.
    unsigned userTimeout = unsigned((timings_.keepAlive + timings_.pingTimeout).count());
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);

    Error err = handshake(fd, deadline);
    if (err) {
      ::close(fd);
      return err;
    }
    out = fd;
    return {};
  }

  // The broker as network errors name it: host:port ([host]:port for an IPv6 address), never more.
  std::string peer() const {
    return host_.find(':') != std::string::npos ? "[" + host_ + "]:" + port_ : host_ + ":" + port_;
  }

  Error handshake(int fd, Clock::time_point deadline) {
    std::string body;
    putText(body, "MQTT");
    body += char(4);  // MQTT 3.1.1
    bool user = !username_.empty(), pass = user && !password_.empty();
    body += char(0x02 | (user ? 0x80 : 0) | (pass ? 0x40 : 0));  // clean session
    auto keepAlive = std::chrono::ceil<std::chrono::seconds>(timings_.keepAlive).count();
    putU16(body, size_t(std::clamp<int64_t>(keepAlive, 1, 65535)));
    putText(body, "");  // the broker assigns the client identifier
    if (user) putText(body, username_);
    if (pass) putText(body, password_);
    std::string p = packet(CONNECT << 4, body);
    for (size_t off = 0; off < p.size();) {
      ssize_t w = ::send(fd, p.data() + off, p.size() - off, MSG_NOSIGNAL);
      if (w > 0) {
        off += size_t(w);
      } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (waitFor(fd, POLLOUT, wakeFd_, deadline) <= 0)
          return common::Errorf("MQTT error [-1]: connect to {} timed out", peer());
      } else {
        return common::Errorf("MQTT error [-1]: write to {}: {}", peer(), errnoText(errno));
      }
    }
    uint8_t ack[4];
    for (size_t got = 0; got < sizeof ack;) {
      ssize_t r = ::recv(fd, ack + got, sizeof ack - got, 0);
      if (r > 0) {
        got += size_t(r);
      } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (waitFor(fd, POLLIN, wakeFd_, deadline) <= 0)
          return common::Errorf("MQTT error [-1]: connect to {} timed out", peer());
      } else {
        return common::Errorf("MQTT error [-1]: connection closed by the broker {} during connect{}", peer(),
                              r < 0 ? ": " + errnoText(errno) : "");
      }
    }
    if (ack[0] != CONNACK << 4 || ack[1] != 2) return Error::New("MQTT error [-1]: bad CONNACK");
    if (ack[3] != 0) return common::Errorf("MQTT error [{}]: {}", int(ack[3]), connackText(ack[3]));
    return {};
  }

  void install(int fd) {
    std::lock_guard lk(writeMu_);
    fd_ = fd;
    up_ = !closed_.load();
    lostCause_.clear();
    unanswered_ = 0;
    lastOut_.store(keepAliveNow().time_since_epoch().count(), std::memory_order_relaxed);
  }

  // ---- the I/O thread ----

  void run() {
    while (true) {
      std::string cause = readLoop();
      {
        std::lock_guard lk(writeMu_);
        up_ = false;
        if (!lostCause_.empty()) cause = lostCause_;
        ::close(fd_);
        fd_ = -1;
      }
      failPending();
      if (uint64_t n = unanswered_.exchange(0); n && !reliable_.listener) {
        // QoS 0 cannot tell what the broker read of these; say how many there were.
        logger::Errorf("MQTT Lost: 最后一次收到broker应答之后写出的{}条消息可能已丢失", n);
        possiblyLost.fetch_add(n, std::memory_order_relaxed);
      }
      if (reliable_.listener) {
        {
          std::lock_guard ak(ackMu_);
          acks_.clear();
        }
        reliable_.listener->Down(cause);
      }
      if (stopping() || closed_.load()) return;  // the clean-up ended the connection
      // Callbacks run on a task of their own: they may publish, subscribe and wait.
      std::thread([w = weak_from_this(), cause, n = callbackCount_.load()] {
        if (auto p = w.lock()) p->onLost(cause, n);
      }).detach();
      if (!reconnect()) return;
    }
  }

  // Reconnects with a pause that doubles from one second up to ten minutes (for the buffer: up to
  // its cap, with jitter); false when stopped.
  bool reconnect() {
    auto pause = Clock::duration(kFirstRetry);
    for (int attempt = 0;; ++attempt) {
      if (reliable_.listener) pause = RetryPause(attempt, kFirstRetry, reliable_.longestRetry, true);
      if (waitFor(-1, 0, wakeFd_, keepAliveNow() + pause, timings_.clock.get()) < 0) return false;
      int fd = -1;
      if (!dial(fd)) {
        install(fd);
        std::thread([w = weak_from_this(), n = callbackCount_.load()] {
          if (auto p = w.lock()) p->onConnect(n);
        }).detach();
        if (reliable_.listener) reliable_.listener->Up();
        return true;
      }
      if (stopping()) return false;
      pause = std::min<Clock::duration>(pause * 2, kLongestRetry);
    }
  }

  bool stopping() {
    pollfd p{wakeFd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Reads and handles packets until the connection is lost (returns the cause) or the client stops.
  std::string readLoop() {
    int fd;
    {
      std::lock_guard lk(writeMu_);
      fd = fd_;
    }
    std::vector<uint8_t> in;
    uint8_t chunk[16384];
    size_t used = 0;  // bytes of `in` already handled
    auto lastIn = keepAliveNow();
    std::optional<Clock::time_point> pingAt;
    const KeepAliveTimes times{timings_.keepAlive, timings_.pingTimeout};
    while (true) {
      auto now = keepAliveNow();
      auto lastOut = Clock::time_point(Clock::duration(lastOut_.load(std::memory_order_relaxed)));
      const KeepAliveStep step = NextKeepAliveStep({now, lastIn, lastOut, pingAt}, times);
      if (step.action == KeepAliveAction::Gone)
        return fmt::format("no answer to PINGREQ within {} ms", times.pingTimeout.count());
      if (step.action == KeepAliveAction::Ping) {
        static const char ping[2] = {char(PINGREQ << 4), 0};
        if (Error e = writePacket(std::string(ping, 2))) return e.Text();
        pingAt = now;
      }
      int ev = waitFor(fd, POLLIN, wakeFd_, step.wakeAt, timings_.clock.get());
      if (ev < 0) return "stopped";
      if (ev == 0) continue;
      if (used) {
        in.erase(in.begin(), in.begin() + ptrdiff_t(used));
        used = 0;
      }
      ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
      if (r == 0) return "connection closed";
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return errnoText(errno);
      }
      in.insert(in.end(), chunk, chunk + r);
      lastIn = keepAliveNow();
      unanswered_ = 0;  // the broker is alive: what it was sent before this, it has read
      pingAt.reset();
      // Whole packets: first byte, remaining length (1 to 4 bytes), body.
      while (true) {
        size_t avail = in.size() - used;
        if (avail < 2) break;
        const uint8_t* p = in.data() + used;
        size_t len = 0, i = 1;
        bool complete = false;
        for (int shift = 0; i < avail && i <= 4; ++i, shift += 7) {
          len |= size_t(p[i] & 0x7F) << shift;
          if (!(p[i] & 0x80)) {
            complete = true;
            ++i;
            break;
          }
        }
        if (!complete) {
          if (i > 4) return "malformed packet from the broker";
          break;
        }
        if (avail < i + len) break;
        if (std::string e = handle(p[0], p + i, len); !e.empty()) return e;
        used += i + len;
      }
      // For the buffer, acknowledgements are taken in batches: a pause after each read lets the
      // PUBACKs of many frames gather, so this thread wakes a few hundred times a second at most
      // instead of once per frame. The window of outstanding messages is far larger than what
      // arrives meanwhile; a stop still ends the pause at once.
      if (reliable_.listener && waitFor(-1, 0, wakeFd_, Clock::now() + kAckGather) < 0) return "stopped";
    }
  }

  // Handles one packet from the broker; returns a protocol error, if any.
  std::string handle(uint8_t first, const uint8_t* body, size_t len) {
    auto u16 = [&](size_t at) { return uint16_t(body[at] << 8 | body[at + 1]); };
    switch (first >> 4) {
      case PUBLISH: {
        int qos = (first >> 1) & 3;
        if (len < 2 || 2 + size_t(u16(0)) + (qos ? 2 : 0) > len) return "malformed PUBLISH from the broker";
        size_t tl = u16(0);
        std::string topic(reinterpret_cast<const char*>(body + 2), tl);
        size_t at = 2 + tl;
        if (qos == 1) {
          std::string ack;
          putU16(ack, u16(at));
          // A failed acknowledgement ends the connection on the next read; the broker sends again.
          (void)writePacket(packet(PUBACK << 4, ack));
        }
        if (qos) at += 2;
        onMessage(std::move(topic), std::string(reinterpret_cast<const char*>(body + at), len - at));
        return {};
      }
      case SUBACK:
        if (len < 3) return "malformed SUBACK from the broker";
        settle(u16(0), body[2] == 0x80 ? Error::New("MQTT error: subscription refused by the broker") : Error{});
        return {};
      case UNSUBACK:
        if (len < 2) return "malformed UNSUBACK from the broker";
        settle(u16(0), {});
        return {};
      case PUBACK: {
        if (len < 2) return "malformed PUBACK from the broker";
        uint64_t token = 0;
        {
          std::lock_guard ak(ackMu_);
          if (!acks_.take(u16(0), token)) return {};  // not ours (any more)
        }
        reliable_.listener->Acked(token, {});
        return {};
      }
      case PINGRESP:
        return {};
      default:
        return fmt::format("unexpected packet type {} from the broker", first >> 4);
    }
  }

  void stopIO() {
    if (wakeFd_ >= 0) {
      uint64_t one = 1;
      ssize_t w = ::write(wakeFd_, &one, sizeof one);
      (void)w;
    }
    if (io_.joinable()) io_.join();
  }

  // Each message goes to its handlers on a task of its own (no ordering between messages).
  void onMessage(std::string topic, std::string payload) {
    std::vector<std::pair<int, std::shared_ptr<Handler>>> targets;
    {
      std::lock_guard lk(routesMu_);
      for (const Route& r : routes_) {
        if (MatchTopicFilter(r.filter, topic)) targets.emplace_back(r.split, r.handler);
      }
    }
    if (targets.empty()) return;
    std::thread([topic = std::move(topic), payload = std::move(payload), targets = std::move(targets)] {
      std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
      for (const auto& [split, h] : targets) {
        try {
          (*h)(topic, SplitN(topic, "/", split), body);
        } catch (const std::exception& e) {
          logger::Errorf("MQTT handler error: {}", e.what());
        }
      }
    }).detach();
  }

  // The callbacks registered when the event happened are the ones notified.
  void onConnect(size_t n) {
    logger::Infof("MQTT 已连接");
    std::unique_lock lk(lock_);
    for (size_t i = 0; i < n && i < callbacks_.size(); ++i) {
      // A callback that cannot take up the new connection ends the process (status 1): that is the
      // queue contract, so the platform restarts the driver rather than run it half connected.
      if (Error e = callbacks_[i]->Connect(*this)) logger::Fatalf("connect callback err, {}", e.Text());
    }
  }

  void onLost(const std::string& cause, size_t n) {
    logger::Errorf("MQTT Lost错误: {}", cause);
    std::unique_lock lk(lock_);
    for (size_t i = 0; i < n && i < callbacks_.size(); ++i) {
      // As for Connect: a failing callback ends the process by the queue contract.
      if (Error e = callbacks_[i]->Lost(*this)) logger::Fatalf("lost callback err, {}", e.Text());
    }
  }

  // The time of the keep-alive decisions and the reconnection pauses: the machine's, or the test's.
  Clock::time_point keepAliveNow() const { return timings_.clock ? timings_.clock->Now() : Clock::now(); }

  const MQTTTimings timings_;
  const Reliable reliable_;
  std::string host_, port_, username_, password_;
  int wakeFd_ = -1;  // readable once the client stops
  std::thread io_;
  std::atomic<bool> closed_{false};

  std::mutex writeMu_;  // guards fd_, up_ and lostCause_, and serialises writes
  int fd_ = -1;
  bool up_ = false;
  std::string lostCause_;
  std::atomic<Clock::rep> lastOut_{0};
  std::atomic<uint64_t> unanswered_{0};  // QoS-0 messages written since the broker last sent anything

  std::mutex pendMu_;
  std::condition_variable pendCv_;
  std::map<uint16_t, std::shared_ptr<Pending>> pending_;
  uint32_t nextPacketId_ = 0;

  std::mutex ackMu_;  // guards acks_ and nextPublishId_
  PidTable acks_;     // QoS-1 packet id -> the buffer's token
  uint32_t nextPublishId_ = 0;

  std::shared_mutex lock_;  // guards callbacks_
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::atomic<size_t> callbackCount_{0};
  std::mutex routesMu_;
  std::vector<Route> routes_;
  uint64_t nextRoute_ = 0;
};

}  // namespace

NewResult NewMQTTClient(const MQTTConfig& cfg, const MQTTTimings& timings, const Reliable& reliable) {
  auto c = std::make_shared<MQTTClient>(timings, reliable);
  if (Error e = c->connect(cfg)) return {nullptr, nullptr, std::move(e)};
  return {c, [c] { c->cleanup(); }, {}};
}

NewResult NewMQTTClient(const MQTTConfig& cfg) { return NewMQTTClient(cfg, MQTTTimings{}); }

size_t OpenMQTTClientsForTest() { return openClients.load(); }

uint64_t PossiblyLostTotal() { return possiblyLost.load(std::memory_order_relaxed); }

}  // namespace mq
