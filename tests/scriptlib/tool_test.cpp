// The offline script runner, run as a separate process; also covers the start-up errors of the
// package files, which need a fresh process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Run {
  int status;
  std::string out;
};

// Runs a shell command line and collects its standard output (and standard error, when asked).
Run run(const std::string& cmd) {
  Run r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("WSDRIVER_BIN");
    ASSERT_NE(bin, nullptr) << "WSDRIVER_BIN not set";
    tool = std::string(bin) + "/wsdriver-script";
    dir = fs::temp_directory_path() / ("wsdriver-script-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string file(const std::string& name, const std::string& text) {
    auto p = dir / name;
    std::ofstream(p) << text;
    return p.string();
  }
  // Runs the tool with `args` (and the environment settings `env`, "NAME=value ..."); standard error
  // goes to `err`.
  ::Run tool2(const std::string& args, std::string& err, const std::string& env = "") {
    auto errFile = dir / "stderr.txt";
    ::Run r = run(env + " " + tool + " " + args + " 2>" + errFile.string());
    std::ifstream in(errFile);
    err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
  }
  // A copy of the installed package folder (bundles, set-up script, snapshot) named `name`.
  fs::path copyPackages(const std::string& name) {
    fs::path to = dir / name;
    fs::create_directories(to);
    for (auto& e : fs::directory_iterator(installedPackages())) fs::copy_file(e.path(), to / e.path().filename());
    return to;
  }
  static fs::path installedPackages() {
    return fs::path(std::getenv("WSDRIVER_BIN")).parent_path() / "share" / "wsdriver" / "packages";
  }
  std::string tool;
  fs::path dir;
};

// `out` without the log lines, which a process that makes its own snapshot starts with.
std::string withoutLogLines(const std::string& out) {
  std::string kept;
  for (size_t at = 0; at < out.size();) {
    size_t end = std::min(out.find('\n', at), out.size() - 1) + 1;
    if (out.compare(at, 5, "time=") != 0) kept.append(out, at, end - at);
    at = end;
  }
  return kept;
}

TEST_F(ToolTest, ParseCommandTimerConnection) {
  auto parse = file("parse.js", R"JS(function handler(client, data) {
    client.send({messageType: 2, data: Buffer.from([1, 2])});
    return [{id: 'd1', time: 5, values: {v: data.readUInt16BE(0)}}, {id: 'd2', time: 6, values: {s: data.toString()}}];
  })JS");
  auto r = run(tool + " parse " + parse + " --hex '00 0a' --text hi 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "send: type=2 hex=0102 text=\"\\u0001\\u0002\"\n"
            "{\"id\":\"d1\",\"time\":5,\"values\":{\"v\":10}}\n"
            "{\"id\":\"d2\",\"time\":6,\"values\":{\"s\":\"\\u0000\\n\"}}\n"
            "send: type=2 hex=0102 text=\"\\u0001\\u0002\"\n"
            "{\"id\":\"d1\",\"time\":5,\"values\":{\"v\":26729}}\n"
            "{\"id\":\"d2\",\"time\":6,\"values\":{\"s\":\"hi\"}}\n");

  auto cmd = file("cmd.js", R"JS(function handler(client, serialNo, table, deviceId, command) {
    return Buffer.from(serialNo + table + deviceId + command.ops[0].value);
  })JS");
  r = run(tool + " command " + cmd + " --command '{\"ops\":[{\"value\":\"on\"}]}' --serial s1 --table t1 --device c1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "messageType: -1\nhex: 7331743163316f6e\ntext: \"s1t1c1on\"\n"
            "frame: error: 不支持的消息类型, 只支持发送 '文本消息(值: 1)' 和 '二进制消息(值: 2)'\n");

  auto bad = file("bad.js", "function handler() { return 5; }");
  r = run(tool + " command " + bad + " --command '{}' 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "不支持的返回值类型, 只支持返回 字节数组 或 包含 messageType 和 data 字段的对象\n");

  auto timer = file("timer.js", "function handler(client, ids) { client.send(ids.join(',')); }");
  r = run(tool + " timer " + timer + " --devices a,b");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "send: type=1 hex=612c62 text=\"a,b\"\n");

  auto conn = file("conn.js", "function handler(client, state) { if (state) throw new Error('no'); }");
  r = run(tool + " connection " + conn + " --state true 2>&1");
  EXPECT_EQ(r.status, 1);
  // The driver's text, then the file that "handler" stands for.
  EXPECT_EQ(r.out, "Error: no at handler (handler:1:52)\n  (handler is " + conn + ")\n");
  r = run(tool + " connection " + conn + " --state false");
  EXPECT_EQ(r.status, 0);

  r = run(tool + " parse " + file("nohandler.js", "var x = 1") + " --text a 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "未找到 handler 函数\n");
}

