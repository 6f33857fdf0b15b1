// Script runtime and executor, exercised at script level.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "logger/logger.h"
#include "scriptlib/script_vm.h"
#include "scriptlib/internal/script_vm_impl.h"
#include "support/log_capture.h"
#include "support/wait.h"

using common::Value;
using scriptlib::ScriptVM;
using namespace std::chrono_literals;

namespace {

// A small heap limit makes the runaway-allocation case quick.
const int kHeapEnv = setenv("WSDRIVER_SCRIPT_HEAP_MB", "32", 1);

// Records what scripts send in place of a real connection. SetClient is given a raw pointer to it,
// so the test's local object has to live through the calls that use it.
struct FakeClient : scriptlib::ScriptClient {
  struct Sent {
    int type;
    std::string data;
    std::string module;
  };
  std::vector<Sent> sent;
  // When set, every send fails with this error and records nothing. It is not reset after use, so
  // a test that sets it gets the same failure until it assigns an empty error.
  common::Error next;
  common::Error send(const common::Context& ctx, int type, std::span<const uint8_t> data) override {
    if (next) return next;
    // The bytes are copied into a string because a span does not own its memory and the record is
    // read after the call returned. The module name is taken from the context, which lets a test
    // check that the caller tagged the context before sending.
    sent.push_back({type, std::string(data.begin(), data.end()), logger::FromModuleContext(ctx)});
    return {};
  }
  std::string getRemoteAddr() override { return "127.0.0.1:9000"; }
};

class ScriptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)kHeapEnv;
    auto err = scriptlib::Init();
    ASSERT_FALSE(err) << err.Text();
  }
  void SetUp() override { capture = std::make_unique<testsupport::LogCapture>(); }
  void TearDown() override { capture.reset(); }

  std::unique_ptr<ScriptVM> vm(const std::string& src, const std::string& table = "t1") {
    auto r = ScriptVM::New(table, "数据处理脚本", src, {"g1"});
    EXPECT_FALSE(r.err) << r.err.Text();
    return std::move(r.value);
  }

  std::unique_ptr<testsupport::LogCapture> capture;
  // Waits until the script has said it is busy (kBusy), and forgets what was logged so far.
  void waitBusy() {
    EXPECT_TRUE(capture->WaitFor("\"msg\":\"busy-call\"")) << "the script did not start";
    capture->TakeText();
  }
};

// A handler that evaluates its argument, so one runtime serves a whole case table.
constexpr const char* kEval = "function handler(e) { return eval(e); }";
// Variant for calls that pass the client first. The eval is a direct one, so the evaluated text
// can use the parameters c and e by name, and its var declarations belong to that one handler
// call: a var from one table row does not leak into the next.
constexpr const char* kEvalClient = "function handler(c, e) { return eval(e); }";

// Tables compare this text form, which hides the kind of a value: the number 6 and the text '6'
// both read "6", and null and undefined both read "<nil>". Tests that care about the kind check it
// separately.
std::string str(const Value& v) { return common::ToString(v); }

TEST_F(ScriptTest, GlobalsPackagesAndBuiltins) {
  auto v = vm(kEval);
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"_ === lodash && typeof _.map", "function"},
      {"CryptoJS === cryptoJs && CryptoJS.MD5('a').toString()", "0cc175b9c0f1b6a831c399e269772661"},
      {"formulajs === formulajsformulajs && formulajs.SUM(1, 2, 3)", "6"},
      {"iconv === iconvLite && iconv.decode(Buffer.from([0xc4, 0xe3]), 'gbk')", "你"},
      {"[typeof Buffer.from, typeof Buffer.Buffer, Buffer.isBuffer(Buffer.alloc(1))].join()",
       "function,undefined,true"},
      {"moment('2020-01-02', 'YYYY-MM-DD').format('DD/MM/YYYY')", "02/01/2020"},
      {"xmlJs.js2xml({a: {_text: '1'}}, {compact: true})", "<a>1</a>"},
      {"CryptoJS.lib.WordArray.random(8).sigBytes", "8"},
      {"[typeof crypto, typeof util, typeof module, typeof exports].join()", "undefined,undefined,undefined,undefined"},
      {"require('console') === console && typeof require('util').inspect", "function"},
      {"require('util').format('%s=%d %j %%', 'a', 5, {x: 1}, [1])", "a=5 {\"x\":1} % [ 1 ]"},
      {"[typeof logger.Debug, typeof logger.Info, typeof logger.Warn, typeof logger.Error].join()",
       "function,function,function,function"},
      {"apilib.SleepMill(-5)", "<nil>"},
      {"apilib.SleepMill.name + ',' + typeof crc.checksumModbus", "SleepMill,function"},
      // packed BCD
      {"bcd.encode(1234).toString('hex')", "1234"},
      {"bcd.encode(123).toString('hex')", "0123"},
      {"bcd.encode(1234, 3).toString('hex')", "001234"},
      {"bcd.encode(1234, 1).toString('hex')", "34"},
      {"bcd.encode(0).length", "0"},
      {"bcd.encode(99).toString('hex')", "99"},
      {"bcd.encode(-1).toString('hex')", "4294967295"},
      {"bcd.encode(12.9).toString('hex')", "12"},
      {"var b = Buffer.alloc(4); bcd.encode(56, b); b.toString('hex')", "00000056"},
      {"bcd.decode(Buffer.from([0x12, 0x34]))", "1234"},
      {"bcd.decode([0x00, 0x99])", "99"},
      {"bcd.decode([])", "0"},
      {"(function () { try { bcd.decode([0x1a]); } catch (e) { return e.message; } })()", "wrong buffer"},
      {"bcd.decode([0x09, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99])", "999999999999999"},
  };
  for (const auto& c : cases) {
    auto r = v->Call({Value(c.expr)});
    ASSERT_FALSE(r.err) << c.expr << ": " << r.err.Text();
    EXPECT_EQ(str(r.value), c.want) << c.expr;
  }
}

// Most packages are loaded into a runtime when a script first reads one of their globals; scripts see
// the same globals, attributes, order, aliases and package behaviour as if all had run at start-up.
TEST_F(ScriptTest, PackagesLoadedOnFirstUseLookPreloaded) {
  const std::string kOrder =
      "bcd,Buffer,lodash,cryptoJs,moment,xmlJs,formulajsformulajs,iconvLite,_,CryptoJS,formulajs,iconv,require,"
      "_state,apilib,logger,crc,handler";
  const std::string kDescriptors =
      "bcd:object:true,true,false lodash:function:true,true,false _:function:true,true,true "
      "cryptoJs:object:true,true,false CryptoJS:object:true,true,true moment:function:true,true,false "
      "xmlJs:object:true,true,false formulajsformulajs:object:true,true,false formulajs:object:true,true,true "
      "iconvLite:object:true,true,false iconv:object:true,true,true";
  auto keys = "Object.keys(globalThis).join()";
  auto descriptors =
      "['bcd','lodash','_','cryptoJs','CryptoJS','moment','xmlJs','formulajsformulajs','formulajs','iconvLite',"
      "'iconv'].map(function (k) { var d = Object.getOwnPropertyDescriptor(globalThis, k);"
      "  return k + ':' + typeof d.value + ':' + [d.writable, d.enumerable, d.configurable]; }).join(' ')";
  struct Case {
    const char* expr;
    std::string want;
  } cases[] = {
      {keys, kOrder},  // before any package is loaded
      {descriptors, kDescriptors},
      {keys, kOrder},  // after all are
      {"[_ === lodash, CryptoJS === cryptoJs, formulajs === formulajsformulajs, iconv === iconvLite].join()",
       "true,true,true,true"},
      // What the packages saw when loaded: the buffer package's exports as lodash's Buffer, no require
      // for moment's locales; later calls see today's globals.
      {"[_.isBuffer(Buffer.from('a')), _.runInContext().isBuffer(Buffer.from('a'))].join()", "false,true"},
      {"[moment.locale('zh-cn'), moment.locale()].join()", "en,en"},
      {"[_.noConflict() === lodash, typeof _, typeof lodash, delete globalThis.moment].join()",
       "true,undefined,function,false"},
  };
  auto v = vm(kEval);
  for (const auto& c : cases) {
    auto r = v->Call({Value(c.expr)});
    ASSERT_FALSE(r.err) << c.expr << ": " << r.err.Text();
    EXPECT_EQ(str(r.value), c.want) << c.expr;
  }

  // Whichever global of a package is read first, both hold one object; writes before the first read
  // replace only the global written.
  struct Fresh {
    const char* expr;
    const char* want;
  } fresh[] = {
      {"var a = formulajs, b = formulajsformulajs; a === b && a.SUM(1, 2)", "3"},
      {"var a = iconvLite; a === iconv", "true"},
      {"_ = 5; [_, typeof lodash.map, CryptoJS = 1, typeof cryptoJs.MD5].join()", "5,function,1,function"},
  };
  for (const auto& c : fresh) {
    auto r = vm(kEval)->Call({Value(c.expr)});
    ASSERT_FALSE(r.err) << c.expr << ": " << r.err.Text();
    EXPECT_EQ(str(r.value), c.want) << c.expr;
  }

  // Scripts' own globals named like the ones packages look for do not reach them; a top-level function
  // may take a package global's name.
  auto w = vm(R"JS(
    var self = {crypto: {getRandomValues: function () { throw new Error('not this one'); }}};
    var window = self, global = self, require = function () { throw new Error('no'); };
    function moment() { return 'mine'; }
    function handler() {
      return [CryptoJS.lib.WordArray.random(4).sigBytes, moment(), _.isBuffer(Buffer.from('a')),
              Object.getOwnPropertyDescriptor(globalThis, 'moment').configurable].join();
    }
  )JS");
  auto r = w->Call({});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(str(r.value), "4,mine,false,false");
}

