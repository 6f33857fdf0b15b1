// driver.keepUnchangedTables: a start keeps the clients of the tables whose configuration it does not
// change.
#include <atomic>
#include <thread>

#include "config/config.h"
#include "support.h"

namespace drvtest {
namespace {

const char* kTextCommand = R"({"name":"n","showName":"s","ops":[{"param":"p","messageType":1,"value":"hello"}]})";

// The table of `spec` with its connection script named `conn`.
std::string tableWithConn(const TableSpec& spec, const std::string& conn) {
  std::string t = tableJson(spec);
  t.replace(t.find(R"("connectionHandler":"conn")"), 26, R"("connectionHandler":")" + conn + "\"");
  return t;
}

std::string instance(const std::vector<std::string>& tables) {
  std::string s = R"({"id":"i","name":"n","driverType":"ws","tables":[)";
  for (size_t i = 0; i < tables.size(); ++i) s += (i ? "," : "") + tables[i];
  return s + "]}";
}

class KeepTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    config::Cfg().Driver.KeepUnchangedTables = true;
  }
  void TearDown() override {
    DriverTest::TearDown();
    config::Cfg().Driver.KeepUnchangedTables = false;
    config::Cfg().SetGroupID("");
  }
  // The start's line of what it kept, rebuilt, closed and started.
  std::string keptLine() {
    auto found = logs.find("启动驱动: 保留 ");
    return found.empty() ? "" : found.back().msg;
  }
  // Every parse turns the message's JSON into records.
  void parseJsonMessages() {
    parse->call = [](scriptlib::ScriptClient*, const std::vector<Value>& a) -> Result<Value> {
      auto v = common::json::Parse(bytesText(a.at(0)));
      common::json::NumbersToDouble(v.value);
      return {v.value, {}};
    };
  }
  void addDeviceToOneOfThree(bool keep);
};