TEST_F(ToolTest, ParseWithDevicesGivesThePointsAndPayloadsOfTheDriver) {
  auto parse = file("parse.js", R"JS(function handler(client, data) {
    var t = data.toString();
    if (t === 'ghost') return [{id: 'ghost', time: 6, values: {temp: 1}}];
    if (t === 'throw') throw new Error('bad frame');
    return [{id: ' c1 ', time: 5, values: {temp: 21, hum: 40.5, extra: 1}},
            {id: 'ghost', time: 6, values: {temp: 1}},
            {id: 'c2', time: 7, values: {extra: 2}},
            {id: 'd3', time: 8, values: {hum: Buffer.from([1, 2])}}];
  })JS");
  std::string err;
  auto r = tool2("parse " + parse + " --table t1 --devices c1=dev-1,c2=dev-2,d3 --tags temp,hum --text ok", err);
  EXPECT_EQ(r.status, 0) << err;
  // The records as the script gave them, then one point (record and payload) per known device with
  // values of its data points; the custom id is trimmed, a bare device id is its own custom id. A
  // Buffer value reaches the point as its base64 text, as in the driver.
  EXPECT_EQ(
      r.out,
      "{\"id\":\" c1 \",\"time\":5,\"values\":{\"extra\":1,\"hum\":40.5,\"temp\":21}}\n"
      "{\"id\":\"ghost\",\"time\":6,\"values\":{\"temp\":1}}\n"
      "{\"id\":\"c2\",\"time\":7,\"values\":{\"extra\":2}}\n"
      "{\"id\":\"d3\",\"time\":8,\"values\":{\"hum\":\"AQI=\"}}\n"
      "point: {\"table\":\"t1\",\"id\":\"dev-1\",\"cid\":\"\",\"fields\":["
      "{\"tag\":{\"id\":\"temp\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null,\"range\":null},"
      "\"value\":21},"
      "{\"tag\":{\"id\":\"hum\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null,\"range\":null},"
      "\"value\":40.5}],"
      "\"time\":5,\"fieldTypes\":{}}\n"
      "publish: [data default t1 dev-1] "
      "{\"id\":\"dev-1\",\"cid\":\"\",\"source\":\"device\",\"fields\":{\"hum\":40.5,\"temp\":21},"
      "\"time\":5,\"fieldTypes\":{}}\n"
      "point: {\"table\":\"t1\",\"id\":\"d3\",\"cid\":\"\",\"fields\":["
      "{\"tag\":{\"id\":\"hum\",\"name\":\"\",\"tagValue\":null,\"fixed\":null,\"mod\":null,\"range\":null},"
      "\"value\":\"AQI=\"}],\"time\":8,\"fieldTypes\":{}}\n"
      "publish: [data default t1 d3] {\"id\":\"d3\",\"cid\":\"\",\"source\":\"device\",\"fields\":{\"hum\":\"AQI=\"},"
      "\"time\":8,\"fieldTypes\":{}}\n");
  EXPECT_NE(err.find("level=WARN msg=\"数据处理: 表=t1,地址=127.0.0.1:0. 未在表中找到自定义标识为 'ghost' 的设备, "
                     "{ID:ghost Time:6 Values:map[temp:1]}\""),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("level=WARN msg=\"数据处理: 表=t1,设备=dev-2. 未从 values 字段中解析出有效的数据点, "
                     "{ID:c2 Time:7 Values:map[extra:2]}\""),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("level=ERROR"), std::string::npos) << err;

  // A frame none of whose records becomes a point, and a script failure, fail as the driver's receive
  // loop reports them; the later frames still run and the exit status tells.
  r = tool2("parse " + parse + " --table t1 --devices c1=dev-1 --tags temp --text ghost --text throw --text ok", err);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      err.find("level=ERROR msg=\"接收数据: 表=t1,地址=127.0.0.1:0. 脚本处理数据包失败, data = [103 104 111 115 116], "
               "返回结果全部解析失败, tableId = t1, results = [{ID:ghost Time:6 Values:map[temp:1]}]\""),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("level=WARN msg=\"数据处理: 表=t1,地址=127.0.0.1:0. 执行数据处理脚本失败, Error: bad frame"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("脚本处理数据包失败, data = [116 104 114 111 119], 执行数据处理脚本失败, Error: bad frame"),
            std::string::npos)
      << err;
  EXPECT_NE(r.out.find("publish: [data default t1 dev-1] "
                       "{\"id\":\"dev-1\",\"cid\":\"\",\"source\":\"device\",\"fields\":{\"temp\":21}"),
            std::string::npos)
      << r.out;

  // Devices without data points: every record is refused.
  r = tool2("parse " + parse + " --devices c1=dev-1 --text ok", err);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(err.find("数据处理: 表=table,设备=dev-1. 设备未定义数据点"), std::string::npos) << err;
  EXPECT_EQ(r.out.find("point:"), std::string::npos) << r.out;

  r = tool2("parse " + parse + " --devices =x --text ok", err);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(err, "invalid --devices entry '=x' (customId=deviceId)\n");
  r = tool2("parse " + parse + " --tags a --text ok", err);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(err, "--tags needs --devices\n");
}