TEST_F(ScriptTest, ChecksumsAndUncatchableInterruptions) {
  auto v = vm(kEval);
  const std::string d = "Buffer.from('123456789')";
  struct Case {
    std::string expr;
    std::string want;  // result, or the error text when `fails`
    bool fails = false;
  } cases[] = {
      {"crc.checksumModbus(" + d + ")", "19255"},
      {"crc.checksumModbus(Buffer.from(''))", "65535"},
      {"crc.checksum16(" + d + ", 0xA001)", "19255"},
      {"crc.checksum16(" + d + ", 0x1A001)", "19255"},
      {"crc.checksum32(" + d + ", 0xEDB88320) === 0xCBF43926", "true"},
      {"crc.checksum32(" + d + ", 0x1EDB88320) === 0xCBF43926", "true"},
      {"crc.checksum32(" + d + ", 0x82F63B78) === 0xE3069283", "true"},
      {"crc.checksum32(" + d + ", 0x04C11DB7) !== 0xCBF43926", "true"},
      {"crc.checksum64(" + d + ", -2882303761517117440) === 0xB90956C775A41001", "true"},
      {"crc.checksum64(" + d + ", 0xD800000000000000) === 0xB90956C775A41001", "true"},
      // A BigInt polynomial holds all 64 bits (CRC-64/XZ's check value) and gives a BigInt; taken
      // modulo 2^64 as a number is, its low bits for the shorter sums.
      {"crc.checksum64(" + d + ", 0xC96C5795D7870F42n) === 0x995DC9BBDF1939FAn", "true"},
      {"crc.checksum64(" + d + ", 0xC96C5795D7870F42) === 0x995DC9BBDF1939FA", "false"},
      {"crc.checksum64(" + d + ", 0xC96C5795D7870F42n - 2n ** 64n) === 0x995DC9BBDF1939FAn", "true"},
      {"crc.checksum32(" + d + ", 0x1EDB88320n) === 0xCBF43926", "true"},
      {"crc.checksum16(" + d + ", 0xA001n)", "19255"},
      {"crc.checksum32({buffer: 1}, 0xEDB88320)", "0"},
      {"crc.checksum16({buffer: new ArrayBuffer(4), offset: 9, length: 1}, 0xA001)", "65535"},
      {"crc.checksum64(Buffer.from('x').slice(1), 1)", "0"},
      // interruptions: try/catch in the script does not see them; the runtime stays usable
      {"(function () { try { crc.checksum16(" + d + "); } catch (e) { return 'caught'; } })()", "无效的二项式", true},
      {"crc.checksum32(" + d + ", NaN)", "无效的二项式", true},
      {"crc.checksum64(" + d + ", null)", "无效的二项式", true},
      {"crc.checksumModbus([1, 2])", "data 参数不是有效的 Buffer 对象, [1 2]", true},
      {"crc.checksumModbus('ab')", "data 参数不是有效的 Buffer 对象, ab", true},
      {"crc.checksumModbus()", "data 参数不是有效的 Buffer 对象, <nil>", true},
      {"crc.checksumModbus(" + d + ")", "19255"},
  };
  for (const auto& c : cases) {
    auto r = v->Call({Value(c.expr)});
    if (c.fails) {
      ASSERT_TRUE(r.err) << c.expr;
      EXPECT_EQ(r.err.Text(), c.want) << c.expr;
    } else {
      ASSERT_FALSE(r.err) << c.expr << ": " << r.err.Text();
      EXPECT_EQ(str(r.value), c.want) << c.expr;
    }
  }
}

TEST_F(ScriptTest, BufferToBytesCodes) {
  auto v = vm(kEval);
  auto& in = v->Internal();
  scriptlib::Runtime::Scope scope(*in.runtime);
  struct Case {
    const char* expr;
    int64_t code;  // 0: accepted
    const char* want;
  } cases[] = {
      {"5", scriptlib::kCodeNotObject, "参数格式非Object"},
      {"({})", scriptlib::kCodeNoBuffer, "未找到buffer"},
      {"({buffer: 1})", scriptlib::kCodeNotArrayBuffer, "参数格式非arrayBuffer"},
      {"({buffer: undefined})", scriptlib::kCodeNotArrayBuffer, "参数格式非arrayBuffer"},
      {"Buffer.from('')", scriptlib::kCodeOutOfRange, "offset 0 或 length 0 超出 buffer 大小"},
      {"new Uint8Array(4)", scriptlib::kCodeOutOfRange, "offset -1 或 length 4 超出 buffer 大小"},
      {"({buffer: new ArrayBuffer(4), offset: 2, length: 3})", scriptlib::kCodeOutOfRange,
       "offset 2 或 length 3 超出 buffer 大小"},
      {"Buffer.from('0123456789').slice(2, 6)", 0, "2345"},
      {"Buffer.from('abc').slice(1, 1)", 0, ""},
      {"({buffer: new Uint8Array([120, 121, 122]).buffer, offset: 1, length: 2})", 0, "yz"},
  };
  for (const auto& c : cases) {
    auto val = in.runtime->RunString("case", c.expr);
    ASSERT_FALSE(val.err) << val.err.Text();
    auto b = scriptlib::BufferToBytes(in.runtime->isolate(), scope.context(), val.value);
    EXPECT_EQ(b.err.Code, c.code) << c.expr;
    if (c.code) {
      EXPECT_EQ(b.err.text(), c.want) << c.expr;
      EXPECT_EQ(b.err.StatusCode, 400);
    } else {
      EXPECT_EQ(std::string(b.bytes.begin(), b.bytes.end()), c.want) << c.expr;
    }
  }
  auto oob = in.runtime->RunString("case", "Buffer.from('')");
  auto b = scriptlib::BufferToBytes(in.runtime->isolate(), scope.context(), oob.value);
  EXPECT_EQ(str(b.err.Data), "map[length:0 offset:0]");

  struct IsBufferCase {
    const char* expr;
    bool want;
  } isb[] = {
      {"undefined", false},     {"null", false}, {"NaN", false}, {"'abc'", false}, {"({buffer: undefined})", true},
      {"Buffer.alloc(0)", true}};
  for (const auto& c : isb) {
    auto val = in.runtime->RunString("case", c.expr);
    EXPECT_EQ(in.IsBuffer(val.value), c.want) << c.expr;
  }
  // The executor's conversion: undefined gives no bytes and no error.
  auto none = in.BufferToBytes(v8::Undefined(in.runtime->isolate()));
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.bytes.data(), nullptr);
}

