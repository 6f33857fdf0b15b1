#include "metrics/readiness.h"

namespace metrics {

Readiness Evaluate(const ReadinessInput& in) {
  Readiness r;
  if (in.stopping) r.reasons.push_back("stopping");
  if (in.streamsOpen < in.streamsExpected) {
    r.reasons.push_back("request streams open: " + std::to_string(in.streamsOpen) + " of " +
                        std::to_string(in.streamsExpected));
  }
  if (!in.started) r.reasons.push_back("no start request yet");
  switch (in.queue.state) {
    case QueueState::Lost:
      r.reasons.push_back("queue backend not connected");
      break;
    case QueueState::Buffering:
      r.notes.push_back("queue backend not connected, buffering: " + std::to_string(in.queue.waiting) +
                        " points waiting");
      break;
    case QueueState::Connected:
    case QueueState::Unreported:
      if (in.queue.waiting > 0)
        r.notes.push_back("sending buffered points: " + std::to_string(in.queue.waiting) + " waiting");
      break;
  }
  r.ready = r.reasons.empty();
  return r;
}

Readiness Evaluate(Registry& reg) {
  ProcessMetrics& p = reg.Process();
  ReadinessInput in;
  in.stopping = p.stopping.load();
  in.streamsOpen = p.streamsOpen.load();
  in.streamsExpected = p.streamsExpected;
  in.started = p.started.load();
  in.queue = reg.Queue();
  return Evaluate(in);
}

std::string Readiness::Text() const {
  std::string out = ready ? "ready\n" : "not ready:\n";
  for (const std::string& l : reasons) out += l + "\n";
  for (const std::string& l : notes) out += l + "\n";
  return out;
}

std::string Readiness::Line() const {
  std::string out = ready ? "ready" : "not ready: ";
  bool first = true;
  for (const auto* list : {&reasons, &notes}) {
    for (const std::string& l : *list) {
      if (!first || ready) out += "; ";
      out += l;
      first = false;
    }
  }
  return out;
}

}  // namespace metrics