// A result that refers back to itself ends that frame with the error the driver logs, and the tool
// goes on and ends.
TEST_F(ToolTest, ParseOfACyclicResultEnds) {
  auto parse = file("parse.js", R"JS(function handler(client, data) {
    if (data.toString() === 'ok') return [{id: 'c1', values: {temp: 1}}];
    var o = {}; o.a = o; o.b = o;
    return [{id: 'c1', values: {temp: o}}];
  })JS");
  std::string err;
  auto r = tool2("parse " + parse + " --text cyc", err);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(err, "json: unsupported value: encountered a cycle via $[0].values.temp.a\n");
  r = tool2("parse " + parse + " --table t1 --devices c1=dev-1 --tags temp --text cyc --text ok", err);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(err.find("数据处理脚本返回结果不是个有效的对象, 结果为 [map[id:c1 values:map[temp:map[a:<cycle> "
                     "b:<cycle>]]]], unable to marshal src: json: unsupported value: encountered a cycle via "
                     "$[0].values.temp.a"),
            std::string::npos)
      << err;
  EXPECT_NE(r.out.find("publish: [data default t1 dev-1]"), std::string::npos) << r.out;
}

TEST_F(ToolTest, ParseWithAnInstanceTable) {
  // Two tables; t1 has scaling, rounding and range rules, and its own parse script. Device d2 overrides
  // temp with a plain tag and has no custom id (its id stands in).
  auto instance = file("instance.json", R"JSON({
    "id": "i1", "name": "n", "driverType": "websocket",
    "tables": [
      {"id": "t0", "project": "p0", "device": {"tags": [{"id": "x"}], "settings": {}}, "devices": [{"id": "a"}]},
      {"id": "t1", "project": "p1",
       "device": {
         "tags": [
           {"id": "temp", "tagValue": {"minRaw": 0, "maxRaw": 4000, "minValue": 0, "maxValue": 40}, "fixed": 1},
           {"id": "hum", "fixed": 0, "range": {"minValue": 0, "maxValue": 100, "active": "boundary"}},
           {"id": "status"}],
         "settings": {
           "address": "ws://127.0.0.1:1/x",
           "parseHandler": "function handler(client, data) { return JSON.parse(data.toString()); }",
           "connectionHandler": "function handler() {}",
           "commandHandler": "function handler() {}"}},
       "devices": [
         {"id": "d1", "device": {"settings": {"customID": "dev1"}}},
         {"id": "d2", "device": {"tags": [{"id": "temp"}], "settings": {"customID": " "}}}]}]})JSON");
  const std::string frame =
      R"('[{"id":"dev1","time":9,"values":{"temp":2012,"hum":141.5,"status":"ok"}},)"
      R"({"id":"d2","time":9,"values":{"temp":2012,"hum":-3}},{"id":"d1","time":9,"values":{"temp":1}}]')";
  std::string err;
  for (const std::string script : {"- ", ""}) {
    auto r = tool2("parse " + script + "--instance " + instance + " --table t1 --text " + frame, err);
    EXPECT_EQ(r.status, 0) << err;
    std::string publishes;
    for (size_t at = r.out.find("publish: "); at != std::string::npos; at = r.out.find("publish: ", at + 1))
      publishes += r.out.substr(at, r.out.find('\n', at) + 1 - at);
    EXPECT_EQ(publishes,
              "publish: [data default t1 d1] {\"id\":\"d1\",\"cid\":\"\",\"source\":\"device\","
              "\"fields\":{\"hum\":100,\"status\":\"ok\",\"temp\":20.1},\"time\":9,\"fieldTypes\":{}}\n"
              "publish: [data default t1 d2] {\"id\":\"d2\",\"cid\":\"\",\"source\":\"device\","
              "\"fields\":{\"hum\":0,\"temp\":2012},\"time\":9,\"fieldTypes\":{}}\n")
        << r.out;
    EXPECT_NE(err.find("未在表中找到自定义标识为 'd1' 的设备"), std::string::npos) << err;
    EXPECT_EQ(err.find("配置不正确"), std::string::npos) << err;
  }

  // A script file replaces the table's own; --project replaces the host's project in the topic.
  auto other = file("other.js", "function handler() { return [{id: 'dev1', time: 1, values: {status: 'x'}}]; }");
  auto r = tool2("parse " + other + " --instance " + instance + " --table t1 --project p9 --hex 00", err);
  EXPECT_EQ(r.status, 0) << err;
  EXPECT_NE(
      r.out.find(
          "publish: [data p9 t1 d1] {\"id\":\"d1\",\"cid\":\"\",\"source\":\"device\",\"fields\":{\"status\":\"x\"}"),
      std::string::npos)
      << r.out;

  // A table the driver would not start is refused: the driver's line, then a hint, exit status 1.
  auto noConnection = file("noconn.json", R"JSON({"tables": [{"id": "t3", "device": {"settings": {
      "address": "ws://127.0.0.1:1/x", "parseHandler": "function handler() { return []; }",
      "commandHandler": "function handler() {}"}}, "devices": [{"id": "a"}]}]})JSON");
  const std::tuple<std::string, std::string, std::string> unstarted[] = {
      {"parse " + other + " --instance " + instance + " --table t0 --hex 00",
       "启动驱动: 表 't0' 配置不正确, 未定义服务器地址",
       "未定义服务器地址 (hint: table 't0' has no address in " + instance},
      {"parse - --instance " + noConnection + " --hex 00", "启动驱动: 表 't3' 配置不正确, 未定义连接处理处理脚本",
       "未定义连接处理处理脚本 (hint: table 't3' has no connectionHandler in " + noConnection},
      {"command --instance " + noConnection + " --command x", "配置不正确, 未定义连接处理处理脚本",
       "(hint: table 't3'"},
  };
  for (const auto& [args, line, hint] : unstarted) {
    r = tool2(args, err);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_NE(err.find(hint), std::string::npos) << err;
  }

  const std::pair<std::string, std::string> refusals[] = {
      {"parse - --instance " + instance + " --hex 00", instance + " has 2 tables; choose one with --table (t0, t1)\n"},
      {"parse - --instance " + instance + " --table t9 --hex 00",
       "no table 't9' in " + instance + " (tables: t0, t1)\n"},
      {"parse - --instance " + instance + " --table t1 --devices a --hex 00",
       "--instance takes the devices and tags from the table: no --devices or --tags\n"},
      {"parse - --hex 00", "wsdriver-script parse needs a SCRIPT\n"},
      {"parse - --instance " + file("bad.json", "{\"tables\": 1}") + " --hex 00", ""},
  };
  for (const auto& [args, want] : refusals) {
    r = tool2(args, err);
    EXPECT_EQ(r.status, 1) << args;
    if (want.empty())
      EXPECT_TRUE(err.starts_with("解析驱动配置失败, ")) << err;
    else
      EXPECT_EQ(err, want) << args;
  }
}

