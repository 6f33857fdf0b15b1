#include <future>
#include <thread>

#include "support.h"

namespace drvtest {
namespace {

// One op with messageType 1, which reaches the server as a frame of type 1 when the handler names
// no type of its own.
const char* kTextCommand = R"({"name":"n","showName":"s","ops":[{"param":"p","messageType":1,"value":"hello"}]})";

TEST_F(DriverTest, RefusedOperationsAndSchema) {
  auto& d = makeDriver();
  common::Context ctx;
  EXPECT_EQ(d.BatchRun(ctx, app, {}).err.Text(), "不支持批量执行指令");
  EXPECT_EQ(d.WriteTag(ctx, app, {}).err.Text(), "不支持数据点写入");
  EXPECT_EQ(d.Debug(ctx, app, "x").err.Text(), "不支持 debug");
  EXPECT_EQ(d.HttpProxy(ctx, app, "GET", {}, "").err.Text(), "不支持 http proxy 功能");
  auto s = d.Schema(ctx, app);
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.value, driver::model::Schema());
  EXPECT_EQ(run("t1", "d1", kTextCommand).err.Text(), "当前驱动未连接服务器");
  EXPECT_EQ(logs.count("执行指令: 表=t1,设备=d1,serialNo=sn1. 当前驱动未创建任何客户端连接"), 1u);
}

TEST_F(DriverTest, UnreadableConfigurationClosesEarlierClientsAndStartsNothing) {
  TestServer server;
  startConnected({{.url = server.url()}});
  auto first = server.waitConn();
  ASSERT_TRUE(first);
  auto err = drv->Start(common::Context(), app, "{not json");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("解析驱动配置失败, ", 0), 0u) << err.Text();
  EXPECT_EQ(drv->ClientCountForTest(), 0u);
  EXPECT_TRUE(first->waitGone());
  // Text that is not JSON could carry tokens that cannot be found to mask: it is not shown.
  EXPECT_EQ(logs.count("启动驱动: 解析驱动配置失败, ****** (not JSON, 9 bytes), "), 1u);
  EXPECT_EQ(logs.count("not json"), 0u);
  EXPECT_EQ(logs.count("停止驱动: 所有客户端连接已关闭"), 1u);

  EXPECT_FALSE(drv->Start(common::Context(), app, R"({"tables":[]})"));
  EXPECT_EQ(drv->ClientCountForTest(), 0u);
  EXPECT_EQ(logs.count("启动驱动: 该驱动未关联任何表"), 1u);
}

// Documents nested deeper than the reader takes are refused as unreadable, whatever key holds them.
TEST_F(DriverTest, DeeplyNestedInputIsRefusedByTheReader) {
  TestServer server;
  const std::string deep = std::string(9990, '[') + std::string(9990, ']');
  std::string config = instanceJson({{.url = server.url()}});
  config.insert(1, R"("ignored":)" + deep + ",");
  auto err = makeDriver().Start(common::Context(), app, config);
  EXPECT_NE(err.Text().find("解析驱动配置失败, invalid JSON: nesting deeper than"), std::string::npos) << err.Text();
  EXPECT_EQ(drv->ClientCountForTest(), 0u);

  startConnected({{.url = server.url()}});
  ASSERT_TRUE(server.waitConn());
  int before = cmd->calls;
  auto r = run("t1", "d1", R"({"name":"n","params":{"p":)" + deep + R"(},"ops":[{"messageType":1,"value":"x"}]})");
  EXPECT_EQ(r.err.Text().rfind("解析命令失败, invalid JSON: nesting deeper than", 0), 0u) << r.err.Text();
  EXPECT_EQ(cmd->calls, before);
  EXPECT_FALSE(drv->Stop(common::Context(), app));
}