TEST_F(ScriptTest, StateIsPlainDataAndPerRuntime) {
  const char* src = R"JS(
    class Foo { constructor() { this.a = 1; } m() { return 2; } }
    function handler(step) {
      if (step === 1) {
        _state.n = 5; _state.s = 'x';
        _state.foo = new Foo();
        _state.buf = Buffer.from('hi');
        _state.list = [1, {b: Buffer.from([7])}];
        var cyc = {}; cyc.self = cyc; _state.cyc = cyc;
        return _state.foo instanceof Foo;
      }
      return [_state.n, _state.s, typeof _state.foo.m, _state.foo.a, Array.isArray(_state.buf),
              Buffer.isBuffer(_state.buf), _state.buf.join('-'), _state.list[1].b[0], _state.cyc.self];
    })JS";
  auto a = vm(src);
  auto b = vm(src);
  auto r1 = a->Call({Value(int64_t(1))});
  ASSERT_FALSE(r1.err) << r1.err.Text();
  EXPECT_EQ(str(r1.value), "false");
  auto r2 = a->Call({Value(int64_t(2))});
  ASSERT_FALSE(r2.err) << r2.err.Text();
  EXPECT_EQ(str(r2.value), "[5 x undefined 1 true false 104-105 7 <nil>]");
  // Another runtime has its own state.
  auto r3 = b->Call({Value(int64_t(2))});
  ASSERT_TRUE(r3.err);
  EXPECT_NE(r3.err.Text().find("TypeError"), std::string::npos) << r3.err.Text();
}

TEST_F(ScriptTest, NewScriptVMErrors) {
  struct Case {
    const char* src;
    const char* want;  // prefix of the error text
  } cases[] = {
      {"function handler( {", "解析脚本失败, SyntaxError: "},
      {"throw new Error('top')", "解析脚本失败, Error: top at handler:1:7"},
      {"var x = 1", "未找到 handler 函数"},
      {"var handler = 5", "未找到 handler 函数"},
      {"function handler() {} Buffer = undefined", "未加载 Buffer 模块"},
      {"function handler() {} Buffer = null", "未加载 Buffer 模块"},
      {"function handler() {} Buffer = {}", "未找到 Buffer.from 方法"},
      {"function handler() {} Buffer = {from: 1}", "未找到 Buffer.from 方法"},
  };
  for (const auto& c : cases) {
    auto r = ScriptVM::New("t1", "指令处理脚本", c.src, {"g1"});
    ASSERT_TRUE(r.err) << c.src;
    EXPECT_TRUE(r.err.Text().starts_with(c.want)) << c.src << " -> " << r.err.Text();
  }
}

TEST_F(ScriptTest, CallsConvertValuesBothWays) {
  auto v = vm(R"JS(
    function handler() {
      var b = arguments[3];
      var res = [arguments.length, arguments[0] === client, typeof arguments[0].send, arguments[1], arguments[2].k[1],
                 Buffer.isBuffer(b), b.toString('hex')];
      b[0] = 0xff;
      handler = function () { return 'replaced'; };
      return res;
    })JS");
  FakeClient fc;
  ASSERT_FALSE(v->SetClient(&fc));
  common::Bytes bytes{1, 2, 3};
  common::Map m;
  m["k"] = Value(common::List{Value(true), Value("x")});
  auto r = v->CallWithClient({Value(int64_t(7)), Value(m), Value(bytes)});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(str(r.value), "[4 true function 7 x true 010203]");
  EXPECT_EQ(bytes, (common::Bytes{1, 2, 3}));
  // The handler found at creation is the one that keeps being called.
  auto again = v->CallWithClient({Value(int64_t(7)), Value(m), Value(bytes)});
  EXPECT_EQ(str(again.value), "[4 true function 7 x true 010203]");

  auto out = vm(R"JS(function handler() {
    return {a: [1, 2.5, 'x', null, undefined, true, NaN, -0], b: Buffer.from('hi'), c: {d: 'e'}, f: function () {},
            [Symbol('s')]: 1};
  })JS");
  auto r2 = out->Call({});
  ASSERT_FALSE(r2.err) << r2.err.Text();
  // Symbol-keyed members have no JSON form: left out, not turned into an empty key.
  EXPECT_EQ(str(r2.value), "map[a:[1 2.5 x <nil> <nil> true NaN -0] b:[104 105] c:map[d:e] f:<nil>]");
  EXPECT_TRUE(r2.value.Find("b")->IsBytes());

  // Own enumerable keys only, indices as text, getters read; a script's own Object.keys changes nothing.
  auto keyed = vm(R"JS(Object.keys = function () { return ['x']; };
    function handler() {
      var o = {b: 1, 2: 'two', a: 2};
      Object.defineProperty(o, 'hidden', {value: 1, enumerable: false});
      Object.defineProperty(o, 'g', {get: function () { return 'got'; }, enumerable: true});
      return [o, Object.create(o), new Proxy({p: 1, q: 2}, {ownKeys: function () { return ['q']; }})];
    })JS");
  auto r4 = keyed->Call({});
  ASSERT_FALSE(r4.err) << r4.err.Text();
  EXPECT_EQ(str(r4.value), "[map[2:two a:2 b:1 g:got] map[] map[q:2]]");

  auto thrower = vm("function handler() {\n  throw new Error('boom');\n}");
  auto r3 = thrower->Call({});
  ASSERT_TRUE(r3.err);
  EXPECT_EQ(r3.err.Text(), "Error: boom at handler (handler:2:9)");
  // Usable afterwards.
  EXPECT_TRUE(thrower->Call({}).err);

  // An error inside a package names the user's line that called it, and no folder of this machine.
  auto reader =
      vm("function handler() {\n  var b = Buffer.alloc(4);\n  var x = b.readUInt16BE(0);\n"
         "  return b.readFloatLE(2) + x;\n}");
  auto r5 = reader->Call({});
  ASSERT_TRUE(r5.err);
  EXPECT_EQ(r5.err.Text(), "RangeError: Trying to access beyond buffer length at handler (handler:4:12)");
}

