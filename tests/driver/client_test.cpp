#include <thread>

#include "support.h"

namespace drvtest {
namespace {

using driver::kConnected;
using driver::kConnecting;

// ---- connecting ------------------------------------------------------------------------------------

TEST_F(DriverTest, UrlParametersAndHeadersOnTheHandshake) {
  TestServer server;
  TableSpec t{.url = server.url("/ws?x=1"),
              .settings = R"(,"params":[{"key":"q_k","value":"a b&c"},{"key":"n","value":"中~"}],)"
                          R"("headers":[{"key":"x-api-key","value":"v1"},{"key":"X-API-KEY","value":"v2"}])"};
  startConnected({t});
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->target(), "/ws?x=1?q_k=a+b%26c&n=%E4%B8%AD~");
  EXPECT_EQ(sc->header("X-Api-Key"), (std::vector<std::string>{"v1", "v2"}));
  bool canonical = false;
  for (const auto& [k, v] : sc->headers()) canonical |= k == "X-Api-Key";
  EXPECT_TRUE(canonical);
  EXPECT_EQ(drv->ClientForTest("t1")->getRemoteAddr(), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(logs.count("第 1 次连接服务器"), 1u);
  EXPECT_EQ(logs.count("已连接到服务器"), 1u);
  EXPECT_EQ(logs.count("连接已创建, 本地地址为 127.0.0.1:"), 1u);
}

TEST_F(DriverTest, RefusedUpgradeIsLoggedAndRetriedAfterThePause) {
  TestServer server({.mode = Mode::Refuse, .refuseBody = std::string(1500, 'x')});
  auto& d = makeDriver();
  ASSERT_FALSE(d.Start(common::Context(), app, instanceJson({{.url = server.url()}})));  // reconnectInterval 0
  ASSERT_TRUE(logs.waitFor("第 1 次连接服务器失败"));
  auto line = logs.find("第 1 次连接服务器失败").at(0);
  EXPECT_EQ(line.level, "ERROR");
  EXPECT_NE(line.msg.find("code = 403, message = " + std::string(1024, 'x') + ", websocket: bad handshake"),
            std::string::npos)
      << line.msg;
  ASSERT_TRUE(clock->waitSleepers(1));
  clock->advance(29s);
  // Still paused: the pause's end is ahead (a task woken by the advance would have tried again and
  // logged before it paused anew).
  ASSERT_TRUE(clock->waitSleepers(1));
  EXPECT_EQ(counts().connectAttempts.Value(), 1u);
  clock->advance(1s);  // 30 s when reconnectInterval is 0
  EXPECT_TRUE(testsupport::WaitFor([&] { return counts().connectFailures.Value() == 2; }));
  EXPECT_EQ(d.ClientForTest("t1")->getRemoteAddr(), "未连接");
  EXPECT_EQ(d.ClientForTest("t1")->start().Text(), "客户端已启动, 不能重复启动");
}

TEST_F(DriverTest, CloseDuringRetryPauseEndsAtOnce) {
  auto& d = makeDriver();
  ASSERT_FALSE(d.Start(common::Context(), app,
                       instanceJson({{.url = "ws://127.0.0.1:1/", .settings = R"(,"reconnectInterval":5)"}})));
  ASSERT_TRUE(logs.waitFor("第 1 次连接服务器失败, dial tcp 127.0.0.1:1: "));
  ASSERT_TRUE(clock->waitSleepers(1));
  auto c = d.ClientForTest("t1");
  c->close();
  EXPECT_TRUE(c->Join(testsupport::Scaled(5s)));
  EXPECT_EQ(counts().connectAttempts.Value(), 1u);
}

TEST_F(DriverTest, SilentServerHitsTheHandshakeLimitAndCloseAbandonsAnAttempt) {
  TestServer server({.mode = Mode::Silent});
  auto o = options();
  o.dial.handshakeTimeout = 300ms;
  drv = std::make_unique<driver::TcpClientDriver>(o);
  ASSERT_FALSE(drv->Start(common::Context(), app, instanceJson({{.url = server.url()}})));
  ASSERT_TRUE(testsupport::WaitFor([&] { return counts().connectFailures.Value() == 1; }));
  ASSERT_TRUE(clock->waitSleepers(1));

  // With a long limit the attempt hangs until the client is closed.
  o.dial.handshakeTimeout = 60s;
  drv = std::make_unique<driver::TcpClientDriver>(o);
  ASSERT_FALSE(drv->Start(common::Context(), app, instanceJson({{.url = server.url()}})));
  ASSERT_TRUE(testsupport::WaitFor([&] { return counts().connectAttempts.Value() == 2; }));
  auto c = drv->ClientForTest("t1");
  EXPECT_TRUE(testsupport::WaitFor([&] { return server.accepted() >= 2; }));
  c->close();
  EXPECT_TRUE(c->Join(testsupport::Scaled(5s)));
}

TEST_F(DriverTest, CloseFrameIsAnsweredAndTheClientReconnects) {
  TestServer server;
  std::vector<bool> states;
  std::mutex mu;
  conn->call = [&](scriptlib::ScriptClient*, const std::vector<Value>& a) -> Result<Value> {
    std::lock_guard l(mu);
    states.push_back(a.at(0).AsBool());
    return {};
  };
  startConnected({{.url = server.url("/ws?x=secret"), .settings = R"(,"reconnectInterval":10)"}});
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  sc->sendClose(1000, "bye");
  EXPECT_EQ(sc->waitCloseAnswer(), 1000);
  ASSERT_TRUE(logs.waitFor("停止接收数据"));
  auto warn = logs.find("与服务器的连接已断开");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].msg, "客户端: 表=t1,地址=" + server.url("/ws") + ". 与服务器的连接已断开, 1000,  bye");
  EXPECT_EQ(logs.count("接收数据失败, websocket: close 1000 (normal): bye"), 1u);
  auto c = drv->ClientForTest("t1");
  ASSERT_TRUE(clock->waitSleepers(1));
  EXPECT_EQ(c->state(), kConnecting);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(states, (std::vector<bool>{true, false}));
  }
  EXPECT_EQ(c->send(common::Context(), 1, {}).Text(), "连接已断开, 无法发送数据");
  clock->advance(10s);
  auto again = server.waitConn();
  ASSERT_TRUE(again);
  EXPECT_TRUE(waitState(*c, kConnected));
  EXPECT_EQ(logs.count("第 1 次连接服务器"), 2u) << "a new run counts from 1";
  EXPECT_FALSE(
      drv->Stop(common::Context(), app));  // the connection script still runs at close: `states` must outlive it
}

