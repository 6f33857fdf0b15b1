// A TCP relay on an ephemeral loopback port in front of a real server (a broker). A test holds back
// what either side sends, refuses new connections or cuts the open ones, to show what a client does
// when its peer stalls, goes or comes back, at a moment the test chooses.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TcpProxy {
 public:
  explicit TcpProxy(int upstreamPort) : upstream_(upstreamPort) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("proxy: cannot listen");
    port_ = ntohs(a.sin_port);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("proxy: no pipe");
    thread_ = std::thread([this] { run(); });
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;
  ~TcpProxy() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    poke();
    thread_.join();
    for (auto& p : pairs_) closePair(p);
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }

  int port() const { return port_; }

  // New connections are accepted and closed at once, as by a server that is down.
  void Refuse(bool on) {
    set([&] { refuse_ = on; });
  }
  // What the server sends is kept back (a server that stalls); off: it is passed on.
  void HoldReplies(bool on) {
    set([&] { holdReplies_ = on; });
  }
  // What the client sends is kept back; off: it is passed on.
  void HoldRequests(bool on) {
    set([&] { holdRequests_ = on; });
  }

  size_t HeldReplyBytes() {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (auto& p : pairs_) n += p.toClient.size();
    return n;
  }
  size_t HeldRequestBytes() {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (auto& p : pairs_) n += p.toServer.size();
    return n;
  }
  size_t Connections() {
    std::lock_guard l(mu_);
    return pairs_.size();
  }

  // Closes every connection; with `passHeld`, what the server sent and is held back reaches its
  // client first (the client reads those bytes, then the end of the stream). Returns once done.
  void Cut(bool passHeld = true) {
    std::unique_lock l(mu_);
    passHeld_ = passHeld;
    uint64_t want = ++cutsAsked_;
    poke();
    cv_.wait(l, [&] { return cutsDone_ >= want; });
  }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    std::string toClient;  // read from the server, not yet written to the client
    std::string toServer;
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  template <typename Fn>
  void set(Fn fn) {
    {
      std::lock_guard l(mu_);
      fn();
    }
    poke();
  }
  void poke() {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(wake_[1], &c, 1);
  }
  static void closePair(Pair& p) {
    if (p.client >= 0) close(p.client);
    if (p.server >= 0) close(p.server);
    p.client = p.server = -1;
  }
  // Writes what it can of `buf` to `fd` without waiting; false when the socket failed.
  static bool flush(int fd, std::string& buf) {
    while (!buf.empty()) {
      ssize_t n = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      buf.erase(0, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads what is there; false at the end of the stream or an error.
  static bool drain(int fd, std::string& into) {
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  void accept1() {
    int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    if (refuse_) {
      close(c);
      return;
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(upstream_);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (s >= 0) close(s);
      close(c);
      return;
    }
    pairs_.push_back({c, s, {}, {}});
  }

  void run() {
    std::unique_lock l(mu_);
    while (!stop_) {
      if (cutsDone_ < cutsAsked_) {
        for (auto& p : pairs_) {
          if (passHeld_) {
            drain(p.server, p.toClient);
            flush(p.client, p.toClient);
          }
          closePair(p);
        }
        pairs_.clear();
        cutsDone_ = cutsAsked_;
        cv_.notify_all();
      }
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (auto& p : pairs_) {
        short toC = !holdReplies_ && !p.toClient.empty() ? POLLOUT : 0;
        short toS = !holdRequests_ && !p.toServer.empty() ? POLLOUT : 0;
        fds.push_back({p.client, static_cast<short>(POLLIN | toC), 0});
        fds.push_back({p.server, static_cast<short>(POLLIN | toS), 0});
      }
      l.unlock();
      ::poll(fds.data(), fds.size(), 100);
      l.lock();
      if (fds[0].revents & POLLIN) {
        char buf[64];
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      if (fds[1].revents & POLLIN) accept1();
      for (size_t i = 0; i < pairs_.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
        Pair& p = pairs_[i];
        bool ok = true;
        if (fds[2 + 2 * i].revents) ok = drain(p.client, p.toServer) && ok;
        if (fds[3 + 2 * i].revents) ok = drain(p.server, p.toClient) && ok;
        if (!holdRequests_) ok = flush(p.server, p.toServer) && ok;
        if (!holdReplies_) ok = flush(p.client, p.toClient) && ok;
        if (!ok) {  // one side went: the other goes too, after what was kept back for it
          if (!holdReplies_) flush(p.client, p.toClient);
          closePair(p);
        }
      }
      std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
    }
  }

  int upstream_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool refuse_ = false;
  bool holdReplies_ = false;
  bool holdRequests_ = false;
  bool passHeld_ = true;
  uint64_t cutsAsked_ = 0;
  uint64_t cutsDone_ = 0;
  std::vector<Pair> pairs_;
};

}  // namespace testsupport
