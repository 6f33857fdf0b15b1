// The metrics and health listener: one thread, non-blocking sockets and poll(2). Requests are tiny
// and answers are built at once, so nothing here needs an HTTP library.
#include "metrics/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "common/ascii.h"
#include "logger/logger.h"
#include "metrics/console.h"
#include "metrics/readiness.h"
#include "metrics/tap.h"

namespace metrics {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxConnections = 16;
constexpr size_t kMaxRequestBytes = 8192;
constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr auto kConnectionTimeout = std::chrono::seconds(15);
// A tap listener: how often its events are sent, its default and longest time, the most events it
// is sent at a time, and how much unsent output it may hold before it waits.
constexpr auto kTapPeriod = std::chrono::milliseconds(100);
constexpr auto kTapHeartbeat = std::chrono::seconds(10);
constexpr int kTapDefaultSeconds = 600, kTapMaxSeconds = 3600;
constexpr size_t kTapBatch = 64;
constexpr size_t kTapMaxPending = 256 * 1024;

struct Conn {
  int fd = -1;
  std::string in;
  std::string out;
  size_t sent = 0;
  bool writing = false;
  bool draining = false;  // answered: reading what the client still sends until it closes
  Clock::time_point readDeadline, deadline;
  // A tap listener: the table, the next event to send, the events it missed, its end.
  std::shared_ptr<TableMetrics> tap;
  uint64_t tapNext = 0, tapMissed = 0, tapMissedSent = 0;
  Clock::time_point tapEnd, tapBeat;
  bool tapEnding = false;
};

// The value of `name` in a query string ("a=1&b=x%20y"), percent-decoded; empty when absent.
std::string queryValue(const std::string& query, const std::string& name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string item = query.substr(pos, amp - pos);
    size_t eq = item.find('=');
    if (item.substr(0, eq) == name) {
      std::string raw = eq == std::string::npos ? "" : item.substr(eq + 1), out;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() + 0 && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    pos = amp + 1;
  }
  return {};
}

struct ResponseOptions {
  bool head = false;  // an answer to HEAD: the headers without the body
};
std::string response(int status, const char* reason, const std::string& type, const std::string& body,
                     ResponseOptions opts = {}) {
  std::string r = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
      status, reason, type, body.size());
  if (!opts.head) r += body;
  return r;
}

std::string errnoText(int e) { return std::strerror(e); }

// host and port of "host:port", "[v6]:port" or ":port".
bool splitAddress(const std::string& a, std::string& host, std::string& port) {
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) return false;
  host = a.substr(0, colon);
  port = a.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  return std::stoi(port) <= 65535;
}

std::string formatAddress(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(a->sin_port));
}

}  // namespace

bool ListenOff(const std::string& listen) {
  std::string l = common::AsciiLower(listen);
  return l.empty() || l == "off";
}

struct Server::Impl {
  Registry* registry = nullptr;
  int listenFd = -1;
  int wakeFd = -1;
  std::string address;
  int port = 0;
  std::thread thread;
  std::vector<Conn> conns;