TEST_F(DriverTest, BadTablesAreSkippedOthersStart) {
  TestServer server;
  auto& d = makeDriver();
  TableSpec bad{.id = "bad", .url = " "};
  TableSpec empty{.id = "empty", .url = server.url(), .devices = "[]"};
  TableSpec good{.id = "good", .url = server.url()};
  ASSERT_FALSE(d.Start(common::Context(), app, instanceJson({bad, empty, good})));
  EXPECT_EQ(logs.count("启动驱动: 表 'bad' 配置不正确, 未定义服务器地址"), 1u);
  EXPECT_EQ(logs.count("启动驱动: 表 'empty' 内没有设备"), 1u);
  EXPECT_EQ(logs.count("启动驱动: 表 'good' 的客户端创建完成"), 1u);
  EXPECT_EQ(d.ClientCountForTest(), 1u);
  EXPECT_EQ(run("empty", "d1", kTextCommand).err.Text(), "未找到设备对应的客户端连接");
  EXPECT_EQ(logs.count("执行指令: 表=empty,设备=d1,serialNo=sn1. 未找到设备对应的客户端连接"), 1u);
}

// Clients are made ahead of their turn, yet each table starts and is logged in the configuration's
// order, whichever compiles first; a table that fails to build does not hold back the others.
TEST_F(DriverTest, TablesStartInOrderWhateverCompilesFirst) {
  TestServer server;
  auto o = options();
  // The usual factory is kept and wrapped, so failures registered in scripts still apply. Each
  // compilation for "slow" takes 300 ms longer, and as that table stands first, logging by
  // completion would put "t2" ahead of it and break the expected order.
  auto inner = scripts.factory();
  o.scripts = [inner](const std::string& table, const std::string& label, const std::string& source,
                      std::stop_token cancel) {
    if (table == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return inner(table, label, source, std::move(cancel));
  };
  drv = std::make_unique<driver::TcpClientDriver>(o);
  scripts.failCompile("parse2", "boom");
  std::vector<TableSpec> specs;
  for (const char* id : {"slow", "t2", "broken", "t4", "t5"}) specs.push_back({.id = id, .url = server.url()});
  std::string broken = tableJson(specs[2]);
  // The 7 is the length of "parse" with its two quotes. Only this table gets the source registered
  // as failing; the others keep "parse" and compile.
  broken.replace(broken.find("\"parse\""), 7, "\"parse2\"");
  std::string config = R"({"tables":[)";
  for (size_t i = 0; i < specs.size(); i++) config += (i ? "," : "") + (i == 2 ? broken : tableJson(specs[i]));
  ASSERT_FALSE(drv->Start(common::Context(), app, config + "]}"));
  std::vector<std::string> order;
  // Other start lines share this prefix, so only the created and failed lines are kept, which
  // gives one entry for each of the five tables.
  for (const auto& l : logs.find("启动驱动: ")) {
    if (l.msg.find("的客户端创建完成") != std::string::npos || l.msg.find("的客户端失败") != std::string::npos)
      order.push_back(l.msg);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"启动驱动: 表 'slow' 的客户端创建完成", "启动驱动: 表 't2' 的客户端创建完成",
                                      "启动驱动: 创建表 'broken' 的客户端失败, 解析数据处理脚本失败: boom",
                                      "启动驱动: 表 't4' 的客户端创建完成", "启动驱动: 表 't5' 的客户端创建完成"}));
  EXPECT_EQ(drv->ClientCountForTest(), 4u);
}

// A table can fail at two stages with different log texts: table "a" while its script compiles,
// table "b" later, when the compiled script is given its client. Start reports success both times,
// and neither client is counted.
TEST_F(DriverTest, ClientCreationFailures) {
  TestServer server;
  auto& d = makeDriver();
  scripts.failCompile("parse2", "boom");
  scripts.failBind("cmd3");
  TableSpec compileFails{.id = "a", .url = server.url()};
  TableSpec bindFails{.id = "b", .url = server.url()};
  std::string a = tableJson(compileFails), b = tableJson(bindFails);
  a.replace(a.find("\"parse\""), 7, "\"parse2\"");
  b.replace(b.find("\"cmd\""), 5, "\"cmd3\"");
  ASSERT_FALSE(d.Start(common::Context(), app, std::string(R"({"tables":[)") + a + "," + b + "]}"));
  EXPECT_EQ(logs.count("启动驱动: 创建表 'a' 的客户端失败, 解析数据处理脚本失败: boom"), 1u);
  EXPECT_EQ(logs.count("启动驱动: 初始化表 'b' 的客户端失败, 初始化指令处理脚本失败, bind failed"), 1u);
  EXPECT_EQ(d.ClientCountForTest(), 0u);
}

