// The driver with real script runtimes.
#include <thread>

#include "support.h"

namespace drvtest {
namespace {

std::string lit(const std::string& s) {
  std::string out;
  common::json::AppendString(out, s, false);
  return out;
}

class RealScriptTest : public DriverTest {
 protected:
  static void SetUpTestSuite() {
    auto err = scriptlib::Init();
    ASSERT_FALSE(err) << err.text();
  }
  void SetUp() override {
    DriverTest::SetUp();
    auto o = options();
    o.scripts = driver::DefaultScriptFactory();
    drv = std::make_unique<driver::TcpClientDriver>(o);
  }
  std::string config(const std::string& url, const std::string& parse, const std::string& command,
                     const std::string& timers = "[]") {
    return fmt::format(
        R"({{"tables":[{{"id":"t1","device":{{"tags":[{{"id":"A"}},{{"id":"B"}}],"settings":{{"address":"{}",)"
        R"("connectionHandler":{},"parseHandler":{},"commandHandler":{},"timers":{}}}}},)"
        R"("devices":[{{"id":"d1","device":{{"settings":{{"customID":"c1"}}}}}}]}}]}})",
        url, lit(driver::model::defaultConnectionSource()), lit(parse), lit(command), timers);
  }
};

const char* kJsonParse = R"(function handler(client, data) {
  var msg = JSON.parse(data.toString());
  if (msg.kind === "throw") throw new Error("bad frame");
  if (msg.kind === "text") return "not a list";
  return msg.records;
})";

TEST_F(RealScriptTest, DefaultScriptsAndAJsonParser) {
  TestServer server;
  std::string timers = R"([{"enabled":true,"interval":5,"times":1,"script":)" +
                       lit(driver::model::defaultTimerSource()) + "}]";
  ASSERT_FALSE(drv->Start(common::Context(), app, config(server.url(), kJsonParse, driver::model::defaultCommandSource(), timers)));
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  ASSERT_TRUE(waitState(*drv->client("t1"), driver::kConnected));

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
  ASSERT_FALSE(r.err) << r.err.text();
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

TEST_F(RealScriptTest, CommandScriptResults) {
  TestServer server;
  const char* command = R"(function handler(client, serialNo, table, deviceId, command) {
  if (command.name === "bare") return Buffer.from(deviceId + ":" + serialNo + ":" + table);
  if (command.name === "binary") return {messageType: 2, data: Buffer.from([1, 2, 3])};
  if (command.name === "side") { client.send(Buffer.from("first")); return Buffer.from("second"); }
  return {messageType: 1, data: "text"};
})";
  ASSERT_FALSE(drv->Start(common::Context(), app, config(server.url(), kJsonParse, command)));
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  ASSERT_TRUE(waitState(*drv->client("t1"), driver::kConnected));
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
  EXPECT_EQ(run("t1", "d1", R"({"name":"other","ops":[{"messageType":1}]})").err.text(),
            "发送指令失败, 指令脚本返回结果不正确, 返回对象中找到 data 字段不是有效的 Buffer 对象");
}

}  // namespace
}  // namespace drvtest
