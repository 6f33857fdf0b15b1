// One definition of ready, shared by /readyz and the service manager's status line. The states and
// their texts are documented in docs/readiness.md; keep the two in step.
#pragma once

#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace metrics {

// Everything readiness depends on.
struct ReadinessInput {
  bool stopping = false;
  int streamsOpen = 0;  // request streams from the driver manager
  int streamsExpected = 7;
  bool started = false;  // a start request has been served with success
  QueueStatus queue;
};

struct Readiness {
  bool ready = false;
  std::vector<std::string> reasons;  // why not, one line each, in a fixed order; empty when ready
  std::vector<std::string> notes;    // said whether ready or not (points waiting)

  // The /readyz body: "ready\n" or "not ready:\n" and the reasons, then the notes, one per line.
  std::string Text() const;
  // The same on one line: "ready", or "not ready: " and the reasons, then the notes, joined by "; ".
  std::string Line() const;
};

Readiness Evaluate(const ReadinessInput& in);
// From the registry's process state and its queue source.
Readiness Evaluate(Registry& r);

}  // namespace metrics
