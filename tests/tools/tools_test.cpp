// Instance files with script files, the help texts of the tools, and `wsdriver-script watch` against
// a real WebSocket device server (the binary example's pump gateway).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/json.h"
#include "instance_file.h"
#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::readFile;

namespace {

// Gives an empty string for an unset variable, because building a std::string from the null
// pointer that getenv returns then is undefined.
std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

struct Run {
  int status;
  std::string out;
};

// Runs a shell command and collects standard output and standard error as one text. The status is
// -1 when popen fails or a signal ended the command, a value that no exit status (0 to 255) can
// take.
Run run(const std::string& cmd) {
  Run r{-1, {}};
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  // Reads to the end of the output before pclose: closing the pipe while the tool still writes
  // could end it with SIGPIPE and change the status under test.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A new temporary folder that is deleted with its contents when the object goes, so the paths it
// hands out are good only during the test that owns it.
class Dir {
 public:
  Dir() {
    // A writable array, because mkdtemp puts the final name in place of the X characters.
    char tmpl[] = "/tmp/wsdriver-tools-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(path_); }
  fs::path file(const std::string& name, const std::string& text) const {
    // Makes the folders a name asks for, so "scripts/parse.js" works in an empty directory.
    fs::create_directories((path_ / name).parent_path());
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before its path is returned. An existing file of that name is replaced, which the loop over
    // the refusal cases relies on for instance.json.
    std::ofstream(path_ / name) << text;
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The parse script of a table of an inlined instance text.
std::string setting(const std::string& inlined, const std::string& key, int timer = -1) {
  auto v = common::json::Parse(inlined);
  if (v.err) return "unreadable: " + v.err.Text();
  const auto& settings =
      v.value.AsMap().at("tables").AsList().at(0).AsMap().at("device").AsMap().at("settings").AsMap();
  if (timer >= 0) return settings.at("timers").AsList().at(timer).AsMap().at("script").AsString();
  return settings.at(key).AsString();
}

}  // namespace

TEST(InstanceFile, ScriptFilesAreInlinedRelativeToTheInstance) {
  Dir d;
  // Quotes, backslashes, line breaks and non-ASCII text survive as the script's exact text.
  const std::string parse = "function handler(client, data) {\n\treturn [{id: \"a\\\\b\", values: {t: '温度'}}];\n}\n";
  d.file("scripts/parse.js", parse);
  d.file("scripts/timer.js", "function handler(client, ids) {}\n");
  const std::string text = R"({"tables": [{"id": "t", "device": {"settings": {
      "address": "ws://x", "ParseHandler" : { "$file" : "scripts/parse.js" },
      "commandHandler": "function handler() {}",
      "timers": [{"enabled": true, "script": {"$file": "scripts/timer.js"}}]}}}]})";
  auto path = d.file("instance.json", text);
  // The tools are run from anywhere: paths are relative to the instance file.
  auto r = tools::ReadInstanceFile(path.string());
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(setting(r.value, "ParseHandler"), parse);
  EXPECT_EQ(setting(r.value, "", 0), "function handler(client, ids) {}\n");
  EXPECT_EQ(setting(r.value, "commandHandler"), "function handler() {}");
  EXPECT_EQ(r.value.find("$file"), std::string::npos);

  // An instance without files is left byte for byte.
  const std::string plain = "{\"tables\": [ {\"id\":\"t\", \"x\": 1.10} ]}\n";
  auto p = tools::ReadInstanceFile(d.file("plain.json", plain).string());
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.value, plain);
}

TEST(InstanceFile, RefusesWhatItCannotInline) {
  Dir d;
  struct Case {
    std::string settings, error;
  } cases[] = {
      {R"("parseHandler": {"$file": "missing.js"})", "parseHandler names missing.js, which cannot be read (" +
                                                         (d.path() / "missing.js").string() +
                                                         ": No such file or directory)"},
      {R"("connectionHandler": {"$file": "."})", "connectionHandler names ., which cannot be read"},
      {R"("commandHandler": {"$file": ""})", "commandHandler: \"$file\" must name a script file"},
      {R"("address": {"$file": "a.txt"})",
       "\"$file\" is only taken for connectionHandler, parseHandler, "
       "commandHandler and a timer's script"},
  };
  for (const auto& c : cases) {
    auto path = d.file("instance.json", R"({"tables": [{"device": {"settings": {)" + c.settings + "}}}]}");
    auto r = tools::ReadInstanceFile(path.string());
    EXPECT_NE(r.err.Text().find(path.string() + ": "), std::string::npos) << r.err.Text();
    EXPECT_NE(r.err.Text().find(c.error), std::string::npos) << r.err.Text();
  }
  EXPECT_EQ(tools::ReadInstanceFile((d.path() / "none.json").string()).err.Text(),
            "cannot read " + (d.path() / "none.json").string() + ": No such file or directory");
}