TEST_F(DriverTest, ClientReconnectsAtOnceWithZeroIntervalAndAnswersPings) {
  TestServer server;
  startConnected({{.url = server.url()}});
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  ASSERT_TRUE(logs.waitFor("开始接收客户端数据"));
  size_t before = logs.lines().size();
  sc->ping("p1");
  EXPECT_EQ(sc->waitPong(), "p1");
  sc->ping("p2");  // answered once the first ping has been handled in full
  EXPECT_EQ(sc->waitPong(), "p2");
  EXPECT_EQ(logs.lines().size(), before) << "pings leave no log line";
  sc->drop();
  EXPECT_TRUE(server.waitConn()) << "reconnected without waiting";
}

TEST(ConnectionText, HeaderNamesAndParameterEncoding) {
  EXPECT_EQ(driver::CanonicalHeaderKey("x-api-KEY"), "X-Api-Key");
  EXPECT_EQ(driver::CanonicalHeaderKey("bad key"), "bad key");
  EXPECT_EQ(driver::CanonicalHeaderKey("x(y)"), "x(y)");
  EXPECT_EQ(driver::QueryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  driver::model::Settings s;
  s.Address = "ws://h/p";
  EXPECT_EQ(driver::BuildURL(s), "ws://h/p");
  s.Params = {{"k", "v 1"}, {"t", "x"}};
  EXPECT_EQ(driver::BuildURL(s), "ws://h/p?k=v+1&t=x");
  EXPECT_EQ(driver::BuildURL(s, driver::Secrets::Masked), "ws://h/p?k=******&t=******");
  s.Address = "ws://h/p?token=abc&flag";
  EXPECT_EQ(driver::BuildURL(s, driver::Secrets::Masked), "ws://h/p?token=******&******?k=******&t=******");
}

// Message bytes in log lines are bounded, the full length beside them; a text is cut between
// characters.
TEST(ConnectionText, MessageBytesInLogLinesAreBounded) {
  const std::string exact(driver::kShownBytes, '\x01');
  EXPECT_EQ(driver::FormatBytes(exact).size(), 2 + 2 * driver::kShownBytes - 1);
  EXPECT_EQ(driver::FormatBytes("hi"), "[104 105]");
  const std::string longer = exact + "\xff";
  const std::string shown = driver::FormatBytes(longer);
  EXPECT_TRUE(shown.ends_with(" 1 1 ...] (16385 bytes)")) << shown.substr(shown.size() - 40);
  EXPECT_LE(shown.size(), driver::kShownTextBytes);
  EXPECT_EQ(driver::FormatMessageText("abc"), "abc");
  std::string text(driver::kShownTextBytes - 1, 'a');
  text += "\xe4\xb8\x80tail";  // a three-byte character across the limit
  EXPECT_EQ(driver::FormatMessageText(text),
            std::string(driver::kShownTextBytes - 1, 'a') + "... (" + std::to_string(text.size()) + " bytes)");
}

// ---- TLS -------------------------------------------------------------------------------------------

TEST_F(DriverTest, WssVerifiesThePeer) {
  Cert ip = MakeSelfSigned({"localhost"}, {"127.0.0.1"});
  Cert other = MakeSelfSigned({"other.example"}, {});
  TestServer good({.tls = true, .certPem = ip.certPem, .keyPem = ip.keyPem});
  TestServer wrongName({.tls = true, .certPem = other.certPem, .keyPem = other.keyPem});

  // A self-signed server is refused by the system's trust store.
  auto& d = makeDriver();
  ASSERT_FALSE(d.Start(common::Context(), app, instanceJson({{.url = good.url()}})));
  ASSERT_TRUE(logs.waitFor("第 1 次连接服务器失败, tls: "));
  EXPECT_EQ(logs.find("第 1 次连接服务器失败, tls: ").at(0).msg.find("certificate verify failed") != std::string::npos,
            true);
  EXPECT_EQ(good.waitConn(200ms), nullptr);
  EXPECT_FALSE(d.Stop(common::Context(), app));

  // Trusted, and the name matches: connected.
  auto o = options();
  o.dial.tls.extraCaPem = ip.certPem + other.certPem;
  drv = std::make_unique<driver::TcpClientDriver>(o);
  startConnected({{.url = good.url()}});
  auto sc = good.waitConn();
  ASSERT_TRUE(sc);
  ASSERT_TRUE(drv->ClientForTest("t1")->send(common::Context(), 1, std::span<const uint8_t>()).Ok());
  Frame f;
  EXPECT_TRUE(sc->next(f));

  // Trusted, but issued for another name: refused.
  ASSERT_FALSE(drv->Start(common::Context(), app, instanceJson({{.url = wrongName.url()}})));
  ASSERT_TRUE(logs.waitFor("第 1 次连接服务器失败, tls: ", 2));
  EXPECT_EQ(wrongName.waitConn(200ms), nullptr);
}

// ---- receiving -------------------------------------------------------------------------------------

TEST_F(DriverTest, MessagesBecomePointsInOrder) {
  TestServer server;
  parse->call = [](scriptlib::ScriptClient*, const std::vector<Value>& a) -> Result<Value> {
    std::string text = bytesText(a.at(0));
    auto v = common::json::Parse(text);
    common::json::NumbersToDouble(v.value);
    return {v.value, {}};
  };
  startConnected({{.url = server.url()}});
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  app.failPoints(true);
  sc->send(1, R"([{"id":" c1 ","time":5,"values":{"A":1}},{"id":"c1","values":{"B":"x"}}])");
  sc->send(2, R"([{"id":"c1","time":7,"values":{"A":2,"X":3}}])");
  ASSERT_TRUE(app.waitPoints(3));
  auto pts = app.points();
  EXPECT_EQ(pts[0].UnixTime, 5);
  EXPECT_EQ(pts[0].ID, "d1");
  EXPECT_EQ(pts[0].Table, "t1");
  EXPECT_EQ(pts[1].UnixTime, 0);
  EXPECT_EQ(pts[1].Fields.at(0).Tag.ID, "B");
  EXPECT_EQ(pts[2].UnixTime, 7);
  ASSERT_EQ(pts[2].Fields.size(), 1u);
  EXPECT_EQ(pts[2].Fields[0].Value, Value(2.0));
  EXPECT_TRUE(logs.waitFor("发送实时数据失败", 3)) << "a failed write does not stop the loop";
  auto seen = parse->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1][0].IsBytes()) << "a binary message arrives as bytes too";
}

