// Data handler results into records and points. One script runtime, made once, evaluates a
// JavaScript value generated from the input: nesting, sharing, cycles, sparse and holey arrays, every
// value kind (BigInt, Symbol, Date, typed arrays, Buffer, boxed primitives, functions, getters that
// throw or never return, proxies). The value is taken out as the executor takes a handler's result,
// read into records as the driver reads a data handler's result, and the points go through point
// writing into a queue that checks every payload is JSON.
//
// A watchdog interrupts each input's script work after a while, as the script time limit does: a
// getter that never returns must not hold the conversion up.
//
// FUZZ_SCRIPT_PRINT=1 prints the generated program of each input.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "config/config.h"
#include "driver/device_mgr.h"
#include "driver/ws_client.h"
#include "host/app.h"
#include "logger/logger.h"
#include "mq/mq.h"
#include "scriptlib/internal/runtime.h"
#include "scriptlib/script_vm.h"
#include "support.h"

namespace {

using fuzzsupport::Fail;

// ---- the generated program ----

class Gen {
 public:
  // Keeps two pointers into the caller's buffer and copies nothing, so the bytes must stay alive
  // until program() has returned.
  Gen(const uint8_t* d, size_t n) : p_(d), end_(d + n) {}

  // Turns the input bytes into the text of one arrow function that is called on the spot.
  // Statements fill slots v0, v1 and so on, and the last few bytes choose what is returned. Empty
  // input runs no statement and gives a function that returns undefined.
  std::string program() {
    std::string body;
    int ops = 0;
    // Each pass reads at least one byte, so the loop ends with the input; the cap of 40 keeps long
    // inputs from growing huge programs.
    while (p_ < end_ && ops < 40) {
      body += statement();
      ops++;
    }
    std::string result;
    // 0 returns the newest slot and 1 a slot of the input's choosing; 2 and 3 both build an array
    // of one to four slots, which may repeat a slot. With no bytes left the choice is 0.
    switch (u8() % 4) {
      case 0:
        result = last();
        break;
      case 1:
        result = pick();
        break;
      default: {
        result = "[";
        for (int i = 0, n = 1 + u8() % 4; i < n; i++) result += (i ? ", " : "") + pick();
        result += "]";
      }
    }
    return "(() => {\n" + body + "return " + result + ";\n})()";
  }

 private:
  // Reading past the end gives 0 instead of failing, so a half-read expression still completes as
  // valid program text, with the first entry of each table and case 0 of each switch.
  uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
  // The result is 32 bits wide so that u32() can shift it left by 16 without overflowing a signed
  // int.
  uint32_t u16() { return uint32_t(u8()) << 8 | u8(); }
  uint32_t u32() { return u16() << 16 | u16(); }
  // The length is deduced from the table, so entries can be added without touching the index
  // arithmetic. One byte selects the entry, which limits a table to 256 reachable ones.
  template <size_t N>
  const char* of(const char* const (&list)[N]) {
    return list[u8() % N];
  }

  std::string last() { return slots_ ? fmt::format("v{}", slots_ - 1) : "undefined"; }
  // The test for an empty program also guards the modulo against zero.
  std::string pick() { return slots_ ? fmt::format("v{}", u8() % slots_) : "undefined"; }

  std::string number() {
    static const char* const special[] = {"0",      "-0",    "NaN",       "Infinity", "-Infinity", "1e308",
                                          "5e-324", "2**53", "2**53 + 2", "-(2**63)", "2**63",     "2**64",
                                          "9.2e18", "0.1",   "-1.5e-7",   "123.456",  "1e21",      "-1"};
    if (u8() % 2) return of(special);
    uint64_t bits = uint64_t(u32()) << 32 | u32();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // NaN is the one value unequal to itself. It gets its JavaScript spelling here because the
    // formatter would write a lowercase name that the script does not know.
    if (d != d) return "NaN";
    // Seventeen significant digits are enough to read back the same double, and the parentheses
    // keep a leading minus sign from joining the text around it.
    return fmt::format("({:.17g})", d);
  }

