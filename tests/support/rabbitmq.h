// A private rabbitmq-server for tests: its own node name, data and log directories, a private epmd,
// every port ephemeral on 127.0.0.1. Starting takes several seconds, so start one per test binary.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wait.h"

namespace testsupport {

class RabbitMQServer {
 public:
  struct Options {
    std::string user = "guest";
    std::string password = "guest";
  };

  RabbitMQServer() = default;
  RabbitMQServer(const RabbitMQServer&) = delete;
  RabbitMQServer& operator=(const RabbitMQServer&) = delete;
  ~RabbitMQServer() { Stop(); }

  // Starts the broker and waits until it answers the AMQP protocol header. Throws on failure.
  // A port found free can be taken by another process before the broker binds it (any outgoing
  // connection may get it): the start is then tried again with new ports.
  void Start(const Options& opts) {
    for (int attempt = 1;; ++attempt) {
      try {
        startOnce(opts);
        return;
      } catch (const std::runtime_error&) {
        if (attempt == 3 || !logMentions("server.log", "eaddrinuse")) throw;
        Stop();
      }
    }
  }

  // Kills the broker's process group and the epmd, and removes the data directory.
  void Stop() {
    if (serverPid_ > 0) {
      kill(-serverPid_, SIGKILL);
      waitpid(serverPid_, nullptr, 0);
      serverPid_ = -1;
    }
    if (epmdPid_ > 0) {
      kill(-epmdPid_, SIGKILL);
      waitpid(epmdPid_, nullptr, 0);
      epmdPid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  // Makes the broker close every client connection (as an operator would); waits for rabbitmqctl.
  bool CloseAllConnections() { return ctl({"close_all_connections", "test"}); }
  // Stops the broker application (connections closed, the port refuses) and starts it again, with
  // the node kept running; each waits for rabbitmqctl.
  bool StopApp() { return ctl({"stop_app"}); }
  bool StartApp() { return ctl({"start_app"}); }

  int port() const { return port_; }
  const std::string& user() const { return opts_.user; }
  const std::string& password() const { return opts_.password; }
  const std::string& dir() const { return dir_; }

  static int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd >= 0) close(fd);
      throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(a.sin_port);
  }

 private:
  void startOnce(const Options& opts) {
    opts_ = opts;
    char tmpl[] = "/tmp/wsdriver-rabbitmq-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    port_ = freePort();
    int dist = freePort();
    int epmd = freePort();
    int ctl = freePort();
    std::string node = "wsdrivertest" + std::to_string(getpid()) + "_" + std::to_string(port_) + "@localhost";

    // Config values are written verbatim (no quoting needed for the characters tests use).
    writeFile("rabbitmq.conf", "listeners.tcp.1 = 127.0.0.1:" + std::to_string(port_) + "\n" +
                                   "default_user = " + opts.user + "\n" + "default_pass = " + opts.password + "\n" +
                                   "loopback_users = none\n" + "log.console = false\n");
    writeFile("enabled_plugins", "[].\n");
    writeFile("rabbitmq-env.conf", "");

    env_ = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=" + dir_,
        "LANG=C.UTF-8",
        "RABBITMQ_NODENAME=" + node,
        "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
        "RABBITMQ_NODE_PORT=" + std::to_string(port_),
        "RABBITMQ_DIST_PORT=" + std::to_string(dist),
        "ERL_EPMD_PORT=" + std::to_string(epmd),
        "RABBITMQ_CTL_DIST_PORT_MIN=" + std::to_string(ctl),
        "RABBITMQ_CTL_DIST_PORT_MAX=" + std::to_string(ctl),
        "ERL_EPMD_ADDRESS=127.0.0.1",
        "RABBITMQ_MNESIA_BASE=" + dir_ + "/mnesia",
        "RABBITMQ_LOG_BASE=" + dir_ + "/log",
        "RABBITMQ_CONFIG_FILE=" + dir_ + "/rabbitmq",
        "RABBITMQ_CONF_ENV_FILE=" + dir_ + "/rabbitmq-env.conf",
        "RABBITMQ_ENABLED_PLUGINS_FILE=" + dir_ + "/enabled_plugins",
        "RABBITMQ_PID_FILE=" + dir_ + "/rabbitmq.pid",
        "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}",
    };
    // Our own epmd first, so the node registers there and we own its PID.
    node_ = node;
    epmdPid_ = spawn({"/usr/bin/epmd", "-port", std::to_string(epmd), "-address", "127.0.0.1"}, env_, "epmd.log");
    waitPort(epmd, std::chrono::seconds(10), false);
    serverPid_ = spawn({"/usr/lib/rabbitmq/bin/rabbitmq-server"}, env_, "server.log");
    waitPort(port_, std::chrono::seconds(90), true);
  }

  bool ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/lib/rabbitmq/bin/rabbitmqctl", "-n", node_};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawn(argv, env_, "rabbitmqctl.log");
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  bool logMentions(const std::string& log, const std::string& text) const {
    std::ifstream in(dir_ + "/" + log);
    std::string line;
    while (std::getline(in, line))
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  void writeFile(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }

  // Starts a program in a process group of its own, output into a log file of the data directory.
  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    std::string logPath = dir_ + "/" + log;
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      setpgid(0, 0);
      int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      if (chdir(dir_.c_str()) != 0) _exit(127);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    setpgid(pid, pid);
    return pid;
  }

  // Waits until the port accepts connections; with `amqp`, until the broker answers the protocol header.
  void waitPort(int port, std::chrono::seconds limit, bool amqp) {
    auto end = std::chrono::steady_clock::now() + Scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
      if (serverPid_ > 0 && waitpid(serverPid_, nullptr, WNOHANG) == serverPid_) {
        serverPid_ = -1;
        throw std::runtime_error("rabbitmq-server exited; see " + dir_ + "/server.log");
      }
      if (probe(port, amqp)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw std::runtime_error("timed out waiting for port " + std::to_string(port));
  }

  static bool probe(int port, bool amqp) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok && amqp) {
      timeval tv{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const char header[] = {'A', 'M', 'Q', 'P', 0, 0, 9, 1};
      char buf[8];
      ok = write(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header) && read(fd, buf, 1) == 1 &&
           buf[0] == 1;  // a method frame: connection.start
    }
    close(fd);
    return ok;
  }

  Options opts_;
  std::string dir_;
  std::string node_;
  std::vector<std::string> env_;
  int port_ = 0;
  pid_t serverPid_ = -1;
  pid_t epmdPid_ = -1;
};

}  // namespace testsupport
