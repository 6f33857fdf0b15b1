// The console page in a real browser: Debian's chromium, headless, against the real binary between
// the simulator, the demo device server and mosquitto. The page shows the table connected, its
// traffic shows a frame the device server sent with its published payload, and it asks for nothing
// but the listener's own addresses. The screenshot stays in the build folder (console-screenshot.png).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "support/e2e.h"
#include "support/mosquitto.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Process;

TEST(ConsoleBrowser, ShowsTheTableConnectedAndAFramesPayload) {
  if (std::system("command -v chromium > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "chromium is not installed (scripts/setup installs it): the browser test is skipped";
  const fs::path root = testsupport::RootDir();
  ASSERT_FALSE(testsupport::BinDir().empty());
  testsupport::TempDir tmp{"wsdriver-console"};

  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Process devices;
  const std::string devicePort =
      testsupport::StartDevices(devices, {"--devices", "2", "--interval-ms", "300", "--port", "0", "--log-sent"});
  ASSERT_FALSE(devicePort.empty()) << devices.Output();
  testsupport::writeFile(tmp.path() / "instance.json", testsupport::DemoInstance(devicePort));
  Process sim;
  const std::string simPort = testsupport::StartSim(sim, tmp.path() / "instance.json");
  ASSERT_FALSE(simPort.empty()) << sim.Output();

  Process driver;
  const int port = testsupport::StartDriver(
      driver, testsupport::WriteDemoConfig(tmp.path(), "metrics:\n  listen: 127.0.0.1:0\n"),
      {"DRIVERGRPC.PORT=" + simPort, "MQ.MQTT.PORT=" + std::to_string(broker.Port()), "LOG.FORMAT=json"});
  ASSERT_GT(port, 0) << driver.Output();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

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
  std::smatch m;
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