  std::string text() {
    static const char* const pieces[] = {"a",       "id",      "t0",    "d0",      " ",       "\\u0000",
                                         "\\\"",    "\\\\",    "\\n",   "\\ud800", "\\udc00", "\\ud83d\\ude00",
                                         "\\u4e2d", "\\u00e9", "\\x7f", "1e5",     "-0",      "NaN",
                                         "\\u2028"};
    std::string s = "\"";
    for (int i = 0, n = u8() % 6; i < n; i++) s += of(pieces);
    return s + "\"";
  }

  // Seven byte values in eight take a listed name, the rest free text. Callers place the result
  // inside square brackets, so "__proto__" becomes an ordinary own member in an object literal,
  // while assigning to it in change() sets the prototype.
  std::string key() {
    static const char* const keys[] = {
        "\"id\"", "\"time\"",       "\"values\"", "\"t0\"", "\"t1\"",        "\"t2\"",     "\"t3\"",      "\"a\"",
        "\"0\"",  "\"4294967295\"", "\"-0\"",     "\"\"",   "\"__proto__\"", "\"length\"", "\"\\ud800\"", "\"toJSON\""};
    return u8() % 8 ? of(keys) : text();
  }

  std::string bigint() {
    switch (u8() % 5) {
      case 0:
        return fmt::format("{}n", int32_t(u32()));
      case 1:
        return fmt::format("(2n ** {}n)", u8());
      case 2:
        // Exponents reach 1199, well past the range of a double, where 2 ** 1024 already
        // overflows.
        return fmt::format("(-(2n ** {}n) + {}n)", u16() % 1200, u8());
      case 3:
        return "(2n ** 64n - 1n)";
      default:
        return "(-(2n ** 63n))";
    }
  }

