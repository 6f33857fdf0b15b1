// Test fixture: a private mosquitto broker on an ephemeral 127.0.0.1 port, stopped by PID.
//
//   testsupport::Mosquitto broker;
//   ASSERT_TRUE(broker.Start()) << broker.Log();
//   ... broker.Port() ...
//   broker.Stop();   // also done by the destructor; Start() again reuses the same port
//   broker.Pause();  // SIGSTOP: the broker hangs with its sockets open; Resume() sends SIGCONT
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "wait.h"

namespace testsupport {

// Whether 127.0.0.1:port can be bound now (0: the kernel's choice); the bound port, or 0.
inline int BindableLoopbackPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int got = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    got = ntohs(a.sin_port);
  ::close(fd);
  return got;
}

// A free TCP port on 127.0.0.1 below the kernel's ephemeral range. A port in that range can be taken
// by any other process's bind to port 0 (another test's server) while the test's own listener is
// down, e.g. a broker stopped for an outage and started again on its port; one below it cannot.
inline int FreeLoopbackPort() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  if (low > 12000) {
    thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> port(10000, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt)
      if (int p = BindableLoopbackPort(port(pick))) return p;
  }
  return BindableLoopbackPort(0);
}

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool LoopbackAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class Mosquitto {
 public:
  explicit Mosquitto(std::string binary = "/usr/sbin/mosquitto") : binary_(std::move(binary)) {}
  // Extra configuration lines for the next Start(), e.g. "allow_zero_length_clientid false".
  void Configure(std::string lines) { extra_ = std::move(lines); }
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;
  ~Mosquitto() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Starts the broker (anonymous access, no persistence) and waits until it accepts connections.
  // The first start picks a free port; later starts reuse it.
  bool Start(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (pid_ > 0) return true;
    if (dir_.empty()) {
      char tmpl[] = "/tmp/wsdriver-mosquitto-XXXXXX";
      if (!::mkdtemp(tmpl)) return false;
      dir_ = tmpl;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (port_ == 0 || (attempt > 0 && !reusePort_)) port_ = FreeLoopbackPort();
      if (port_ == 0) return false;
      std::ofstream conf(dir_ / "mosquitto.conf", std::ios::trunc);
      conf << "listener " << port_ << " 127.0.0.1\n"
           << "allow_anonymous true\n"
           << "persistence false\n"
           << "log_dest stderr\n"
           << "log_type error\nlog_type warning\nlog_type notice\n"
           << extra_ << "\n";
      conf.close();
      pid_t pid = ::fork();
      if (pid < 0) return false;
      if (pid == 0) {
        // The log goes to a file opened before the broker drops its privileges.
        int log = ::open((dir_ / "mosquitto.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
          ::dup2(log, 1);
          ::dup2(log, 2);
          ::close(log);
        }
        std::string c = (dir_ / "mosquitto.conf").string();
        ::execl(binary_.c_str(), binary_.c_str(), "-c", c.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      pid_ = pid;
      auto until = std::chrono::steady_clock::now() + Scaled(wait);
      while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // exited: port taken or bad binary
          pid_ = -1;
          break;
        }
        if (LoopbackAccepts(port_)) {
          reusePort_ = true;
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ > 0) Stop();
      if (reusePort_) return false;  // a restart must keep its port
    }
    return false;
  }

  // Stops the broker by its PID and reaps it.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a paused broker takes the signal once it runs again
    int status = 0;
    for (int i = 0; i < 250; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Returns once the broker has stopped: kill() returns before it has, and a broker still running
  // on another core may answer one more message.
  void Pause() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGSTOP);
    int status = 0;
    if (::waitpid(pid_, &status, WUNTRACED) == pid_ && !WIFSTOPPED(status)) pid_ = -1;
  }
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  bool Running() const { return pid_ > 0; }
  std::filesystem::path Dir() const { return dir_; }
  int Port() const { return port_; }
  std::string Host() const { return "127.0.0.1"; }
  std::string URI() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // The broker's log, for failure messages.
  std::string Log() const {
    std::ifstream in(dir_ / "mosquitto.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string binary_;
  std::string extra_;
  std::filesystem::path dir_;
  int port_ = 0;
  bool reusePort_ = false;
  pid_t pid_ = -1;
};

}  // namespace testsupport