// An exception out of the script factory must not escape Start. It ends up in the log like a
// returned error, and the table is left without a client.
TEST_F(DriverTest, ThrowingScriptFactoryIsCaught) {
  auto o = options();
  o.scripts = [](const std::string&, const std::string&, const std::string&,
                 std::stop_token) -> Result<std::unique_ptr<driver::ScriptRunner>> {
    throw std::runtime_error("runtime exploded");
  };
  drv = std::make_unique<driver::TcpClientDriver>(o);
  ASSERT_FALSE(drv->Start(common::Context(), app, instanceJson({{.url = "ws://127.0.0.1:1/"}})));
  auto lines = logs.find("启动驱动: 创建表 't1' 的客户端失败, runtime exploded");
  // The failure is expected on two lines. The assertion also guards the index below, which would
  // be out of bounds on an empty result.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].fields["module"], "启动驱动");
  EXPECT_EQ(drv->ClientCountForTest(), 0u);
}

// The compile order is connection, data, command, then the timers as listed. The disabled timer is
// not compiled but still holds its place: the failing script is the second one compiled among the
// timers, yet the message says [2], its index in the configured list.
TEST_F(DriverTest, ScriptsCompileInOrderWithLabels) {
  auto& d = makeDriver();
  TableSpec t{.url = "ws://127.0.0.1:1/",
              .settings = R"(,"timers":[{"enabled":true,"script":"t0"},{"enabled":false,"script":"off"},)"
                          R"({"enabled":true,"script":"t2"}])"};
  scripts.failCompile("t2", "bad timer");
  ASSERT_FALSE(d.Start(common::Context(), app, instanceJson({t})));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(scripts.compiled(), (std::vector<P>{{"连接处理脚本", "conn"},
                                                {"数据处理脚本", "parse"},
                                                {"指令处理脚本", "cmd"},
                                                {"定时器脚本", "t0"},
                                                {"定时器脚本", "t2"}}));
  EXPECT_EQ(logs.count("启动驱动: 创建表 't1' 的客户端失败, 解析定时器[2]脚本失败, bad timer"), 1u);
}

// The same secret is put into a query parameter and a header, as it can leak through the logged
// configuration, the logged address or the logged headers.
TEST_F(DriverTest, StartLogMasksParameterAndHeaderValues) {
  auto& d = makeDriver();
  TableSpec t{
      .url = "ws://127.0.0.1:1/",
      .settings =
          R"(,"params":[{"key":"token","value":"s3cr3t"}],"headers":[{"KEY":"authorization","Value":"Bearer s3cr3t"}])"};
  ASSERT_FALSE(d.Start(common::Context(), app, instanceJson({t})));
  // The connect line may arrive after Start has returned. Without this wait the loop below could
  // pass simply because the line holding the address and headers was not written yet.
  ASSERT_TRUE(logs.waitFor("连接服务器, 请求头"));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.msg.find("s3cr3t"), std::string::npos) << l.msg;
  EXPECT_EQ(logs.count("\"value\":\"******\""), 1u);
  EXPECT_EQ(logs.count("地址=ws://127.0.0.1:1/?token=******. 连接服务器, 请求头 map[Authorization:[******]]"), 1u);
}

TEST_F(DriverTest, DuplicateCustomIdFirstDeviceWins) {
  TestServer server;
  startConnected({{.url = server.url(),
                   .devices = R"([{"id":"d1","device":{"settings":{"customID":"c1"}}},)"
                              R"({"id":"d2","device":{"settings":{"customID":"c1"}}}])"}});
  EXPECT_EQ(logs.count("存在多个资产标识对应自定义标识, map[c1:[d2]]"), 1u);
  auto r = run("t1", "d2", kTextCommand);
  EXPECT_EQ(r.err.Text(), "发送指令失败, 未找到设备 'd2' 的自定义标识");
  EXPECT_EQ(logs.count("发送指令: 表=t1,serialNo=sn1. 未找到设备 'd2' 的自定义标识"), 1u);
}

