#include "metrics/metrics.h"

#include <time.h>

#include <algorithm>
#include <set>

namespace metrics {

// Counts the duration in the first bucket whose bound is not below it. 300 µs passes the bounds
// 50, 100 and 250 µs and lands at index 3 (500 µs); anything above 10 s lands in the last slot,
// +Inf.
void DurationHistogram::Observe(std::chrono::nanoseconds d) {
  static constexpr auto kBoundsNs = [] {
    std::array<int64_t, kBounds.size()> ns{};
    // The cast cuts off fractions, so adding 0.5 rounds to the nearest nanosecond.
    for (size_t i = 0; i < kBounds.size(); ++i) ns[i] = static_cast<int64_t>(kBounds[i] * 1e9 + 0.5);
    return ns;
  }();
  // A negative duration counts as 0; otherwise the unsigned sum would wrap.
  const int64_t n = std::max<int64_t>(d.count(), 0);
  size_t i = 0;
  while (i < kBoundsNs.size() && n > kBoundsNs[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sumNs_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
}

// Adds up the buckets in one pass, so the result never falls from one entry to the next: counts 2,
// 0, 1 become 2, 2, 3. The sum is loaded separately and may miss a call already counted, or the
// reverse.
DurationHistogram::Snapshot DurationHistogram::Read() const {
  Snapshot s;
  uint64_t total = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  s.sumSeconds = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

const char* ScriptLabel(Script s) {
  switch (s) {
    case Script::Parse:
      return "parse";
    case Script::Command:
      return "command";
    case Script::Connection:
      return "connection";
    case Script::Timer:
      return "timer";
    default:
      return "unknown";
  }
}

Script ScriptFromLabel(const std::string& label) {
  if (label == "指令处理脚本") return Script::Command;
  if (label == "连接处理脚本") return Script::Connection;
  if (label == "定时器脚本") return Script::Timer;
  return Script::Parse;
}

const char* SkipLabel(Skip s) {
  switch (s) {
    case Skip::EmptyId:
      return "empty_id";
    case Skip::UnknownDevice:
      return "unknown_device";
    case Skip::EmptyValues:
      return "empty_values";
    case Skip::NoTags:
      return "no_data_points";
    case Skip::NoMatchingValues:
      return "no_matching_values";
    default:
      return "unknown";
  }
}

const char* HealthLabel(Health h) {
  switch (h) {
    case Health::None:
      return "none";
    case Health::Serving:
      return "serving";
    case Health::NotServing:
      return "not_serving";
    case Health::Unknown:
      return "unknown";
    case Health::ServiceUnknown:
      return "service_unknown";
    case Health::Failed:
      return "failed";
    default:
      return "none";
  }
}

void TableMetrics::FrameReceived(size_t bytes) {
  frames.Inc();
  frameBytes.Inc(bytes);
  // The coarse clock (a few ms of resolution) is enough for "no data for N seconds" and costs no
  // more than a memory read.
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  lastFrameMs.store(int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000, std::memory_order_relaxed);
}

void TableMetrics::SetConnected(bool on) {
  if (connected.Value() == (on ? 1 : 0) && connectedSinceMs.load(std::memory_order_relaxed) != 0) return;
  connected.Set(on ? 1 : 0);
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  connectedSinceMs.store(int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000, std::memory_order_relaxed);
}

std::shared_ptr<TableMetrics> Registry::Table(const std::string& id) {
  std::lock_guard l(mu_);
  // Inserts an empty pointer for a new id, filled under the same lock, so two threads asking at
  // once get one record.
  auto& slot = tables_[id];
  if (!slot) slot = std::make_shared<TableMetrics>(id);
  return slot;
}

void Registry::RetainTables(const std::vector<std::string>& ids) {
  std::set<std::string> keep(ids.begin(), ids.end());
  std::lock_guard l(mu_);
  // Erasing drops only the registry's reference. Holders of the record can go on using it, but a
  // later Table() call for that id starts from zero.
  for (auto it = tables_.begin(); it != tables_.end();) {
    if (keep.count(it->first))
      ++it;
    else
      it = tables_.erase(it);
  }
}

std::vector<std::shared_ptr<TableMetrics>> Registry::Tables() const {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<TableMetrics>> out;
  out.reserve(tables_.size());
  for (const auto& [id, t] : tables_) out.push_back(t);
  return out;
}

std::shared_ptr<TableMetrics> Registry::Find(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = tables_.find(id);
  return it == tables_.end() ? nullptr : it->second;
}

Registry& Global() {
  static Registry* r = new Registry();  // never destroyed: read by detached threads until _exit
  return *r;
}

void Registry::SetQueueSource(std::function<QueueStatus()> source) {
  std::lock_guard l(mu_);
  queueSource_ = std::move(source);
}

QueueStatus Registry::Queue() const {
  std::function<QueueStatus()> source;
  {
    std::lock_guard l(mu_);
    source = queueSource_;
  }
  if (source) return source();
  switch (process_.queueConnected.load()) {
    case 0:
      return {QueueState::Lost, 0};
    case 1:
      return {QueueState::Connected, 0};
    default:
      return {QueueState::Unreported, 0};
  }
}

}  // namespace metrics
