// Script runtime figures: creation time and RSS per runtime with 1, 10 and 50 alive; handler calls per
// second for a small parse handler (100-byte frame in, two records out) and for a JSON handler like
// the pipeline benchmark's (a text frame of five readings in, five records out), with ASCII and with
// non-ASCII device ids; and a handler that takes a 16 KiB frame of Chinese text as a string.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "scriptlib/script_vm.h"

namespace {

// Measures what script runtimes cost to create and to call. BM_RuntimeCreate builds a group of
// runtimes, keeps them alive together and divides the growth in time, CPU and resident memory by
// their number. The two call benchmarks prepare a frame and pass it with a handler script to
// runParseCalls, which creates one runtime and calls it in a loop. Each path goes through initOnce
// first, because the script library has to be initialised before a runtime is made.
const char* kParse = R"JS(
function handler(client, data) {
  var t = Date.now();
  return [
    {id: 'dev-' + data[0], time: t, values: {temp: data.readUInt16BE(1) / 10, hum: data[3]}},
    {id: 'dev-' + data[4], time: t, values: {crc: crc.checksumModbus(data.slice(0, 8)), len: data.length}}
  ];
}
)JS";

const char* kJsonParse = R"JS(
function handler(client, data) {
  var msg = JSON.parse(data.toString());
  return msg.readings.map(function (r) { return {id: r.id, time: msg.ts, values: {temp: r.temp, hum: r.hum}}; });
}
)JS";

struct NullClient : scriptlib::ScriptClient {
  common::Error send(const common::Context&, int, std::span<const uint8_t>) override { return {}; }
  std::string getRemoteAddr() override { return "127.0.0.1:1"; }
};

// Returns kB as the kernel prints them: stol skips the blanks after the six-character key and
// stops at the unit. The result is 0 if the line is absent.
long rssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// CPU time of the whole process (V8's helper threads included), in milliseconds.
double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void initOnce() {
  static bool done = [] {
    auto err = scriptlib::Init();
    if (err) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      std::abort();
    }
    return true;
  }();
  (void)done;
}

void BM_RuntimeCreate(benchmark::State& state) {
  initOnce();
  const int n = int(state.range(0));
  double msTotal = 0, cpuTotal = 0, kbTotal = 0;
  int rounds = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<scriptlib::ScriptVM>> vms;
    long before = rssKb();
    auto t0 = std::chrono::steady_clock::now();
    double c0 = processCpuMs();
    for (int i = 0; i < n; i++) {
      auto r = scriptlib::ScriptVM::New("t" + std::to_string(i), "数据处理脚本", kParse, {"g"});
      if (r.err) {
        state.SkipWithError(r.err.Text().c_str());
        return;
      }
      vms.push_back(std::move(r.value));
    }
    auto t1 = std::chrono::steady_clock::now();
    double c1 = processCpuMs();
    long after = rssKb();
    cpuTotal += (c1 - c0) / n;
    msTotal += std::chrono::duration<double, std::milli>(t1 - t0).count() / n;
    kbTotal += double(after - before) / n;
    rounds++;
    state.PauseTiming();
    vms.clear();
    state.ResumeTiming();
  }
  state.counters["ms_per_runtime"] = msTotal / rounds;
  state.counters["cpu_ms_per_runtime"] = cpuTotal / rounds;
  state.counters["rss_MB_per_runtime"] = kbTotal / rounds / 1024.0;
}
BENCHMARK(BM_RuntimeCreate)->Arg(1)->Arg(10)->Arg(50)->Iterations(2)->Unit(benchmark::kMillisecond);

// Calls one parse handler with one frame for as long as the benchmark runs.
void runParseCalls(benchmark::State& state, const char* script, common::Bytes frame) {
  initOnce();
  auto r = scriptlib::ScriptVM::New("t", "数据处理脚本", script, {"g"});
  if (r.err) {
    state.SkipWithError(r.err.Text().c_str());
    return;
  }
  NullClient client;
  (void)r.value->SetClient(&client);
  std::vector<common::Value> args{common::Value(std::move(frame))};
  for (auto _ : state) {
    auto res = r.value->CallWithClient(args);
    if (res.err) {
      state.SkipWithError(res.err.Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(res.value);
  }
  state.counters["calls_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ParseCall(benchmark::State& state) {
  common::Bytes frame(100);
  // Bytes wrap at 256. The frame starts 0, 7, 14, 21, 28, so kParse returns "dev-0" with temp
  // (7*256+14)/10 = 180.6 and hum 21, and "dev-28" with the checksum and len 100.
  for (size_t i = 0; i < frame.size(); i++) frame[i] = uint8_t(i * 7);
  runParseCalls(state, kParse, std::move(frame));
}
BENCHMARK(BM_ParseCall)->Unit(benchmark::kMicrosecond);

// Five readings as JSON text; device ids with a non-ASCII `prefix` take the Buffer's UTF-8 decoding
// off its ASCII shortcut.
std::string readingsJson(const std::string& prefix) {
  std::string text = R"({"ts":1765900000000,"readings":[)";
  for (int d = 1; d <= 5; d++)
    text += (d > 1 ? "," : "") + std::string(R"({"id":")") + prefix + std::to_string(d) + R"(","temp":2)" +
            std::to_string(d) + R"(5.5,"hum":4)" + std::to_string(d) + "}";
  return text + "]}";
}

void BM_JsonParseCall(benchmark::State& state) {
  std::string text = readingsJson("dev");
  runParseCalls(state, kJsonParse, common::Bytes(text.begin(), text.end()));
}
BENCHMARK(BM_JsonParseCall)->Unit(benchmark::kMicrosecond);

void BM_JsonParseCallNonAscii(benchmark::State& state) {
  std::string text = readingsJson("温湿度计-");
  runParseCalls(state, kJsonParse, common::Bytes(text.begin(), text.end()));
}
BENCHMARK(BM_JsonParseCallNonAscii)->Unit(benchmark::kMicrosecond);

const char* kText = R"JS(
function handler(client, data) {
  return [{id: 'd', values: {n: data.toString().length}}];
}
)JS";

// A 16 KiB frame of Chinese text taken as the Buffer's text: the UTF-8 decoding dominates the call.
void BM_BufferTextNonAscii(benchmark::State& state) {
  std::string text;
  while (text.size() < (16u << 10)) text += "温度正常，湿度偏高；设备在线。";
  runParseCalls(state, kText, common::Bytes(text.begin(), text.end()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_BufferTextNonAscii)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
