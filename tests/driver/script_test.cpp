// The driver with real script runtimes.
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "support.h"

namespace drvtest {
namespace {

// Turns script source into a quoted JSON string, so that its newlines and quotes survive being
// spliced into a configuration. HTML escaping is off, which leaves characters such as < and & in
// the source as they are.
std::string lit(const std::string& s) {
  std::string out;
  common::json::AppendString(out, s, {.escapeHtml = false});
  return out;
}

class RealScriptTest : public DriverTest {
 protected:
  static void SetUpTestSuite() {
    auto err = scriptlib::Init();
    ASSERT_FALSE(err) << err.Text();
  }
  void SetUp() override {
    DriverTest::SetUp();
    auto o = options();
    o.scripts = driver::DefaultScriptFactory();
    drv = std::make_unique<driver::TcpClientDriver>(o);
  }
  std::string config(const std::string& url, const std::string& parse, const std::string& command,
                     const std::string& timers = "[]",
                     const std::string& connection = driver::model::DefaultConnectionSource()) {
    return fmt::format(
        R"({{"tables":[{{"id":"t1","device":{{"tags":[{{"id":"A"}},{{"id":"B"}}],"settings":{{"address":"{}",)"
        R"("connectionHandler":{},"parseHandler":{},"commandHandler":{},"timers":{}}}}},)"
        R"("devices":[{{"id":"d1","device":{{"settings":{{"customID":"c1"}}}}}}]}}]}})",
        url, lit(connection), lit(parse), lit(command), timers);
  }
};

// The message's kind picks the outcome: an exception, a result of the wrong type, or the records
// list for a message with neither kind.
const char* kJsonParse = R"(function handler(client, data) {
  var msg = JSON.parse(data.toString());
  if (msg.kind === "throw") throw new Error("bad frame");
  if (msg.kind === "text") return "not a list";
  return msg.records;
})";

TEST_F(RealScriptTest, DefaultScriptsAndAJsonParser) {
  TestServer server;
  std::string timers =
      R"([{"enabled":true,"interval":5,"times":1,"script":)" + lit(driver::model::DefaultTimerSource()) + "}]";
  ASSERT_FALSE(drv->Start(common::Context(), app,
                          config(server.url(), kJsonParse, driver::model::DefaultCommandSource(), timers)));
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  ASSERT_TRUE(waitState(*drv->ClientForTest("t1"), driver::kConnected));

  sc->send(1, R"({"kind":"throw"})");
  sc->send(1, R"({"kind":"text"})");
  sc->send(2, R"({"records":[{"id":"c1","time":1700000000000,"values":{"A":1.5,"B":"on","C":3}}]})");
  ASSERT_TRUE(app.waitPoints(1));
  auto p = app.points().at(0);
  EXPECT_EQ(p.UnixTime, 1700000000000);
  ASSERT_EQ(p.Fields.size(), 2u);
  EXPECT_EQ(p.Fields[0].Value, Value(1.5));
  EXPECT_EQ(p.Fields[1].Value, Value("on"));
  EXPECT_EQ(logs.count("脚本处理数据包失败"), 2u);
  EXPECT_EQ(logs.count("执行数据处理脚本失败, "), 2u);  // the parse warning and the receive loop's line
  EXPECT_EQ(logs.count("数据处理脚本返回结果不是个有效的对象, 结果为 not a list, "), 1u);

  // The default command script sends the first op's value as a text frame.
  auto r = run("t1", "d1", R"({"name":"n","ops":[{"messageType":1,"value":"open valve"}]})");
  ASSERT_FALSE(r.err) << r.err.Text();
  Frame f;
  ASSERT_TRUE(sc->next(f));
  EXPECT_EQ(f.type, 1);
  EXPECT_EQ(f.data, "open valve");

  // The default timer script sends "ping".
  ASSERT_TRUE(clock->waitSleepers(1));
  clock->advance(5s);
  ASSERT_TRUE(sc->next(f));
  EXPECT_EQ(f.data, "ping");
}