// A frame the parse script fails on is logged with a bounded text of its bytes (a 4 MiB frame made a
// line of 16 MB).
TEST_F(DriverTest, AFailedParseLogsABoundedFrame) {
  TestServer server;
  parse->call = [](scriptlib::ScriptClient*, const std::vector<Value>&) -> Result<Value> {
    return {{}, common::Error::New("not JSON")};
  };
  startConnected({{.url = server.url()}});
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  sc->send(2, std::string(4 << 20, 'x'));
  ASSERT_TRUE(logs.waitFor("脚本处理数据包失败"));
  auto lines = logs.find("脚本处理数据包失败");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].msg.size(), driver::kShownTextBytes + 512);
  EXPECT_NE(lines[0].msg.find("120 120 ...] (4194304 bytes), 执行数据处理脚本失败, not JSON"), std::string::npos)
      << lines[0].msg.substr(lines[0].msg.size() - 100);
}

// Calls parse directly on a client that is never started, so the address is never dialled. Each
// test chooses what the script returns through `result`.
class ParseTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    parse->call = [this](scriptlib::ScriptClient*, const std::vector<Value>&) -> Result<Value> { return result; };
    driver::model::Model m;
    ASSERT_FALSE(common::json::Unmarshal(
        tableJson({.url = "ws://h/",
                   .devices = R"([{"id":"d1","device":{"settings":{"customID":"c1"}}},)"
                              R"({"id":"d2","device":{"tags":[],"settings":{"customID":"c2"}}}])"}),
        m));
    m = driver::model::mergeConfig(m);
    // Done after mergeConfig, so that d2 ends up without data points whatever the merge gave it.
    m.Devices[1].Config.Tags.clear();  // a device without data points
    auto c = driver::WsClient::newClient({}, app, m, options());
    ASSERT_FALSE(c.err);
    client = c.value;
  }
  Result<std::vector<contract::Point>> parseJson(const std::string& json) {
    auto v = common::json::Parse(json);
    EXPECT_FALSE(v.err) << json;
    common::json::NumbersToDouble(v.value);
    result = {v.value, {}};
    // The payload is arbitrary, since the fake script ignores its arguments and returns `result`.
    common::Bytes data{'x'};
    return client->parse("addr", 1, data);
  }
  Result<Value> result;
  std::shared_ptr<driver::WsClient> client;
};

