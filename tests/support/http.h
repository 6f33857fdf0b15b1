// Test helpers for the metrics listener: a GET on a fresh loopback connection, and one sample of a
// Prometheus text exposition.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "wait.h"

namespace testsupport {

// GET `path` on 127.0.0.1:port: the whole answer (at most `limit` bytes: a stream of server-sent
// events does not end by itself), or empty when nothing answers. Each read waits `timeout` at most.
inline std::string HttpGet(int port, const std::string& path, size_t limit = std::string::npos,
                           std::chrono::seconds timeout = std::chrono::seconds(10)) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const auto scaled = Scaled(timeout);
    timeval tv{static_cast<time_t>(scaled.count() / 1000), static_cast<suseconds_t>(scaled.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
      char buf[8192];
      for (ssize_t n; out.size() < limit && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return out;
}

// The value of the sample `series` (name and labels as exposed), or -1 when absent.
inline double Sample(const std::string& text, const std::string& series) {
  size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::strtod(text.c_str() + at + series.size() + 1, nullptr);
    at += series.size();
  }
  return -1;
}

}  // namespace testsupport