TEST_F(ScriptTest, ClientSendBranches) {
  auto v = vm(kEvalClient, "tbl-9");
  FakeClient fc;
  ASSERT_FALSE(v->SetClient(&fc));
  const std::string unsupported = "不支持的消息类型 3, 仅支持 TextMessage(1) 和 BinaryMessage(2)";
  const std::string noData = "未提供要发送的数据, 请检查是否携带了 data 字段或者是否提供了有效值";
  struct Case {
    std::string expr;
    std::string want;  // what send returned
    int sentType;      // 0: nothing sent
    std::string sentData;
    std::string warning;  // part of the logged warning
  } cases[] = {
      {"client.send(Buffer.from('ping'))", "<nil>", 1, "ping", ""},
      {"c.send({messageType: 2, data: Buffer.from('ping')})", "<nil>", 2, "ping", ""},
      {"c.send({messageType: '2', data: Buffer.from('x')})", "<nil>", 2, "x", ""},
      {"c.send({data: Buffer.from('x'), messageType: null})", "<nil>", 1, "x", ""},
      {"c.send(Buffer.from('abc').slice(1, 1))", "<nil>", 1, "", ""},
      {"c.send('hi', 'ignored')", "<nil>", 1, "hi", ""},
      {"c.send({messageType: 3, data: Buffer.from('x')})", unsupported, 0, "",
       "脚本发送数据: 表=tbl-9,地址=127.0.0.1:9000. 不支持的消息类型 3"},
      {"c.send({})", noData, 0, "", "脚本中发送数据: 表=tbl-9,地址=127.0.0.1:9000. 未在参数中找到 data 字段"},
      {"c.send({data: Buffer.from('')})", noData, 0, "", "未在参数中找到 data 字段"},
      {"c.send({data: 'text'})", noData, 0, "", "未在参数中找到 data 字段"},
      {"c.send(Buffer.from(''))", noData, 0, "", "未在参数中找到 data 字段"},
      {"c.send()", "无效的内容", 0, "", "脚本中发送数据: 表=tbl-9,地址=127.0.0.1:9000. 无效的发送内容"},
      {"c.send(null)", "无效的内容", 0, "", "无效的发送内容"},
      {"c.send(5)", "无效的内容", 0, "", "无效的发送内容"},
  };
  for (const auto& c : cases) {
    fc.sent.clear();
    capture->TakeText();
    auto r = v->CallWithClient({Value(c.expr)});
    ASSERT_FALSE(r.err) << c.expr << ": " << r.err.Text();
    EXPECT_EQ(str(r.value), c.want) << c.expr;
    if (c.sentType) {
      ASSERT_EQ(fc.sent.size(), 1u) << c.expr;
      EXPECT_EQ(fc.sent[0].type, c.sentType) << c.expr;
      EXPECT_EQ(fc.sent[0].data, c.sentData) << c.expr;
      EXPECT_EQ(fc.sent[0].module, "发送数据");
    } else {
      EXPECT_TRUE(fc.sent.empty()) << c.expr;
    }
    std::string logs = capture->TakeText();
    if (!c.warning.empty()) {
      EXPECT_NE(logs.find(c.warning), std::string::npos) << c.expr << "\n" << logs;
      EXPECT_NE(logs.find("\"level\":\"WARN\""), std::string::npos) << logs;
      EXPECT_NE(logs.find("\"table\":\"tbl-9\""), std::string::npos) << logs;
      EXPECT_NE(logs.find("\"module\":\"发送数据\""), std::string::npos) << logs;
    } else {
      EXPECT_EQ(logs, "") << c.expr;
    }
  }
  fc.next = common::Error::New("连接未建立");
  auto r = v->CallWithClient({Value("c.send(Buffer.from('x'))")});
  EXPECT_EQ(str(r.value), "连接未建立");
}

TEST_F(ScriptTest, ExtractSendDataBranches) {
  auto v = vm(kEvalClient);
  FakeClient fc;
  ASSERT_FALSE(v->SetClient(&fc));
  struct Case {
    const char* expr;
    int type;
    const char* data;
    const char* err;
  } cases[] = {
      {"Buffer.from('ab')", -1, "ab", nullptr},
      {"({messageType: 2, data: Buffer.from('ab')})", 2, "ab", nullptr},
      {"({messageType: 7, data: Buffer.from('ab')})", 7, "ab", nullptr},
      {"({messageType: null, data: Buffer.from('ab')})", -1, "ab", nullptr},
      {"({data: Buffer.from('abc').slice(1, 1)})", -1, "", nullptr},
      {"({data: 'ab'})", -1, nullptr, "返回对象中找到 data 字段不是有效的 Buffer 对象"},
      {"({messageType: 1})", -1, nullptr, "返回对象中找到 data 字段不是有效的 Buffer 对象"},
      {"5", -1, nullptr, "不支持的返回值类型, 只支持返回 字节数组 或 包含 messageType 和 data 字段的对象"},
      {"'abc'", -1, nullptr, "不支持的返回值类型, 只支持返回 字节数组 或 包含 messageType 和 data 字段的对象"},
      {"null", -1, nullptr, "无效数据"},
      {"undefined", -1, nullptr, "无效数据"},
      {"Buffer.from('')", -1, nullptr, "offset 0 或 length 0 超出 buffer 大小"},
      {"({data: {buffer: 1}})", -1, nullptr, "参数格式非arrayBuffer"},
  };
  for (const auto& c : cases) {
    auto r = v->CallCommand({Value(c.expr)});
    if (c.err) {
      ASSERT_TRUE(r.err) << c.expr;
      EXPECT_EQ(r.err.Text(), c.err) << c.expr;
    } else {
      ASSERT_FALSE(r.err) << c.expr << ": " << r.err.Text();
      EXPECT_EQ(r.value.messageType, c.type) << c.expr;
      EXPECT_EQ(std::string(r.value.data.begin(), r.value.data.end()), c.data) << c.expr;
    }
  }
  // Next to an error: whether the handler failed, and the result's text when there was one.
  auto bad = v->CallCommand({Value("({data: 'ab', messageType: 1})")});
  EXPECT_FALSE(bad.value.callFailed);
  EXPECT_EQ(bad.value.result, "map[data:ab messageType:1]");
  auto threw = v->CallCommand({Value("throw new Error('x')")});
  EXPECT_TRUE(threw.err);
  EXPECT_TRUE(threw.value.callFailed);
  EXPECT_EQ(threw.value.result, "");
  // A call before SetClient is refused, not crashed.
  auto unbound = vm(kEvalClient);
  EXPECT_TRUE(unbound->CallCommand({Value("1")}).err);
}

TEST_F(ScriptTest, LoggerAndConsole) {
  auto v = vm(kEval, "t-log");
  auto r = v->Call({Value("logger.Info('text', 3); logger.Debug({a: 1}, [1, 2], null)")});
  ASSERT_FALSE(r.err) << r.err.Text();
  std::string logs = capture->TakeText();
  EXPECT_NE(logs.find("\"msg\":\"text 3\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"msg\":\"map[a:1] [1 2] <nil>\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"table\":\"t-log\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"group\":\"g1\""), std::string::npos) << logs;
  EXPECT_NE(logs.find("\"module\":\"数据处理脚本\""), std::string::npos) << logs;

  testing::internal::CaptureStdout();
  r = v->Call({Value("console.log('%s=%d', 'a', 1, {x: 1}); console.info('i')")});
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d a=1 \{ x: 1 \}\n)"
                                               R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d i\n)")))
      << out;
  EXPECT_EQ(capture->TakeText(), "");

  r = v->Call({Value("console.error('bad %d', 7)")});
  ASSERT_FALSE(r.err) << r.err.Text();
  logs = capture->TakeText();
  EXPECT_NE(logs.find("\"level\":\"INFO\",\"msg\":\"bad 7\""), std::string::npos) << logs;
  EXPECT_EQ(logs.find("t-log"), std::string::npos) << logs;

  // util comes into a runtime with its first console output or require('util'), whichever is first,
  // as one object; console keeps the format it came with.
  testing::internal::CaptureStdout();
  r =
      vm(kEval)->Call({Value("var u = require('util'); u.format = function () { return 'mine'; };"
                             "console.log('%d|%s', 2, u === require('util')); 'util' in globalThis")});
  out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(str(r.value), "false");
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 2\|true\n)"))) << out;
}

TEST_F(ScriptTest, RequireResolvesFilesAndSharesSources) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("wsdriver-require-" + std::to_string(getpid()));
  fs::create_directories(dir / "lib");
  fs::create_directories(dir / "node_modules" / "dep");
  auto write = [](const fs::path& p, const std::string& s) { std::ofstream(p) << s; };
  write(dir / "lib" / "a.js",
        "module.exports = { v: require('./b').v + require('dep').v + require('../data.json').n };");
  write(dir / "lib" / "b.js", "exports.v = 1; exports.counter = 0;");
  write(dir / "node_modules" / "dep" / "package.json", R"({"main": "main.js"})");
  write(dir / "node_modules" / "dep" / "main.js", "module.exports = { v: 10, dir: __dirname };");
  write(dir / "data.json", R"({"n": 100})");

  const char* src = R"JS(function handler(e) { return eval(e); })JS";
  auto a = vm(src);
  auto b = vm(src);
  auto cwd = fs::current_path();
  fs::current_path(dir);
  struct Case {
    ScriptVM* v;
    std::string expr;
    std::string want;
  } cases[] = {
      {a.get(), "require('" + (dir / "lib" / "a.js").string() + "').v", "111"},
      {a.get(), "require('./lib/a').v", "111"},
      {a.get(), "require('dep').dir === '" + (dir / "node_modules" / "dep").string() + "'", "true"},
      {a.get(), "require('./lib/b') === require('./lib/b.js') && ++require('./lib/b').counter", "1"},
      {b.get(), "require('./lib/a').v + ',' + (++require('./lib/b').counter)", "111,1"},
      {b.get(), "(function () { try { require('nope'); } catch (e) { return e.message; } })()",
       "Cannot find module 'nope'"},
  };
  for (const auto& c : cases) {
    auto r = c.v->Call({Value(c.expr)});
    EXPECT_FALSE(r.err) << c.expr << ": " << r.err.Text();
    EXPECT_EQ(str(r.value), c.want) << c.expr;
  }
  fs::current_path(cwd);
  fs::remove_all(dir);
}