TEST_F(ParseTest, ResultsThatAreRefusedWhole) {
  struct Case {
    const char* json;
    const char* err;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"id":"c1","values":{"A":1}})", "数据处理脚本返回结果不是个有效的对象, unable to unmarshal into dst: "},
           {R"([{"id":"c1","time":1.5,"values":{"A":1}}])", "数据处理脚本返回结果不是个有效的对象, "},
           {R"([{"id":7,"values":{"A":1}}])", "数据处理脚本返回结果不是个有效的对象, "},
           {"null", "数据处理脚本返回结果不是有效的值"},
           {R"([{"id":"zz","values":{"A":1}},{"id":"","values":{"A":1}},{"id":"c1"},{"id":"c2","values":{"A":1}},)"
            R"({"id":"c1","values":{"X":1}}])",
            "返回结果全部解析失败, tableId = t1, results = [{ID:zz Time:0 Values:map[A:1]} {ID: Time:0 "
            "Values:map[A:1]} "
            "{ID:c1 Time:0 Values:map[]} {ID:c2 Time:0 Values:map[A:1]} {ID:c1 Time:0 Values:map[X:1]}]"},
       }) {
    auto r = parseJson(c.json);
    EXPECT_EQ(r.err.Text().rfind(c.err, 0), 0u) << c.json << " -> " << r.err.Text();
    EXPECT_TRUE(r.value.empty());
  }
  EXPECT_EQ(logs.count("未在表中找到自定义标识为 'zz' 的设备"), 1u);
  EXPECT_EQ(logs.count("返回结果中的 id 字段为空, { 0 map[A:1]}"), 1u);
  EXPECT_EQ(logs.count("数据处理: 表=t1,设备=d1. 返回结果中的 values 为空"), 1u);
  EXPECT_EQ(logs.count("数据处理: 表=t1,设备=d2. 设备未定义数据点"), 1u);
  EXPECT_EQ(logs.count("数据处理: 表=t1,设备=d1. 未从 values 字段中解析出有效的数据点"), 1u);

  result = {Value(std::nan("")), {}};
  common::Bytes data;
  EXPECT_EQ(client->parse("addr", 2, data).err.Text(), "数据处理脚本返回结果不是有效的值");
  result = {{}, Error::New("boom")};
  EXPECT_EQ(client->parse("addr", 2, data).err.Text(), "执行数据处理脚本失败, boom");
}

