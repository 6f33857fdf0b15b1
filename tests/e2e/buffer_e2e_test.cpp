// The store-and-forward buffer with the real binaries: a driver started while its broker is down runs,
// serves its table and keeps the points (ready, with the points waiting); killed with SIGKILL and
// started again while the broker is still down, it finds them; once the broker comes, it sends them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/e2e.h"
#include "support/mosquitto.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Process;

TEST(BufferEndToEnd, ABrokerDownAtStartAndADriverKilledDuringTheOutageLoseNothing) {
  ASSERT_FALSE(testsupport::BinDir().empty());
  testsupport::TempDir tmp{"wsdriver-buffer-e2e"};

  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  broker.Stop();  // its port is kept for the start later

  Process devices;
  const std::string devicePort = testsupport::StartDevices(devices, {"--devices", "2", "--interval-ms", "50"});
  ASSERT_FALSE(devicePort.empty()) << devices.Output();
  testsupport::writeFile(tmp.path() / "instance.json", testsupport::DemoInstance(devicePort));

  Process sim;
  const std::string simPort = testsupport::StartSim(sim, tmp.path() / "instance.json");
  ASSERT_FALSE(simPort.empty()) << sim.Output();

  const fs::path etc = testsupport::WriteDemoConfig(tmp.path(), "metrics:\n  listen: 127.0.0.1:0\n");
  const std::vector<std::string> driverEnv = {"DRIVERGRPC.PORT=" + simPort,
                                              "MQ.MQTT.PORT=" + std::to_string(broker.Port()), "LOG.FORMAT=json",
                                              "MQ.BUFFER.DIR=" + (tmp.path() / "buffer").string()};
  auto startDriver = [&](Process& p) {
    int port = testsupport::StartDriver(p, etc, driverEnv);
    EXPECT_GT(port, 0) << p.Output();
    return port;
  };
  std::string last;
  auto until = [&](int port, const std::function<bool(const std::string&)>& ok, std::chrono::seconds limit) {
    return testsupport::ScrapeUntil(port, ok, limit, last);
  };

  // The broker is down: the driver runs, serves its table and keeps the points; it is ready.
  auto first = std::make_unique<Process>();
  int port = startDriver(*first);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(until(
      port, [](const std::string& s) { return testsupport::Sample(s, "wsdriver_buffer_points") >= 20; }, 60s))
      << last << first->Output();
  EXPECT_EQ(testsupport::Sample(last, "wsdriver_queue_connected"), 0) << last;
  const std::string ready = testsupport::GetUntil(port, "/readyz", "200 OK", 10s);
  EXPECT_NE(ready.find("200 OK"), std::string::npos) << ready;
  EXPECT_NE(ready.find("points waiting"), std::string::npos) << ready;
  EXPECT_TRUE(first->WaitFor("消息缓存: 消息队列不可用, 开始缓存", 1s)) << first->Output();
  EXPECT_FALSE(first->WaitFor("发送实时数据失败", 0s)) << first->Output();

  // Killed during the outage: the next process finds at least what the first had kept.
  ASSERT_TRUE(until(
      port, [](const std::string& s) { return testsupport::Sample(s, "wsdriver_buffer_points") >= 40; }, 60s));
  const double kept = testsupport::Sample(last, "wsdriver_buffer_points");
  first->Signal(SIGKILL);
  first->Wait(10s);
  Process second;
  port = startDriver(second);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(until(
      port, [&](const std::string& s) { return testsupport::Sample(s, "wsdriver_buffer_points") >= kept; }, 30s))
      << last << second.Output();

  // The broker comes: everything goes, the backlog has drained and nothing was dropped.
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(until(
      port,
      [&](const std::string& s) {
        return testsupport::Sample(s, "wsdriver_queue_connected") == 1 &&
               testsupport::Sample(s, "wsdriver_buffer_replayed_total") >= kept &&
               testsupport::Sample(s, "wsdriver_buffer_points") < 20;
      },
      60s))
      << last << second.Output();
  EXPECT_TRUE(second.WaitFor("消息缓存: 积压已发完", 30s)) << second.Output();
  for (const char* reason : {"full", "age", "write_error", "corrupt", "refused"})
    EXPECT_EQ(testsupport::Sample(last, std::string("wsdriver_buffer_dropped_total{reason=\"") + reason + "\"}"), 0)
        << last;

  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(60s), 0) << second.Output();
  sim.Signal(SIGTERM);
  devices.Signal(SIGTERM);
}