// The test helper's Wait() returns once the output is complete, not merely once the program is
// reaped: here the last line is written after the program itself has exited, by its own child.
TEST(ProcessHelper, WaitReturnsWithTheWholeOutput) {
  Process p;
  ASSERT_TRUE(p.Start({"/bin/sh", "-c", "(sleep 0.3; echo late) & echo early"}));
  EXPECT_EQ(p.Wait(10s), 0);
  EXPECT_EQ(p.Output(), "early\nlate\n");
}

TEST(InstanceFile, TheSimulatorReportsAScriptFileItCannotRead) {
  const fs::path bin = env("WSDRIVER_BIN");
  Dir d;
  auto path = d.file("instance.json", R"({"tables": [{"device": {"settings": {"parseHandler": {"$file": "p.js"}}}}]})");
  Process sim;
  ASSERT_TRUE(sim.Start({(bin / "wsdriver-sim").string(), "--listen", "127.0.0.1:0"}, {},
                        "start " + path.string() + "\nquit\n"));
  // The failed start is reported as an error line and does not end the simulator: quit still leads
  // to status 0.
  EXPECT_EQ(sim.Wait(30s), 0);
  EXPECT_NE(sim.Output().find(R"({"type":"error","error":")" + path.string() +
                              ": parseHandler names p.js, which cannot be read"),
            std::string::npos)
      << sim.Output();
}

// Every example file that the help texts name exists, and so does the reference they point to.
TEST(Help, NamesRealExampleFiles) {
  const fs::path bin = env("WSDRIVER_BIN"), root = env("WSDRIVER_ROOT");
  for (const char* tool : {"wsdriver-script", "wsdriver-sim"}) {
    auto r = run((bin / tool).string() + " --help");
    EXPECT_EQ(r.status, 0) << tool;
    // A set, so that a file named several times is checked once and the count below is of
    // different names.
    std::set<std::string> named;
    // The last character may be neither a dot nor a slash, so punctuation after a path is left
    // out: "docs/scripts.md." yields docs/scripts.md.
    static const std::regex path(R"((?:examples|docs)/[A-Za-z0-9_./-]*[A-Za-z0-9_])");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), path); it != std::sregex_iterator(); ++it)
      named.insert(it->str());
    // Without a lower bound the test would pass on a help text in which the pattern finds nothing.
    EXPECT_GE(named.size(), 2u) << tool << " names no example file";
    for (const auto& p : named) EXPECT_TRUE(fs::exists(root / p)) << tool << " --help names " << p;
  }
}

// watch connects as the driver does (URL parameters, headers, timers) and prints each frame, its
// records, points and payloads; Ctrl-C ends it with status 0.
TEST(Watch, PrintsWhatEveryFrameOfALiveServerBecomes) {
  const fs::path bin = env("WSDRIVER_BIN"), root = env("WSDRIVER_ROOT");
  Process gateway;
  ASSERT_TRUE(gateway.Start({(bin / "wsdriver-modbus").string(), "--port", "0"}));
  auto listening = gateway.WaitFor("listening on", 10s);
  ASSERT_TRUE(listening) << gateway.Output();
  const std::string port = listening->substr(listening->rfind(':') + 1);

  Dir d;
  const fs::path rec = d.path() / "pumps.rec";
  Process watch;
  ASSERT_TRUE(watch.Start({(bin / "wsdriver-script").string(), "watch", "--instance",
                           (root / "examples/modbus/instance.json").string(), "--address",
                           "ws://127.0.0.1:" + port + "/modbus", "--record", rec.string()}));
  // The timer polls both units; their replies become points of pump-1 and pump-2.
  auto pub = watch.WaitFor("publish: [data default pumps pump-1]", 30s);
  ASSERT_TRUE(pub) << watch.Output() << gateway.Output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*pub, m, std::regex(R"("fields":(\{[^}]*\}))"))) << *pub;
  EXPECT_EQ(m[1].str(), R"({"alarm":0,"energy":1234.56,"name":"一号泵","running":1,"temp":23.5})");
  ASSERT_TRUE(watch.WaitFor("publish: [data default pumps pump-2]", 30s)) << watch.Output();
  EXPECT_TRUE(watch.WaitFor("frame: 29 bytes hex=010318", 1s)) << watch.Output();
  EXPECT_TRUE(watch.WaitFor(R"({"id":"2","time":)", 1s)) << watch.Output();
  EXPECT_TRUE(
      watch.WaitFor(R"("values":{"alarm":true,"energy":987654,"name":"二号泵","running":false,"temp":-4.2}})", 1s))
      << watch.Output();
  // The upgrade request carried the table's parameter and header; the timer's requests arrived.
  EXPECT_TRUE(gateway.WaitFor("gateway connected: /modbus?gateway=gw-1 x-gateway-key=demo-key", 1s))
      << gateway.Output();
  EXPECT_TRUE(gateway.WaitFor("request 01 03 00 00 00 0c 45 cf", 1s)) << gateway.Output();

  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(30s), 0) << watch.Output();
  EXPECT_TRUE(gateway.WaitFor("driver disconnected", 10s)) << gateway.Output();

  // The recording holds the binary frames with their times; replayed, they give the same payloads.
  const std::string recorded = readFile(rec);
  EXPECT_TRUE(std::regex_search(recorded, std::regex(R"(^\{"time":1\d{12},"type":2,"hex":"010318)"))) << recorded;
  auto replay = run((bin / "wsdriver-script").string() + " parse - --instance " +
                    (root / "examples/modbus/instance.json").string() + " --replay " + rec.string());
  EXPECT_EQ(replay.status, 0) << replay.out;
  EXPECT_NE(replay.out.find("publish: [data default pumps pump-1] "), std::string::npos) << replay.out;
  EXPECT_NE(replay.out.find(R"("fields":{"alarm":1,"energy":9876.54,"name":"二号泵","running":0,"temp":-4.2})"),
            std::string::npos)
      << replay.out;
  // A broken line is named.
  auto bad = run((bin / "wsdriver-script").string() + " parse - --instance " +
                 (root / "examples/modbus/instance.json").string() + " --replay " +
                 d.file("bad.rec", "{\"type\":2,\"hex\":\"01\"}\n{\"type\":3,\"hex\":\"01\"}\n").string());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("bad.rec:2: \"type\" is 1 (text) or 2 (binary)"), std::string::npos) << bad.out;
}

