// The process's HTTP listeners: one thread each, non-blocking sockets and poll(2). The metrics
// listener's requests are tiny and its answers built at once; a listener of pages (the profiling
// endpoint) reads request bodies, keeps connections alive and answers each request on a thread of
// its own, since a page may take its time. Nothing here needs an HTTP library.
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
#include <limits>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "common/ascii.h"
#include "common/port.h"
#include "logger/logger.h"
#include "metrics/console.h"
#include "metrics/readiness.h"
#include "metrics/tap.h"

namespace metrics {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxConnections = 16;
constexpr size_t kMaxRequestBytes = 8192;  // the request line and headers
constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr auto kConnectionTimeout = std::chrono::seconds(15);
// A listener of pages: a request must arrive whole within kPagesReadTimeout and its answer be taken
// within kPagesWriteTimeout; a body holds at most kPagesMaxBody bytes. While every connection is
// taken, new ones wait to be accepted.
constexpr auto kPagesReadTimeout = std::chrono::seconds(30);
constexpr auto kPagesWriteTimeout = std::chrono::seconds(60);
constexpr size_t kPagesMaxBody = 1 << 20;
constexpr Clock::time_point kNever = Clock::time_point::max();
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
  // A listener of pages: the connection's number, whether its page is being made on its thread,
  // whether it stays open after the answer, and how much of `in` the request being answered takes.
  uint64_t id = 0;
  bool waiting = false;
  bool keepAlive = false;
  size_t requestBytes = 0;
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
  bool head = false;       // an answer to HEAD: the headers without the body
  bool keepAlive = false;  // the connection stays open for the next request
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;  // more header lines
};
std::string response(int status, const char* reason, const std::string& type, const std::string& body,
                     ResponseOptions opts = {}) {
  std::string r = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: {}\r\n",
      status, reason, type, body.size(), opts.keepAlive ? "keep-alive" : "close");
  if (opts.headers)
    for (const auto& [k, v] : *opts.headers) r += fmt::format("{}: {}\r\n", k, v);
  r += "\r\n";
  if (!opts.head) r += body;
  return r;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// The value of header `name` (ASCII case ignored) in a request's head, or nullopt.
std::optional<std::string> headerValue(std::string_view head, std::string_view name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2, end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && common::AsciiLower(line.substr(0, colon)) == common::AsciiLower(name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return std::string(v);
    }
    pos = end;
  }
  return std::nullopt;
}

std::string errnoText(int e) { return std::strerror(e); }

// host and port of "host:port", "[v6]:port" or ":port".
bool splitAddress(const std::string& a, std::string& host, std::string& port) {
  // The last colon separates the port, because an IPv6 host has colons of its own.
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) return false;
  host = a.substr(0, colon);
  port = a.substr(colon + 1);
  // getaddrinfo takes an IPv6 address without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Five digits at most, so std::stoi cannot overflow below. Port 0 passes and lets the kernel
  // choose one.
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
    // The brackets keep the port apart from the colons of the IPv6 address.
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

// The answers of pages made on their threads, handed to the listener's thread.
struct Mailbox {
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::string>> done;  // connection number, answer (empty: close it)
  int fd = -1;                                         // an eventfd the listener polls; -1 once it has gone

  void post(uint64_t id, std::string answer) {
    std::lock_guard lk(mu);
    if (fd < 0) return;
    done.emplace_back(id, std::move(answer));
    uint64_t one = 1;
    ssize_t w = ::write(fd, &one, sizeof one);
    (void)w;
  }
};

