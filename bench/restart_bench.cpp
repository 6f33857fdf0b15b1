// A start that changes one table of 100 (one device added) while another table's server sends a frame
// every millisecond: the frames of that unchanged table that never become points, and how long the
// start takes, with driver.keepUnchangedTables off (every table reconnects) and on.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "driver/tcp_client_driver.h"
#include "logger/logger.h"
#include "scriptlib/script_vm.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;

class CountingApp : public contract::App {
 public:
  std::atomic<int64_t> points{0};
  [[noreturn]] void Start(contract::Driver&) override { std::abort(); }
  std::string GetProjectId() const override { return "p"; }
  common::Error WritePoints(const common::Context&, const contract::Point& p) override {
    if (p.Table == "t0") points.fetch_add(1, std::memory_order_relaxed);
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

std::string lit(const std::string& s) {
  std::string out;
  common::json::AppendString(out, s, {.escapeHtml = false});
  return out;
}

std::string table(const std::string& id, const std::string& url, int devices) {
  const std::string parse = "function handler(client, data) { return JSON.parse(data.toString()); }";
  std::string devs;
  for (int i = 0; i < devices; i++)
    devs +=
        (i ? "," : "") + fmt::format(R"({{"id":"d{}","device":{{"settings":{{"customID":"c{}"}}}}}})", i + 1, i + 1);
  return R"({"id":")" + id + R"(","device":{"tags":[{"id":"A"}],"settings":{"address":")" + url +
         R"(","connectionHandler":"function handler(c, s) {}","parseHandler":)" + lit(parse) +
         R"(,"commandHandler":"function handler() {}"}},"devices":[)" + devs + "]}";
}

void BM_StartKeepsUnchangedTables(benchmark::State& state) {
  logger::Config lc;
  lc.Level = logger::kErrorLevel;
  lc.Format = "json";
  logger::InitLoggerWithSink(lc, std::make_shared<NullSink>());
  if (auto err = scriptlib::Init()) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  config::Cfg().Driver.KeepUnchangedTables = state.range(0) != 0;
  constexpr int kTables = 100;
  CountingApp app;
  drvtest::TestServer watched, others;
  // The watched table sits in the middle of the list (a table's downtime grows with its place).
  auto config = [&](int lastDevices) {
    std::string s = R"({"tables":[)";
    for (int i = 1; i < kTables; i++) {
      if (i == kTables / 2) s += table("t0", watched.url(), 1) + ",";
      s += table("t" + std::to_string(i), others.url(), i == kTables - 1 ? lastDevices : 1);
      s += i + 1 < kTables ? "," : "";
    }
    return s + "]}";
  };

  int64_t lost = 0, produced = 0;
  double startMs = 0;
  for (auto _ : state) {
    driver::TcpClientDriver drv;
    if (auto err = drv.Start(common::Context(), app, config(1))) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    std::mutex mu;
    std::shared_ptr<drvtest::ServerConn> conn = watched.waitConn(30s);
    if (!conn) {
      state.SkipWithError("no connection");
      return;
    }
    while (!drv.ClientForTest("t0") || drv.ClientForTest("t0")->state() != driver::kConnected)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    app.points = 0;
    std::atomic<bool> run{true};
    std::atomic<int64_t> sent{0};
    // The device sends one frame a millisecond to whichever connection it has; a frame sent to a
    // connection the driver is closing is lost, as on a real server.
    std::thread device([&] {
      for (auto next = std::chrono::steady_clock::now(); run; next += 1ms) {
        std::this_thread::sleep_until(next);
        std::lock_guard l(mu);
        conn->send(1, R"([{"id":"c1","values":{"A":1}}])");
        ++sent;
      }
    });
    std::thread accept([&] {
      while (run)
        if (auto c = watched.waitConn(50ms)) {
          std::lock_guard l(mu);
          conn = c;
        }
    });
    std::this_thread::sleep_for(200ms);
    auto t = std::chrono::steady_clock::now();
    (void)drv.Start(common::Context(), app, config(2));
    startMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    while (drv.ClientForTest("t0")->state() != driver::kConnected) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);
    run = false;
    device.join();
    accept.join();
    std::this_thread::sleep_for(300ms);  // the last frames through
    produced = sent;
    lost = produced - app.points.load();
    (void)drv.Stop(common::Context(), app);
  }
  state.counters["lost_frames"] = static_cast<double>(lost);
  state.counters["sent_frames"] = static_cast<double>(produced);
  state.counters["start_ms"] = startMs;
  config::Cfg().Driver.KeepUnchangedTables = false;
  logger::ResetForTest();
}

}  // namespace

BENCHMARK(BM_StartKeepsUnchangedTables)
    ->ArgName("keep")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
