// Tag rules on points and WritePoint payloads: fields per second, payloads per second, publishes to
// a local mosquitto.
#include <benchmark/benchmark.h>

#include <chrono>

#include "../tests/support/mosquitto.h"
#include "host/app.h"
#include "host/convert.h"
#include "host/decimal.h"

namespace {

using namespace std::chrono_literals;

// Times the tag rules at three depths over the same fields from tagMix. BM_ValueRange calls the
// conversion and range functions directly, BM_WritePoint runs a whole host::App on top of NullMQ,
// and BM_PublishMosquitto swaps in a real queue and broker. Comparing them separates the cost of
// the rules from that of building the payload and of publishing it. Two further benchmarks time
// single Decimal operations.
class NullMQ : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  common::Error Consume(const common::Context&, const mq::Topic&, int, mq::Handler) override { return {}; }
  common::Error UnSubscription(const common::Context&, const mq::Topic&) override { return {}; }
  common::Error Publish(const common::Context&, const mq::Topic&, std::span<const uint8_t> p) override {
    benchmark::DoNotOptimize(p.data());
    return {};
  }
};

contract::Tag tag(const char* id) {
  contract::Tag t;
  t.ID = id;
  return t;
}

// A mix as device models configure them: plain values, scaling, rounding, coefficients, ranges and
// the two rule sets.
std::vector<contract::Field> tagMix() {
  std::vector<contract::Field> fs;
  auto add = [&](contract::Tag t, common::Value v) { fs.push_back(contract::Field{std::move(t), std::move(v)}); };
  add(tag("status"), int64_t(1));
  add(tag("voltage"), 229.7);
  contract::Tag scaled = tag("pressure");
  scaled.TagValue = contract::TagValue{0.0, 10.0, 4.0, 20.0};
  scaled.Fixed = 3;
  // The value kinds differ on purpose of coverage: int64, int32, float, double and a string take
  // different conversion branches in BM_ValueRange.
  add(scaled, int32_t(12));
  contract::Tag rounded = tag("temp");
  rounded.Fixed = 1;
  rounded.Mod = 0.1;
  add(rounded, 236.47f);
  contract::Tag plain = tag("level");
  plain.Range = contract::Range{};
  plain.Range->MinValue = 0;
  plain.Range->MaxValue = 100;
  plain.Range->Active = "boundary";
  // Lies above the maximum of 100, so the range rule has an out-of-range value to deal with.
  add(plain, 101.25);
  contract::Tag valid = tag("flow");
  valid.Range = contract::Range{};
  valid.Range->Method = "valid";
  valid.Range->Active = "boundary";
  valid.Range->Conditions = {contract::RangeCondition{"rate", "range", -10.0, 10.0, std::nullopt, true, ""}};
  add(valid, 57.3);
  contract::Tag invalid = tag("current");
  invalid.Range = contract::Range{};
  invalid.Range->Method = "invalid";
  invalid.Range->Active = "latest";
  invalid.Range->InvalidAction = "save";
  invalid.Range->Conditions = {
      contract::RangeCondition{"number", "less", std::nullopt, std::nullopt, 0.0, false, "neg"}};
  // Not below 0, so the "less" condition does not match this value.
  add(invalid, 12.5);
  add(tag("mode"), "auto");
  return fs;
}

// Value + Range of every numeric field, previous values kept in a local map.
void BM_ValueRange(benchmark::State& state) {
  auto fields = tagMix();
  std::vector<std::optional<host::Decimal>> prev(fields.size());
  for (auto _ : state) {
    for (size_t i = 0; i < fields.size(); ++i) {
      const common::Value& v = fields[i].Value;
      if (!v.IsNumber()) continue;
      host::Decimal d = v.IsInteger() ? host::Decimal::FromInt64(v.AsInt64())
                        : v.GetKind() == common::Value::Kind::Float32
                            ? *host::Decimal::FromFloat(static_cast<float>(v.AsDouble()))
                            : *host::Decimal::FromDouble(v.AsDouble());
      host::Decimal out = host::convert::Value(fields[i].Tag, d);
      const auto& r = fields[i].Tag.Range;
      host::convert::RangeResult res = host::convert::Range(r ? &*r : nullptr, prev[i], out);
      if (res.save && res.value) prev[i] = host::Decimal::FromDouble(*res.value);
      benchmark::DoNotOptimize(res);
    }
  }
  state.counters["fields/s"] = benchmark::Counter(double(state.iterations()) * 7, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ValueRange);

// Whole WritePoints (rules, cacheValue, JSON) with a queue that does nothing.
void BM_WritePoint(benchmark::State& state) {
  config::Config cfg;
  cfg.Project = "p1";
  cfg.MQ.Timeout = 60s;
  host::App app(cfg, std::make_shared<NullMQ>(), nullptr);
  contract::Point p;
  p.Table = "t1";
  p.ID = "device-0001";
  p.UnixTime = 1700000000000;
  p.FieldTypes = std::map<std::string, std::string>{};
  p.Fields = tagMix();
  common::Context ctx;
  for (auto _ : state) {
    common::Error e = app.WritePoints(ctx, p);
    if (e) state.SkipWithError(e.Text().c_str());
  }
  state.counters["payloads/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WritePoint);

// Decimal kernels that the rules lean on.
void BM_DecimalFromDouble(benchmark::State& state) {
  double x = 123.456;
  for (auto _ : state) {
    benchmark::DoNotOptimize(host::Decimal::FromDouble(x));
    // Changes the input on each pass, so the conversion meets new digits instead of repeating one
    // value.
    x += 0.001;
  }
}
BENCHMARK(BM_DecimalFromDouble);

void BM_DecimalDivToDouble(benchmark::State& state) {
  // 57.3 / 3.7 is 15.486486... without end, so the division has to stop at its precision limit and
  // cannot finish early.
  host::Decimal a = *host::Decimal::FromDouble(57.3), b = *host::Decimal::FromDouble(3.7);
  for (auto _ : state) benchmark::DoNotOptimize(a.Div(b).ToDouble());
}
BENCHMARK(BM_DecimalDivToDouble);

// WritePoints over the MQTT backend to a local mosquitto (QoS 0, waiting for each publish).
void BM_PublishMosquitto(benchmark::State& state) {
  testsupport::Mosquitto broker;
  if (!broker.Start()) {
    state.SkipWithError("mosquitto did not start");
    return;
  }
  config::Config cfg;
  cfg.Project = "p1";
  cfg.MQ.Type = "mqtt";
  cfg.MQ.Timeout = 60s;
  cfg.MQ.MQTT.Host = broker.Host();
  cfg.MQ.MQTT.Port = broker.Port();
  mq::NewResult q = mq::NewMQ(cfg.MQ);
  if (q.err) {
    state.SkipWithError(q.err.Text().c_str());
    return;
  }
  {
    host::App app(cfg, q.mq, q.cleanup);
    contract::Point p;
    p.Table = "t1";
    p.ID = "device-0001";
    p.UnixTime = 1700000000000;
    p.Fields = tagMix();
    common::Context ctx;
    for (auto _ : state) {
      common::Error e = app.WritePoints(ctx, p);
      if (e) {
        state.SkipWithError(e.Text().c_str());
        break;
      }
    }
    state.counters["points/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  }
  q.cleanup();
}
BENCHMARK(BM_PublishMosquitto)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
