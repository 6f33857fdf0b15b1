// The offline script runner, run as a separate process; also covers the start-up errors of the
// package files, which need a fresh process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  std::string tool;
  fs::path dir;
};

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
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "messageType: -1\nhex: 7331743163316f6e\ntext: \"s1t1c1on\"\n");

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
  EXPECT_EQ(r.out, "Error: no at handler (handler:1:52)\n");
  r = run(tool + " connection " + conn + " --state false");
  EXPECT_EQ(r.status, 0);

  r = run(tool + " parse " + file("nohandler.js", "var x = 1") + " --text a 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "未找到 handler 函数\n");
}

TEST_F(ToolTest, PackageFilesAreCheckedAtStart) {
  auto script = file("p.js", "function handler() { return []; }");
  auto r = run(tool + " parse " + script + " --text a --packages " + (dir / "none").string() + " 2>&1");
  EXPECT_EQ(r.status, 1);
  std::string missing = (dir / "none" / "bcd.js").string();
  EXPECT_EQ(r.out, "read " + missing + " err,open " + missing + ": no such file or directory\n");

  // A copy of the installed bundles with one of them broken.
  fs::path pk = dir / "pk";
  fs::create_directories(pk);
  const char* bin = std::getenv("WSDRIVER_BIN");
  fs::path installed = fs::path(bin).parent_path() / "share" / "wsdriver" / "packages";
  for (auto& e : fs::directory_iterator(installed)) fs::copy_file(e.path(), pk / e.path().filename());
  std::ofstream(pk / "moment.js", std::ios::trunc) << "var moment = (function ( {";
  r = run(tool + " parse " + script + " --text a --packages " + pk.string() + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("compile " + (pk / "moment.js").string() + " err,SyntaxError: ")) << r.out;

  // A package that throws while it runs makes every runtime fail with code 100040002's text.
  std::ofstream(pk / "moment.js", std::ios::trunc) << "throw new Error('broken package');";
  r = run(tool + " parse " + script + " --text a --packages " + pk.string() + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("Error: broken package at " + (pk / "moment.js").string())) << r.out;
}

TEST_F(ToolTest, HelpExplainsWithAnExample) {
  auto r = run(tool + " --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("wsdriver-script parse SCRIPT"), std::string::npos);
  EXPECT_NE(r.out.find("Example:"), std::string::npos);
  EXPECT_EQ(run(tool + " 2>/dev/null").status, 1);
}

}  // namespace