// Three tables on three servers; the second start adds a device to the middle one while the first
// table's server sends a frame every millisecond throughout.
void KeepTest::addDeviceToOneOfThree(bool keep) {
  config::Cfg().Driver.KeepUnchangedTables = keep;
  parseJsonMessages();
  std::shared_ptr<FakeScript> conns[3] = {scripts.add("conn0"), scripts.add("conn1"), scripts.add("conn2")};
  TestServer servers[3];
  auto& d = makeDriver();
  std::vector<TableSpec> specs;
  for (int i = 0; i < 3; i++) specs.push_back({.id = "t" + std::to_string(i), .url = servers[i].url()});
  auto config = [&] {
    std::vector<std::string> tables;
    for (int i = 0; i < 3; i++) tables.push_back(tableWithConn(specs[i], "conn" + std::to_string(i)));
    return instance(tables);
  };
  ASSERT_FALSE(d.Start(common::Context(), app, config()));
  std::shared_ptr<ServerConn> first[3];
  for (int i = 0; i < 3; i++) {
    first[i] = servers[i].waitConn();
    ASSERT_TRUE(first[i]);
  }
  for (int i = 0; i < 3; i++) {
    auto c = d.ClientForTest(specs[i].id);
    ASSERT_TRUE(c);
    ASSERT_TRUE(waitState(*c, driver::kConnected));
    // The connection script is told right after the state changes.
    testsupport::WaitFor([&] { return conns[i]->calls >= 1; });
    EXPECT_EQ(conns[i]->calls, 1);
  }
  std::atomic<bool> feeding{true};
  std::atomic<int> sent{0};
  std::thread feeder([&] {
    while (feeding) {
      first[0]->send(1, fmt::format(R"([{{"id":"c1","values":{{"A":{}}}}}])", sent.load()));
      ++sent;
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(app.waitPoints(5));
  specs[1].devices = R"([{"id":"d1","device":{"settings":{"customID":"c1"}}},)"
                     R"({"id":"d2","device":{"settings":{"customID":"c2"}}}])";
  EXPECT_FALSE(d.Start(common::Context(), app, config()));
  auto rebuilt = d.ClientForTest("t1");
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->deviceIds(), (std::vector<std::string>{"c1", "c2"}));
  ASSERT_TRUE(waitState(*rebuilt, driver::kConnected));
  const int sentAtStart = sent;
  EXPECT_TRUE(testsupport::WaitFor([&] { return sent >= sentAtStart + 20; }));
  feeding = false;
  feeder.join();
  EXPECT_TRUE(first[1]->waitGone());
  EXPECT_TRUE(servers[1].waitConn()) << "the changed table connects anew";
  if (keep) {
    for (int i : {0, 2}) {
      EXPECT_FALSE(first[i]->waitGone(50ms)) << i;
      EXPECT_EQ(servers[i].accepted(), 1) << i;
      EXPECT_EQ(conns[i]->calls, 1) << "no connection-script call for a kept table " << i;
    }
    // Every frame of the kept table was published, in order.
    ASSERT_TRUE(app.waitPoints(sent));
    std::vector<double> values;
    for (const auto& p : app.points())
      if (p.Table == "t0") values.push_back(p.Fields.at(0).Value.AsDouble());
    ASSERT_EQ(values.size(), static_cast<size_t>(sent.load()));
    for (size_t i = 0; i < values.size(); i++) ASSERT_EQ(values[i], static_cast<double>(i));
    EXPECT_EQ(keptLine(), "启动驱动: 保留 2 个表 [t0 t2], 重建 1 个 [t1], 关闭 0 个 [], 新建 0 个 []");
    // The kept client serves commands as before.
    cmd->command = [](scriptlib::ScriptClient*, const std::vector<Value>&) -> Result<scriptlib::SendData> {
      return {sendData(1, "hello"), {}};
    };
    EXPECT_FALSE(d.Run(common::Context(), app, commandRequest("t2", "d1", kTextCommand)).err);
    Frame f;
    ASSERT_TRUE(first[2]->next(f));
    EXPECT_EQ(f.data, "hello");
  } else {
    for (int i : {0, 2}) {
      EXPECT_TRUE(first[i]->waitGone()) << i;
      EXPECT_TRUE(servers[i].waitConn()) << i;
    }
    EXPECT_EQ(keptLine(), "");
  }
  EXPECT_GT(conns[1]->calls, 1);
}

TEST_F(KeepTest, AStartThatAddsADeviceRebuildsThatTableAloneAndTheOthersRunOn) { addDeviceToOneOfThree(true); }

TEST_F(KeepTest, WithTheKeyOffEveryTableReconnects) { addDeviceToOneOfThree(false); }

// Each change of what a client is built from rebuilds its table, and only it; a change the reader
// drops keeps it.
TEST_F(KeepTest, EachKindOfChangeRebuildsItsTable) {
  TestServer server;
  auto& d = makeDriver();
  const TableSpec base{.id = "A", .url = server.url()};
  const TableSpec other{.id = "B", .url = server.url()};
  auto with = [&](auto change) {
    TableSpec s = base;
    change(s);
    return tableJson(s);
  };
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = tableJson(base);
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string device1 = R"({"id":"d1","device":{"settings":{"customID":"c1"}}})";
  struct Case {
    const char* what;
    std::string table;
    bool rebuilt = true;
  };
  const std::vector<Case> cases = {
      {"address", with([&](TableSpec& s) { s.url += "x"; })},
      {"params", with([](TableSpec& s) { s.settings = R"(,"params":[{"key":"k","value":"v"}])"; })},
      {"headers", with([](TableSpec& s) { s.settings = R"(,"headers":[{"key":"k","value":"v"}])"; })},
      {"reconnect interval", with([](TableSpec& s) { s.settings = R"(,"reconnectInterval":7)"; })},
      {"timer", with([](TableSpec& s) {
         s.settings = R"(,"timers":[{"enabled":true,"delay":0,"interval":5,"times":0,"script":"tick"}])";
       })},
      {"connection script", replaced(R"("connectionHandler":"conn")", R"("connectionHandler":"conn2")")},
      {"parse script", replaced(R"("parseHandler":"parse")", R"("parseHandler":"parse2")")},
      {"command script", replaced(R"("commandHandler":"cmd")", R"("commandHandler":"cmd2")")},
      {"script white space", replaced(R"("parseHandler":"parse")", R"("parseHandler":"parse ")")},
      {"project", replaced(R"("project":"p")", R"("project":"q")")},
      {"table commands", replaced(R"("device":{"tags")", R"("device":{"commands":[{"name":"c","ops":[]}],"tags")")},
      {"table tag added",
       with([](TableSpec& s) { s.tags = R"([{"id":"A","name":"a"},{"id":"B","name":"b"},{"id":"C"}])"; })},
      {"tag rule", with([](TableSpec& s) { s.tags = R"([{"id":"A","name":"a","fixed":2},{"id":"B","name":"b"}])"; })},
      {"tag range", with([](TableSpec& s) {
         s.tags = R"([{"id":"A","name":"a","range":{"method":"valid","minValue":0}},{"id":"B","name":"b"}])";
       })},
      {"tag order", with([](TableSpec& s) { s.tags = R"([{"id":"B","name":"b"},{"id":"A","name":"a"}])"; })},
      {"device added", with([&](TableSpec& s) {
         s.devices = "[" + device1 + R"(,{"id":"d2","device":{"settings":{"customID":"c2"}}}])";
       })},
      {"custom id", with([](TableSpec& s) { s.devices = R"([{"id":"d1","device":{"settings":{"customID":"c9"}}}])"; })},
      {"device tags", with([](TableSpec& s) {
         s.devices = R"([{"id":"d1","device":{"tags":[{"id":"Z"}],"settings":{"customID":"c1"}}}])";
       })},
      {"device commands", with([](TableSpec& s) {
         s.devices = R"([{"id":"d1","device":{"commands":[{"name":"x"}],"settings":{"customID":"c1"}}}])";
       })},
      {"identical", tableJson(base), false},
      {"a key the reader ignores", with([](TableSpec& s) {
         s.devices = R"([{"id":"d1","name":"renamed","device":{"settings":{"customID":"c1"}}}])";
       }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(d.Start(common::Context(), app, instance({tableJson(base), tableJson(other)})));
    auto a = d.ClientForTest("A"), b = d.ClientForTest("B");
    ASSERT_FALSE(d.Start(common::Context(), app, instance({c.table, tableJson(other)})));
    EXPECT_EQ(d.ClientForTest("B"), b);
    EXPECT_EQ(d.ClientForTest("A") == a, !c.rebuilt);
    EXPECT_EQ(keptLine(), c.rebuilt ? "启动驱动: 保留 1 个表 [B], 重建 1 个 [A], 关闭 0 个 [], 新建 0 个 []"
                                    : "启动驱动: 保留 2 个表 [A B], 重建 0 个 [], 关闭 0 个 [], 新建 0 个 []");
  }
  EXPECT_EQ(logs.count("停止驱动: 关闭所有客户端连接"), 0u);
}

// What a start carries besides its tables: a new group id rebuilds every table (their log fields and
// scripts carry it); the debug flag and the instance's own members do not.
TEST_F(KeepTest, AnotherGroupIdRebuildsEveryTable) {
  TestServer server;
  auto& d = makeDriver();
  const std::string tables =
      tableJson({.id = "A", .url = server.url()}) + "," + tableJson({.id = "B", .url = server.url()});
  config::Cfg().SetGroupID("g1");
  ASSERT_FALSE(d.Start(common::Context(), app, R"({"id":"i","tables":[)" + tables + "]}"));
  ASSERT_FALSE(d.Start(common::Context(), app, R"({"id":"j","name":"x","debug":true,"tables":[)" + tables + "]}"));
  EXPECT_EQ(keptLine(), "启动驱动: 保留 2 个表 [A B], 重建 0 个 [], 关闭 0 个 [], 新建 0 个 []");
  config::Cfg().SetGroupID("g2");
  ASSERT_FALSE(d.Start(common::Context(), app, R"({"tables":[)" + tables + "]}"));
  EXPECT_EQ(keptLine(), "启动驱动: 保留 0 个表 [], 重建 2 个 [A B], 关闭 0 个 [], 新建 0 个 []");
  auto a = d.ClientForTest("A");
  ASSERT_TRUE(a);
  ASSERT_TRUE(waitState(*a, driver::kConnected));
  auto connected = logs.find("客户端: 表=A,地址=" + server.url() + ". 已连接到服务器");
  ASSERT_FALSE(connected.empty());
  EXPECT_EQ(connected.back().fields["group"], "g2");
}

// Tables gone are closed, new ones started, invalid or empty ones count as gone; a table listed
// twice is built anew; a start that cannot be read, or lists no table, closes every client.
TEST_F(KeepTest, GoneNewAndFailedStarts) {
  TestServer server;
  auto& d = makeDriver();
  auto table = [&](const char* id) { return tableJson({.id = id, .url = server.url()}); };
  ASSERT_FALSE(d.Start(common::Context(), app, instance({table("A"), table("B"), table("E"), table("X")})));
  ASSERT_FALSE(d.Start(common::Context(), app,
                       instance({table("B"), table("C"), tableJson({.id = "E", .url = server.url(), .devices = "[]"}),
                                 tableJson({.id = "X", .url = " "})})));
  EXPECT_EQ(keptLine(), "启动驱动: 保留 1 个表 [B], 重建 0 个 [], 关闭 3 个 [A E X], 新建 1 个 [C]");
  EXPECT_EQ(logs.count("启动驱动: 表 'E' 内没有设备"), 1u);
  EXPECT_EQ(logs.count("启动驱动: 表 'X' 配置不正确, 未定义服务器地址"), 1u);
  EXPECT_EQ(run("A", "d1", kTextCommand).err.Text(), "未找到设备对应的客户端连接");

  ASSERT_FALSE(d.Start(common::Context(), app, instance({table("B"), table("C"), table("C")})));
  EXPECT_EQ(keptLine(), "启动驱动: 保留 1 个表 [B], 重建 1 个 [C], 关闭 0 个 [], 新建 0 个 []");
  // A table whose build fails is closed, and the next start builds it again.
  scripts.failCompile("parse2", "boom");
  const std::string broken = [&] {
    std::string t = table("C");
    t.replace(t.find(R"("parse")"), 7, R"("parse2")");
    return t;
  }();
  ASSERT_FALSE(d.Start(common::Context(), app, instance({table("B"), broken})));
  EXPECT_EQ(keptLine(), "启动驱动: 保留 1 个表 [B], 重建 0 个 [], 关闭 1 个 [C], 新建 0 个 []");
  ASSERT_FALSE(d.Start(common::Context(), app, instance({table("B"), table("C")})));
  EXPECT_EQ(keptLine(), "启动驱动: 保留 1 个表 [B], 重建 0 个 [], 关闭 0 个 [], 新建 1 个 [C]");

  ASSERT_TRUE(d.Start(common::Context(), app, "{not json"));
  EXPECT_EQ(d.ClientCountForTest(), 0u);
  EXPECT_EQ(logs.count("停止驱动: 所有客户端连接已关闭"), 1u);
  ASSERT_FALSE(d.Start(common::Context(), app, instance({table("B")})));
  EXPECT_EQ(keptLine(), "启动驱动: 保留 0 个表 [], 重建 0 个 [], 关闭 0 个 [], 新建 1 个 [B]");
  ASSERT_FALSE(d.Start(common::Context(), app, R"({"tables":[]})"));
  EXPECT_EQ(d.ClientCountForTest(), 0u);
  EXPECT_EQ(logs.count("停止驱动: 所有客户端连接已关闭"), 2u);
}

// A start that a later one supersedes ends the scope of the clients it made: the next start does not
// keep them, though their tables did not change.
TEST_F(KeepTest, ClientsOfASupersededStartAreRebuilt) {
  TestServer server;
  auto& d = makeDriver();
  const std::string cfg =
      instance({tableJson({.id = "A", .url = server.url()}), tableJson({.id = "B", .url = server.url()})});
  ASSERT_FALSE(d.Start(common::Context(), app, instance({tableJson({.id = "A", .url = server.url()})})));
  std::stop_source superseded;
  superseded.request_stop();
  (void)d.Start(common::Context().WithCancel(superseded.get_token()), app, cfg);
  ASSERT_FALSE(d.Start(common::Context(), app, cfg));
  EXPECT_EQ(keptLine(), "启动驱动: 保留 1 个表 [A], 重建 1 个 [B], 关闭 0 个 [], 新建 0 个 []");
  auto b = d.ClientForTest("B");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Ended());
}

// Starts that keep some tables and rebuild others, stops and commands, all at once.
TEST_F(KeepTest, StartStopAndRunMayOverlap) {
  TestServer server;
  auto& d = makeDriver();
  const std::string a = tableJson({.id = "t1", .url = server.url()});
  const std::string configs[2] = {instance({a, tableJson({.id = "t2", .url = server.url()})}),
                                  instance({a, tableJson({.id = "t2", .url = server.url() + "?v=2"})})};
  std::atomic<bool> go{true};
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    for (int i = 0; i < 30; ++i) (void)d.Start(common::Context(), app, configs[i % 3 == 0]);  // racing: either outcome
  });
  ts.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      EXPECT_FALSE(d.Stop(common::Context(), app));
      std::this_thread::sleep_for(1ms);
    }
  });
  for (const char* table : {"t1", "t2"})
    ts.emplace_back([&, table] {
      while (go) (void)d.Run(common::Context(), app, commandRequest(table, "d1", kTextCommand));  // racing
    });
  ts[0].join();
  ts[1].join();
  go = false;
  for (size_t i = 2; i < ts.size(); ++i) ts[i].join();
  // After the race, a start keeps what the last one built and serves commands.
  ASSERT_FALSE(d.Start(common::Context(), app, configs[0]));
  ASSERT_FALSE(d.Start(common::Context(), app, configs[0]));
  EXPECT_EQ(keptLine(), "启动驱动: 保留 2 个表 [t1 t2], 重建 0 个 [], 关闭 0 个 [], 新建 0 个 []");
  EXPECT_FALSE(d.Stop(common::Context(), app));
  EXPECT_EQ(d.ClientCountForTest(), 0u);
}

}  // namespace
}  // namespace drvtest
