// The binary-protocol example end to end with the real binaries: the pump gateway, the simulator
// sending examples/modbus/instance.json (scripts kept as .js files, inlined by the simulator), the
// driver and mosquitto. Points of both pumps with the exact fields, then a command written to the
// gateway and its echo parsed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/e2e.h"
#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Process;

namespace {

using testsupport::readFile;

// The fields of the next message on `topic`, skipping others.
std::string nextFields(testsupport::MQTTSubscriber& sub, const std::string& topic) {
  std::string fields = "nothing on " + topic;
  testsupport::WaitFor(
      [&] {
        auto m = sub.Next(200ms);
        if (!m || m->topic != topic) return false;
        std::smatch f;
        fields = std::regex_search(m->payload, f, std::regex(R"("fields":(\{[^}]*\}))"))
                     ? std::string(f[1])
                     : "unexpected payload " + m->payload;
        return true;
      },
      30s, 0ms);
  return fields;
}

}  // namespace

TEST(ModbusExample, GatewayToBrokerThroughTheDriver) {
  const fs::path bin = testsupport::BinDir(), root = testsupport::RootDir();
  ASSERT_FALSE(bin.empty());
  testsupport::TempDir tmpDir{"wsdriver-modbus"};
  const fs::path& tmp = tmpDir.path();

  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();

  Process gateway;
  ASSERT_TRUE(gateway.Start({(bin / "wsdriver-modbus").string(), "--port", "0", "--fixed"}));
  auto listening = gateway.WaitFor("listening on", 10s);
  ASSERT_TRUE(listening) << gateway.Output();
  const std::string port = listening->substr(listening->rfind(':') + 1);

  // The example as an author would copy it: the instance beside its scripts, the address changed.
  for (const auto& e : fs::directory_iterator(root / "examples/modbus"))
    if (e.path().extension() == ".js") fs::copy_file(e.path(), tmp / e.path().filename());
  std::ofstream(tmp / "instance.json") << std::regex_replace(readFile(root / "examples/modbus/instance.json"),
                                                             std::regex("127\\.0\\.0\\.1:9300"), "127.0.0.1:" + port);

  testsupport::MQTTSubscriber sub("tcp://127.0.0.1:" + std::to_string(broker.Port()));
  ASSERT_TRUE(sub.Subscribe("#"));

  Process sim;
  const std::string simPort = testsupport::StartSim(sim, tmp / "instance.json");
  ASSERT_FALSE(simPort.empty()) << sim.Output();

  Process driver;
  ASSERT_TRUE(driver.Start(
      {(bin / "wsdriver").string(), "--config", (root / "examples/demo/etc").string()},
      {"DRIVERGRPC.PORT=" + simPort, "MQ.MQTT.PORT=" + std::to_string(broker.Port()), "METRICS.LISTEN=off"}));
  size_t startIdx = 0;
  ASSERT_TRUE(sim.WaitFor("\"code\":200", 30s, &startIdx)) << sim.Output() << driver.Output();

  // The timer's polls come back as points: BCD meter scaled by the tag's mod, GBK names, booleans
  // as 1 and 0, a negative temperature.
  EXPECT_EQ(nextFields(sub, "data/demo/pumps/pump-1"),
            R"({"alarm":0,"energy":1234.56,"name":"一号泵","running":1,"temp":23.5})")
      << driver.Output();
  EXPECT_EQ(nextFields(sub, "data/demo/pumps/pump-2"),
            R"({"alarm":1,"energy":9876.54,"name":"二号泵","running":0,"temp":-4.2})")
      << driver.Output();

  // A command becomes a binary write request with its CRC; the gateway's echo is parsed and logged.
  sim.Write(R"(run pumps pump-2 sn-1 {"name":"setTarget","ops":[{"param":"target","messageType":2,"value":"21.5"}]})"
            "\n");
  EXPECT_TRUE(gateway.WaitFor("request 02 06 00 10 00 d7 c8 62", 30s)) << gateway.Output() << driver.Output();
  auto target = gateway.WaitFor("unit 2 target set to", 10s);
  ASSERT_TRUE(target) << gateway.Output();
  EXPECT_TRUE(target->ends_with("unit 2 target set to 21.5")) << *target;
  EXPECT_TRUE(sim.WaitFor("\"code\":200", 30s, nullptr, startIdx + 1)) << sim.Output();
  EXPECT_TRUE(driver.WaitFor("unit 2 register 16 set to 215", 30s)) << driver.Output();

  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(60s), 0) << driver.Output();
  sim.Signal(SIGTERM);
  gateway.Signal(SIGTERM);
}