TEST_F(DriverTest, CommandRoadToTheWire) {
  TestServer server;
  cmd->command = [](scriptlib::ScriptClient*, const std::vector<Value>& args) -> Result<scriptlib::SendData> {
    const Value& c = args[3];
    return {sendData(-1, c.Find("ops")->AsList()[0].Find("value")->AsString()), {}};
  };
  startConnected({{.url = server.url()}});
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);
  auto r = run("t1", "d1", kTextCommand);
  ASSERT_FALSE(r.err) << r.err.Text();
  Frame f;
  ASSERT_TRUE(sc->next(f));
  EXPECT_EQ(f.type, 1);
  EXPECT_EQ(f.data, "hello");
  auto seen = cmd->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0][0], Value("sn1"));
  EXPECT_EQ(seen[0][1], Value("t1"));
  EXPECT_EQ(seen[0][2], Value("c1"));  // the custom id, not the device id
  EXPECT_EQ(common::json::Marshal(seen[0][3]).value,
            R"({"name":"n","ops":[{"messageType":1,"param":"p","value":"hello"}],"params":null,"showName":"s"})");
  auto logsOfRun = app.runLogs();
  ASSERT_EQ(logsOfRun.size(), 1u);
  EXPECT_EQ(logsOfRun[0].level, "info");
  EXPECT_EQ(logsOfRun[0].msg, "指令发送成功");
  EXPECT_EQ(logs.count("发送指令: 表=t1,设备=c1,serialNo=sn1. 指令已发送"), 1u);
}

TEST_F(DriverTest, CommandFailures) {
  TestServer server;
  std::atomic<int> mode{0};
  cmd->command = [&](scriptlib::ScriptClient*, const std::vector<Value>&) -> Result<scriptlib::SendData> {
    switch (mode.load()) {
      case 0:
        return {sendData(2, "bin"), {}};  // the result's type wins over the op's
      case 1: {
        scriptlib::SendData d;
        d.callFailed = true;
        return {d, Error::New("boom")};
      }
      default: {
        scriptlib::SendData d;
        d.result = "42";
        return {d, Error::New("不支持的返回值类型, 只支持返回 字节数组 或 包含 messageType 和 data 字段的对象")};
      }
    }
  };
  startConnected({{.url = server.url()}});
  auto sc = server.waitConn();
  ASSERT_TRUE(sc);

  ASSERT_FALSE(run("t1", "d1", kTextCommand).err);
  Frame f;
  ASSERT_TRUE(sc->next(f));
  EXPECT_EQ(f.type, 2);
  EXPECT_EQ(f.data, "bin");

  mode = 1;
  EXPECT_EQ(run("t1", "d1", kTextCommand).err.Text(), "发送指令失败, 执行指令脚本失败, boom");
  mode = 2;
  EXPECT_EQ(run("t1", "d1", kTextCommand).err.Text(),
            "发送指令失败, 指令脚本返回结果不正确, 不支持的返回值类型, 只支持返回 字节数组 或 包含 messageType 和 data "
            "字段的对象");
  EXPECT_EQ(logs.count("result = 42, 不支持的返回值类型"), 1u);

  int before = cmd->calls;
  EXPECT_EQ(run("t1", "d1", R"({"ops":[{"messageType":3,"value":"x"}]})").err.Text(),
            "发送指令失败, 不支持的消息类型, 只支持发送 '文本消息(值: 1)' 和 '二进制消息(值: 2)'");
  EXPECT_EQ(cmd->calls, before) << "refused before the script runs";
  EXPECT_EQ(run("t1", "d1", R"({"ops":[]})").err.Text(), "执行指令失败, index out of range [0] with length 0");
  EXPECT_EQ(run("t1", "d1", R"({"ops":"x"})").err.Text().rfind("解析命令失败, ", 0), 0u);
  EXPECT_EQ(run("t1", "d1", "").err.Text(), "解析命令失败, unexpected end of JSON input");

  auto rl = app.runLogs();
  ASSERT_GE(rl.size(), 4u);
  EXPECT_EQ(rl[1].level, "error");
  EXPECT_EQ(rl[1].msg, "执行指令脚本失败, boom");
  EXPECT_FALSE(drv->Stop(common::Context(), app));
}

