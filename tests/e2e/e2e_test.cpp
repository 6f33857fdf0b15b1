// The whole road with the real binaries: a start request from the simulator, the connection to the
// device server, points on MQTT with the exact payload, a command to a device, its envelope and run
// log at the simulator, the log message on MQTT, then SIGTERM and exit status 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/e2e.h"
#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Process;

namespace {

// The next message whose topic starts with `prefix`, skipping others.
std::optional<testsupport::MQTTSubscriber::Message> waitTopic(testsupport::MQTTSubscriber& sub,
                                                              const std::string& prefix,
                                                              std::chrono::milliseconds timeout) {
  std::optional<testsupport::MQTTSubscriber::Message> found;
  testsupport::WaitFor(
      [&] {
        auto m = sub.Next(200ms);
        if (m && m->topic.rfind(prefix, 0) == 0) found = std::move(m);
        return found.has_value();
      },
      timeout, 0ms);
  return found;
}

}  // namespace

TEST(EndToEnd, StartPointsCommandStop) {
  ASSERT_FALSE(testsupport::BinDir().empty());
  testsupport::TempDir tmp{"wsdriver-e2e"};

  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();

  Process devices;
  const std::string devicePort =
      testsupport::StartDevices(devices, {"--devices", "2", "--interval-ms", "200", "--fixed-ts", "1700000000000"});
  ASSERT_FALSE(devicePort.empty()) << devices.Output();

  // The demo instance, pointed at this device server, with a fast keep-alive timer.
  testsupport::writeFile(tmp.path() / "instance.json", testsupport::DemoInstance(devicePort));

  testsupport::MQTTSubscriber sub("tcp://127.0.0.1:" + std::to_string(broker.Port()));
  ASSERT_TRUE(sub.Subscribe("#"));

  Process sim;
  const std::string simPort = testsupport::StartSim(sim, tmp.path() / "instance.json");
  ASSERT_FALSE(simPort.empty()) << sim.Output();

  Process driver;
  ASSERT_GT(testsupport::StartDriver(driver, testsupport::WriteDemoConfig(tmp.path(), ""),
                                     {"DRIVERGRPC.PORT=" + simPort, "MQ.MQTT.PORT=" + std::to_string(broker.Port()),
                                      "LOG.FORMAT=json", "METRICS.LISTEN=127.0.0.1:0"}),
            0)
      << driver.Output();

  // Start request answered with code 200 and the connection made.
  size_t startIdx = 0;
  ASSERT_TRUE(sim.WaitFor("\"code\":200", 30s, &startIdx)) << sim.Output() << driver.Output();
  ASSERT_TRUE(devices.WaitFor("driver connected", 30s)) << devices.Output() << driver.Output();

  // A point with the exact payload: temp 2012 scaled 0..4000 -> 0..40 and kept to 1 place, hum 41.46
  // rounded to 0 places within its range, status passed through.
  auto point = waitTopic(sub, "data/demo/sensors/d1", 30s);
  ASSERT_TRUE(point) << driver.Output();
  EXPECT_EQ(point->payload, R"({"id":"d1","cid":"","source":"device","fields":{"hum":41,"status":"ok","temp":20.1},)"
                            R"("time":1700000000000,"fieldTypes":{}})");

  // A command: the device receives the frame, the simulator gets the envelope and the run log.
  sim.Write(
      R"(run sensors d2 e2e-serial-1 {"name":"setInterval","ops":[{"param":"interval","messageType":1,"value":"7"}]})"
      "\n");
  auto frame = devices.WaitFor("received text frame", 30s);
  ASSERT_TRUE(frame) << devices.Output() << driver.Output();
  EXPECT_NE(frame->find(R"("device":"dev2")"), std::string::npos) << *frame;
  EXPECT_NE(frame->find(R"("serialNo":"e2e-serial-1")"), std::string::npos) << *frame;
  EXPECT_NE(frame->find(R"("value":"7")"), std::string::npos) << *frame;
  // The run's envelope reaches the simulator, the run log reaches the broker.
  EXPECT_TRUE(sim.WaitFor("\"code\":200", 30s, nullptr, startIdx + 1)) << sim.Output();
  auto logMsg = waitTopic(sub, "logs/demo/info/sensors/d2", 30s);
  ASSERT_TRUE(logMsg) << driver.Output();
  EXPECT_NE(logMsg->payload.find("指令发送成功"), std::string::npos) << logMsg->payload;

  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(60s), 0) << driver.Output();
  sim.Signal(SIGTERM);
  devices.Signal(SIGTERM);
}