// Results that cannot be taken out as plain data fail their own frame in the receive loop, which
// goes on with the next frame; BigInts are never wrapped.
TEST_F(RealScriptTest, UnplainResultsFailTheirFrameOnly) {
  TestServer server;
  const char* parse = R"(function handler(client, data) {
  var kind = data.toString();
  if (kind === "cycle") { var o = {}; o.a = o; o.b = o; return [{id: "c1", values: {A: o}}]; }
  if (kind === "shared") { var n = {v: 1}; for (var i = 0; i < 40; i++) n = {l: n, r: n}; return [{id: "c1", values: {A: n}}]; }
  if (kind === "sparse") { var a = []; a[1e9] = 1; return [{id: "c1", values: {A: a}}]; }
  if (kind === "bigtime") return [{id: "c1", time: 2n ** 70n, values: {A: 1}}];
  if (kind === "bigtime63") return [{id: "c1", time: 2n ** 63n, values: {A: 1}}];
  if (kind === "big") return [{id: "c1", time: 1700000000000n, values: {A: 2n ** 64n + 5n,
                               B: Buffer.from("8000000000000001", "hex").readBigUInt64BE()}}];
  return [{id: "c1", values: {A: kind}}];
})";
  ASSERT_FALSE(drv->Start(common::Context(), app, config(server.url(), parse, driver::model::DefaultCommandSource())));
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  ASSERT_TRUE(waitState(*drv->ClientForTest("t1"), driver::kConnected));
  for (const char* kind : {"cycle", "shared", "sparse", "bigtime", "bigtime63", "big", "good"}) sc->send(1, kind);
  ASSERT_TRUE(app.waitPoints(2, 60s));
  auto points = app.points();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].UnixTime, 1700000000000);
  ASSERT_EQ(points[0].Fields.size(), 2u);
  EXPECT_EQ(points[0].Fields[0].Value, Value(18446744073709551616.0));
  EXPECT_EQ(points[0].Fields[1].Value, Value(9223372036854775809.0));
  EXPECT_EQ(points[1].Fields.at(0).Value, Value("good"));

  const std::string refused = "数据处理脚本返回结果不是个有效的对象, ";
  EXPECT_EQ(logs.count("脚本处理数据包失败"), 5u);
  EXPECT_EQ(logs.count(refused + "unable to marshal src: json: unsupported value: encountered a cycle via "
                                 "$[0].values.A.a"),
            1u);  // the receive loop's line; the parse warning shows the result first
  EXPECT_EQ(logs.count("结果为 [map[id:c1 values:map[A:map[a:<cycle> b:<cycle>]]]], unable to marshal src: "), 1u);
  EXPECT_EQ(logs.count(refused + "unable to marshal src: json: unsupported value: larger than the conversion limit of "
                                 "128MB at $[0].values.A"),
            2u);  // shared and sparse
  // A time beyond the 64-bit integers (2^70, 2^63) is refused as a fractional one is; the error
  // names the place and the type, not the number.
  EXPECT_EQ(logs.count(refused + "unable to unmarshal into dst: json: cannot unmarshal number "
                                 "into Go struct field .time of type int64"),
            2u);
  EXPECT_EQ(logs.count("into Go struct field .time of type int64"), 4u);
  EXPECT_EQ(drv->ClientForTest("t1")->state(), driver::kConnected);
}

TEST_F(RealScriptTest, CommandScriptResults) {
  TestServer server;
  const char* command = R"(function handler(client, serialNo, table, deviceId, command) {
  if (command.name === "bare") return Buffer.from(deviceId + ":" + serialNo + ":" + table);
  if (command.name === "binary") return {messageType: 2, data: Buffer.from([1, 2, 3])};
  if (command.name === "side") { client.send(Buffer.from("first")); return Buffer.from("second"); }
  if (command.name === "cyclic") { var o = {}; o.a = o; o.b = o; return {data: Buffer.from("third"), o: o}; }
  return {messageType: 1, data: "text"};
})";
  ASSERT_FALSE(drv->Start(common::Context(), app, config(server.url(), kJsonParse, command)));
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  ASSERT_TRUE(waitState(*drv->ClientForTest("t1"), driver::kConnected));
  Frame f;
  ASSERT_FALSE(run("t1", "d1", R"({"name":"bare","ops":[{"messageType":2}]})").err);
  ASSERT_TRUE(sc->next(f));
  EXPECT_EQ(f.type, 2);
  EXPECT_EQ(f.data, "c1:sn1:t1");
  ASSERT_FALSE(run("t1", "d1", R"({"name":"binary","ops":[{"messageType":1}]})").err);
  ASSERT_TRUE(sc->next(f));
  EXPECT_EQ(f.type, 2);
  EXPECT_EQ(f.data, "\x01\x02\x03");
  ASSERT_FALSE(run("t1", "d1", R"({"name":"side","ops":[{"messageType":1}]})").err);
  ASSERT_TRUE(sc->next(f));
  EXPECT_EQ(f.data, "first");
  ASSERT_TRUE(sc->next(f));
  EXPECT_EQ(f.data, "second");
  // Only messageType and data of a result are read.
  ASSERT_FALSE(run("t1", "d1", R"({"name":"cyclic","ops":[{"messageType":1}]})").err);
  ASSERT_TRUE(sc->next(f));
  EXPECT_EQ(f.data, "third");
  EXPECT_EQ(run("t1", "d1", R"({"name":"other","ops":[{"messageType":1}]})").err.Text(),
            "发送指令失败, 指令脚本返回结果不正确, 返回对象中找到 data 字段不是有效的 Buffer 对象");
}

