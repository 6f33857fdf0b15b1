// The text exposition: the registry's values read into prometheus-cpp's metric families at scrape
// time and written by its text serializer, with the usual process metrics from /proc.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "metrics/metrics.h"

namespace metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Goes before the driver's own families. The process families further down keep their bare
// process_ names, which common dashboards expect.
constexpr const char* kPrefix = "wsdriver_";

// Returns the family without samples. Its type tells the serializer which value member of each
// sample to read, so the samples must be made for the same type.
MetricFamily family(const std::string& name, const std::string& help, MetricType type) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

// Fills the counter member for Counter and the gauge member for any other type. Histograms do not
// fit here, and Render builds their samples by hand.
ClientMetric sample(double v, MetricType type, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter)
    m.counter.value = v;
  else
    m.gauge.value = v;
  return m;
}

// Per-table families: one sample per table, the value read by `get`.
template <class Get>
void perTable(std::vector<MetricFamily>& out, const std::vector<std::shared_ptr<TableMetrics>>& tables,
              const char* name, const char* help, MetricType type, Get get) {
  MetricFamily f = family(std::string(kPrefix) + name, help, type);
  // The table id becomes the `table` label, which keeps the samples of one family apart. With no
  // tables the family is still added, just without samples.
  for (const auto& t : tables) f.metric.push_back(sample(get(*t), type, {{"table", t->table}}));
  out.push_back(std::move(f));
}

// ---- process metrics ----

std::string readFile(const char* path) {
  // Reads to the end of the stream instead of asking for a size, since files under /proc report a
  // size of 0. A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Values read from /proc/self/stat, already in seconds and bytes. `ok` turns true only after all
// of them have been parsed, so a partly filled record is never exported.
struct ProcStat {
  double cpuSeconds = 0, startTime = 0;
  double vsizeBytes = 0, rssBytes = 0;
  long threads = 0;
  bool ok = false;
};

// Boot time as Unix seconds, from the word after "btime" in /proc/stat. The static makes this one
// read per process, and 0 stands for a value that was not found.
double bootTime() {
  static const double t = [] {
    std::istringstream in(readFile("/proc/stat"));
    std::string key;
    double v = 0;
    while (in >> key) {
      if (key == "btime" && in >> v) return v;
    }
    return 0.0;
  }();
  return t;
}

ProcStat procStat() {
  ProcStat s;
  std::string stat = readFile("/proc/self/stat");
  // The second field is the command name in parentheses, and it may hold spaces and parentheses
  // itself. Searching from the right finds its true end: in "42 (a (b) c) S 1" the fields go on at
  // "S".
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return s;
  // Skips the parenthesis and the space after it, so the first word read is the process state.
  std::istringstream in(stat.substr(close + 2));
  // Fields from the state (3) on; utime 14, stime 15, num_threads 20, starttime 22, vsize 23, rss 24.
  std::vector<std::string> f{"", "", ""};
  // The three empty entries take index 0 and the places of fields 1 and 2. The first word
  // therefore lands in f[3], and the indexes below equal the field numbers in the comment above.
  std::string w;
  while (in >> w) f.push_back(w);
  // The highest index used is 24, which needs at least 25 entries.
  if (f.size() < 25) return s;
  // CPU and start times are counted in clock ticks. At 100 ticks per second, a utime of 250 and a
  // stime of 50 make 3 seconds.
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  s.cpuSeconds = (std::stod(f[14]) + std::stod(f[15])) / hz;
  s.threads = std::stol(f[20]);
  // The start time in the file counts from boot, so the boot time is added to get Unix time.
  s.startTime = bootTime() + std::stod(f[22]) / hz;
  s.vsizeBytes = std::stod(f[23]);
  // Unlike vsize, which is in bytes, rss is a number of pages: 1000 pages of 4096 bytes give
  // 4096000.
  s.rssBytes = std::stod(f[24]) * page;
  s.ok = true;
  return s;
}

// Counts the entries of /proc/self/fd, or returns 0 when the directory cannot be opened. With
// descriptors 0, 1 and 2 open, the listing shows four entries, one of them from opendir, and the
// result is 3.
long openFds() {
  long n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      // Leaves out "." and "..", which are not descriptors.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    --n;  // the directory's own descriptor
  }
  return n;
}

void processFamilies(std::vector<MetricFamily>& out) {
  ProcStat s;
  // std::stod and std::stol throw on text that is not a number. Catching that here leaves `s` at
  // its defaults with ok false, so the scrape loses the process families but keeps the driver's
  // own.
  try {
    s = procStat();
  } catch (...) {
  }
  if (s.ok) {
    // Adds a family with a single sample and no labels, as these values exist once per process.
    auto one = [&](const char* name, const char* help, MetricType type, double v) {
      MetricFamily f = family(name, help, type);
      f.metric.push_back(sample(v, type));
      out.push_back(std::move(f));
    };
    one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
        s.cpuSeconds);
    one("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, s.rssBytes);
    one("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, s.vsizeBytes);
    one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
        s.startTime);
    one("process_threads", "Number of OS threads in the process.", MetricType::Gauge, double(s.threads));
    one("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, double(openFds()));
    rlimit rl{};
    // Reports the soft limit, the one that applies to the process. An unlimited setting has no
    // meaningful number, so the family is left out then.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      one("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, double(rl.rlim_cur));
  }
}

}  // namespace

