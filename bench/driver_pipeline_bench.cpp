// One table whose server pushes small JSON frames as fast as the driver takes them: frames and points
// per second through the receive loop, the parse script (real runtime) and WritePoints, with the
// process's resident memory.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "driver/tcp_client_driver.h"
#include "logger/logger.h"
#include "scriptlib/script_vm.h"
#include "test_server.h"

namespace {

// Measures the receive path end to end by counting points where they leave the driver.
// BM_DriverPipeline starts a local test server and a real driver, configures one table with a
// JSON.parse handler and pushes batches of frames over one connection. The driver delivers its
// results to CountingApp, whose counter tells the benchmark thread when a batch is through. The
// order matters: logger and script runtime, then driver start, then connection, then frames.
class CountingApp : public contract::App {
 public:
  std::atomic<int64_t> points{0};
  [[noreturn]] void Start(contract::Driver&) override { std::abort(); }
  std::string GetProjectId() const override { return "p"; }
  common::Error WritePoints(const common::Context&, const contract::Point& p) override {
    benchmark::DoNotOptimize(p.Fields.size());
    // Relaxed order is enough: the waiting loop reads just this count, and no other data is
    // published through it.
    points.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  common::Error WriteWarning(const common::Context&, const contract::Warn&) override { return {}; }
  common::Error WriteWarningRecovery(const common::Context&, const std::string&, const std::string&,
                                     const contract::WarnRecovery&) override {
    return {};
  }
  common::Error WriteEvent(const common::Context&, const contract::Event&) override { return {}; }
  common::Error RunLog(const common::Context&, const contract::Log&) override { return {}; }
  common::Error FindDevice(const common::Context&, const std::string&, const std::string&, common::Value&) override {
    return {};
  }
  common::Error UpdateTableData(const common::Context&, const std::string&, const std::string&,
                                const common::Map&) override {
    return {};
  }
  void LogDebug(const std::string&, const std::string&, const common::Value&) override {}
  void LogInfo(const std::string&, const std::string&, const common::Value&) override {}
  void LogWarn(const std::string&, const std::string&, const common::Value&) override {}
  void LogError(const std::string&, const std::string&, const common::Value&) override {}
};

struct NullSink : logger::Sink {
  void Write(std::string_view) override {}
};

double rssMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // "VmRSS:" is six characters; stod skips the blanks after it and stops before the unit, so
    // 20480 kB gives 20.0. Without such a line the result is 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Returns s as a quoted and escaped JSON string, which is why the configuration puts no quotes of
// its own around the parse handler.
std::string lit(const std::string& s) {
  std::string out;
  common::json::AppendString(out, s, {.escapeHtml = false});
  return out;
}

void BM_DriverPipeline(benchmark::State& state) {
  logger::Config lc;
  lc.Level = logger::kErrorLevel;  // errors only: the figures are about the data road, not the log writer
  lc.Format = "json";
  logger::InitLoggerWithSink(lc, std::make_shared<NullSink>());
  if (auto err = scriptlib::Init()) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  CountingApp app;
  drvtest::TestServer server;
  driver::TcpClientDriver drv;
  const std::string parse = "function handler(client, data) { return JSON.parse(data.toString()); }";
  std::string cfg =
      R"({"tables":[{"id":"t1","device":{"tags":[{"id":"A"},{"id":"B"}],"settings":{"address":")" + server.url() +
      R"(","connectionHandler":"function handler(c, s) {}","parseHandler":)" + lit(parse) +
      R"(,"commandHandler":"function handler() {}"}},"devices":[{"id":"d1","device":{"settings":{"customID":"c1"}}}]}]})";
  if (auto err = drv.Start(common::Context(), app, cfg)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  auto sc = server.waitConn(std::chrono::seconds(10));
  if (!sc) {
    state.SkipWithError("no connection");
    return;
  }
  while (drv.ClientForTest("t1")->state() != driver::kConnected)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string frame = R"([{"id":"c1","time":1700000000000,"values":{"A":21.5,"B":1}}])";
  const int64_t batch = state.range(0);
  int64_t target = 0;
  for (auto _ : state) {
    target += batch;
    for (int64_t i = 0; i < batch; ++i) sc->send(1, frame);
    while (app.points.load(std::memory_order_relaxed) < target)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(target), benchmark::Counter::kIsRate);
  state.counters["points/s"] = benchmark::Counter(static_cast<double>(app.points.load()), benchmark::Counter::kIsRate);
  state.counters["rss_MiB"] = rssMiB();
  (void)drv.Stop(common::Context(), app);
  logger::ResetForTest();
}

}  // namespace

// Rates use wall time: this thread mostly sleeps while others do the work, so its own CPU time
// would make them far too high.
BENCHMARK(BM_DriverPipeline)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