// Resident memory of this process in kB, or 0 if the status file has no VmRSS line. std::stol
// skips the blanks after the six-character label and stops before the unit.
long rssKb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The memory tests read the process's RSS, which what other tests left in the heap would change: ctest
// runs them in a process of their own (driver_memory_test), and driver_test without them.
class ScriptMemoryTest : public RealScriptTest {
 protected:
  // The RSS the test compares with, as the receive loop leaves it after a large message.
  static long idleKb() {
#ifndef WSDRIVER_SANITIZE
    malloc_trim(0);
#endif
    return rssKb();
  }
  // Waits until RSS is back near idle: the runtime's pages go back on its platform's worker thread,
  // which every runtime of the process shares, and on a loaded machine that may take many seconds.
  // Sanitizer builds keep freed memory in quarantine: they only print the figures, without waiting.
  static void expectBackNear(long idle, const std::string& after) {
    long now = rssKb();
#ifndef WSDRIVER_SANITIZE
    testsupport::WaitFor([&] { return (now = rssKb()) - idle < kSlackKb; }, 30s, 100ms);
    EXPECT_LT(now - idle, kSlackKb) << "after " << after;
#endif
    std::printf("RSS: %ld kB idle, %ld kB after %s\n", idle, now, after.c_str());
  }
  // The first large message must give its memory back, measured from before it. After large blocks
  // are freed glibc raises its mmap threshold, and the next one's blocks may stay at the top of a
  // thread's arena, which malloc_trim does not shrink: bounded, once. From there on the memory must not
  // grow with the number of large messages. `step(i)` sends the i-th and waits for its point.
  template <class Step>
  static void expectEachGivesBack(const std::string& what, Step&& step) {
    const long idle = idleKb();
    if (!step(1)) return;
    expectBackNear(idle, what + " 1");
    if (!step(2)) return;
    const long steady = idleKb();
    for (int i = 3; i <= 4; ++i) {
      if (!step(i)) return;
      expectBackNear(steady, fmt::format("{} {}, from the figure after the second", what, i));
    }
  }
  static constexpr long kSlackKb = 16 * 1024;
};

// A large result that is accepted (2.5 million nulls, under the conversion limit) gives its memory
// back after its frame, as a refused one does: the runtime's heap and the host's alike, and the memory
// does not grow with the number of such results.
TEST_F(ScriptMemoryTest, ALargeAcceptedResultGivesItsMemoryBack) {
  TestServer server;
  const char* parse = R"(function handler(client, data) {
  if (data.toString() !== "large") return [{id: "c1", values: {B: 0}}];
  return [{id: "c1", values: {notATag: new Array(2500000).fill(null), B: 1}}];
})";
  ASSERT_FALSE(drv->Start(common::Context(), app, config(server.url(), parse, driver::model::DefaultCommandSource())));
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  ASSERT_TRUE(waitState(*drv->ClientForTest("t1"), driver::kConnected));
  // Debug lines would carry the result's text into the test's log capture, which keeps them.
  logger::SetLevel(logger::kInfoLevel);
  sc->send(1, "small");  // the runtime's first call, and its memory, before the idle figure
  ASSERT_TRUE(app.waitPoints(1, 60s));
  // Kept, the runtime's heap alone held some 20 MB after each (the array's 2.5 million slots).
  expectEachGivesBack("2.5-million-null result", [&](int i) {
    sc->send(1, "large");
    EXPECT_TRUE(app.waitPoints(1 + i, 60s));
    return app.points().size() == size_t(1 + i);
  });
}

