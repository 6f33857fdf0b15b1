// The operator's view of the real binary: /metrics, /healthz and /readyz scraped while the driver
// runs between the simulator, the example device server and mosquitto, with a parse script that
// sometimes loops forever (script.timeout 1s) or throws; the device server is killed and restarted
// and the broker stopped and started, and the counters must follow.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "support/e2e.h"
#include "support/mosquitto.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Process;

namespace {

std::string promtool(const std::string& text, const fs::path& dir) {
  fs::path f = dir / "scrape.txt";
  std::ofstream(f) << text;
  std::string out;
  FILE* p = ::popen(("promtool check metrics < " + f.string() + " 2>&1; echo rc=$?").c_str(), "r");
  if (p == nullptr) return "cannot run promtool";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out.find("rc=0") != std::string::npos ? "" : out;
}

// The parse script: every twentieth frame (from the fifth) loops forever, every twentieth (from the
// ninth) throws; the others are read as the demo reads them.
constexpr const char* kParse =
    "var n = 0; function handler(client, data) { var text = data.toString(); if (text === 'pong') return [];"
    " var msg = JSON.parse(text); if (msg.ack) return []; n++;"
    " if (n % 20 === 5) { while (true) {} } if (n % 20 === 9) { throw new Error('bad frame ' + n); }"
    " return msg.readings.map(function (r) { return {id: r.id, time: msg.ts,"
    " values: {temp: r.temp, hum: r.hum, status: r.status}}; }); }";

}  // namespace