TEST_F(ScriptTest, RunawayAllocationFailsOnlyThatCall) {
  auto v = vm(R"JS(function handler(grow) {
    if (!grow) return 'ok';
    var keep = [];
    for (;;) keep.push(new Array(1000).fill('x' + keep.length));
  })JS");
  auto r = v->Call({Value(true)});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "脚本内存超出上限 32MB");
  for (int i = 0; i < 2; i++) {
    auto ok = v->Call({Value(false)});
    ASSERT_FALSE(ok.err) << ok.err.Text();
    EXPECT_EQ(str(ok.value), "ok");
  }
  // And it fails the same way a second time.
  EXPECT_EQ(v->Call({Value(true)}).err.Text(), "脚本内存超出上限 32MB");
}

// One built-in call that would write more than the memory limit (32MB here) in a single step, where
// the script gets no chance to be stopped, fails that call; the process and the runtime live on.
TEST_F(ScriptTest, BulkAllocationInOneBuiltinFailsOnlyThatCall) {
  auto v = vm(kEval);
  const std::string heap = "脚本内存超出上限 32MB";
  const std::string noBuffer = "RangeError: Array buffer allocation failed";
  struct Case {
    const char* expr;
    std::string want;  // result, or the start of the error text when `fails`
    bool fails = true;
  } cases[] = {
      {"new Array(1e8).fill(0)", heap},
      {"new Array(5e6).fill(1.5)", heap},
      {"[1, 2].fill(0, 0, 1e9).length", "2", false},
      {"Array.prototype.fill.call({length: 1e8}, 1)", heap},
      {"Array.from({length: 1e8})", heap},
      {"Array.from({length: 1e8}, function (_, i) { return i; })", heap},
      {"new Array(1e8).fill(0).map(function (x) { return x; })", heap},
      {"new Array(1e8).join('ab')", heap},
      {"'x'.repeat(2 ** 29 - 30)", heap},
      {"'ab'.padEnd(5e8)", heap},
      {"'ab'.padStart(1e8, '-')", heap},
      {"'x'.repeat(2 ** 24).split('')", heap},
      {"'x'.repeat(2 ** 24).split('x')", heap},
      {"'x'.repeat(2 ** 24).replaceAll('x', 'y')", heap},
      {"Object.keys(new Uint8Array(2e6))", heap},
      {"Object.entries('x'.repeat(2e6))", heap},
      // not catchable by the script
      {"(function () { try { new Array(1e8).fill(0); } catch (e) { return 'caught'; } })()", heap},
      // Buffers and typed arrays beyond the budget: V8's own RangeError, which the script can catch
      {"new Uint8Array(2e9)", noBuffer},
      {"Buffer.alloc(2 ** 31 - 1)", noBuffer},
      {"new ArrayBuffer(4e9)", noBuffer},
      {"(function () { try { Buffer.alloc(1e9); } catch (e) { return e.message; } })()",
       "Array buffer allocation failed", false},
      // Buffers the script dropped give their budget back.
      {"var n = 0; for (var i = 0; i < 20; i++) n += Buffer.alloc(2e7).length; n", "400000000", false},
      // Sizes that fit behave as before, as do V8's own errors.
      {"new Array(1e6).fill(7).length + Array.from({length: 1e6}).length", "2000000", false},
      {"'x'.repeat(1e6).length + 'ab'.padEnd(1e6).length + 'x'.repeat(2 ** 20).split('').length", "3048576", false},
      {"['a,b'.split(','), [1, 2, 3].fill(0, 1), 'xy'.repeat(2), '5'.padStart(3, '0'), 'a.b'.replaceAll('.', '/'),"
       " Object.keys('ab'), Object.values(new Uint8Array([7])), Array.from('ab')].join('|')",
       "a,b|1,0,0|xyxy|005|a/b|0,1|7|a,b", false},
      {"(function () { try { 'x'.repeat(2 ** 30); } catch (e) { return e.message; } })()", "Invalid string length",
       false},
      {"'x'.repeat(-1)", "RangeError: Invalid count value", true},
      // The guarded built-ins still look like built-ins.
      {"[[].fill, Array.from, ''.padEnd, ''.split, Object.keys, Function.prototype.toString].map(function (f) {"
       " return f.name + '/' + f.length + '/' + ('prototype' in f) + '/' + Function.prototype.toString.call(f); })"
       ".join(' ')",
       "fill/1/false/function fill() { [native code] } from/1/false/function from() { [native code] } "
       "padEnd/1/false/function padEnd() { [native code] } split/2/false/function split() { [native code] } "
       "keys/1/false/function keys() { [native code] } "
       "toString/0/false/function toString() { [native code] }",
       false},
      {"new [].fill()", "TypeError: [].fill is not a constructor", true},
  };
  for (const auto& c : cases) {
    auto r = v->Call({Value(c.expr)});
    if (c.fails) {
      ASSERT_TRUE(r.err) << c.expr;
      EXPECT_TRUE(r.err.Text().starts_with(c.want)) << c.expr << " -> " << r.err.Text();
    } else {
      ASSERT_FALSE(r.err) << c.expr << ": " << r.err.Text();
      EXPECT_EQ(str(r.value), c.want) << c.expr;
    }
    auto next = v->Call({Value("[1, 2, 3].join('-')")});
    ASSERT_FALSE(next.err) << "after " << c.expr << ": " << next.err.Text();
    EXPECT_EQ(str(next.value), "1-2-3");
  }
}

// Frames from the host reach the script even while the script holds its whole buffer budget.
TEST_F(ScriptTest, HostBytesArriveWhenTheBufferBudgetIsTaken) {
  auto v = vm(R"JS(function handler(take, frame) {
    if (take) keep = Buffer.alloc(32 * 1048576 - 16);
    var own;
    try { own = Buffer.alloc(4096).length; } catch (e) { own = e.message; }
    return [frame.length, frame[0], own];
  })JS");
  common::Bytes frame(1 << 20, 9);
  auto r = v->Call({Value(true), Value(frame)});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(str(r.value), "[1048576 9 Array buffer allocation failed]");
  auto again = v->Call({Value(false), Value(frame)});
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(str(again.value), "[1048576 9 Array buffer allocation failed]");
}

