// The console page in a real browser: Debian's chromium, headless, against the real binary between
// the simulator, the demo device server and mosquitto. The page shows the table connected, its
// traffic shows a frame the device server sent with its published payload, and it asks for nothing
// but the listener's own addresses. The screenshot stays in the build folder (console-screenshot.png).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/files.h"
#include "support/mosquitto.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::env;
using testsupport::Process;
using testsupport::readFile;
using testsupport::TempDir;

TEST(ConsoleBrowser, ShowsTheTableConnectedAndAFramesPayload) {
  if (std::system("command -v chromium > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "chromium is not installed (scripts/setup installs it): the browser test is skipped";
  const fs::path bin = env("WSDRIVER_BIN");
  const fs::path root = env("WSDRIVER_ROOT");
  ASSERT_FALSE(bin.empty());
  TempDir tmp{"wsdriver-console"};

  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Process devices;
  ASSERT_TRUE(devices.Start(
      {(bin / "wsdriver-devices").string(), "--devices", "2", "--interval-ms", "300", "--port", "0", "--log-sent"}));
  auto listening = devices.WaitFor("listening on", 10s);
  ASSERT_TRUE(listening) << devices.Output();
  const std::string devicePort = listening->substr(listening->rfind(':') + 1);

  std::string instance = readFile(root / "examples/demo/instance.json");
  instance = std::regex_replace(instance, std::regex("DEVICE_PORT"), devicePort);
  std::ofstream(tmp.path() / "instance.json") << instance;
  Process sim;
  ASSERT_TRUE(sim.Start({(bin / "wsdriver-sim").string(), "--listen", "127.0.0.1:0", "--start",
                         (tmp.path() / "instance.json").string()}));
  auto simListening = sim.WaitFor("\"listening\"", 10s);
  ASSERT_TRUE(simListening) << sim.Output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*simListening, m, std::regex(R"(:(\d+)\")")));
  const std::string simPort = m[1];

  fs::create_directories(tmp.path() / "etc");
  std::ofstream(tmp.path() / "etc/config.yaml")
      << readFile(root / "examples/demo/etc/config.yaml") << "metrics:\n  listen: 127.0.0.1:0\n";
  Process driver;
  ASSERT_TRUE(
      driver.Start({(bin / "wsdriver").string(), "--config", (tmp.path() / "etc").string()},
                   {"DRIVERGRPC.PORT=" + simPort, "MQ.MQTT.PORT=" + std::to_string(broker.Port()), "LOG.FORMAT=json"}));
  auto metricsLine = driver.WaitFor("metrics启动: 地址=", 30s);
  ASSERT_TRUE(metricsLine) << driver.Output();
  ASSERT_TRUE(std::regex_search(*metricsLine, m, std::regex(R"(地址=(127\.0\.0\.1:\d+))"))) << *metricsLine;
  const std::string origin = "http://" + std::string(m[1]);

  const fs::path shot = fs::current_path() / "console-screenshot.png";
  fs::remove(shot);
  Process browser;
  ASSERT_TRUE(
      browser.Start({"/usr/bin/env", "node", "--experimental-websocket",
                     (root / "tests/e2e/console_browser.js").string(), origin + "/", "sensors", shot.string()}));
  const int status = browser.Wait(120s);
  const std::string out = browser.Output();
  ASSERT_EQ(status, 0) << out << driver.Output();
  EXPECT_NE(out.find("console: ok"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(console: row sensors connected .* Traffic)"))) << out;

  // The payload shown is that of a frame the device server sent: its time is the frame's ts.
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(console: publishdata/demo/sensors/d[12] \{.*"time":(\d+))")))
      << out;
  EXPECT_TRUE(devices.WaitFor("sent frame ts=" + std::string(m[1]), 1s)) << m[1] << "\n" << devices.Output();

  // No external assets: every request went to the listener itself.
  size_t requests = 0;
  static const std::regex request(R"(console: request (\S+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), request); it != std::sregex_iterator(); ++it, ++requests)
    EXPECT_EQ((*it)[1].str().rfind(origin + "/", 0), 0u) << (*it)[1];
  EXPECT_GE(requests, 3u) << out;  // the page, its data calls, the tap
  EXPECT_GT(fs::file_size(shot), 10000u);

  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(), 0) << driver.Output();
}
