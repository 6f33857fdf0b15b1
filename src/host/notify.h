// The service manager's notifications (systemd's Type=notify): READY once the host has started, a
// STATUS line whenever readiness or the tables change, STOPPING when the stop begins. Without
// NOTIFY_SOCKET in the environment nothing is sent and no thread runs.
#pragma once

#include <memory>
#include <string>

#include "metrics/readiness.h"

namespace host {

class Notifier {
 public:
  // `intervalMs`: how often the status is looked at.
  explicit Notifier(metrics::Registry& registry, int intervalMs = 500);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Whether a service manager listens (NOTIFY_SOCKET is set).
  bool Enabled() const;
  // READY=1 with the first STATUS, then a STATUS line whenever it changes.
  void Ready();
  // Ends the status updates, then STOPPING=1 with STATUS=stopping.
  void Stopping();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The STATUS line: readiness on one line, then the tables of the last start and how many are
// connected, e.g. "ready; tables: 2, connected: 2".
std::string StatusLine(const metrics::Readiness& r, size_t tables, size_t connected);

}  // namespace host