// A stop returns once the clients' tasks have ended; their runtimes are disposed of afterwards (the
// driver's own end waits for that).
TEST_F(DriverTest, StopDoesNotWaitForTheDisposalOfTheClosedClients) {
  TestServer server;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> destroyed{0};
  parse->onDestroy = [&] {
    released.wait();
    ++destroyed;
  };
  startConnected({{.url = server.url()}});
  auto stop = std::async(std::launch::async, [&] { return drv->Stop(common::Context(), app); });
  const bool returned = stop.wait_for(testsupport::Scaled(10s)) == std::future_status::ready;
  EXPECT_EQ(destroyed, 0);
  release.set_value();
  EXPECT_TRUE(returned) << "the stop waited for the disposal";
  EXPECT_FALSE(stop.get());
  drv.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(DriverTest, CommandAfterCloseIsAnUnexpectedFailure) {
  TestServer server;
  startConnected({{.url = server.url()}});
  auto c = drv->ClientForTest("t1");
  c->close();
  ASSERT_TRUE(c->Join(testsupport::Scaled(5s)));
  driver::model::Command command;
  command.Ops.push_back(driver::model::Op{.Param = "", .MessageType = 1, .Value = "x"});
  common::Error e = c->sendCommand(common::Context(), "sn", "t1", "d1", command);
  EXPECT_TRUE(driver::IsUnexpectedCommandFailure(e));
  EXPECT_EQ(e.Text(), "客户端没有可用的连接");
}

// Neither table names an id, so both get the same default and collide; the one listed later stays.
TEST_F(DriverTest, LaterTableWithSameIdReplacesAndClosesTheEarlier) {
  TestServer a, b;
  startConnected({{.url = a.url()}, {.url = b.url()}});
  EXPECT_TRUE(b.waitConn());
  EXPECT_EQ(drv->ClientCountForTest(), 1u);
  // The replaced client may or may not have reached its server; either way it is closed.
  if (auto first = a.waitConn(100ms)) {
    EXPECT_TRUE(first->waitGone());
  }
  int accepted = a.accepted();
  // The pause gives a client that was not really closed time to connect again, which would raise
  // the accepted count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a.accepted(), accepted);
  EXPECT_LE(accepted, 1);
}

// Starts, stops and commands run against one driver from three threads. Which Start or Run
// succeeds depends on timing, so their results are dropped, but Stop has to succeed every time.
TEST_F(DriverTest, StartStopAndRunMayOverlap) {
  TestServer server;
  auto& d = makeDriver();
  std::string cfg = instanceJson({{.url = server.url()}});
  std::atomic<bool> go{true};
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    for (int i = 0; i < 15; ++i) (void)d.Start(common::Context(), app, cfg);  // racing: either outcome
  });
  ts.emplace_back([&] {
    for (int i = 0; i < 15; ++i) EXPECT_FALSE(d.Stop(common::Context(), app));
  });
  ts.emplace_back([&] {
    while (go) (void)d.Run(common::Context(), app, commandRequest("t1", "d1", kTextCommand));  // racing: either outcome
  });
  // The command thread is released only after the other two are done, so commands overlap the
  // whole run of starts and stops.
  ts[0].join();
  ts[1].join();
  go = false;
  ts[2].join();
  // The last Start may come after the last Stop in the race, so a final Stop is needed before the
  // count can be expected to be zero.
  EXPECT_FALSE(d.Stop(common::Context(), app));
  EXPECT_EQ(d.ClientCountForTest(), 0u);
}

}  // namespace
}  // namespace drvtest