TEST_F(ScriptTest, CallsFromSeveralThreads) {
  const char* src = R"JS(function handler(b) {
    var n = (_state.n || 0);
    apilib.SleepMill(0);
    _state.n = n + 1;
    return crc.checksumModbus(b) + _state.n * 0;
  })JS";
  auto a = vm(src);
  auto b = vm(src);
  constexpr int kCalls = 200;
  std::atomic<int> failures{0};
  auto run = [&](ScriptVM* v) {
    for (int i = 0; i < kCalls; i++) {
      auto r = v->Call({Value(common::Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'})});
      if (r.err || str(r.value) != "19255") failures++;
    }
    v->ReleaseThread();
  };
  // Two runtimes in parallel, and each runtime entered by two threads (calls serialised).
  std::thread t1(run, a.get()), t2(run, b.get()), t3(run, a.get()), t4(run, b.get());
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(str(a->Call({Value(common::Bytes{})}).value), "65535");
  auto count = vm(kEval);
  auto& in = a->Internal();
  scriptlib::Runtime::Scope scope(*in.runtime);
  auto n = in.runtime->RunString("n", "_state.n");
  EXPECT_EQ(str(scriptlib::ToHostForTest(in.runtime->isolate(), scope.context(), n.value)),
            std::to_string(2 * kCalls + 1));
}

}  // namespace

namespace {

// Values that cannot be taken out as plain data fail the call, name the member at fault, and leave
// their bounded text for log lines; the runtime serves the next call.
TEST_F(ScriptTest, ResultsThatAreNotPlainDataFailTheCall) {
  auto v = vm(kEval);
  const std::string tooLarge = "json: unsupported value: larger than the conversion limit of 32MB at ";
  struct Case {
    const char* expr;
    std::string err;   // whole text, or its start when it ends with "at "
    const char* text;  // the text for log lines, or null to check only its bound
  } cases[] = {
      {"var o = {}; o.a = o; o.b = o; [{id: 'c1', values: {A: o}}]",
       "json: unsupported value: encountered a cycle via $[0].values.A.a",
       "[map[id:c1 values:map[A:map[a:<cycle> b:<cycle>]]]]"},
      {"var o = {}; o.self = o; o", "json: unsupported value: encountered a cycle via $.self", "map[self:<cycle>]"},
      {"var a = [1]; a.push({back: a}); a", "json: unsupported value: encountered a cycle via $[1].back",
       "[1 map[back:<cycle>]]"},
      // Shared (not cyclic) twice on every level: 2^40 paths.
      {"var n = {v: 1}; for (var i = 0; i < 40; i++) n = {l: n, r: n}; n", tooLarge, nullptr},
      {"var a = []; a[1e9] = 1; [{id: 'c1', values: {A: a}}]", tooLarge + "$[0].values.A", nullptr},
      // One text referenced 4096 times: 4 GiB as copies.
      {"var s = 'x'.repeat(1 << 20); var l = []; for (var i = 0; i < 4096; i++) l.push(s); l", tooLarge, nullptr},
      {"var d = 1; for (var i = 0; i < 200; i++) d = [d]; d",
       "json: unsupported value: nested more than 128 levels deep at ", nullptr},
  };
  // The process's peak resident memory in KiB: refusing a result builds little more than its budget.
  auto peakKiB = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0L;
  };
  const long peakBefore = peakKiB();
  for (const auto& c : cases) {
    auto r = v->Call({Value(c.expr)});
    ASSERT_TRUE(r.err) << c.expr;
    EXPECT_TRUE(scriptlib::IsResultNotPlain(r.err)) << c.expr;
    if (c.err.ends_with("at ")) {
      EXPECT_TRUE(r.err.Text().starts_with(c.err)) << c.expr << " -> " << r.err.Text();
    } else {
      EXPECT_EQ(r.err.Text(), c.err) << c.expr;
    }
    ASSERT_TRUE(r.value.IsString()) << c.expr;
    if (c.text) {
      EXPECT_EQ(r.value.AsString(), c.text) << c.expr;
    }
    EXPECT_LE(r.value.AsString().size(), scriptlib::kLogTextLimit + 3) << c.expr;
    auto next = v->Call({Value("[1, 2]")});
    ASSERT_FALSE(next.err) << next.err.Text();
  }
  EXPECT_LT(peakKiB() - peakBefore, 1L << 20);
  // Shared members that are no cycle, and nesting within the bound, convert as before.
  auto shared = v->Call({Value("var s = {t: 1}; var d = 1; for (var i = 0; i < 100; i++) d = [d]; [s, s, d.length]")});
  ASSERT_FALSE(shared.err) << shared.err.Text();
  EXPECT_EQ(str(shared.value), "[map[t:1] map[t:1] 1]");
  // A script error stays a script error.
  auto threw = v->Call({Value("throw new Error('x')")});
  EXPECT_FALSE(scriptlib::IsResultNotPlain(threw.err));
}

// Results taken in one native pass come out exactly as the walk through the engine's API takes them,
// kind for kind and within the same conversion budget; whatever that pass does not cover (or would
// take differently) is left to the walk.
TEST_F(ScriptTest, PlainResultsTakenInOnePassMatchTheWalk) {
  struct Case {
    const char* expr;
    bool plain;
  } cases[] = {
      {"[{id: 'd1', time: 1700000000000, values: {temp: 12.5, hum: 3, status: 'ok', on: true, off: false}}]", true},
      {"JSON.parse('{\"a\":[1,-2,2.5,1e21,-0,9007199254740993,-2147483649,2147483648],\"b\":null,\"c\":{}}')", true},
      {"({s: '', l1: 'caf\\u00e9 \\u00ff', u: '\\u6e29\\u5ea6 \\ud83d\\ude00', lone: '\\ud800x\\udc00',"
       " end: 'a\\ud83d', long: 'x'.repeat(70) + '\\u00e9', longU: '\\u6e29'.repeat(30), '\\u6e29\\u5ea6': 1,"
       " 'caf\\u00e9': 2})",
       true},
      {"({n: NaN, i: Infinity, m: -Infinity, z: -0, big: 2**63, neg: -(2**31), d: 0.1 + 0.2, u: undefined})", true},
      {"({b: 1, 2: 'two', a: 2, 4294967294: 'top'})", true},
      {"[[], [1, 2], [1.5, 'x', [null]], new Array(3).fill(7), Array.from({length: 2}, (_, i) => ({i}))]", true},
      {"var a = [1, 2]; a.extra = {deep: [1]}; var h = new Array(2).fill(0); h.x = 1; [a, h]", true},
      {"({b: Buffer.from('hi'), s: new Uint8Array([1, 2, 3]).subarray(1), ab: new Uint8Array([4, 5]).buffer,"
       " dv: new DataView(new ArrayBuffer(2)), e: new Uint8Array(0), f: new Float32Array([1])})",
       true},
      {"var o = {a: 1, b: 2, c: 3}; delete o.a; var n = Object.create(null); n.k = 'v';"
       " [o, n, new (class { constructor() { this.x = 1; } })(), {get g() { return 'got'; }}]",
       true},
      {"new Date(0)", false},
      {"[new Number(1), new String('s'), new Boolean(false)]", false},
      {"({n: 10n})", false},
      {"[1, , 2]", false},
      {"Array.prototype[1] = 'p'; var x = [1, 2, 3]; delete x[1]; delete Array.prototype[1]; x", false},
      {"var s = {t: 1}; [s, s]", false},
      {"var c = {}; c.c = c; c", false},
      {"({f: function () {}, a: 1})", false},
      {"({s: Symbol('x')})", false},
      {"new Proxy({p: 1}, {})", false},
      {"[new Map([[1, 2]]), new Set([1]), new Error('e'), /r/]", false},
      {"({s: new SharedArrayBuffer(4)})", false},
      {"({v: new Uint8Array(new SharedArrayBuffer(2)).fill(9)})", true},
      {"({a: 1, get b() { throw new Error('no'); }})", false},
      {"var d = 1; for (var i = 0; i < 200; i++) d = [d]; d", false},
  };
  auto v = vm(kEval);
  auto& in = v->Internal();
  scriptlib::Runtime::Scope scope(*in.runtime);
  auto* iso = in.runtime->isolate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto r = in.runtime->RunString("t", c.expr);
    ASSERT_FALSE(r.err) << r.err.Text();
    auto walk = [&](size_t budget) { return scriptlib::ToHostChecked(iso, scope.context(), r.value, budget); };
    auto want = walk(scriptlib::ConversionBudget());
    Value got;
    bool taken = scriptlib::ToHostPlain(iso, scope.context(), r.value, scriptlib::ConversionBudget(), got);
    EXPECT_EQ(taken, c.plain) << str(got);
    if (!taken) continue;
    ASSERT_FALSE(want.err) << want.err.Text();
    EXPECT_TRUE(common::Identical(got, want.value)) << str(got) << " vs " << str(want.value);
    // The least budget the walk takes it in: the pass takes it in that and not in one byte less.
    size_t lo = 0, hi = 1 << 20;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (walk(mid).err)
        lo = mid + 1;
      else
        hi = mid;
    }
    Value at;
    EXPECT_TRUE(scriptlib::ToHostPlain(iso, scope.context(), r.value, lo, at));
    EXPECT_FALSE(scriptlib::ToHostPlain(iso, scope.context(), r.value, lo - 1, at));
  }
}