  // Returns an expression that must parse but may throw when it runs, since statement() catches
  // that. It can name earlier slots only. Values 19 to 23 fall to the default and reuse a slot as
  // it is, which is how two names come to share one object.
  std::string expr() {
    switch (u8() % 24) {
      case 0:
        return fmt::format("{}", int32_t(u32()));
      case 1:
        return number();
      case 2:
        return text();
      case 3:
        // One time in four the count is multiplied by 64, so the longest string is 2 * 65535 * 64
        // = 8388480 characters.
        return fmt::format("\"ab\".repeat({})", u16() * (u8() % 4 == 0 ? 64 : 1));
      case 4:
        return bigint();
      case 5:
        return u8() % 2 ? "Symbol(\"s\")" : "Symbol.iterator";
      case 6: {
        // 8.64e15 milliseconds is the last time a Date can hold; one more gives an invalid date.
        static const char* const ms[] = {"0", "-1", "NaN", "8.64e15", "8.64e15 + 1", "1700000000000", "-8.64e15"};
        return fmt::format("new Date({})", of(ms));
      }
      case 7: {
        static const char* const types[] = {"Uint8Array",    "Int8Array",         "Uint16Array",
                                            "Int32Array",    "Float32Array",      "Float64Array",
                                            "BigInt64Array", "Uint8ClampedArray", "DataView"};
        // Offset and length are not fitted to the buffer or the element size. A Float64Array at
        // offset 3, for example, throws a RangeError, and the slot then holds that error object.
        uint32_t n = u16() % 4096, off = u8() % 16, len = u8() % 16;
        switch (u8() % 4) {
          case 0:
            return fmt::format("new {}(new ArrayBuffer({}), {}, {})", of(types), n, off, len);
          case 1:
            return fmt::format("new {}(new ArrayBuffer({}))", of(types), n);
          case 2:
            return fmt::format("new ArrayBuffer({})", n);
          default:
            return fmt::format("new SharedArrayBuffer({})", n);
        }
      }
      case 8: {
        switch (u8() % 4) {
          case 0: {
            std::string s = "Buffer.from([";
            for (int i = 0, n = u8() % 12; i < n; i++) s += fmt::format("{}{}", i ? "," : "", u8());
            return s + "])";
          }
          case 1:
            return fmt::format("Buffer.alloc({})", u16());
          case 2:
            return fmt::format("Buffer.from(\"abcdef\").subarray({}, {})", u8() % 8, u8() % 8);
          default:
            return fmt::format("Buffer.from({})", text());
        }
      }
      case 9: {
        std::string s = "[";
        for (int i = 0, n = u8() % 6; i < n; i++) s += (i ? ", " : "") + pick();
        return s + "]";
      }
      case 10:
        // The result has length 4 with holes at 1 and 3; the final comma adds no element.
        return fmt::format("[{}, , {}, , ]", pick(), pick());
      case 11: {
        // One write far out makes an array whose length is huge but which stores a single element.
        // 2**32 - 2 is the highest array index, so that length is 2**32 - 1.
        static const char* const at[] = {"0", "5", "1000", "65536", "1e6", "2**31", "2**32 - 2"};
        return fmt::format("(() => {{ const a = []; a[{}] = {}; return a; }})()", of(at), pick());
      }
      case 12: {
        std::string s = "({";
        for (int i = 0, n = u8() % 5; i < n; i++) s += fmt::format("{}[{}]: {}", i ? ", " : "", key(), pick());
        return s + "})";
      }
      case 13: {
        // d0, d1 and d3 are custom IDs from kDevices, " d2 " is one with spaces around it, and
        // "dX" matches no device. One time in four the id is a slot of whatever kind.
        static const char* const ids[] = {"\"d0\"", "\"d1\"", "\" d2 \"", "\"dX\"", "\"\"", "\"d3\""};
        std::string id = u8() % 4 ? of(ids) : pick();
        std::string time = u8() % 2 ? number() : pick();
        return fmt::format("({{id: {}, time: {}, values: {}}})", id, time, pick());
      }
      case 14:
        return fmt::format("({{t0: {}, t1: {}, t2: {}, t3: {}}})", pick(), pick(), pick(), pick());
      case 15: {
        switch (u8() % 4) {
          case 0:
            return fmt::format("({{get [{}]() {{ throw new Error(\"getter\"); }}}})", key());
          case 1:
            return fmt::format("({{get [{}]() {{ return {{a: {}}}; }}}})", key(), pick());
          case 2:
            // Reading a removes b while the object is being walked. checkBothWays() recognises
            // this case by the text "delete this.", so the two must change together.
            return fmt::format("({{get a() {{ delete this.b; return {}; }}, b: {}}})", pick(), pick());
          default:
            // Creating the object is harmless; the loop starts when something reads the member,
            // and then the watchdog's interrupt has to end it.
            return fmt::format("({{get [{}]() {{ for (;;) {{}} }}}})", key());
        }
      }
      case 16: {
        // A slot can hold a primitive, for which new Proxy throws and the slot receives the error.
        std::string target = u8() % 2 ? "{a: 1, b: [2]}" : pick();
        switch (u8() % 8) {
          case 0:
            return fmt::format("new Proxy({}, {{}})", target);
          case 1:
            return fmt::format("new Proxy({}, {{get() {{ throw new Error(\"trap\"); }}}})", target);
          case 2:
            // A key list with duplicates breaks a rule of the language, so listing the keys throws
            // a TypeError.
            return fmt::format("new Proxy({}, {{ownKeys() {{ return [\"a\", \"a\"]; }}}})", target);
          case 3:
            return fmt::format("new Proxy({}, {{ownKeys() {{ throw 1; }}}})", target);
          case 4:
            // This text does not pass through the formatter, so its braces are single, unlike
            // those of its neighbours.
            return "new Proxy({}, {ownKeys() { return [\"x\", \"y\"]; }, getOwnPropertyDescriptor() {"
                   " return {value: 1, enumerable: true, configurable: true}; }})";
          case 5:
            // Every read returns a fresh proxy, so the structure has no end and no object repeats
            // for a cycle check to find. With two keys the values double at each level: ten levels
            // down there are 1024.
            return fmt::format(
                "(() => {{ const h = {{get() {{ return new Proxy({{}}, h); }}, ownKeys() {{ return [{}]; }},"
                " getOwnPropertyDescriptor() {{ return {{value: 0, enumerable: true, configurable: true}}; }}}};"
                " return new Proxy({{}}, h); }})()",
                u8() % 2 ? "\"a\"" : "\"a\", \"b\"");
          case 6:
            return "(() => { const r = Proxy.revocable({a: 1}, {}); r.revoke(); return r.proxy; })()";
          default:
            return fmt::format("new Proxy({}, {{get(t, k) {{ return k === \"length\" ? 1e9 : t[k]; }}}})", target);
        }
      }
      case 17: {
        switch (u8() % 5) {
          case 0:
            return fmt::format("new Number({})", number());
          case 1:
            return fmt::format("new String({})", text());
          case 2:
            return fmt::format("Object({})", bigint());
          case 3:
            return "new Boolean(false)";
          default:
            return "Object(Symbol(\"boxed\"))";
        }
      }
      case 18: {
        static const char* const misc[] = {"(function () {})",
                                           "(class {})",
                                           "new Map([[1, 2]])",
                                           "new Set([1])",
                                           "new WeakMap()",
                                           "Promise.resolve(1)",
                                           "/re/g",
                                           "new Error(\"e\")",
                                           "Object.create(null)",
                                           "globalThis",
                                           "Math",
                                           "JSON",
                                           "(function () { return arguments; })(1, 2)",
                                           "new Uint8Array(0)",
                                           "[].keys()",
                                           "Object.create({inherited: 1})"};
        return of(misc);
      }
      default:
        return pick();
    }
  }