struct Server::Impl {
  Registry* registry = nullptr;  // the metrics listener's
  Pages pages;                   // a listener of pages: set instead of the registry
  std::string name = "metrics";  // in the listener's log lines
  int listenFd = -1;
  int wakeFd = -1;
  std::string address;
  std::string shownAddress;  // in the log lines: the bound address, or the one a listener of pages was given
  int port = 0;
  std::thread thread;
  std::vector<Conn> conns;
  uint64_t nextId = 0;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();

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
    std::lock_guard lk(mailbox->mu);  // a page still being made answers nobody
    if (mailbox->fd >= 0) ::close(mailbox->fd);
    mailbox->fd = -1;
  }

  bool servesPages() const { return static_cast<bool>(pages.answer); }

  common::Error listen(const std::string& listen) {
    std::string host, svc;
    if (!splitAddress(listen, host, svc)) return common::Errorf("listen tcp {}: address is not host:port", listen);
    return listenOn(host, svc, listen);
  }

  // Listens on `host` (empty: every interface, IPv6 and IPv4 where the system has both) and `svc` (a
  // port number or service name); `shown` is the address as errors name it.
  common::Error listenOn(const std::string& host, const std::string& svc, const std::string& listen) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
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
      // Clients of a listener of pages wait to be accepted while every place is taken: its queue of
      // connections is the system's longest.
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, servesPages() ? SOMAXCONN : 64) == 0) {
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
    shownAddress = address;
    port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return common::Errorf("listen tcp {}: {}", listen, errnoText(errno));
    mailbox->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mailbox->fd < 0) return common::Errorf("listen tcp {}: {}", listen, errnoText(errno));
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

  // Starts answering `c` with `out`; false when the connection is done with.
  bool startWriting(Conn& c, std::string out) {
    c.out = std::move(out);
    c.sent = 0;
    c.writing = true;
    if (servesPages()) c.deadline = Clock::now() + kPagesWriteTimeout;
    return writeTo(c);
  }

  // A whole request in `c.in` of a listener of pages: its page is made on a thread of its own and
  // the answer comes back through the mailbox. False when the connection is done with.
  bool takePageRequest(Conn& c) {
    const std::string plain = "text/plain; charset=utf-8";
    c.keepAlive = false;  // until a whole request asks for it: a refusal closes the connection
    const size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos ? c.in.size() > kMaxRequestBytes : end + 4 > kMaxRequestBytes)
      return startWriting(c, response(431, reasonOf(431), plain, "request too large\n"));
    if (end == std::string::npos) return true;
    const std::string_view head(c.in.data(), end + 2);
    const size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? std::string_view::npos : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp1 == 0)
      return startWriting(c, response(400, reasonOf(400), plain, "bad request\n"));
    if (headerValue(head, "Transfer-Encoding"))
      return startWriting(c, response(501, reasonOf(501), plain, "request bodies are read by their Content-Length\n"));
    size_t length = 0;
    if (auto v = headerValue(head, "Content-Length")) {
      if (v->empty() || v->size() > 9 ||
          !std::all_of(v->begin(), v->end(), [](unsigned char ch) { return std::isdigit(ch); }))
        return startWriting(c, response(400, reasonOf(400), plain, "bad request\n"));
      length = std::stoul(*v);
      if (length > kPagesMaxBody) return startWriting(c, response(413, reasonOf(413), plain, "request too large\n"));
    }
    if (c.in.size() < end + 4 + length) return true;  // the body is still coming
    PageRequest req;
    req.method = std::string(line.substr(0, sp1));
    std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
    const size_t qmark = target.find('?');
    req.path = target.substr(0, qmark);
    req.query = qmark == std::string::npos ? "" : target.substr(qmark + 1);
    req.body = c.in.substr(end + 4, length);
    const std::string connection = common::AsciiLower(headerValue(head, "Connection").value_or(""));
    c.keepAlive = line.substr(sp2 + 1) == "HTTP/1.1" ? connection != "close" : connection == "keep-alive";
    c.requestBytes = end + 4 + length;
    c.waiting = true;
    try {
      std::thread([box = mailbox, answer = pages.answer, req = std::move(req), id = c.id, keep = c.keepAlive] {
        std::string out;
        try {
          PageAnswer a = answer(req);
          out = response(a.status, reasonOf(a.status), a.type, a.body,
                         {.head = req.method == "HEAD", .keepAlive = keep, .headers = &a.headers});
        } catch (...) {  // no answer: the connection is closed
        }
        box->post(id, std::move(out));
      }).detach();
    } catch (const std::exception& e) {
      // No thread to be had: this connection goes, the others are served.
      logger::Warnf("{}: 地址={}. 接受连接失败, {}, 稍后重试", name, shownAddress, e.what());
      return false;
    }
    return true;
  }

  // The answers of pages made since the last look: each is written on its connection.
  void collectAnswers() {
    uint64_t n;
    ssize_t r = ::read(mailbox->fd, &n, sizeof n);
    (void)r;
    std::vector<std::pair<uint64_t, std::string>> done;
    {
      std::lock_guard lk(mailbox->mu);
      done.swap(mailbox->done);
    }
    for (auto& answer : done) {
      const uint64_t id = answer.first;
      std::string& out = answer.second;
      auto it = std::find_if(conns.begin(), conns.end(), [id](const Conn& c) { return c.id == id && c.waiting; });
      if (it == conns.end()) continue;  // closed while its page was made
      it->waiting = false;
      if (out.empty() || !startWriting(*it, std::move(out))) {
        closeConn(*it);
        conns.erase(it);
      }
    }
  }

  // Accepting that fails for want of descriptors, memory or buffers pauses the listening socket (5 ms,
  // doubling up to 1 s) instead of polling it again at once, and is logged once until it recovers.
  static constexpr std::chrono::milliseconds kFirstAcceptPause{5}, kLongestAcceptPause{1000};
  std::chrono::milliseconds acceptPause{0};
  Clock::time_point acceptResume{};
  bool acceptReported = false;

  void acceptAll() {
    for (;;) {
      if (servesPages() && conns.size() >= kMaxConnections) return;  // the next waits for a free place
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int e = errno;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          if (!acceptReported)
            logger::Warnf("{}: 地址={}. 接受连接失败, {}, 稍后重试", name, shownAddress, errnoText(e));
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
      c.id = ++nextId;
      auto now = Clock::now();
      c.readDeadline = now + (servesPages() ? kPagesReadTimeout : kReadTimeout);
      c.deadline = servesPages() ? kNever : now + kConnectionTimeout;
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
        if (servesPages()) {
          if (!takePageRequest(c)) return false;
          if (c.waiting || c.writing || c.draining) return true;
          continue;
        }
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
    if (c.keepAlive) {  // ready for the next request, which may have come with this one
      c.in.erase(0, c.requestBytes);
      c.requestBytes = 0;
      c.out.clear();
      c.sent = 0;
      c.writing = false;
      c.readDeadline = Clock::now() + kPagesReadTimeout;
      c.deadline = kNever;
      return c.in.empty() || takePageRequest(c);
    }
    // Closing with unread input would reset the connection and could discard the answer on the
    // client's side (a request that was too large): read on until the client closes, briefly.
    ::shutdown(c.fd, SHUT_WR);
    c.writing = false;
    c.draining = true;
    c.deadline = std::min(c.deadline, Clock::now() + std::chrono::seconds(2));
    return drain(c);
  }

  // Throws away what arrives. True means that nothing is there now but the client may still send;
  // a close (0) or an error gives false.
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
      fds.push_back({mailbox->fd, POLLIN, 0});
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
        if (c.waiting) {  // its page is being made: only a failure of the connection is of interest
          fds.push_back({c.fd, 0, 0});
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
        short ev = fds[i + 3].revents;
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
        if (c.waiting) {
          if (ev & (POLLERR | POLLNVAL | POLLHUP))
            closeConn(c);
          else
            keep.push_back(std::move(c));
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
        if (alive && !c.waiting && (now >= c.deadline || (!c.writing && !c.draining && now >= c.readDeadline)))
          alive = false;
        if (alive)
          keep.push_back(std::move(c));
        else
          closeConn(c);
      }
      conns.swap(keep);
      if (fds[1].revents & POLLIN) collectAnswers();
      if (fds[2].revents & POLLIN) acceptAll();
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

common::Result<std::unique_ptr<Server>> Server::Start(const std::string& listen, Registry& registry) {
  auto impl = std::make_unique<Impl>();
  impl->registry = &registry;
  if (common::Error e = impl->listen(listen)) return {nullptr, e};
  // Moving the unique_ptr into the Server does not move the Impl, so this pointer stays valid
  // until ~Impl has joined the thread. listen() has finished by now, so the address and port can
  // be read without a lock.
  Impl* p = impl.get();
  impl->thread = std::thread([p] { p->run(); });
  return {std::unique_ptr<Server>(new Server(std::move(impl))), {}};
}

common::Result<std::unique_ptr<Server>> Server::StartPages(const std::string& host, const std::string& port,
                                                           Pages pages) {
  // A number outside the port range is refused, not taken modulo 65536 by the resolver.
  if (common::PortOutOfRange(port)) return {nullptr, common::Errorf("listen tcp: address {}: invalid port", port)};
  auto impl = std::make_unique<Impl>();
  impl->name = pages.name;
  impl->pages = std::move(pages);
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  if (common::Error e = impl->listenOn(host, port.empty() ? "0" : port, shown)) return {nullptr, e};
  impl->shownAddress = shown;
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
    logger::Errorf("metrics启动: 地址={}. {}", listen, s.err.Text());
    return;
  }
  logger::Infof("metrics启动: 地址={}", s.value->Address());
  logger::SetRecordObserver(&ObserveLogRecord);
  static Server* kept = nullptr;  // serves until the process ends
  kept = s.value.release();
  (void)kept;
}

}  // namespace metrics