// The plain shape of a result is taken without copies; it must read exactly as CopyByJson reads it,
// and every other result must be left whole for CopyByJson.
TEST(TakeRecords, ReadsThePlainShapeAsCopyByJsonAndLeavesTheRest) {
  auto parse = [](const char* text) {
    auto v = common::json::Parse(text);
    EXPECT_FALSE(v.err) << text;
    return v.value;
  };
  const char* taken[] = {
      R"([{"id":"a","time":5,"values":{"A":1,"B":"x","C":{"n":[1,2.5]},"D":null}}])",
      R"([{"id":"a"},{"time":-7},{"values":{}},{},{"id":null,"time":null,"values":null}])",
      R"([{"id":"a","time":1700000000000,"values":{"A":true}},{"id":"b","values":{"A":-0.25}}])",
      R"([])",
  };
  for (const char* text : taken) {
    Value want = parse(text), got = parse(text);
    std::vector<driver::ParseResult> a, b;
    ASSERT_FALSE(common::CopyByJson(&a, &want)) << text;
    ASSERT_TRUE(driver::TakeRecords(got, b)) << text;
    ASSERT_EQ(a.size(), b.size()) << text;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].ID, b[i].ID) << text;
      EXPECT_EQ(a[i].Time, b[i].Time) << text;
      EXPECT_EQ(a[i].Values, b[i].Values) << text;
    }
  }
  const char* left[] = {
      R"({"id":"a"})",                    // not a list
      R"([{"id":"a"},1])",                // an element that is no object
      R"([{"ID":"a"}])",                  // a key in another letter case
      R"([{"id":"a","other":1}])",        // a key that is no member
      R"([{"id":5}])",                    // a member of the wrong type
      R"([{"time":1.5}])",                // a time that is no integer
      R"([{"values":[1]}])",              // values that are no object
      R"([{"id":"a"},{"time":"soon"}])",  // a later record that fails
  };
  for (const char* text : left) {
    const Value before = parse(text);
    Value v = before;
    std::vector<driver::ParseResult> out;
    EXPECT_FALSE(driver::TakeRecords(v, out)) << text;
    EXPECT_EQ(v, before) << text << ": nothing taken";
  }
  // Bytes inside are written as JSON text first (base64) by CopyByJson: not the plain shape.
  Value withBytes = parse(R"([{"id":"a","values":{}}])");
  withBytes.AsList()[0].AsMap()["values"].AsMap()["A"] = Value(common::Bytes{1, 2});
  std::vector<driver::ParseResult> out;
  EXPECT_FALSE(driver::TakeRecords(withBytes, out));
}

