// The metrics and health listener: a small HTTP/1.1 server on a thread of its own that answers
//   GET /metrics   the exposition (text/plain; version=0.0.4)
//   GET /healthz   200 "ok" while the process runs, 503 "stopping" once a stop has begun
//   GET /readyz    200 "ready", or 503 "not ready:" with one line per reason (readiness.h)
// One request per connection; at most kMaxConnections at once, each with a read time-out.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "metrics/metrics.h"

namespace metrics {

// Whether `listen` turns the listener off ("off" in any letter case, or empty).
bool ListenOff(const std::string& listen);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `listen` ("host:port", "[v6]:port", ":port" for every interface; port 0 picks a free
  // one) and serves `registry` until destroyed. On failure the error names the address and the cause.
  static common::Result<std::unique_ptr<Server>> Start(const std::string& listen, Registry& registry);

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