// The transport takes messages up to the size a parse script can decode as text and JSON within its
// memory limit; a message of that size becomes points, and a larger one fails the connection.
TEST_F(ScriptMemoryTest, TheLargestMessageDecodesAndParses) {
  TestServer server;
  const char* parse = R"(function handler(client, data) {
  var m = JSON.parse(data.toString());
  return [{id: "c1", values: {A: m.records.length, B: m.records[m.records.length - 1].v}}];
})";
  ASSERT_FALSE(drv->Start(common::Context(), app, config(server.url(), parse, driver::model::DefaultCommandSource())));
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  ASSERT_TRUE(waitState(*drv->ClientForTest("t1"), driver::kConnected));
  const size_t size = scriptlib::LargestMessage();
  std::string json = R"({"records":[)";
  int n = 0;
  while (json.size() + 100 < size) {
    json += fmt::format(R"({}{{"id":"设备-{}","t":1700000000000,"v":{}.5,"s":"正常"}})", n ? "," : "", n, n % 1000);
    n++;
  }
  json += "]}";
  json.resize(size, ' ');
  // Debug lines would carry the message's text into the test's log capture, which keeps them.
  logger::SetLevel(logger::kInfoLevel);
  // The message stays in the test's hands throughout, in the idle figure and in every later one. The
  // receive loop gives memory back after the point is written: RSS returns near where it was (the
  // message's copies and its parsed text took about ten times its size meanwhile), after each message.
  expectEachGivesBack(fmt::format("{}-byte message", size), [&](int i) {
    sc->send(1, json);
    EXPECT_TRUE(app.waitPoints(i, 60s));
    return app.points().size() == size_t(i);
  });
  ASSERT_EQ(app.points().size(), 4u);
  for (const auto& p : app.points()) {
    ASSERT_EQ(p.Fields.size(), 2u);
    EXPECT_EQ(p.Fields[0].Value, Value(double(n)));
    EXPECT_EQ(p.Fields[1].Value, Value((n - 1) % 1000 + 0.5));
  }
  EXPECT_EQ(logs.count("脚本处理数据包失败"), 0u);

  json.assign(size + 1, ' ');
  sc->send(2, json);
  EXPECT_TRUE(logs.waitFor("接收数据失败", 1, 60s));
}

TEST_F(RealScriptTest, StopEndsRunningScriptsAndAnswersQueuedCommandsWithoutRunningThem) {
  TestServer server;
  const char* parse = "function handler(client, data) { logger.Info('busy' + '-parse'); for (;;) {} }";
  const char* command = R"(function handler(client, serialNo, table, deviceId, command) {
  logger.Info('command-ran ' + serialNo);
  if (command.name === 'loop') for (;;) {}
  if (command.name === 'sleep') apilib.SleepMill(600000);
  return Buffer.from('x');
})";
  ASSERT_FALSE(drv->Start(common::Context(), app, config(server.url(), parse, command)));
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  ASSERT_TRUE(waitState(*drv->ClientForTest("t1"), driver::kConnected));
  sc->send(1, "frame");
  ASSERT_TRUE(logs.waitFor("busy-parse"));

  auto runAside = [&](const char* name, const char* serial) {
    return std::async(std::launch::async, [this, name, serial] {
      return drv->Run(
          common::Context(), app,
          commandRequest("t1", "d1", fmt::format(R"({{"name":"{}","ops":[{{"messageType":1}}]}})", name), serial));
    });
  };
  auto running = runAside("sleep", "s-running");
  ASSERT_TRUE(logs.waitFor("command-ran s-running"));
  std::vector<std::future<Result<Value>>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(runAside("loop", "s-queued"));
  std::this_thread::sleep_for(100ms);  // they wait in the table's command queue

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(drv->Stop(common::Context(), app));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_EQ(running.wait_for(testsupport::Scaled(5s)), std::future_status::ready);
  EXPECT_EQ(running.get().err.Text(), "发送指令失败, 执行指令脚本失败, 脚本执行被中断");
  for (auto& q : queued) {
    ASSERT_EQ(q.wait_for(testsupport::Scaled(5s)), std::future_status::ready);
    EXPECT_EQ(q.get().err.Text(), "执行指令失败, 客户端没有可用的连接");
  }
  EXPECT_EQ(logs.count("command-ran s-queued"), 0u);
  EXPECT_EQ(logs.count("未能及时结束"), 0u);
}

