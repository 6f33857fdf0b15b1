// The script author's workbench against the real binary: the running driver's tap read by
// wsdriver-script watch --driver (no second device connection), the recording replayed offline, and
// turned into a golden test case that passes, then fails with a readable difference after a script
// change.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/e2e.h"
#include "support/mosquitto.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Process;

namespace {

using testsupport::readFile;

// Runs a tool to its end: exit status and everything it printed.
struct Ran {
  int status;
  std::string out;
};
Ran run(const std::vector<std::string>& argv, std::chrono::seconds limit = 60s) {
  Process p;
  if (!p.Start(argv)) return {-1, "cannot start " + argv[0]};
  int st = p.Wait(limit);
  if (st == -1) p.Signal(SIGKILL), p.Wait();
  return {st, p.Output()};
}

}  // namespace

TEST(WorkbenchEndToEnd, WatchTheRunningDriverRecordReplayAndTurnTheRecordingIntoAGoldenTest) {
  const fs::path bin = testsupport::BinDir();
  ASSERT_FALSE(bin.empty());
  testsupport::TempDir tmp{"wsdriver-workbench-e2e"};

  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Process devices;
  const std::string devicePort =
      testsupport::StartDevices(devices, {"--devices", "2", "--interval-ms", "100", "--port", "0"});
  ASSERT_FALSE(devicePort.empty()) << devices.Output();

  const fs::path instanceFile = tmp.path() / "instance.json";
  testsupport::writeFile(instanceFile, testsupport::DemoInstance(devicePort));

  Process sim;
  const std::string simPort = testsupport::StartSim(sim, instanceFile);
  ASSERT_FALSE(simPort.empty()) << sim.Output();

  Process driver;
  const int port = testsupport::StartDriver(
      driver, testsupport::WriteDemoConfig(tmp.path(), "metrics:\n  listen: 127.0.0.1:0\n"),
      {"DRIVERGRPC.PORT=" + simPort, "MQ.MQTT.PORT=" + std::to_string(broker.Port()), "LOG.FORMAT=json"});
  ASSERT_GT(port, 0) << driver.Output();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(driver.WaitFor("开始接收客户端数据", 30s)) << driver.Output();

  // The tap's refusals.
  EXPECT_NE(testsupport::HttpGet(port, "/tap", 4096, std::chrono::seconds(5)).find("400 Bad Request"),
            std::string::npos);
  EXPECT_NE(testsupport::HttpGet(port, "/tap?table=nope", 4096, std::chrono::seconds(5)).find("404 Not Found\r\n"),
            std::string::npos);

  // Watch through the driver and record what it sees; a table the driver does not have is refused.
  const std::string script = (bin / "wsdriver-script").string();
  Ran unknown = run({script, "watch", "--driver", url, "--table", "nope"});
  EXPECT_EQ(unknown.status, 1) << unknown.out;
  EXPECT_NE(unknown.out.find("--driver " + url + ": 404 Not Found: no table 'nope'"), std::string::npos) << unknown.out;
  const fs::path rec = tmp.path() / "sensors.rec";
  Ran watch = run({script, "watch", "--driver", url, "--table", "sensors", "--frames", "4", "--record", rec.string()});
  ASSERT_EQ(watch.status, 0) << watch.out;
  EXPECT_NE(watch.out.find("frame: "), std::string::npos) << watch.out;
  EXPECT_TRUE(std::regex_search(watch.out, std::regex(R"(\{"id":"dev[12]","time":\d+,"values":)"))) << watch.out;
  EXPECT_NE(watch.out.find("publish: [data demo sensors d"), std::string::npos) << watch.out;
  EXPECT_NE(watch.out.find("point: {\"table\":\"sensors\""), std::string::npos) << watch.out;
  std::string recorded = readFile(rec);
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 4) << recorded;
  EXPECT_TRUE(std::regex_search(recorded, std::regex(R"(^\{"time":1\d{12},"type":1,"hex":"7b)"))) << recorded;

  // Without --frames the watch goes on until Ctrl-C, which ends it with status 0.
  Process open;
  ASSERT_TRUE(open.Start({script, "watch", "--driver", url, "--table", "sensors"}));
  ASSERT_TRUE(open.WaitFor("publish: [data demo sensors d", 30s)) << open.Output();
  open.Signal(SIGINT);
  EXPECT_EQ(open.Wait(30s), 0) << open.Output();

  // Offline: the recording replayed through the instance's parse road, with the host's project.
  Ran replay = run({script, "parse", "-", "--instance", instanceFile.string(), "--table", "sensors", "--project",
                    "demo", "--replay", rec.string()});
  EXPECT_EQ(replay.status, 0) << replay.out;
  EXPECT_NE(replay.out.find("publish: [data demo sensors d"), std::string::npos) << replay.out;

  // The recording as a golden test: written by --update, passing, then failing after a change.
  const fs::path kase = tmp.path() / "sensors.case.json";
  std::ofstream(kase) << R"({"instance": "instance.json", "table": "sensors", "project": "demo",)"
                      << R"( "recording": "sensors.rec"})";
  Ran update = run({script, "test", kase.string(), "--update"});
  ASSERT_EQ(update.status, 0) << update.out;
  Ran pass = run({script, "test", kase.string()});
  EXPECT_EQ(pass.status, 0) << pass.out << readFile(kase);
  EXPECT_NE(pass.out.find("1 passed, 0 failed"), std::string::npos) << pass.out;

  std::ofstream(tmp.path() / "changed.js")
      << "function handler(client, data) { var msg = JSON.parse(data.toString()); if (!msg.readings) return [];"
         " return msg.readings.map(function (r) { return {id: r.id, time: msg.ts, values: {temp: r.temp * 2,"
         " hum: r.hum, status: r.status}}; }); }";
  std::string changed = readFile(kase);
  changed.insert(changed.find('{') + 1, "\n  \"script\": \"changed.js\",");
  std::ofstream(kase) << changed;
  Ran fail = run({script, "test", kase.string()});
  EXPECT_EQ(fail.status, 1) << fail.out;
  EXPECT_NE(fail.out.find("FAIL " + kase.string() + ": frame 1"), std::string::npos) << fail.out;
  EXPECT_TRUE(std::regex_search(fail.out, std::regex(R"(  records:\n    \[0\] expected: \{.*\n    \[0\] actual:   )")))
      << fail.out;
  EXPECT_NE(fail.out.find("0 passed, 1 failed"), std::string::npos) << fail.out;

  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(), 0) << driver.Output();
}
