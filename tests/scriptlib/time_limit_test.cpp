// The time limit of script calls: a call past it is ended (uncatchably), reported once, counted, and
// the runtime serves the next call. The limits run on a clock the tests move.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "scriptlib/script_vm.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

using common::Value;
using scriptlib::ScriptVM;
using namespace std::chrono_literals;

namespace {

class TimeLimitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(scriptlib::Init()); }
  void SetUp() override {
    logs = std::make_unique<testsupport::LogCapture>(testsupport::LogCapture::Json(logger::kInfoLevel));
    scriptlib::SetTimeLimitClockForTest(clock);
  }
  void TearDown() override {
    scriptlib::SetTimeLimitClockForTest(nullptr);
    logs.reset();
  }

  // Runs `fn` on a thread of its own while the clock moves `step` at a time (the watchdog looks every
  // few milliseconds); returns its result and how far the clock moved until it returned.
  template <class Fn>
  auto moving(Fn fn, std::chrono::milliseconds step = 10ms) {
    std::atomic<bool> done{false};
    std::optional<decltype(fn())> out;
    std::thread t([&] {
      out.emplace(fn());
      done = true;
    });
    std::chrono::nanoseconds moved{0};
    for (int i = 0; i < 100000 && !done; ++i) {
      std::this_thread::sleep_for(1ms);
      if (done) break;
      clock->advance(step);
      moved += step;
    }
    t.join();
    return std::make_pair(std::move(*out), moved);
  }

  common::Result<std::unique_ptr<ScriptVM>> make(const std::string& src, std::chrono::nanoseconds limit) {
    ScriptVM::Options o;
    o.groupId = "g1";
    o.timeout = limit;
    o.metrics = &counts;
    return ScriptVM::New("t1", "数据处理脚本", src, o);
  }

  metrics::ScriptMetrics counts;
  std::unique_ptr<testsupport::LogCapture> logs;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
};

TEST_F(TimeLimitTest, EndlessCallEndsThenRuntimeServesNextCall) {
  // The script tries to catch the termination; it cannot.
  auto vm = make(R"(var n = 0;
    function handler(spin) {
      n++;
      if (spin) { try { while (true) {} } catch (e) { return 'caught'; } }
      return n;
    })",
                 300ms);
  ASSERT_FALSE(vm.err) << vm.err.Text();
  auto [r, took] = moving([&] { return vm.value->Call({Value(true)}); });
  EXPECT_EQ(r.err.Text(), "脚本执行超时, 超过时间上限 300ms");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(counts.timeouts.Value(), 1u);
  std::string log = logs->Text();
  EXPECT_NE(log.find("脚本执行超时: 表=t1,脚本=数据处理脚本. 执行时间超过上限 300ms, 已终止"), std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("level":"ERROR")"), std::string::npos) << log;

  // The next calls run normally, state kept; a call that ends in time is not counted.
  for (int i = 0; i < 3; ++i) {
    auto next = vm.value->Call({Value(false)});
    ASSERT_FALSE(next.err) << next.err.Text();
    EXPECT_EQ(common::ToString(next.value), std::to_string(i + 2));
  }
  EXPECT_EQ(counts.timeouts.Value(), 1u);
  EXPECT_EQ(counts.calls.Read().cumulative.back(), 4u);
}

TEST_F(TimeLimitTest, TopLevelCodeAndSleepAreLimited) {
  // Top-level code running past the limit fails the creation.
  auto [top, topTook] = moving([&] { return make("while (true) {}\nfunction handler() {}", 200ms); });
  ASSERT_TRUE(top.err);
  EXPECT_EQ(top.err.Text(), "解析脚本失败, 脚本执行超时, 超过时间上限 200ms");
  EXPECT_GE(topTook, 200ms);
  EXPECT_EQ(counts.timeouts.Value(), 1u);

  // A built-in sleep longer than the limit (20 s) ends at the limit, and the call fails.
  auto vm = make("function handler(ms) { apilib.SleepMill(ms); return 'woke'; }", 200ms);
  ASSERT_FALSE(vm.err) << vm.err.Text();
  auto [r, took] = moving([&] { return vm.value->Call({Value(int64_t(20000))}); });
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(r.err.Text(), "脚本执行超时, 超过时间上限 200ms");
  auto ok = vm.value->Call({Value(int64_t(1))});
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(common::ToString(ok.value), "woke");
}

