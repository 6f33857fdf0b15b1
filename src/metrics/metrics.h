// The driver's operational metrics: plain atomic counters and gauges, resolved once per table and
// per script, so that the receive path pays a relaxed atomic add per event and never a lookup.
// The text exposition (Prometheus format) and the HTTP listener live in exposition.cpp/server.cpp.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// A histogram of durations with fixed bucket bounds (seconds in the exposition).
class DurationHistogram {
 public:
  // Upper bounds in seconds; the +Inf bucket follows.
  static constexpr std::array<double, 17> kBounds = {
      0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  void Observe(std::chrono::nanoseconds d);

  struct Snapshot {
    std::array<uint64_t, kBounds.size() + 1> cumulative{};  // the last one is +Inf = count
    double sumSeconds = 0;
  };
  Snapshot Read() const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> counts_{};  // per bucket, not cumulative
  std::atomic<uint64_t> sumNs_{0};
};

// The script kinds of a table, as the `script` label names them.
enum class Script : int { Parse = 0, Command, Connection, Timer, Count };
const char* ScriptLabel(Script s);
// The kind of a script by the label the driver compiles it under ("数据处理脚本", ...); Parse when
// the label is unknown.
Script ScriptFromLabel(const std::string& label);

struct ScriptMetrics {
  DurationHistogram calls;  // time of each handler call (and of the top-level code at creation)
  Counter timeouts;         // calls ended by the time limit
};

// Why a record of a parse result was skipped.
enum class Skip : int { EmptyId = 0, UnknownDevice, EmptyValues, NoTags, NoMatchingValues, Count };
const char* SkipLabel(Skip s);

class TapRing;  // metrics/tap.h

struct TableMetrics {
  explicit TableMetrics(std::string id);
  ~TableMetrics();
  const std::string table;

  Gauge connected;  // 1 while a WebSocket connection is open
  Counter connectAttempts, connectFailures, reconnects;
  Counter frames, frameBytes, parseFailures;
  std::array<Counter, static_cast<size_t>(Skip::Count)> skipped;
  Counter pointsPublished, publishFailures;
  Counter commandsOk, commandsFailed;
  Counter timerRunsOk, timerRunsFailed;
  std::atomic<int64_t> lastFrameMs{0};       // Unix milliseconds of the last frame received; 0: none yet
  std::atomic<int64_t> connectedSinceMs{0};  // Unix milliseconds of the last change of `connected`
  std::array<ScriptMetrics, static_cast<size_t>(Script::Count)> scripts;

  // The table's tap (metrics/tap.h): how many listen, and the ring of their events. The data path
  // reads only the count, once per frame.
  std::atomic<int> tapListeners{0};
  const std::unique_ptr<TapRing> tap;

  void Skipped(Skip s) { skipped[static_cast<size_t>(s)].Inc(); }
  ScriptMetrics& ForScript(Script s) { return scripts[static_cast<size_t>(s)]; }
  // Counts one received frame of `bytes` bytes and stamps its time.
  void FrameReceived(size_t bytes);
  // Sets `connected` and stamps the time of a change.
  void SetConnected(bool on);
};

// The last answer of the driver manager's health check.
enum class Health : int { None = 0, Serving, NotServing, Unknown, ServiceUnknown, Failed, Count };
const char* HealthLabel(Health h);

// What the queue side says of the broker connection, for readiness (docs/readiness.md).
enum class QueueState : int {
  Unreported,  // the backend does not report its connection (Kafka): counts as connected
  Connected,
  Lost,       // not connected, and points fail until the connection is back
  Buffering,  // not connected; points are kept and sent once the connection is back
};
struct QueueStatus {
  QueueState state = QueueState::Unreported;
  uint64_t waiting = 0;  // points kept for later, not yet sent
};

// The store-and-forward buffer (mq.buffer.dir); shown only when it is on.
struct BufferMetrics {
  static constexpr int kDropReasons = 5;  // full, age, write_error, corrupt, refused
  std::atomic<bool> enabled{false};
  Gauge points, bytes;
  std::atomic<int64_t> oldestMs{0};  // Unix ms of the oldest waiting point; 0: none
  std::array<Counter, kDropReasons> dropped;
  Counter replayed, duplicates;
};

// Process-wide state for the exposition and for readiness.
struct ProcessMetrics {
  BufferMetrics buffer;
  // Queue backend connection: -1 while the backend does not report it, else 0 or 1.
  std::atomic<int> queueConnected{-1};
  // Messages the queue wrote that a connection loss may have cost (QoS 0 only); unset: not shown.
  std::atomic<uint64_t (*)()> queuePossiblyLost{nullptr};
  std::atomic<int> streamsOpen{0};
  int streamsExpected = 7;
  std::atomic<int> health{static_cast<int>(Health::None)};
  std::atomic<bool> stopping{false};
  std::atomic<bool> started{false};  // a start request has been served with success
  std::string version;               // build info
  // The host's identity and start, for the console page (set once before the listener starts).
  std::string serviceId, driverId;
  int64_t startMs = 0;

  void SetHealth(Health h) { health.store(static_cast<int>(h), std::memory_order_relaxed); }
};

class Registry {
 public:
  // The metrics of a table, made at its first use; the same table id always gets the same record,
  // so counters survive the rebuilding of a table's client by a new start request.
  std::shared_ptr<TableMetrics> Table(const std::string& id);
  // Drops the tables not in `ids` from the exposition (a start request that no longer has them).
  void RetainTables(const std::vector<std::string>& ids);
  std::vector<std::shared_ptr<TableMetrics>> Tables() const;
  // The metrics of a table that exists, else null (never makes one).
  std::shared_ptr<TableMetrics> Find(const std::string& id) const;

  ProcessMetrics& Process() { return process_; }

  // The queue's status for readiness, asked at every evaluation. Without a source it follows
  // Process().queueConnected (-1 unreported, 0 lost, 1 connected); a queue that knows more (points
  // kept while the broker is away) sets one. An empty function removes it.
  void SetQueueSource(std::function<QueueStatus()> source);
  QueueStatus Queue() const;

 private:
  mutable std::mutex mu_;
  std::function<QueueStatus()> queueSource_;
  std::map<std::string, std::shared_ptr<TableMetrics>> tables_;
  ProcessMetrics process_;
};

// The process's registry.
Registry& Global();

// The exposition of `r` in the Prometheus text format (version 0.0.4), with the process metrics.
std::string Render(Registry& r);

}  // namespace metrics