TEST_F(ParseTest, RecordsAreIndependent) {
  auto r = parseJson(R"([{"id":"nobody","values":{"A":1}},{"id":" c1 ","time":9007199254740993,)"
                     R"("values":{"A":null,"X":1,"B":{"k":[1,"s"]}}}])");
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.value.size(), 1u);
  const auto& p = r.value[0];
  EXPECT_EQ(p.ID, "d1");
  EXPECT_EQ(p.CID, "");
  EXPECT_EQ(p.UnixTime, 9007199254740992);  // arrived as a double-precision number
  ASSERT_EQ(p.Fields.size(), 2u);
  EXPECT_EQ(p.Fields[0].Tag.ID, "A");
  EXPECT_TRUE(p.Fields[0].Value.IsNull());
  EXPECT_EQ(common::json::Marshal(p.Fields[1].Value).value, R"({"k":[1,"s"]})");
  ASSERT_TRUE(p.FieldTypes.has_value());
  EXPECT_TRUE(p.FieldTypes->empty());
  EXPECT_EQ(logs.count("未在表中找到自定义标识为 'nobody' 的设备"), 1u);

  EXPECT_FALSE(parseJson("[]").err);
  EXPECT_EQ(logs.count("数据处理脚本返回结果为空"), 1u);
  (void)parseJson(R"([{"id":"c1","values":{"A":1}}])");  // only its log line matters here
  EXPECT_EQ(logs.count("未在设备中找到数据点 B, 值为 <nil>"), 1u);
}

// ---- sending ---------------------------------------------------------------------------------------

TEST_F(DriverTest, ScriptSideSendWritesOneFramePerCall) {
  TestServer server;
  startConnected({{.url = server.url()}});
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  auto c = drv->ClientForTest("t1");
  const uint8_t bin[] = {0, 1, 255};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      for (int j = 0; j < 25; ++j) EXPECT_FALSE(c->send(common::Context(), 2, bin));
    });
  }
  for (auto& t : senders) t.join();
  for (int i = 0; i < 100; ++i) {
    Frame f;
    ASSERT_TRUE(sc->next(f));
    EXPECT_EQ(f.type, 2);
    EXPECT_EQ(f.data, std::string("\0\1\xff", 3));
  }
  EXPECT_EQ(logs.count("发送数据: 数据已发送. 消息类型 2, 发送内容 [0 1 255]"), 100u);
}

// ---- timers ----------------------------------------------------------------------------------------

class TimerTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    timer = scripts.add("tick");
    timer->call = [this](scriptlib::ScriptClient*, const std::vector<Value>&) -> Result<Value> {
      int now = ++inCall;
      maxInCall = std::max(maxInCall.load(), now);
      --inCall;
      if (throwNext.exchange(false)) return {{}, Error::New("script failed")};
      return {};
    };
  }
  // Advances the clock by `d` once the given number of tasks sleep on it.
  void step(std::chrono::milliseconds d, int sleepers = 1) {
    ASSERT_TRUE(clock->waitSleepers(sleepers));
    clock->advance(d);
  }
  void waitCalls(int n) {
    testsupport::WaitFor([&] { return timer->calls >= n; });
    ASSERT_EQ(timer->calls, n);
  }
  std::shared_ptr<FakeScript> timer;
  std::atomic<int> inCall{0}, maxInCall{0};
  std::atomic<bool> throwNext{false};
};

