// The process's HTTP listeners: a small HTTP/1.1 server, each on a thread of its own.
// The metrics and health listener answers
//   GET /metrics   the exposition (text/plain; version=0.0.4)
//   GET /healthz   200 "ok" while the process runs, 503 "stopping" once a stop has begun
//   GET /readyz    200 "ready", or 503 "not ready:" with one line per reason (readiness.h)
//   GET /tap, /, /api/*   the tap and the console page
// one request per connection, at most 16 at once (more are closed), 8 KiB each, read within 5 s and
// done within 15 s. A listener of pages (StartPages: the profiling endpoint) calls its pages on a
// thread per request, reads bodies by their Content-Length (at most 1 MiB) and keeps connections
// alive; at most 16 at once (more wait to be accepted), each request read within 30 s and each
// answer taken within 60 s.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "metrics/metrics.h"

namespace metrics {

// Whether `listen` turns the listener off ("off" in any letter case, or empty).
bool ListenOff(const std::string& listen);

// A request to a listener of pages, and a page's answer.
struct PageRequest {
  std::string method, path, query, body;
};
struct PageAnswer {
  int status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // header lines besides the listener's own
};
struct Pages {
  std::string name;                                      // the listener's name in its log lines
  std::function<PageAnswer(const PageRequest&)> answer;  // called on a thread of its own per request
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `listen` ("host:port", "[v6]:port", ":port" for every interface; port 0 picks a free
  // one) and serves `registry` until destroyed. On failure the error names the address and the cause.
  static common::Result<std::unique_ptr<Server>> Start(const std::string& listen, Registry& registry);
  // Listens on `host` (empty: every interface) and `port` (empty: a free one) and serves `pages`
  // until destroyed. A port number outside 0-65535 is refused.
  static common::Result<std::unique_ptr<Server>> StartPages(const std::string& host, const std::string& port,
                                                            Pages pages);

  // The address actually bound, as host:port.
  const std::string& Address() const;
  int Port() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts the process's listener from the setting and logs "metrics启动: 地址=%s", or at error level
// "metrics启动: 地址=%s. %v" when it cannot listen (the process runs on without it). Nothing when off.
void StartListener(const std::string& listen);

}  // namespace metrics