  // A statement that changes a value made before: sharing, cycles, getters and lengths set later.
  std::string change() {
    std::string target = pick();
    switch (u8() % 9) {
      case 0:
        return fmt::format("{}[{}] = {};", target, key(), pick());
      case 1:
        return fmt::format("{}.push({});", target, pick());
      case 2:
        return fmt::format("Object.defineProperty({}, {}, {{get() {{ throw new Error(\"g\"); }}, enumerable: true}});",
                           target, key());
      case 3:
        return fmt::format("Object.defineProperty({}, {}, {{value: {}, enumerable: false}});", target, key(), pick());
      case 4:
        // One byte gives a length of at most 255, which may cut elements off; four bytes can
        // stretch an array to a length of 4294967295 with almost nothing in it.
        return fmt::format("{}.length = {};", target, u8() % 2 ? u8() : u32());
      case 5:
        // A prototype chain that would loop back on itself is refused with a TypeError, which the
        // surrounding try swallows.
        return fmt::format("Object.setPrototypeOf({}, {});", target, pick());
      case 6:
        return fmt::format("Object.freeze({});", target);
      case 7:
        return fmt::format("{}[Symbol(\"k\")] = {};", target, pick());
      default:
        return fmt::format("delete {}[{}];", target, key());
    }
  }