TEST_F(TimerTest, DelayPeriodAndRunCount) {
  TestServer server;
  // The disabled entry keeps its position, so the active timer is number 1. The delay is in
  // milliseconds and the interval in seconds.
  startConnected({{.url = server.url(),
                   .settings = R"(,"timers":[{"enabled":false,"script":"off"},)"
                               R"({"enabled":true,"delay":500,"interval":10,"times":3,"script":"tick"}])",
                   .devices = R"([{"id":"d1","device":{"settings":{"customID":" c1 "}}},)"
                              R"({"id":"d2","device":{"settings":{"customID":" "}}}])"}});
  ASSERT_TRUE(logs.waitFor("启动第 1 个定时器, 执行间隔 10000ms, 延时执行时间 500ms, 执行次数 3"));
  EXPECT_EQ(logs.count("定时器: 表=t1. 定时器 0 未启用"), 1u);
  // The delay comes before the first interval, not in place of it: the calls fall at 10.5 s, 20.5
  // s and 30.5 s.
  step(500ms);
  step(10s);
  waitCalls(1);
  // Set before the clock moves, so that the second run is the one that fails. A failed run still
  // counts towards the three.
  throwNext = true;
  step(10s);
  waitCalls(2);
  step(10s);
  waitCalls(3);
  EXPECT_EQ(logs.count("第 2 次执行定时器[1]失败 script failed"), 1u);
  // The limit is noticed only on the next tick, at 40.5 s, which logs the end without calling the
  // script.
  step(10s);
  ASSERT_TRUE(logs.waitFor("定时器: 表=t1. 定时器[1]已执行 3 次, 达到设定的执行次数 3, 结束执行"));
  EXPECT_EQ(timer->calls, 3);
  // The script receives the device identifiers: the trimmed customID for d1, and the device's own
  // id for d2, whose customID is blank.
  EXPECT_EQ(timer->seen()[0][0], Value(common::List{Value("c1"), Value("d2")}));
}

TEST_F(TimerTest, ZeroTimesRunsWithoutLimitAndZeroIntervalMeansThirtySeconds) {
  TestServer server;
  startConnected(
      {{.url = server.url(), .settings = R"(,"timers":[{"enabled":true,"interval":0,"times":0,"script":"tick"}])"}});
  ASSERT_TRUE(logs.waitFor("启动第 0 个定时器, 执行间隔 30000ms, 延时执行时间 0ms, 执行次数 0"));
  // Without a delay the first run still waits a full interval, so the n-th step brings the n-th
  // call.
  for (int i = 1; i <= 5; ++i) {
    step(30s);
    waitCalls(i);
  }
  EXPECT_EQ(logs.count("结束执行"), 0u);
}

TEST_F(TimerTest, TicksDoNotPileUp) {
  TestServer server;
  std::atomic<bool> block{false};
  timer->call = [&](scriptlib::ScriptClient*, const std::vector<Value>&) -> Result<Value> {
    if (block.exchange(false)) clock->advance(35s);  // the run lasts three and a half periods
    return {};
  };
  startConnected({{.url = server.url(), .settings = R"(,"timers":[{"enabled":true,"interval":10,"script":"tick"}])"}});
  block = true;
  step(10s);
  waitCalls(2);  // at 45 s: one pending tick runs at once, the two others are lost
  // The timer sleeps again, towards a tick still ahead: a third call would have come before.
  ASSERT_TRUE(clock->waitSleepers(1));
  EXPECT_EQ(timer->calls, 2);
  step(4s);  // 49 s
  ASSERT_TRUE(clock->waitSleepers(1));
  EXPECT_EQ(timer->calls, 2);
  step(1s);  // 50 s: the next tick keeps the original phase
  waitCalls(3);
  EXPECT_FALSE(drv->Stop(common::Context(), app));
}

TEST_F(TimerTest, LostConnectionEndsTheRunAndTheNextConnectionStartsAFreshOne) {
  TestServer server;
  startConnected(
      {{.url = server.url(), .settings = R"(,"timers":[{"enabled":true,"interval":10,"times":2,"script":"tick"}])"}});
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  step(10s);
  waitCalls(1);
  // The server goes away; reconnectInterval 0 reconnects at once, while the old run still waits for
  // its tick. The old run must end before the timer starts for the new connection.
  sc->drop();
  ASSERT_TRUE(server.waitConn());
  // The clock has not moved since the drop, so the old run ends without its second tick ever
  // coming due.
  ASSERT_TRUE(logs.waitFor("第 2 执行定时器[0], 连接已断开"));
  ASSERT_TRUE(logs.waitFor("启动第 0 个定时器", 2));
  // Calls 2 and 3 both belong to the new run. Had the count of the old run carried over, the limit
  // of 2 would have stopped the timer after call 2.
  step(10s);
  waitCalls(2);
  step(10s);
  waitCalls(3);
  step(10s);
  ASSERT_TRUE(logs.waitFor("已执行 2 次, 达到设定的执行次数 2"));
  EXPECT_EQ(maxInCall, 1);
}