std::string Render(Registry& r) {
  std::vector<MetricFamily> out;
  const auto tables = r.Tables();
  const ProcessMetrics& p = r.Process();
  const auto G = MetricType::Gauge;
  const auto C = MetricType::Counter;

  {
    MetricFamily f = family(std::string(kPrefix) + "build_info", "Version of the driver; the value is always 1.", G);
    f.metric.push_back(sample(1, G, {{"version", p.version}}));
    out.push_back(std::move(f));
  }
  if (int q = p.queueConnected.load(); q >= 0) {
    MetricFamily f = family(std::string(kPrefix) + "queue_connected",
                            "Whether the message queue backend is connected (1) or not (0).", G);
    f.metric.push_back(sample(q, G));
    out.push_back(std::move(f));
  }
  if (auto lost = p.queuePossiblyLost.load()) {
    MetricFamily f = family(std::string(kPrefix) + "queue_possibly_lost_total",
                            "Messages written to the broker (QoS 0) after it last answered and before its connection "
                            "was lost: they may not have reached it. They are also in points_published_total.",
                            C);
    f.metric.push_back(sample(double(lost()), C));
    out.push_back(std::move(f));
  }
  if (const BufferMetrics& b = p.buffer; b.enabled.load()) {
    auto gauge = [&](const char* name, const char* help, double v) {
      MetricFamily f = family(std::string(kPrefix) + name, help, G);
      f.metric.push_back(sample(v, G));
      out.push_back(std::move(f));
    };
    gauge("buffer_points", "Points waiting in the store-and-forward buffer for the broker's acknowledgement.",
          double(b.points.Value()));
    gauge("buffer_bytes", "Bytes of the buffer's files that hold waiting points.", double(b.bytes.Value()));
    int64_t oldest = b.oldestMs.load();
    double age = 0;
    if (oldest > 0) {
      auto now =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      age = now > oldest ? double(now - oldest) / 1000.0 : 0;
    }
    gauge("buffer_oldest_age_seconds", "Age of the oldest waiting point (0 when none waits).", age);
    {
      static const char* const kReasons[BufferMetrics::kDropReasons] = {"full", "age", "write_error", "corrupt",
                                                                        "refused"};
      MetricFamily f = family(std::string(kPrefix) + "buffer_dropped_total",
                              "Points the buffer dropped, by reason: full (the size cap), age (the age cap), "
                              "write_error (the disk refused the write), corrupt (a record failed its checksum), "
                              "refused (the backend can never send it).",
                              C);
      for (int i = 0; i < BufferMetrics::kDropReasons; ++i)
        f.metric.push_back(sample(double(b.dropped[size_t(i)].Value()), C, {{"reason", kReasons[i]}}));
      out.push_back(std::move(f));
    }
    MetricFamily r = family(std::string(kPrefix) + "buffer_replayed_total",
                            "Points delivered from the buffer after waiting for the broker.", C);
    r.metric.push_back(sample(double(b.replayed.Value()), C));
    out.push_back(std::move(r));
    MetricFamily d = family(std::string(kPrefix) + "buffer_duplicates_total",
                            "Points sent again after a connection loss that the broker may already have had.", C);
    d.metric.push_back(sample(double(b.duplicates.Value()), C));
    out.push_back(std::move(d));
  }
  {
    MetricFamily f = family(std::string(kPrefix) + "request_streams_open",
                            "Request streams from the driver manager that are open now (7 when all are).", G);
    f.metric.push_back(sample(p.streamsOpen.load(), G));
    out.push_back(std::move(f));
  }
  {
    MetricFamily f = family(std::string(kPrefix) + "manager_health_status",
                            "The driver manager's last health check answer: 1 for the current status, 0 for the "
                            "others (failed: the request itself failed; none: no answer yet).",
                            G);
    const int h = p.health.load();
    for (int i = 0; i < static_cast<int>(Health::Count); ++i)
      f.metric.push_back(sample(i == h ? 1 : 0, G, {{"status", HealthLabel(static_cast<Health>(i))}}));
    out.push_back(std::move(f));
  }

  perTable(out, tables, "websocket_connected", "Whether the table's WebSocket connection is open (1) or not (0).", G,
           [](const TableMetrics& t) { return double(t.connected.Value()); });
  perTable(out, tables, "websocket_connect_attempts_total", "WebSocket connection attempts (opening handshakes).", C,
           [](const TableMetrics& t) { return double(t.connectAttempts.Value()); });
  perTable(out, tables, "websocket_connect_failures_total", "WebSocket connection attempts that failed.", C,
           [](const TableMetrics& t) { return double(t.connectFailures.Value()); });
  perTable(out, tables, "websocket_reconnects_total",
           "Connections that ended while the table ran, each followed by a new run of connection attempts.", C,
           [](const TableMetrics& t) { return double(t.reconnects.Value()); });
  perTable(out, tables, "frames_received_total", "WebSocket messages received.", C,
           [](const TableMetrics& t) { return double(t.frames.Value()); });
  perTable(out, tables, "frames_received_bytes_total", "Bytes of the WebSocket messages received.", C,
           [](const TableMetrics& t) { return double(t.frameBytes.Value()); });
  perTable(out, tables, "frames_parse_failed_total",
           "Received messages that failed as a whole (parse script error or time-out, unusable result, no record "
           "turned into a point).",
           C, [](const TableMetrics& t) { return double(t.parseFailures.Value()); });
  {
    MetricFamily f = family(std::string(kPrefix) + "records_skipped_total",
                            "Records of parse results that were skipped, by reason.", C);
    for (const auto& t : tables)
      for (int i = 0; i < static_cast<int>(Skip::Count); ++i)
        f.metric.push_back(sample(double(t->skipped[i].Value()), C,
                                  {{"reason", SkipLabel(static_cast<Skip>(i))}, {"table", t->table}}));
    out.push_back(std::move(f));
  }
  perTable(out, tables, "points_published_total", "Data points handed to point writing and published.", C,
           [](const TableMetrics& t) { return double(t.pointsPublished.Value()); });
  perTable(out, tables, "publish_failures_total", "Data points whose writing or publishing failed.", C,
           [](const TableMetrics& t) { return double(t.publishFailures.Value()); });
  {
    MetricFamily f =
        family(std::string(kPrefix) + "commands_total", "Commands run for the table's devices, by result.", C);
    for (const auto& t : tables) {
      f.metric.push_back(sample(double(t->commandsOk.Value()), C, {{"result", "ok"}, {"table", t->table}}));
      f.metric.push_back(sample(double(t->commandsFailed.Value()), C, {{"result", "error"}, {"table", t->table}}));
    }
    out.push_back(std::move(f));
  }
  {
    MetricFamily f = family(std::string(kPrefix) + "timer_runs_total", "Timer script runs, by result.", C);
    for (const auto& t : tables) {
      f.metric.push_back(sample(double(t->timerRunsOk.Value()), C, {{"result", "ok"}, {"table", t->table}}));
      f.metric.push_back(sample(double(t->timerRunsFailed.Value()), C, {{"result", "error"}, {"table", t->table}}));
    }
    out.push_back(std::move(f));
  }
  {
    MetricFamily f = family(std::string(kPrefix) + "last_frame_received_timestamp_seconds",
                            "Unix time of the last WebSocket message received (absent until the first).", G);
    for (const auto& t : tables) {
      int64_t ms = t->lastFrameMs.load(std::memory_order_relaxed);
      if (ms > 0) f.metric.push_back(sample(double(ms) / 1000.0, G, {{"table", t->table}}));
    }
    out.push_back(std::move(f));
  }
  {
    MetricFamily f = family(std::string(kPrefix) + "script_call_duration_seconds",
                            "Time of the table's script calls, by script (parse, command, connection, timer).",
                            MetricType::Histogram);
    for (const auto& t : tables) {
      for (int i = 0; i < static_cast<int>(Script::Count); ++i) {
        auto s = t->scripts[i].calls.Read();
        ClientMetric m;
        m.label = {{"script", ScriptLabel(static_cast<Script>(i))}, {"table", t->table}};
        m.histogram.sample_count = s.cumulative.back();
        m.histogram.sample_sum = s.sumSeconds;
        for (size_t b = 0; b < DurationHistogram::kBounds.size(); ++b)
          m.histogram.bucket.push_back({s.cumulative[b], DurationHistogram::kBounds[b]});
        m.histogram.bucket.push_back({s.cumulative.back(), std::numeric_limits<double>::infinity()});
        f.metric.push_back(std::move(m));
      }
    }
    out.push_back(std::move(f));
  }
  {
    MetricFamily f = family(std::string(kPrefix) + "script_timeouts_total",
                            "Script calls ended because they ran past script.timeout, by script.", C);
    for (const auto& t : tables)
      for (int i = 0; i < static_cast<int>(Script::Count); ++i)
        f.metric.push_back(sample(double(t->scripts[i].timeouts.Value()), C,
                                  {{"script", ScriptLabel(static_cast<Script>(i))}, {"table", t->table}}));
    out.push_back(std::move(f));
  }
  processFamilies(out);

  std::ostringstream o;
  prometheus::TextSerializer().Serialize(o, out);
  return o.str();
}

}  // namespace metrics