// A getter of the result that runs past the limit while the result is taken out fails the call, and
// is recorded and counted as a time-out, for a plain call and a command's result alike.
TEST_F(TimeLimitTest, TimeOutsWhileTheResultIsTakenOutAreRecorded) {
  auto vm = make("function handler() { return [{id: 'c1', get values() { for (;;) {} }}]; }", 200ms);
  ASSERT_FALSE(vm.err) << vm.err.Text();
  auto r = moving([&] { return vm.value->Call({}); }).first;
  EXPECT_EQ(r.err.Text(), "脚本执行超时, 超过时间上限 200ms");
  EXPECT_EQ(counts.timeouts.Value(), 1u);
  auto cmd = make("function handler() { return {get data() { for (;;) {} }}; }", 200ms);
  ASSERT_FALSE(cmd.err) << cmd.err.Text();
  struct NoClient : scriptlib::ScriptClient {
    common::Error send(const common::Context&, int, std::span<const uint8_t>) override { return {}; }
    std::string getRemoteAddr() override { return "未连接"; }
  } client;
  ASSERT_FALSE(cmd.value->SetClient(&client));
  auto c = moving([&] { return cmd.value->CallCommand({}); }).first;
  EXPECT_EQ(c.err.Text(), "脚本执行超时, 超过时间上限 200ms");
  EXPECT_EQ(counts.timeouts.Value(), 2u);
  const std::string log = logs->Text();
  size_t records = 0;
  for (size_t at = 0; (at = log.find("脚本执行超时: 表=t1,脚本=数据处理脚本. 执行时间超过上限 200ms, 已终止", at)) !=
                      std::string::npos;
       ++at)
    ++records;
  EXPECT_EQ(records, 2u) << log;
}

// Limits at the ends of their range: the largest (the 64-bit limit) never ends a call, also not a
// sleep as long as a script can ask for; the smallest is shown as written ("1ns").
TEST_F(TimeLimitTest, LimitsAtTheEndsOfTheirRange) {
  auto top = make(
      "var n = 0; for (var i = 0; i < 1000; i++) n += i;\n"
      "function handler(ms) { apilib.SleepMill(ms); return n; }",
      std::chrono::nanoseconds::max());
  ASSERT_FALSE(top.err) << top.err.Text();
  for (int64_t ms : {int64_t(1), int64_t(9007199254740991)}) {
    std::optional<common::Result<Value>> r;
    std::thread call([&] { r = top.value->Call({Value(ms)}); });
    if (ms > 1) {
      clock->advance(std::chrono::hours(24 * 365 * 99));
      std::this_thread::sleep_for(200ms);  // a few watchdog looks, a century after the call began
      top.value->InterruptCall("done");    // the long sleep is cut short by hand, not by the limit
    }
    call.join();
    if (ms == 1) {
      ASSERT_FALSE(r->err) << r->err.Text();
      EXPECT_EQ(common::ToString(r->value), "499500");
    } else {
      EXPECT_EQ(r->err.Text(), "done");
    }
  }
  EXPECT_EQ(counts.timeouts.Value(), 0u);

  auto tiny = moving([&] { return make("for (;;) {}\nfunction handler() {}", 1ns); }).first;
  ASSERT_TRUE(tiny.err);
  EXPECT_EQ(tiny.err.Text(), "解析脚本失败, 脚本执行超时, 超过时间上限 1ns");
}

// Closing the runtime or interrupting the call for another reason during a limited call is neither
// reported nor counted as a time-out, and leaves no time-out behind for the next call.
TEST_F(TimeLimitTest, OtherStopsAreNotTimeOuts) {
  auto vm = make("function handler(ms) { apilib.SleepMill(ms); return 'woke'; }", 5s);
  ASSERT_FALSE(vm.err) << vm.err.Text();
  struct Case {
    const char* name;
    void (*stop)(ScriptVM&);
    const char* want;
  } cases[] = {
      {"interrupt", [](ScriptVM& v) { v.InterruptCall("连接已关闭"); }, "连接已关闭"},
      {"terminate", [](ScriptVM& v) { v.Terminate(); }, "脚本执行被中断"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    std::thread stopper([&] {  // until the call has started, a stop does nothing: repeat it
      while (!done) {
        std::this_thread::sleep_for(50ms);
        c.stop(*vm.value);
      }
    });
    auto r = vm.value->Call({Value(int64_t(60000))});
    done = true;
    stopper.join();
    EXPECT_EQ(r.err.Text(), c.want);
    EXPECT_EQ(counts.timeouts.Value(), 0u);
  }
  EXPECT_EQ(logs->Text().find("脚本执行超时"), std::string::npos) << logs->Text();
}

TEST_F(TimeLimitTest, NoLimitByDefault) {
  auto vm = make("function handler() { apilib.SleepMill(50); return 1; }", 0ns);
  ASSERT_FALSE(vm.err) << vm.err.Text();
  auto r = vm.value->Call({});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(counts.timeouts.Value(), 0u);
  EXPECT_EQ(counts.calls.Read().cumulative.back(), 1u);
}

}  // namespace