// Intervals and delays too long to represent mean practically never: no wrap into a busy loop.
TEST_F(TimerTest, HugeDurationsMeanPracticallyNever) {
  TestServer server;
  const std::string most = std::to_string(std::numeric_limits<int64_t>::max());
  startConnected(
      {{.url = server.url(),
        .settings = R"(,"reconnectInterval":)" + most + R"(,"timers":[{"enabled":true,"interval":)" + most +
                    R"(,"script":"tick"},{"enabled":true,"delay":)" + most + R"(,"interval":1,"script":"tick"}])"}});
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  const auto years = [](int n) { return std::chrono::hours(24 * 365 * n); };
  const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(years(100)).count();
  ASSERT_TRUE(logs.waitFor(fmt::format("启动第 0 个定时器, 执行间隔 {}ms, 延时执行时间 0ms", longest)));
  ASSERT_TRUE(logs.waitFor(fmt::format("启动第 1 个定时器, 执行间隔 1000ms, 延时执行时间 {}ms", most)));
  ASSERT_TRUE(clock->waitSleepers(2));
  clock->advance(years(40));
  sc->drop();
  ASSERT_TRUE(clock->waitSleepers(3));  // the reconnect pause beside the two timers
  clock->advance(years(40));
  // All three still sleep towards an end ahead: one that had come would have run (and logged) first.
  ASSERT_TRUE(clock->waitSleepers(3));
  EXPECT_EQ(timer->calls, 0);
  EXPECT_EQ(counts().timerRunsOk.Value() + counts().timerRunsFailed.Value(), 0u);
  EXPECT_EQ(counts().connectAttempts.Value(), 1u);
}

// An idle table holds its connection worker only: a timer's worker lasts from a connection to the end
// of that connection's run, the command worker while commands wait.
TEST_F(TimerTest, WorkersLastWhileTheyHaveWork) {
  TestServer server;
  std::atomic<bool> hold{false};
  cmd->command = [&](scriptlib::ScriptClient*, const std::vector<Value>&) -> Result<scriptlib::SendData> {
    while (hold) std::this_thread::sleep_for(1ms);
    return {sendData(-1, "x"), {}};
  };
  startConnected(
      {{.url = server.url(), .settings = R"(,"timers":[{"enabled":true,"interval":10,"times":1,"script":"tick"}])"}});
  auto c = drv->ClientForTest("t1");
  const auto workersBecome = [&](int n) { return testsupport::WaitFor([&] { return c->Workers() == n; }); };
  EXPECT_TRUE(workersBecome(2));  // the connection worker and the timer's
  step(10s);
  waitCalls(1);
  step(10s);  // the run's end
  EXPECT_TRUE(workersBecome(1));
  hold = true;
  std::thread runner([&] { EXPECT_FALSE(run("t1", "d1", R"({"ops":[{"messageType":1,"value":"x"}]})").err); });
  EXPECT_TRUE(workersBecome(2));
  hold = false;
  runner.join();
  EXPECT_TRUE(workersBecome(1));
  EXPECT_FALSE(
      run("t1", "d1", R"({"ops":[{"messageType":1,"value":"x"}]})").err);  // a later command gets a worker again
  EXPECT_TRUE(workersBecome(1));
}

TEST_F(TimerTest, CloseEndsTimersSilently) {
  TestServer server;
  startConnected({{.url = server.url(),
                   .settings = R"(,"timers":[{"enabled":true,"interval":10,"script":"tick"},)"
                               R"({"enabled":true,"delay":100000,"interval":10,"script":"tick"}])"}});
  ASSERT_TRUE(clock->waitSleepers(2));
  auto c = drv->ClientForTest("t1");
  c->close();
  EXPECT_TRUE(c->Join(testsupport::Scaled(5s)));
  EXPECT_EQ(timer->calls, 0);
  EXPECT_EQ(logs.count("连接已断开"), 0u);
  EXPECT_EQ(logs.count("结束执行"), 0u);
}

}  // namespace
}  // namespace drvtest