TEST_F(ToolTest, CommandFrameType) {
  auto cmd = file("cmd.js", R"JS(function handler(client, serialNo, table, deviceId, command) {
    if (command.name === 'text') return {messageType: 1, data: Buffer.from('t')};
    if (command.name === 'binary') return {messageType: 2, data: Buffer.from('b')};
    return Buffer.from('x');
  })JS");
  const std::pair<std::string, std::string> cases[] = {
      // The script's own type wins over the op's; without one the op's type is taken.
      {R"({"name": "none", "ops": [{"messageType": 1}]})", "frame: text (1)"},
      {R"({"name": "none", "ops": [{"messageType": 2}]})", "frame: binary (2)"},
      {R"({"name": "binary", "ops": [{"messageType": 1}]})", "frame: binary (2)"},
      {R"({"name": "text", "ops": [{"messageType": 2}]})", "frame: text (1)"},
      // The op's type is checked first: a script's valid type does not save the command.
      {R"({"name": "text", "ops": [{"messageType": 3}]})",
       "frame: error: 不支持的消息类型, 只支持发送 '文本消息(值: 1)' 和 '二进制消息(值: 2)'"},
      {R"({"name": "none", "ops": []})", "frame: error: 执行指令失败, index out of range [0] with length 0"},
  };
  for (const auto& [command, want] : cases) {
    auto r = run(tool + " command " + cmd + " --command '" + command + "' 2>/dev/null");
    // A command the driver would refuse fails the run.
    EXPECT_EQ(r.status, want.starts_with("frame: error") ? 1 : 0) << command;
    EXPECT_NE(r.out.find("\n" + want + "\n"), std::string::npos) << command << "\n" << r.out;
  }
}