  std::string statement() {
    // Once a slot exists, one statement in four changes an old value instead of making a new one.
    // Failure is expected here, as the target may be undefined, frozen or a primitive.
    if (slots_ && u8() % 4 == 0) return "try { " + change() + " } catch (e) {}\n";
    // The let stands outside the try so that later statements can see the name. A failed
    // expression leaves its error in the slot, so every number below slots_ names a declared
    // variable. The count goes up afterwards, which keeps expr() from naming the slot being
    // filled.
    std::string s = fmt::format("let v{0}; try {{ v{0} = {1}; }} catch (e) {{ v{0} = e; }}\n", slots_, expr());
    slots_++;
    return s;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  int slots_ = 0;
};

// ---- the fixed parts ----

// The queue that point writing publishes to: every payload must be JSON with the point's members.
struct CheckingMQ : mq::MQ {
  void Callback(std::shared_ptr<mq::Callback>) override {}
  common::Error Consume(const common::Context&, const mq::Topic&, int, mq::Handler) override { return {}; }
  common::Error UnSubscription(const common::Context&, const mq::Topic&) override { return {}; }
  common::Error Publish(const common::Context&, const mq::Topic& topic, std::span<const uint8_t> payload) override {
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    common::Result<common::Value> doc = common::json::Parse(text);
    if (doc.err) Fail("a point's payload is not JSON", std::string(text));
    const common::Value* fields = doc.value.Find("fields");
    if (!fields || !fields->IsMap() || fields->AsMap().empty())
      Fail("a point's payload has no fields", std::string(text));
    if (topic.size() != 4 || topic[0] != "data") Fail("a point went to another topic", std::string(text));
    return {};
  }
};

// Four devices of one table, known to the handler as d0..d3, with tags t0..t3 under every kind of rule.
constexpr const char* kDevices = R"([
  {"id":"dev0","device":{"settings":{"customID":"d0"},"tags":[{"id":"t0"},{"id":"t1","fixed":2},
    {"id":"t2","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":1000},"mod":1.5},
    {"id":"t3","range":{"method":"valid","minValue":1,"maxValue":9,"active":"fixed","fixedValue":5,
      "conditions":[{"mode":"delta","condition":"range","minValue":-1,"maxValue":1}]}}]}},
  {"id":"dev1","device":{"settings":{"customID":"d1"},"tags":[{"id":"t0","fixed":-3},
    {"id":"t1","range":{"method":"invalid","minValue":-5,"maxValue":5}}]}},
  {"id":"dev2","device":{"settings":{"customID":"d2"},"tags":[{"id":"t2"},{"id":"t3","mod":0}]}},
  {"id":"dev3","device":{"settings":{"customID":"d3"},"tags":[]}}
])";

struct Fixture {
  std::unique_ptr<scriptlib::Runtime> rt;
  std::unique_ptr<driver::DeviceMgr> devices;
  config::Config cfg;
  std::unique_ptr<host::App> app;
  bool print = false;

  // The watchdog: interrupts the input's script work once it has run `limit`.
  std::mutex mu;
  // Used in both directions: begin() wakes the watchdog to start timing, and end() wakes it early
  // from its timed wait.
  std::condition_variable cv;
  uint64_t input = 0;  // the input running now (0: none)
  std::thread dog;

  Fixture() {
    if (common::Error e = scriptlib::Init()) Fail("the script packages do not load", e.Text());
    auto vm = scriptlib::GetVm();
    if (vm.err) Fail("no script runtime", vm.err.Text());
    rt = std::move(vm.value);
    std::vector<driver::model::Device> devs;
    if (common::Error e = common::json::Unmarshal(kDevices, devs)) Fail("the devices do not read", e.Text());
    devices = std::make_unique<driver::DeviceMgr>(devs);
    cfg.Project = "p";
    app = std::make_unique<host::App>(cfg, std::make_shared<CheckingMQ>(), mq::Cleanup());
    print = std::getenv("FUZZ_SCRIPT_PRINT") != nullptr;
    guardJoin();
    dog = std::thread([this] {
      std::unique_lock lk(mu);
      uint64_t seen = 0;
      for (;;) {
        cv.wait(lk, [&] { return input != 0 && input != seen; });
        seen = input;
        if (!cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return input != seen; }))
          rt->InterruptCall("time limit");
      }
    });
    dog.detach();
  }
  // V8 does not interrupt Array.prototype.join: joining an array of two billion holes (String(a), or
  // a typed array's element set to it) runs for half a minute past any interruption before it throws
  // "Invalid string length". The generated arrays reach such lengths on purpose, for the conversion's
  // budget; joining a long one throws that error at once instead. (Array.prototype.toString, and so
  // every conversion of an array to text, calls join.)
  void guardJoin() {
    scriptlib::Runtime::Scope scope(*rt);
    auto done = rt->RunString("fuzz-setup", R"((() => {
      const join = Array.prototype.join;
      Array.prototype.join = function (...args) {
        if (this != null && this.length > 1048576) throw new RangeError("Invalid string length");
        return join.apply(this, args);
      };
    })())");
    if (done.err) Fail("the join guard does not install", done.err.Text());
  }
  void begin() {
    std::lock_guard lk(mu);
    static uint64_t n = 0;
    input = ++n;
    cv.notify_all();
  }
  void end() {
    std::lock_guard lk(mu);
    input = 0;
    cv.notify_all();
  }
};

