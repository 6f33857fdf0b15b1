// JSON writer: a point-sized record (the WritePoint payload of one device with five values) and a
// contract::Point with its tags; and reading the payload back.
#include <benchmark/benchmark.h>

#include "common/json.h"
#include "contract/records.h"

namespace {

// The shape of a WritePoint payload: ids, time and the processed values by tag id.
struct PointPayload {
  std::string ID;
  std::string Table;
  std::string CID;
  int64_t Time = 0;
  common::Map Fields;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("id", s.ID);
    v("table", s.Table);
    v("cid", s.CID);
    v("time", s.Time);
    v("fields", s.Fields);
  }
};

// Mixes doubles, an integer, a bool and a multi-byte UTF-8 string, so the writer goes through its
// different value paths.
PointPayload payload() {
  PointPayload p;
  p.ID = "device-0001";
  p.Table = "model-ws-01";
  p.CID = "dev1";
  p.Time = 1704184205123;
  p.Fields = {{"temperature", common::Value(21.5)},
              {"humidity", common::Value(0.4375)},
              {"pressure", common::Value(int64_t(101325))},
              {"status", common::Value("运行")},
              {"alarm", common::Value(false)}};
  return p;
}

void BM_JsonWritePointPayload(benchmark::State& st) {
  PointPayload p = payload();
  std::string out;
  for (auto _ : st) {
    // Clearing keeps the string's capacity, so after the first pass the loop times the writing and
    // not the growth of the buffer.
    out.clear();
    common::json::Writer w(out);
    common::json::Write(w, p);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations());
  // Size of the last record written. Each pass writes the same payload, so this is bytes per
  // record and not a running total.
  st.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_JsonWritePointPayload);

void BM_JsonWriteContractPoint(benchmark::State& st) {
  contract::Point p;
  p.Table = "model-ws-01";
  p.ID = "device-0001";
  p.CID = "dev1";
  p.UnixTime = 1704184205123;
  const char* ids[] = {"temperature", "humidity", "pressure", "status", "alarm"};
  for (int i = 0; i < 5; ++i) {
    contract::Field f;
    f.Tag.ID = ids[i];
    f.Tag.Name = ids[i];
    // Gives 20.0, 20.25, 20.5, 20.75 and 21.0, values that doubles hold exactly and that print
    // with few digits.
    f.Value = common::Value(20.0 + i * 0.25);
    p.Fields.push_back(f);
  }
  std::string out;
  for (auto _ : st) {
    out.clear();
    common::json::Writer w(out);
    common::json::Write(w, p);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations());
  st.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_JsonWriteContractPoint);

void BM_JsonReadPointPayload(benchmark::State& st) {
  // Marshalled once outside the loop, so that just the reading is timed.
  std::string text = common::json::Marshal(payload()).value;
  for (auto _ : st) {
    // A new object for each pass, so Fields starts empty; its construction and destruction are
    // part of the measured time.
    PointPayload p;
    auto err = common::json::Unmarshal(text, p);
    benchmark::DoNotOptimize(err);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_JsonReadPointPayload);

// A number-heavy document: 64 doubles of 16 to 17 significant digits, read into any values.
void BM_JsonReadNumbers(benchmark::State& st) {
  std::string text = "[";
  double x = 3776336.4169174093;
  for (int i = 0; i < 64; ++i) {
    if (i) text += ',';
    text += common::json::FormatNumber(x);
    // Moves x by about 0.5 a step, from 3776336.417 to 3776336.918 at first, so the parser meets
    // different long digit strings.
    x = x * 1.0000001 + 0.123456789;
  }
  text += ']';
  for (auto _ : st) {
    auto v = common::json::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  // Items are numbers, not documents; the 64 has to match the bound of the loop that builds the
  // text.
  st.SetItemsProcessed(st.iterations() * 64);
}
BENCHMARK(BM_JsonReadNumbers);

}  // namespace

BENCHMARK_MAIN();
