#include "metrics/console.h"

#include <time.h>

#include "common/json.h"
#include "metrics/tap.h"

namespace metrics {

namespace {

int64_t nowMs() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void str(std::string& out, const char* key, const std::string& v) {
  common::json::AppendString(out, key, {.escapeHtml = false});
  out += ':';
  // The page reads the texts as data, never as markup; HTML escapes keep them inert in any case.
  common::json::AppendString(out, v);
}

void num(std::string& out, const char* key, int64_t v) {
  common::json::AppendString(out, key, {.escapeHtml = false});
  out += ':';
  out += std::to_string(v);
}

}  // namespace

std::string ConsoleOverview(Registry& r) {
  ProcessMetrics& p = r.Process();
  const int64_t now = nowMs();
  std::string out = "{";
  str(out, "service", p.serviceId);
  out += ',';
  str(out, "driver", p.driverId);
  out += ',';
  str(out, "version", p.version);
  out += ',';
  num(out, "now", now);
  out += ',';
  num(out, "uptimeSeconds", p.startMs > 0 ? (now - p.startMs) / 1000 : 0);
  out += ",\"link\":{";
  num(out, "streamsOpen", p.streamsOpen.load());
  out += ',';
  num(out, "streamsExpected", p.streamsExpected);
  out += ',';
  str(out, "health", HealthLabel(static_cast<Health>(p.health.load())));
  out += "},\"broker\":{\"connected\":";
  const int q = p.queueConnected.load();
  out += q < 0 ? "null" : q ? "true" : "false";
  out += ",\"buffer\":";
  if (p.buffer.enabled.load()) {
    out += '{';
    num(out, "points", p.buffer.points.Value());
    out += ',';
    num(out, "oldestMs", p.buffer.oldestMs.load());
    out += '}';
  } else {
    out += "null";
  }
  out += "},";
  out += p.stopping.load() ? "\"stopping\":true," : "\"stopping\":false,";
  out += "\"tables\":[";
  bool first = true;
  for (const auto& t : r.Tables()) {
    if (!first) out += ',';
    first = false;
    out += '{';
    str(out, "id", t->table);
    out += ",\"connected\":";
    out += t->connected.Value() > 0 ? "true" : "false";
    out += ',';
    num(out, "since", t->connectedSinceMs.load());
    out += ',';
    num(out, "frames", int64_t(t->frames.Value()));
    out += ',';
    num(out, "lastFrame", t->lastFrameMs.load());
    out += ',';
    num(out, "points", int64_t(t->pointsPublished.Value()));
    out += ',';
    num(out, "parseFailures", int64_t(t->parseFailures.Value()));
    out += ',';
    num(out, "publishFailures", int64_t(t->publishFailures.Value()));
    out += ',';
    num(out, "listeners", t->tapListeners.load());
    out += ",\"lastError\":";
    const std::string last = t->tap->LastError();
    out += last.empty() ? "null" : last;
    out += '}';
  }
  out += "]}";
  return out;
}

std::string ConsoleErrors() {
  std::string out = "{\"lines\":[";
  bool first = true;
  for (const auto& line : RecentLogLines()) {
    if (!first) out += ',';
    first = false;
    out += line;
  }
  out += "]}";
  return out;
}

}  // namespace metrics
