// Real WebSocket servers for the driver tests (Beast, on ephemeral loopback ports).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drvtest {

using namespace std::chrono_literals;

struct Frame {
  int type = 1;  // 1 text, 2 binary
  std::string data;
};

// One accepted WebSocket connection, seen from the server.
class ServerConn {
 public:
  virtual ~ServerConn() = default;
  virtual const std::string& target() const = 0;
  // Request headers as received (name as written by the client).
  virtual const std::vector<std::pair<std::string, std::string>>& headers() const = 0;
  std::vector<std::string> header(const std::string& name) const;
  virtual std::string remoteAddr() const = 0;

  virtual void send(int type, std::string data) = 0;
  // Starts the closing handshake with a close frame (code 0: a frame without code).
  virtual void sendClose(int code, std::string reason) = 0;
  virtual void ping(std::string payload) = 0;
  virtual void drop() = 0;  // closes the TCP connection

  // The next message from the client.
  virtual bool next(Frame& out, std::chrono::milliseconds timeout = 5s) = 0;
  virtual std::optional<std::string> waitPong(std::chrono::milliseconds timeout = 5s) = 0;
  // The code of the close frame the client answered with (0 for a frame without code).
  virtual std::optional<int> waitCloseAnswer(std::chrono::milliseconds timeout = 5s) = 0;
  // True when the connection has ended.
  virtual bool waitGone(std::chrono::milliseconds timeout = 5s) = 0;
};

enum class Mode { Accept, Refuse, Silent };

struct ServerOptions {
  Mode mode = Mode::Accept;
  int refuseStatus = 403;
  std::string refuseBody;
  bool tls = false;
  std::string certPem, keyPem;
};

class TestServer {
 public:
  explicit TestServer(ServerOptions opts = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const;
  // ws://127.0.0.1:<port><path> (wss for a TLS server).
  std::string url(const std::string& path = "/ws") const;
  // The next accepted WebSocket connection, in accept order.
  std::shared_ptr<ServerConn> waitConn(std::chrono::milliseconds timeout = 5s);
  // TCP connections accepted so far.
  int accepted() const;
  // Upgrade requests refused so far (Refuse mode).
  int refused() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct Cert {
  std::string certPem, keyPem;
};
// A self-signed certificate (EC P-256, also a CA) whose subject alternative names are the given DNS
// names and IP addresses, valid from an hour ago for a day.
Cert MakeSelfSigned(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips);
// A server certificate issued by `ca` (a MakeSelfSigned one); `expired`: valid from two days ago until
// yesterday.
Cert MakeIssued(const Cert& ca, const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips,
                bool expired);

// ---- a server that misbehaves on purpose ----

// One frame as it travels on the wire (client frames unmasked by RawConn).
struct WireFrame {
  int opcode = 0;
  std::string payload;
};
// A server-to-client frame (unmasked).
std::string ServerFrame(int opcode, std::string_view payload, bool fin = true);

// One accepted TCP connection of a RawServer; the test plays the server side byte by byte.
class RawConn {
 public:
  explicit RawConn(int fd);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  // The client's upgrade request head, up to and with the blank line ("" on time-out).
  std::string readRequest(std::chrono::milliseconds timeout = 5s);
  // The 101 answer to a request head read before, with `extra` bytes in the same write.
  void acceptUpgrade(const std::string& request, std::string_view extra = {});
  void write(std::string_view bytes);
  // The next frame from the client, unmasked (none on time-out or end of connection).
  std::optional<WireFrame> readFrame(std::chrono::milliseconds timeout = 5s);
  // True once the client has closed the connection (anything it still sends is skipped).
  bool waitClosed(std::chrono::milliseconds timeout = 5s);
  void close();

 private:
  bool fill(size_t n, std::chrono::steady_clock::time_point until);
  int fd_;
  std::string in_;
};

class RawServer {
 public:
  RawServer();
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/ws") const;
  // The next TCP connection, in accept order.
  std::unique_ptr<RawConn> waitConn(std::chrono::milliseconds timeout = 5s);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace drvtest