TEST_F(ToolTest, PackageFilesAreCheckedAtStart) {
  auto script = file("p.js", "function handler() { return []; }");
  auto r = run(tool + " parse " + script + " --text a --packages " + (dir / "none").string() + " 2>&1");
  EXPECT_EQ(r.status, 1);
  std::string missing = (dir / "none" / "bcd.js").string();
  EXPECT_EQ(r.out, "read " + missing + " err,open " + missing + ": no such file or directory\n");

  // A copy of the installed bundles with one of them broken.
  fs::path pk = copyPackages("pk");
  std::ofstream(pk / "moment.js", std::ios::trunc) << "var moment = (function ( {";
  r = run(tool + " parse " + script + " --text a --packages " + pk.string() + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(withoutLogLines(r.out).starts_with("compile " + (pk / "moment.js").string() + " err,SyntaxError: "))
      << r.out;

  // A package that throws while it runs makes every runtime fail with code 100040002's text.
  std::ofstream(pk / "moment.js", std::ios::trunc) << "throw new Error('broken package');";
  r = run(tool + " parse " + script + " --text a --packages " + pk.string() + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(withoutLogLines(r.out).starts_with("Error: broken package at " + (pk / "moment.js").string())) << r.out;
}

// The set-up script must return the values of the snapshot's data slots by their names; making the
// snapshot fails otherwise, at build time and in the process alike.
TEST_F(ToolTest, SetUpScriptIsCheckedWhenTheSnapshotIsMade) {
  auto script = file("p.js", "function handler() { return []; }");
  fs::path pk = copyPackages("pk");
  std::ifstream in(pk / "setup.js");
  const std::string setup{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string slots = "{util, console, makeState, noop, setLimit, instantiate, objectKeys}";
  const std::string setupPath = (pk / "setup.js").string();
  auto renamed = setup;
  renamed.replace(renamed.find("instantiate: instantiate"), 24, "instantiated: instantiate");
  struct Case {
    std::string source, want;
  } cases[] = {
      {renamed,
       "the set-up script " + setupPath +
           " returned {util, console, makeState, noop, setLimit, instantiated, objectKeys}, not an object of the data "
           "slots " +
           slots},
      {"(function () { return [1, 2]; })", "the set-up script " + setupPath +
                                               " returned [1 2], not an object of the "
                                               "data slots " +
                                               slots},
      {"5", "the set-up script " + setupPath + " is not a function"},
      {"(function (", "compile " + setupPath + " err,SyntaxError: Unexpected end of input at undefined:1:12"},
  };
  fs::path maker = fs::path(std::getenv("WSDRIVER_BIN")) / "wsdriver-script-snapshot";
  for (const auto& c : cases) {
    std::ofstream(pk / "setup.js", std::ios::trunc) << c.source;
    auto r = run(tool + " parse " + script + " --text a --packages " + pk.string() + " 2>&1");
    EXPECT_EQ(r.status, 1) << c.source;
    EXPECT_EQ(withoutLogLines(r.out), c.want + "\n");
    // The build's snapshot maker (sanitizer builds have none).
    if (fs::exists(maker)) {
      r = run(maker.string() + " " + pk.string() + " " + (dir / "snapshot.bin").string() + " 2>&1");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "snapshot: " + c.want + "\n");
    }
  }
}

// A snapshot file made for another process (other V8 flags, another reference table, a stale or
// foreign file) is not used: the process makes the snapshot itself, says so in one line, and the
// scripts run as before.
TEST_F(ToolTest, SnapshotFileIsUsedOnlyWhenItsHeaderFits) {
  if (!fs::exists(installedPackages() / "snapshot.bin")) GTEST_SKIP() << "this build makes no snapshot file";
  auto script = file("p.js", R"JS(function handler(c, data) {
    return [{id: 'd', values: {n: lodash.sum([1, 2]), s: data.toString(), y: moment.utc(0).year()}}];
  })JS");
  fs::path pk = copyPackages("pk");
  const fs::path snapshot = pk / "snapshot.bin";
  std::ifstream in(snapshot, std::ios::binary);
  const std::string original{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t flagsAt = original.find("\nflags ") + 7;
  const std::string flags = original.substr(flagsAt, original.find('\n', flagsAt) - flagsAt);
  // The file with the value of one header line replaced.
  auto withField = [&](const std::string& name, const std::string& value) {
    std::string f = original;
    size_t at = f.find("\n" + name + " ") + name.size() + 2;
    return f.replace(at, f.find('\n', at) - at, value);
  };
  struct Case {
    std::string file;  // the snapshot file's contents; empty: no file
    std::string flags;
    std::string why;  // empty: the file is used
  } cases[] = {
      {original, "", ""},
      {"", "", "no such file or directory"},
      {original, "--stack-size=900",
       "other V8 flags: snapshot [" + flags + "], this process [" + flags + " --stack-size=900]"},
      {withField("refs", "5 0000000000000000"), "", "other external references: snapshot [5 0000000000000000]"},
      {withField("packages", "9 0000000000000000"), "", "other package list: snapshot [9 0000000000000000]"},
      {withField("slots", "6 0000000000000000"), "", "other data slots: snapshot [6 0000000000000000]"},
      {withField("v8", "9.0"), "", "other V8 version: snapshot [9.0]"},
      {"WSDRIVER-SCRIPT-SNAPSHOT 1\nv8 x\n\nblob", "", "snapshot format 1, this process reads format 2"},
      {"not a snapshot", "", "not a script snapshot file"},
  };
  for (const auto& c : cases) {
    fs::remove(snapshot);
    if (!c.file.empty()) std::ofstream(snapshot, std::ios::binary) << c.file;
    std::string err;
    auto r = tool2("parse " + script + " --text a --packages " + pk.string(), err,
                   c.flags.empty() ? "" : "WSDRIVER_V8_FLAGS=" + c.flags);
    EXPECT_EQ(r.status, 0) << c.why;
    EXPECT_EQ(r.out, "{\"id\":\"d\",\"values\":{\"n\":3,\"s\":\"a\",\"y\":1970}}\n") << c.why;
    if (c.why.empty()) {
      EXPECT_EQ(err, "");
    } else {
      std::string line = "level=WARN msg=\"script snapshot " + snapshot.string() + " not used (" + c.why;
      EXPECT_NE(err.find(line), std::string::npos) << err;
      EXPECT_TRUE(err.ends_with("): making it in this process instead\"\n")) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
}

TEST_F(ToolTest, HelpExplainsWithAnExample) {
  auto r = run(tool + " --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("wsdriver-script parse SCRIPT"), std::string::npos);
  EXPECT_NE(r.out.find("Examples:"), std::string::npos);
  EXPECT_NE(r.out.find("wsdriver-script parse parse.js --hex '00 fa' --devices dev1=d-001,dev2=d-002 --tags temp,hum"),
            std::string::npos);
  EXPECT_NE(r.out.find("wsdriver-script parse - --instance examples/demo/instance.json --table sensors"),
            std::string::npos);
  EXPECT_EQ(run(tool + " 2>/dev/null").status, 1);
}

}  // namespace