  ~Impl() {
    if (thread.joinable()) {
      uint64_t one = 1;
      ssize_t w = ::write(wakeFd, &one, sizeof one);
      (void)w;
      thread.join();
    }
    for (auto& c : conns) closeConn(c);
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  common::Error listen(const std::string& listen) {
    std::string host, svc;
    if (!splitAddress(listen, host, svc)) return common::Errorf("listen tcp {}: address is not host:port", listen);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), svc.c_str(), &hints, &res);
    if (rc != 0 && host.empty()) {  // no IPv6: every IPv4 interface
      hints.ai_family = AF_INET;
      rc = ::getaddrinfo(nullptr, svc.c_str(), &hints, &res);
    }
    if (rc != 0) return common::Errorf("listen tcp {}: {}", listen, ::gai_strerror(rc));
    int lastErr = 0;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        lastErr = errno;
        continue;
      }
      int on = 1, off = 0;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 64) == 0) {
        listenFd = fd;
        break;
      }
      lastErr = errno;
      ::close(fd);
    }
    ::freeaddrinfo(res);
    if (listenFd < 0) return common::Errorf("listen tcp {}: {}", listen, errnoText(lastErr));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len);
    address = formatAddress(ss);
    port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return common::Errorf("listen tcp {}: {}", listen, errnoText(errno));
    return {};
  }

  int tapListeners = 0;

  // Starts a tap listener on `c` for GET /tap?table=T[&backlog=1][&seconds=N]; the answer's headers
  // are its first output. Else the refusal.
  std::string startTap(Conn& c, const std::string& query, bool head) {
    const std::string plain = "text/plain; charset=utf-8";
    const std::string table = queryValue(query, "table");
    if (table.empty()) return response(400, "Bad Request", plain, "tap needs ?table=TABLE\n", {.head = head});
    std::shared_ptr<TableMetrics> t = registry->Find(table);
    if (!t) return response(404, "Not Found", plain, "no table '" + table + "'\n", {.head = head});
    if (tapListeners >= kMaxTapListeners)
      return response(503, "Service Unavailable", plain, "too many tap listeners\n", {.head = head});
    int seconds = kTapDefaultSeconds;
    if (std::string v = queryValue(query, "seconds"); !v.empty()) {
      if (v.size() > 6 || !std::all_of(v.begin(), v.end(), [](unsigned char ch) { return std::isdigit(ch); }) ||
          std::stoi(v) < 1)
        return response(400, "Bad Request", plain, "seconds must be a whole number from 1\n", {.head = head});
      seconds = std::min(std::stoi(v), kTapMaxSeconds);
    }
    std::string headers =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    if (head) return headers;
    c.tap = t;
    ++tapListeners;
    t->tapListeners.fetch_add(1, std::memory_order_relaxed);
    c.tapNext = queryValue(query, "backlog") == "1" ? t->tap->Begin() : t->tap->End();
    const auto now = Clock::now();
    c.tapEnd = now + std::chrono::seconds(seconds);
    c.tapBeat = now;
    return headers + ": tap " + table + "\n\n";
  }

  void endTap(Conn& c) {
    if (!c.tap) return;
    c.tap->tapListeners.fetch_sub(1, std::memory_order_relaxed);
    --tapListeners;
    c.tap.reset();
  }

  void closeConn(Conn& c) {
    endTap(c);
    ::close(c.fd);
  }

  // Adds the tap's new events to the listener's output (server-sent events, one JSON object each).
  void pumpTap(Conn& c, Clock::time_point now) {
    if (c.tapEnding || c.out.size() - c.sent > kTapMaxPending) return;
    if (c.sent > 0) {
      c.out.erase(0, c.sent);
      c.sent = 0;
    }
    if (now >= c.tapEnd) {
      c.out += "data: {\"kind\":\"end\",\"reason\":\"time limit\"}\n\n";
      c.tapEnding = true;
      return;
    }
    std::vector<std::string> events;
    c.tap->tap->Read(c.tapNext, events, kTapBatch, c.tapMissed);
    if (c.tapMissed != c.tapMissedSent) {
      c.out += fmt::format("data: {{\"kind\":\"missed\",\"count\":{}}}\n\n", c.tapMissed - c.tapMissedSent);
      c.tapMissedSent = c.tapMissed;
    }
    for (const auto& e : events) {
      c.out += "data: ";
      c.out += e;
      c.out += "\n\n";
    }
    if (events.empty() && now - c.tapBeat >= kTapHeartbeat) c.out += ": \n\n";
    if (!c.out.empty()) c.tapBeat = now;
  }

  std::string answer(Conn& c, const std::string& request) {
    size_t eol = request.find("\r\n");
    std::string line = request.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return response(400, "Bad Request", "text/plain; charset=utf-8", "bad request\n");
    std::string method = line.substr(0, sp1);
    std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t qmark = path.find('?');
    const std::string query = qmark == std::string::npos ? "" : path.substr(qmark + 1);
    path = path.substr(0, qmark);
    const bool head = method == "HEAD";
    if (method != "GET" && !head)
      return response(405, "Method Not Allowed", "text/plain; charset=utf-8", "method not allowed\n");
    const std::string plain = "text/plain; charset=utf-8";
    if (path == "/metrics") {
      std::string body;
      try {
        body = Render(*registry);
      } catch (const std::exception& e) {
        return response(500, "Internal Server Error", plain, std::string(e.what()) + "\n", {.head = head});
      }
      return response(200, "OK", "text/plain; version=0.0.4; charset=utf-8", body, {.head = head});
    }
    if (path == "/healthz") {
      if (registry->Process().stopping.load())
        return response(503, "Service Unavailable", plain, "stopping\n", {.head = head});
      return response(200, "OK", plain, "ok\n", {.head = head});
    }
    if (path == "/readyz") {
      Readiness r = Evaluate(*registry);
      if (r.ready) return response(200, "OK", plain, r.Text(), {.head = head});
      return response(503, "Service Unavailable", plain, r.Text(), {.head = head});
    }
    if (path == "/tap") return startTap(c, query, head);
    if (path == "/") {
      // The console page: nothing but its own document and the listener's own data calls.
      std::string r = response(200, "OK", "text/html; charset=utf-8", ConsolePage(), {.head = head});
      r.insert(r.find("\r\n") + 2,
               "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
               "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'\r\n");
      return r;
    }
    if (path == "/api/overview")
      return response(200, "OK", "application/json", ConsoleOverview(*registry), {.head = head});
    if (path == "/api/errors") return response(200, "OK", "application/json", ConsoleErrors(), {.head = head});
    return response(404, "Not Found", plain, "404 page not found\n", {.head = head});
  }

  // Accepting that fails for want of descriptors, memory or buffers pauses the listening socket (5 ms,
  // doubling up to 1 s) instead of polling it again at once, and is logged once until it recovers.
  static constexpr std::chrono::milliseconds kFirstAcceptPause{5}, kLongestAcceptPause{1000};
  std::chrono::milliseconds acceptPause{0};
  Clock::time_point acceptResume{};
  bool acceptReported = false;

  void acceptAll() {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int e = errno;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          if (!acceptReported) logger::Warnf("metrics: 地址={}. 接受连接失败, {}, 稍后重试", address, errnoText(e));
          acceptReported = true;
          acceptPause = std::clamp(acceptPause * 2, kFirstAcceptPause, kLongestAcceptPause);
          acceptResume = Clock::now() + acceptPause;
        }
        return;  // EAGAIN, or a transient error: poll again
      }
      acceptPause = std::chrono::milliseconds(0);
      acceptReported = false;
      if (conns.size() >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      Conn c;
      c.fd = fd;
      auto now = Clock::now();
      c.readDeadline = now + kReadTimeout;
      c.deadline = now + kConnectionTimeout;
      conns.push_back(std::move(c));
    }
  }

  // False when the connection is done with.
  bool readFrom(Conn& c) {
    char buf[2048];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, size_t(n));
        if (c.in.size() > kMaxRequestBytes) {
          c.out = response(431, "Request Header Fields Too Large", "text/plain; charset=utf-8", "request too large\n");
          c.writing = true;
          return writeTo(c);
        }
        if (c.in.find("\r\n\r\n") != std::string::npos) {
          c.out = answer(c, c.in);
          c.writing = true;
          return writeTo(c);
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;  // closed or failed before a whole request
    }
  }

  bool writeTo(Conn& c) {
    while (c.sent < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += size_t(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    if (c.tap && !c.tapEnding) {  // a tap listener stays open: its output is sent as it comes
      c.out.clear();
      c.sent = 0;
      return true;
    }
    // Closing with unread input would reset the connection and could discard the answer on the
    // client's side (a request that was too large): read on until the client closes, briefly.
    ::shutdown(c.fd, SHUT_WR);
    c.writing = false;
    c.draining = true;
    c.deadline = std::min(c.deadline, Clock::now() + std::chrono::seconds(2));
    return drain(c);
  }

  bool drain(Conn& c) {
    char buf[2048];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wakeFd, POLLIN, 0});
      auto now = Clock::now();
      const bool paused = now < acceptResume;
      fds.push_back({listenFd, short(conns.size() < kMaxConnections && !paused ? POLLIN : 0), 0});
      auto next = paused ? acceptResume : now + std::chrono::seconds(1);
      for (auto& c : conns) {
        if (c.tap) {
          // A tap listener: its input is only read to see it close; output when there is some.
          pumpTap(c, now);
          fds.push_back({c.fd, short(POLLIN | (c.sent < c.out.size() ? POLLOUT : 0)), 0});
          next = std::min(next, now + kTapPeriod);
          continue;
        }
        fds.push_back({c.fd, short(c.writing ? POLLOUT : POLLIN), 0});
        next = std::min(next, c.writing || c.draining ? c.deadline : std::min(c.readDeadline, c.deadline));
      }
      int timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;
      int n = ::poll(fds.data(), fds.size(), std::max(timeout, 0));
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      now = Clock::now();
      std::vector<Conn> keep;
      keep.reserve(conns.size());
      for (size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        short ev = fds[i + 2].revents;
        bool alive = true;
        if (c.tap) {
          if (ev & (POLLERR | POLLNVAL | POLLHUP))
            alive = false;
          else if ((ev & POLLIN) && !drain(c))
            alive = false;  // the listener closed
          else if (c.sent < c.out.size())
            alive = writeTo(c);
          else if (c.tapEnding)
            alive = false;
          if (alive)
            keep.push_back(std::move(c));
          else
            closeConn(c);
          continue;
        }
        if (ev & (POLLERR | POLLNVAL))
          alive = false;
        else if ((ev & (POLLIN | POLLHUP)) && c.draining)
          alive = drain(c);
        else if ((ev & (POLLIN | POLLHUP)) && !c.writing)
          alive = readFrom(c);
        else if ((ev & POLLOUT) && c.writing)
          alive = writeTo(c);
        else if (ev & POLLHUP)
          alive = false;
        if (alive && (now >= c.deadline || (!c.writing && !c.draining && now >= c.readDeadline))) alive = false;
        if (alive)
          keep.push_back(std::move(c));
        else
          closeConn(c);
      }
      conns.swap(keep);
      if (fds[1].revents & POLLIN) acceptAll();
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

common::Result<std::unique_ptr<Server>> Server::Start(const std::string& listen, Registry& registry) {
  auto impl = std::make_unique<Impl>();
  impl->registry = &registry;
  if (common::Error e = impl->listen(listen)) return {nullptr, e};
  Impl* p = impl.get();
  impl->thread = std::thread([p] { p->run(); });
  return {std::unique_ptr<Server>(new Server(std::move(impl))), {}};
}

const std::string& Server::Address() const { return impl_->address; }
int Server::Port() const { return impl_->port; }

void StartListener(const std::string& listen) {
  if (ListenOff(listen)) return;
  auto s = Server::Start(listen, Global());
  if (s.err) {
    logger::Errorf("metrics启动: 地址={}. {}", listen, s.err.text());
    return;
  }
  logger::Infof("metrics启动: 地址={}", s.value->Address());
  logger::SetRecordObserver(&ObserveLogRecord);
  static Server* kept = nullptr;  // serves until the process ends
  kept = s.value.release();
  (void)kept;
}

}  // namespace metrics