Fixture* fx;

// A result taken in one native pass must be what the walk through the API takes from the same value.
// Each way gets its own evaluation, so neither sees what the other's getters changed. A getter that
// deletes a later member of its object is left out: the pass then leaves the member out (as
// JSON.stringify does), the walk gives it as null.
void checkBothWays(scriptlib::Runtime& rt, const std::string& source) {
  if (source.find("delete this.") != std::string::npos) return;
  scriptlib::Runtime::Scope scope(rt);
  auto once = rt.RunString("fuzz", source);
  auto twice = rt.RunString("fuzz", source);
  if (once.err || twice.err) return;
  common::Value plain;
  common::Result<common::Value> walked;
  bool taken = false;
  common::Error stopped = rt.RunHost([&] {
    taken = scriptlib::ToHostPlain(rt.isolate(), scope.context(), once.value, scriptlib::ConversionBudget(), plain);
    if (taken)
      walked = scriptlib::ToHostChecked(rt.isolate(), scope.context(), twice.value, scriptlib::ConversionBudget());
  });
  if (stopped || !taken) return;
  if (walked.err) Fail("the walk refused what the one-pass reading took", walked.err.Text() + "\n" + source);
  if (!common::Identical(plain, walked.value))
    Fail("the one-pass reading differs from the walk",
         common::ToString(plain) + "\n" + common::ToString(walked.value) + "\n" + source);
}

void run(const uint8_t* data, size_t size) {
  std::string source = Gen(data, size).program();
  if (fx->print) std::fprintf(stderr, "%s\n", source.c_str());
  scriptlib::Runtime& rt = *fx->rt;
  common::Result<common::Value> res;
  {
    scriptlib::Runtime::Scope scope(rt);
    auto made = rt.RunString("fuzz", source);
    if (made.err) return;
    res = scriptlib::TakeResult(rt, scope.context(), made.value);
  }
  rt.PumpTasks();
  if (!res.err) checkBothWays(rt, source);
  // The driver's reading of a data handler's result.
  if (res.err) {
    if (scriptlib::IsResultNotPlain(res.err) && !res.value.IsString())
      Fail("a refused result has no text", res.err.Text());
    return;
  }
  const common::Value& v = res.value;
  if (v.IsNull() || (v.IsFloat() && v.AsDouble() != v.AsDouble())) return;
  std::vector<driver::ParseResult> records;
  if (common::CopyByJson(&records, &v)) return;
  common::Context ctx;
  auto points = driver::ParseRecords(ctx, "table1", *fx->devices, "127.0.0.1:1", records, v);
  for (const contract::Point& p : points.value) (void)fx->app->WritePoints(ctx, p);
}

}  // namespace

// The heap setting comes before the fixture because the fixture creates the runtime. The final 0
// passed to setenv lets a value already in the environment win.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A smaller heap keeps the conversion budget (and each input's work) small.
  setenv("WSDRIVER_SCRIPT_HEAP_MB", "32", 0);
  logger::Config lc;
  lc.Level = 5;
  logger::InitLoggerWithSink(lc, std::make_shared<fuzzsupport::NullSink>());
  fx = new Fixture();
  return 0;
}

// begin() and end() bracket run() from outside because run() returns from several places; without
// end() the watchdog would count idle time against a finished input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fx->begin();
  run(data, size);
  fx->end();
  return 0;
}
