// Logger: formatting and writing one record with five fields (JSON and key=value forms) to a sink that
// drops it, the per-line derivation from a request context, and a record below the level.
#include <benchmark/benchmark.h>

#include "logger/logger.h"

namespace {

// Times the logger without any output cost by giving it a sink that just notes the size of the
// record. The field benchmarks and the below-level one build their own logger through make, while
// the context benchmark installs the process-wide logger and derives from it on each line. The
// sink is shared with the logger, so the benchmark can read the record size after the loop.
struct NullSink : logger::Sink {
  size_t bytes = 0;
  // Assigns instead of adding, so the "bytes" counter shows the length of one record.
  void Write(std::string_view r) override { bytes = r.size(); }
};

logger::Logger make(const char* format, std::shared_ptr<NullSink> sink) {
  logger::Config c;
  c.Level = logger::kInfoLevel;
  c.Format = format;
  c.Syslog = {"p1-s1-d1", "p1"};
  return logger::NewLogger(c, sink);
}

void fiveFields(benchmark::State& st, const char* format) {
  auto sink = std::make_shared<NullSink>();
  auto l = make(format, sink);
  for (auto _ : st) {
    l.WithField({{"module", std::string("接收数据")},
                 {"table", std::string("model-ws-01")},
                 {"tableData", std::string("device-0001")},
                 {"count", int64_t(5)},
                 {"elapsed", 0.25}})
        .Infof("接收数据: 表={},地址={}. 收到消息", "model-ws-01", "ws://127.0.0.1:8080/data");
  }
  st.SetItemsProcessed(st.iterations());
  st.counters["bytes"] = static_cast<double>(sink->bytes);
}
void BM_LogFiveFieldsJson(benchmark::State& st) { fiveFields(st, "json"); }
void BM_LogFiveFieldsText(benchmark::State& st) { fiveFields(st, "text"); }
BENCHMARK(BM_LogFiveFieldsJson);
BENCHMARK(BM_LogFiveFieldsText);

void BM_LogWithContextPGTM(benchmark::State& st) {
  auto sink = std::make_shared<NullSink>();
  logger::Config c;
  c.Level = logger::kInfoLevel;
  c.Format = "json";
  c.Syslog = {"p1-s1-d1", "p1"};
  logger::InitLoggerWithSink(c, sink);
  // The context is built once; WithContext inside the loop is the derivation being timed.
  common::Context ctx = logger::NewPGTMContext({}, "p1", "g1", "model-ws-01", "接收数据");
  for (auto _ : st) logger::WithContext(ctx).Infof("接收数据: 表={}. 收到消息", "model-ws-01");
  st.SetItemsProcessed(st.iterations());
  st.counters["bytes"] = static_cast<double>(sink->bytes);
}
BENCHMARK(BM_LogWithContextPGTM);

void BM_LogBelowLevel(benchmark::State& st) {
  auto sink = std::make_shared<NullSink>();
  auto l = make("json", sink);
  // The logger from make is at info level, so this shows what a suppressed debug call costs its
  // caller.
  for (auto _ : st) l.Debugf("dropped {}", 1);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_LogBelowLevel);

}  // namespace

BENCHMARK_MAIN();