// A lone surrogate leaves the runtime as one U+FFFD, written as its UTF-8 bytes, on every road: the
// serialized reader, the walk (short and long texts) and the JSON writer after them.
TEST_F(ScriptTest, LoneSurrogatesBecomeOneReplacementCharacter) {
  auto v = vm(kEval);
  auto& in = v->Internal();
  scriptlib::Runtime::Scope scope(*in.runtime);
  auto* iso = in.runtime->isolate();
  auto r = in.runtime->RunString("t", "({lone: '\\ud800x\\udc00', end: 'a\\ud83d', long: 'y'.repeat(70) + '\\udfff'})");
  ASSERT_FALSE(r.err) << r.err.Text();
  const std::string fffd = "\xEF\xBF\xBD";
  Value plain;
  ASSERT_TRUE(scriptlib::ToHostPlain(iso, scope.context(), r.value, scriptlib::ConversionBudget(), plain));
  auto walked = scriptlib::ToHostChecked(iso, scope.context(), r.value, scriptlib::ConversionBudget());
  ASSERT_FALSE(walked.err) << walked.err.Text();
  for (const Value* got : {&plain, &walked.value}) {
    EXPECT_EQ(got->Find("lone")->AsString(), fffd + "x" + fffd);
    EXPECT_EQ(got->Find("end")->AsString(), "a" + fffd);
    EXPECT_EQ(got->Find("long")->AsString(), std::string(70, 'y') + fffd);
    EXPECT_EQ(common::json::Marshal(*got->Find("end")).value, "\"a" + fffd + "\"");
  }
}

// Log texts and copies of script values share the bounds: the logger, the checksum functions' error
// text, _state and the command result (of which only messageType and data are read).
TEST_F(ScriptTest, LogTextsStateAndCommandResultsAreBounded) {
  auto v = vm(kEvalClient);
  FakeClient fc;
  ASSERT_FALSE(v->SetClient(&fc));
  const std::string dag = "var n = {v: 1}; for (var i = 0; i < 40; i++) n = {l: n, r: n}; ";
  auto r = v->CallWithClient({Value(dag + "var o = {}; o.self = o; logger.Info('o', o); logger.Warn(n); 1")});
  ASSERT_FALSE(r.err) << r.err.Text();
  std::string logs = capture->TakeText();
  EXPECT_NE(logs.find("\"msg\":\"o map[self:<cycle>]\""), std::string::npos) << logs.substr(0, 300);
  EXPECT_LT(logs.size(), 2 * scriptlib::kLogTextLimit);

  auto crcCall = v->CallWithClient({Value("var o = {}; o.self = o; crc.checksumModbus(o)")});
  ASSERT_TRUE(crcCall.err);
  EXPECT_EQ(crcCall.err.Text(), "data 参数不是有效的 Buffer 对象, map[self:<cycle>]");

  struct Case {
    const char* expr;
    const char* want;
  } state[] = {
      {"try { _state.x = n; 'stored' } catch (e) { e.message }",
       "unable to marshal src: json: unsupported value: larger than the conversion limit of 32MB"},
      {"try { var a = []; a[1e9] = 1; _state.x = a; 'stored' } catch (e) { e.message }",
       "unable to marshal src: json: unsupported value: larger than the conversion limit of 32MB"},
      {"var o = {k: 1}; o.self = o; _state.x = o; [_state.x.k, _state.x.self]", "[1 <nil>]"},
  };
  for (const auto& c : state) {
    auto s = v->CallWithClient({Value(dag + c.expr)});
    ASSERT_FALSE(s.err) << c.expr << ": " << s.err.Text();
    EXPECT_EQ(str(s.value), c.want) << c.expr;
  }

  auto cmd =
      v->CallCommand({Value(dag + "var o = {}; o.self = o; ({messageType: 2, data: Buffer.from('ab'), o: o, n: n})")});
  ASSERT_FALSE(cmd.err) << cmd.err.Text();
  EXPECT_EQ(cmd.value.messageType, 2);
  EXPECT_EQ(std::string(cmd.value.data.begin(), cmd.value.data.end()), "ab");
  auto bad = v->CallCommand({Value(dag + "({data: 'ab', n: n})")});
  ASSERT_TRUE(bad.err);
  EXPECT_FALSE(bad.value.callFailed);
  EXPECT_TRUE(bad.value.result.starts_with("map[data:ab n:map[l:map[l:")) << bad.value.result.substr(0, 100);
  EXPECT_TRUE(bad.value.result.ends_with("..."));
  EXPECT_LE(bad.value.result.size(), scriptlib::kLogTextLimit + 3);
}

// BigInts come out as 64-bit integers when they fit and as the nearest double (what Number() gives)
// otherwise; never wrapped.
TEST_F(ScriptTest, BigIntsAreNeverWrapped) {
  auto v = vm(kEval);
  struct Case {
    const char* expr;
    const char* want;
  } exact[] = {
      {"2n**63n", "9223372036854775808"},
      {"-(2n**63n)", "-9223372036854775808"},
      {"Buffer.from('ffffffffffffffff', 'hex').readBigUInt64BE()", "18446744073709551615"},
      {"Buffer.from('8000000000000001', 'hex').readBigUInt64BE()", "9223372036854775809"},
      {"Buffer.from('ffffffffffffffff', 'hex').readBigInt64BE()", "-1"},
      {"Object(5n)", "5"},
  };
  for (const auto& c : exact) {
    auto r = v->Call({Value(c.expr)});
    ASSERT_FALSE(r.err) << c.expr << ": " << r.err.Text();
    EXPECT_TRUE(r.value.IsInteger()) << c.expr;
    EXPECT_EQ(str(r.value), c.want) << c.expr;
  }
  const char* beyond[] = {"2n**64n + 5n",
                          "-(2n**70n)",
                          "2n**64n + 2n**11n",
                          "2n**64n + 2n**11n + 1n",
                          "2n**64n + 3n * 2n**11n",
                          "-(2n**100n - 1n)",
                          "(2n**64n - 1n) * 2n**64n",
                          "3n * 2n**1022n",
                          "2n**1024n",
                          "-(2n**1024n)"};
  for (const char* b : beyond) {
    auto r = v->Call({Value(std::string("var b = ") + b + "; [b, Number(b)]")});
    ASSERT_FALSE(r.err) << b << ": " << r.err.Text();
    const auto& l = r.value.AsList();
    ASSERT_TRUE(l.at(0).IsFloat()) << b << " -> " << str(r.value);
    EXPECT_EQ(l.at(0).AsDouble(), l.at(1).AsDouble()) << b << " -> " << str(r.value);
  }
}