// The examples' golden tests pass from the checkout; a wrong expectation fails with the difference,
// and a case that cannot run says why.
TEST(GoldenTests, ExamplesPassAndMismatchesShowTheDifference) {
  const fs::path bin = env("WSDRIVER_BIN"), root = env("WSDRIVER_ROOT");
  const std::string tool = (bin / "wsdriver-script").string();
  auto ok = run("cd " + root.string() + " && " + tool + " test examples/demo examples/modbus");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("ok   examples/demo/tests/sensors.case.json"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("\n2 passed, 0 failed\n"), std::string::npos) << ok.out;

  Dir d;
  const std::string inst = (root / "examples/demo/instance.json").string();
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"instance": ")" + inst +
           R"(", "table": "sensors", "frames": [{"text":)"
           R"( "{\"ts\": 5, \"readings\": [{\"id\": \"dev1\", \"temp\": 2012}]}", "publish": [{"topic": "data/default/sensors/d1",
        "payload": {"id": "d1", "cid": "", "source": "device", "fields": {"temp": 20.2}, "time": 5,
        "fieldTypes": {}}}]}]})",
       "  publish:\n"
       "    [0] expected: {\"payload\":{\"cid\":\"\",\"fieldTypes\":{},\"fields\":{\"temp\":20.2},\"id\":\"d1\","
       "\"source\":\"device\",\"time\":5},\"topic\":\"data/default/sensors/d1\"}\n"
       "    [0] actual:   {\"payload\":{\"cid\":\"\",\"fieldTypes\":{},\"fields\":{\"temp\":20.1},\"id\":\"d1\","
       "\"source\":\"device\",\"time\":5},\"topic\":\"data/default/sensors/d1\"}\n"},
      {R"({"instance": ")" + inst + R"(", "table": "sensors", "frames": [{"text": "x", "errors": []}]})",
       "  errors:\n    [0] expected: (nothing)\n    [0] actual:   \"执行数据处理脚本失败, SyntaxError: Unexpected "
       "token x"},
      {R"({"instance": ")" + inst + R"(", "table": "sensors", "frames": [{"text": "pong"}]})",
       "names nothing to expect"},
      {R"({"instance": ")" + inst + R"(", "table": "nope", "frames": []})", "no table 'nope' in "},
      {R"({"instance": ")" + inst + R"(", "table": "sensors"})", "a case has \"frames\" or \"recording\""},
  };
  for (const auto& c : cases) {
    auto file = d.file("one.case.json", c.body);
    auto r = run(tool + " test " + file.string());
    EXPECT_EQ(r.status, 1) << c.body << r.out;
    EXPECT_NE(r.out.find("FAIL " + file.string()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0 passed, 1 failed"), std::string::npos) << r.out;
  }
  auto none = run(tool + " test " + (d.path() / "missing").string());
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("missing: no such file or folder"), std::string::npos) << none.out;
}

// The instance's own command definitions, by name; a device id stands for its custom id.
TEST(Commands, AnInstanceCommandByName) {
  const fs::path bin = env("WSDRIVER_BIN"), root = env("WSDRIVER_ROOT");
  const std::string base =
      (bin / "wsdriver-script").string() + " command --instance " + (root / "examples/modbus/instance.json").string();
  auto r = run(base + " --command setTarget --device pump-2");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("hex: 0206001000d7c862\n"), std::string::npos) << r.out;
  r = run(base + " --command nope");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("table 'pumps' has no command 'nope' (commands: setTarget)"), std::string::npos) << r.out;
}

TEST(Help, EveryToolTellsItsVersion) {
  const fs::path bin = env("WSDRIVER_BIN");
  for (const char* tool : {"wsdriver-script", "wsdriver-sim", "wsdriver"}) {
    auto r = run((bin / tool).string() + " --version");
    EXPECT_EQ(r.status, 0) << tool << r.out;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(std::string(tool) + R"( v\d+\.\d+\.\d+\n)"))) << r.out;
  }
}