TEST_F(RealScriptTest, StopEndsAStartWhoseScriptTopLevelNeverReturns) {
  std::string timers = R"([{"enabled":true,"interval":1,"script":)" +
                       lit("logger.Info('top' + '-level'); for (;;) {}\nfunction handler() {}") + "}]";
  auto start = std::async(std::launch::async, [&] {
    return drv->Start(common::Context(), app, config("ws://127.0.0.1:1/", kJsonParse, "function handler() {}", timers));
  });
  ASSERT_TRUE(logs.waitFor("top-level"));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(drv->Stop(common::Context(), app));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_EQ(start.wait_for(testsupport::Scaled(5s)), std::future_status::ready);
  EXPECT_FALSE(start.get());
  EXPECT_EQ(logs.count("启动驱动: 创建表 't1' 的客户端失败, 解析定时器[0]脚本失败, 解析脚本失败, 脚本执行被中断"), 1u);
  EXPECT_EQ(drv->ClientCountForTest(), 0u);
}

// A start that a later one supersedes (its context is cancelled) ends the scripts it is compiling:
// its tables fail and are logged, it succeeds, and the next start is applied.
TEST_F(RealScriptTest, ACancelledStartEndsTheTopLevelItIsCompiling) {
  std::string timers = R"([{"enabled":true,"interval":1,"script":)" +
                       lit("logger.Info('top' + '-level'); for (;;) {}\nfunction handler() {}") + "}]";
  std::stop_source superseded;
  auto start = std::async(std::launch::async, [&] {
    return drv->Start(common::Context().WithCancel(superseded.get_token()), app,
                      config("ws://127.0.0.1:1/", kJsonParse, "function handler() {}", timers));
  });
  ASSERT_TRUE(logs.waitFor("top-level"));
  superseded.request_stop();
  const bool ended = start.wait_for(testsupport::Scaled(5s)) == std::future_status::ready;
  if (!ended) (void)drv->Stop(common::Context(), app);  // lets the start end, and the test with it
  ASSERT_TRUE(ended);
  EXPECT_FALSE(start.get());
  EXPECT_EQ(logs.count("启动驱动: 创建表 't1' 的客户端失败, 解析定时器[0]脚本失败, 解析脚本失败, 脚本执行被中断"), 1u);
  EXPECT_EQ(drv->ClientCountForTest(), 0u);

  TestServer server;
  ASSERT_FALSE(drv->Start(common::Context(), app, config(server.url(), kJsonParse, "function handler() {}")));
  EXPECT_TRUE(server.waitConn());
  EXPECT_EQ(drv->ClientCountForTest(), 1u);
}

// A connection script busy in the call that tells it the connection ended (the client is being
// closed by the next start, or by a stop) is ended after a short grace.
TEST_F(RealScriptTest, AConnectionScriptBusyInItsClosingCallHoldsNoStartOrStop) {
  const std::string busy[] = {
      "function handler(client, state) { if (!state) { logger.Info('closing' + '-call'); for (;;) {} } }",
      "function handler(client, state) { if (!state) { logger.Info('closing' + '-call'); apilib.SleepMill(60000); } "
      "}"};
  for (const auto& connection : busy) {
    SCOPED_TRACE(connection);
    TestServer server;
    const std::string cfg = config(server.url(), kJsonParse, "function handler() {}", "[]", connection);
    ASSERT_FALSE(drv->Start(common::Context(), app, cfg));
    ASSERT_TRUE(server.waitConn());
    ASSERT_TRUE(waitState(*drv->ClientForTest("t1"), driver::kConnected));
    const size_t calls = logs.count("closing-call");
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(drv->Start(common::Context(), app, cfg));  // closes the first client
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(logs.count("closing-call"), calls + 1);
    ASSERT_TRUE(server.waitConn());
    ASSERT_TRUE(waitState(*drv->ClientForTest("t1"), driver::kConnected));
    t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(drv->Stop(common::Context(), app));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_EQ(logs.count("closing-call"), calls + 2);
    EXPECT_EQ(logs.count("未能及时结束"), 0u);
  }
}

}  // namespace
}  // namespace drvtest