// A Buffer's UTF-8 text is made natively, with the package's handling of malformed input, and a
// message of the largest size a handler takes decodes and parses within the memory limit.
TEST_F(ScriptTest, BufferTextIsNativeAndTheLargestMessageParses) {
  auto v = vm(kEval);
  auto same = v->Call({Value(R"JS(
    var cases = [[0x41], [0xe4, 0xbd, 0xa0], [0xe4, 0xbd], [0xc0, 0x80], [0xed, 0xa0, 0x80], [0xf0, 0x9f, 0x98, 0x80],
                 [0xf4, 0x90, 0x80, 0x80], [0xf8, 0x88, 0x80, 0x80, 0x80], [0xff], [0x80], [0xe4, 0x41], [0xf0, 0x9f, 0x98],
                 [0xef, 0xbf, 0xbd], [0xdf, 0xbf], [0xc2]];
    var seed = 7;
    for (var k = 0; k < 500; k++) {
      var b = [];
      for (var j = k % 13; j > 0; j--) { seed = (seed * 1103515245 + 12345) % 2147483648; b.push(seed >> 8 & 0xff); }
      cases.push(b);
    }
    cases.filter(function (c) {
      var b = Buffer.from(c);
      return b.toString() !== b.toString('utf8', 0, b.length) || b.toString('UTF-8') !== b.toString('utf8', 0);
    }).length)JS")});
  ASSERT_FALSE(same.err) << same.err.Text();
  EXPECT_EQ(str(same.value), "0");

  auto parse = vm(R"JS(function handler(data) {
    var m = JSON.parse(data.toString());
    return [data.length, m.records.length, m.records[m.records.length - 1].values.T];
  })JS");
  // Non-ASCII text (two bytes per character in the heap) in records that parse into small objects.
  const size_t size = scriptlib::LargestMessage();
  std::string json = R"({"records":[)";
  int n = 0;
  while (json.size() + 200 < size) {
    json += fmt::format(R"({}{{"id":"设备-{}","time":1700000000000,"values":{{"T":{}.5,"H":"正常"}}}})", n ? "," : "",
                        n, n % 1000);
    n++;
  }
  json += "]}";
  json.resize(size, ' ');
  for (int i = 0; i < 2; i++) {
    auto r = parse->Call({Value(common::Bytes(json.begin(), json.end()))});
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(str(r.value), fmt::format("[{} {} {}.5]", size, n, (n - 1) % 1000));
  }
}

// The script's own line that it is busy: logged by the code just before it loops or sleeps, so a
// test that stops the call knows that it runs. Each call to the fixture's waitBusy takes it away.
constexpr const char* kBusy = "logger.Info('busy-call'); ";

// Runs `fn` on a thread of its own; its result once it returned within `limit`.
template <class Fn>
std::optional<common::Result<Value>> callAside(Fn fn, std::chrono::milliseconds limit,
                                               std::function<void()> meanwhile) {
  auto fut = std::async(std::launch::async, fn);
  meanwhile();
  if (fut.wait_for(testsupport::Scaled(limit)) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not end";
    return std::nullopt;  // the future's destructor waits: the test then hangs visibly
  }
  return fut.get();
}

TEST_F(ScriptTest, TerminateEndsARunningCallFromAnotherThreadAndEveryLaterOne) {
  for (const char* busy :
       {"for (;;) {}", "apilib.SleepMill(600000)", "while (true) { try { for (;;) {} } catch (e) {} }"}) {
    SCOPED_TRACE(busy);
    auto v = vm(std::string("function handler(x) { if (x) { ") + kBusy + busy + " } return 1; }");
    auto r = callAside([&] { return v->Call({Value(true)}); }, 5s,
                       [&] {
                         waitBusy();
                         v->Terminate();
                       });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->err.Text(), "脚本执行被中断");
    EXPECT_EQ(v->Call({Value(false)}).err.Text(), "脚本执行被中断");
  }
  // Terminating an idle runtime refuses the next call too.
  auto idle = vm("function handler() { return 1; }");
  idle->Terminate();
  EXPECT_EQ(idle->Call({}).err.Text(), "脚本执行被中断");
}

TEST_F(ScriptTest, InterruptCallEndsOnlyTheRunningCall) {
  auto v = vm(std::string("function handler(x) { if (x === 'loop') { ") + kBusy +
              "for (;;) {} } if (x === 'sleep') { " + kBusy + "apilib.SleepMill(600000); } return 7; }");
  for (const char* what : {"loop", "sleep"}) {
    auto r = callAside([&] { return v->Call({Value(what)}); }, 5s,
                       [&] {
                         waitBusy();
                         v->InterruptCall("脚本执行超时");
                       });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->err.Text(), "脚本执行超时") << what;
  }
  // The runtime goes on; an interrupt while nothing runs does not reach the next call.
  v->InterruptCall("late");
  auto ok = v->Call({Value("x")});
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(str(ok.value), "7");
}

// Taking a result out runs its getters and proxy traps: that is still the call, which Terminate and
// InterruptCall end like the handler's own code, and the getters after the one they ended do not run.
TEST_F(ScriptTest, StoppingACallReachesTheGettersOfItsResult) {
  const std::string spin =
      std::string("function handler(a, b) { const how = typeof a === 'string' ? a : b; if (how === 'ok') return 1; ") +
      "const spin = { get [how]() { " + kBusy + "for (;;) {} }, get z() { for (;;) {} } };" +
      " return how === 'proxy' ? new Proxy({ a: 1 }, { get() { " + kBusy + "for (;;) {} } }) : spin; }";
  struct Case {
    const char* how;
    bool command;
    bool terminate;
  };
  for (Case c : {Case{"a", false, false}, Case{"proxy", false, true}, Case{"messageType", true, false},
                 Case{"data", true, true}}) {
    SCOPED_TRACE(c.how);
    auto v = vm(spin);
    FakeClient fc;
    ASSERT_FALSE(v->SetClient(&fc));
    auto r = callAside(
        [&]() -> common::Result<Value> {
          if (!c.command) return v->Call({Value(c.how)});
          auto sd = v->CallCommand({Value(c.how)});
          EXPECT_TRUE(sd.value.callFailed);
          return {{}, sd.err};
        },
        5s,
        [&] {
          waitBusy();
          if (c.terminate)
            v->Terminate();
          else
            v->InterruptCall("脚本执行超时");
        });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->err.Text(), c.terminate ? "脚本执行被中断" : "脚本执行超时");
    if (!c.terminate) {
      // The runtime goes on.
      auto ok = v->Call({Value("ok")});
      EXPECT_FALSE(ok.err) << ok.err.Text();
    }
  }
}

TEST_F(ScriptTest, StoppingTheCancelTokenEndsTopLevelCode) {
  std::stop_source stop;
  ScriptVM::Options o{"g1", stop.get_token()};
  auto fut = std::async(std::launch::async, [&] {
    return ScriptVM::New("t1", "定时器脚本", std::string(kBusy) + "for (;;) {}\nfunction handler() {}", o);
  });
  waitBusy();
  stop.request_stop();
  ASSERT_EQ(fut.wait_for(testsupport::Scaled(5s)), std::future_status::ready);
  EXPECT_EQ(fut.get().err.Text(), "解析脚本失败, 脚本执行被中断");
  // Already stopped: nothing runs.
  EXPECT_EQ(ScriptVM::New("t1", "定时器脚本", "function handler() {}", o).err.Text(), "解析脚本失败, 脚本执行被中断");
  // A token that is never stopped changes nothing.
  std::stop_source unused;
  EXPECT_FALSE(ScriptVM::New("t1", "定时器脚本", "function handler() {}", {"g1", unused.get_token()}).err);
}

}  // namespace

namespace {

// The share of the young generation's current capacity in use.
double youngGenerationUse(ScriptVM& v) {
  auto* iso = v.Internal().runtime->isolate();
  v8::Locker locker(iso);
  for (size_t i = 0; i < iso->NumberOfHeapSpaces(); i++) {
    v8::HeapSpaceStatistics s;
    iso->GetHeapSpaceStatistics(&s, i);
    if (std::string(s.space_name()) == "new_space")
      return double(s.space_used_size()) / double(s.space_used_size() + s.space_available_size());
  }
  return -1;
}

// A runtime whose calls come apart (a table getting a frame now and then) has its young generation
// collected early, so its frames touch little of each fresh page; one called back to back is
// collected when the page is full, as the scavenges would cost it CPU.
TEST_F(ScriptTest, YoungGenerationOfARuntimeCalledApartIsCollectedEarly) {
  auto v =
      vm("function handler(n) { const a = []; for (let i = 0; i < n; i++) a.push({i, s: 'x' + i}); "
         "return a.length; }");
  auto most = [&](std::chrono::milliseconds gap) {
    double m = 0;
    for (int i = 0; i < 60; i++) {
      if (gap.count()) std::this_thread::sleep_for(gap);
      EXPECT_EQ(str(v->Call({Value(int64_t(100))}).value), "100");
      m = std::max(m, youngGenerationUse(*v));
    }
    return m;
  };
  EXPECT_LT(most(6ms), 0.5);
  EXPECT_GT(most(0ms), 0.5);
}

}  // namespace