TEST(MetricsEndToEnd, CountersFollowFramesFailuresReconnectsAndTheBroker) {
  ASSERT_FALSE(testsupport::BinDir().empty());
  testsupport::TempDir tmp{"wsdriver-metrics-e2e"};

  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();

  // Four devices, of which the table knows three: dev4's records are skipped as unknown.
  auto startDevices = [&](Process& p, const std::string& port) {
    return testsupport::StartDevices(p, {"--devices", "4", "--interval-ms", "100", "--port", port});
  };
  auto devices = std::make_unique<Process>();
  const std::string devicePort = startDevices(*devices, "0");
  ASSERT_FALSE(devicePort.empty()) << devices->Output();

  std::string instance = testsupport::DemoInstance(devicePort);
  instance = std::regex_replace(instance, std::regex(R"("parseHandler": "(?:[^"\\]|\\.)*")"),
                                std::string("\"parseHandler\": \"") + kParse + "\"");
  ASSERT_NE(instance.find("n % 20 === 5"), std::string::npos);
  testsupport::writeFile(tmp.path() / "instance.json", instance);

  Process sim;
  const std::string simPort = testsupport::StartSim(sim, tmp.path() / "instance.json");
  ASSERT_FALSE(simPort.empty()) << sim.Output();

  Process driver;
  const int port = testsupport::StartDriver(
      driver, testsupport::WriteDemoConfig(tmp.path(), "script:\n  timeout: 1s\nmetrics:\n  listen: 127.0.0.1:0\n"),
      {"DRIVERGRPC.PORT=" + simPort, "MQ.MQTT.PORT=" + std::to_string(broker.Port()), "LOG.FORMAT=json"});
  ASSERT_GT(port, 0) << driver.Output();

  const std::string T = "{table=\"sensors\"}";
  // Waits until `ok` holds for a scrape; the last scrape is kept for the messages.
  std::string last;
  auto until = [&](const std::function<bool(const std::string&)>& ok, std::chrono::seconds limit) {
    return testsupport::ScrapeUntil(port, ok, limit, last);
  };

  // Frames flow: points published, a time-out and a thrown error counted, unknown devices skipped.
  ASSERT_TRUE(until(
      [&](const std::string& s) {
        return testsupport::Sample(s, "wsdriver_script_timeouts_total{script=\"parse\",table=\"sensors\"}") >= 1 &&
               testsupport::Sample(s, "wsdriver_frames_parse_failed_total" + T) >= 2 &&
               testsupport::Sample(s, "wsdriver_points_published_total" + T) >= 30;
      },
      60s))
      << last << driver.Output();
  EXPECT_EQ(testsupport::Sample(last, "wsdriver_websocket_connected" + T), 1) << last;
  EXPECT_GE(testsupport::Sample(last, "wsdriver_frames_received_total" + T), 10) << last;
  EXPECT_GT(testsupport::Sample(last, "wsdriver_frames_received_bytes_total" + T),
            100 * testsupport::Sample(last, "wsdriver_frames_received_total" + T))
      << last;
  EXPECT_GE(testsupport::Sample(last, "wsdriver_records_skipped_total{reason=\"unknown_device\",table=\"sensors\"}"), 1)
      << last;
  EXPECT_GT(testsupport::Sample(last, "wsdriver_last_frame_received_timestamp_seconds" + T), 1.7e9) << last;
  EXPECT_GE(
      testsupport::Sample(last, "wsdriver_script_call_duration_seconds_count{script=\"parse\",table=\"sensors\"}"), 10);
  EXPECT_GE(testsupport::Sample(
                last, "wsdriver_script_call_duration_seconds_bucket{script=\"parse\",table=\"sensors\",le=\"+Inf\"}"),
            testsupport::Sample(
                last, "wsdriver_script_call_duration_seconds_bucket{script=\"parse\",table=\"sensors\",le=\"1\"}") +
                1)
      << "the timed-out call took more than 1 s\n"
      << last;
  EXPECT_EQ(testsupport::Sample(last, "wsdriver_queue_connected"), 1) << last;
  EXPECT_EQ(testsupport::Sample(last, "wsdriver_build_info{version=\"v4.0.6\"}"), 1) << last;
  EXPECT_EQ(promtool(last, tmp.path()), "");
  // The error record of the time-out names table, script and limit; frames after it were parsed.
  EXPECT_TRUE(driver.WaitFor("脚本执行超时: 表=sensors,脚本=数据处理脚本. 执行时间超过上限 1s, 已终止", 1s))
      << driver.Output();
  const double pointsAfterTimeout = testsupport::Sample(last, "wsdriver_points_published_total" + T);
  ASSERT_TRUE(until(
      [&](const std::string& s) {
        return testsupport::Sample(s, "wsdriver_points_published_total" + T) >= pointsAfterTimeout + 10;
      },
      30s))
      << last;

  // Health and readiness: live, and ready once the streams are open and the broker connected.
  EXPECT_NE(testsupport::HttpGet(port, "/healthz").find("200 OK"), std::string::npos);
  std::string ready = testsupport::GetUntil(port, "/readyz", "200 OK", 30s);
  EXPECT_NE(ready.find("\r\n\r\nready\n"), std::string::npos) << ready;

  // A command: counted by result.
  sim.Write(
      R"(run sensors d2 metrics-1 {"name":"setInterval","ops":[{"param":"interval","messageType":1,"value":"7"}]})"
      "\n");
  EXPECT_TRUE(until(
      [&](const std::string& s) {
        return testsupport::Sample(s, "wsdriver_commands_total{result=\"ok\",table=\"sensors\"}") == 1;
      },
      30s))
      << last;

  // The device server dies and comes back on the same port: a reconnect, and frames again.
  const double framesBefore = testsupport::Sample(last, "wsdriver_frames_received_total" + T);
  devices->Signal(SIGKILL);
  devices->Wait(10s);
  ASSERT_TRUE(
      until([&](const std::string& s) { return testsupport::Sample(s, "wsdriver_websocket_connected" + T) == 0; }, 30s))
      << last;
  devices = std::make_unique<Process>();
  ASSERT_EQ(startDevices(*devices, devicePort), devicePort) << devices->Output();
  ASSERT_TRUE(until(
      [&](const std::string& s) {
        return testsupport::Sample(s, "wsdriver_websocket_reconnects_total" + T) >= 1 &&
               testsupport::Sample(s, "wsdriver_websocket_connected" + T) == 1 &&
               testsupport::Sample(s, "wsdriver_frames_received_total" + T) > framesBefore + 5;
      },
      60s))
      << last << driver.Output();
  EXPECT_GE(testsupport::Sample(last, "wsdriver_websocket_connect_attempts_total" + T), 2) << last;

  // The broker goes away: publishes fail, the backend is reported down and the driver not ready.
  broker.Stop();
  ASSERT_TRUE(until(
      [&](const std::string& s) {
        return testsupport::Sample(s, "wsdriver_queue_connected") == 0 &&
               testsupport::Sample(s, "wsdriver_publish_failures_total" + T) >= 1;
      },
      60s))
      << last << driver.Output();
  ready = testsupport::HttpGet(port, "/readyz");
  EXPECT_NE(ready.find("503"), std::string::npos) << ready;
  EXPECT_NE(ready.find("queue backend not connected"), std::string::npos) << ready;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  EXPECT_TRUE(until([&](const std::string& s) { return testsupport::Sample(s, "wsdriver_queue_connected") == 1; }, 60s))
      << last << driver.Output();

  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(60s), 0) << driver.Output();
  sim.Signal(SIGTERM);
  devices->Signal(SIGTERM);
}
