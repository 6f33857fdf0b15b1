// The store-and-forward buffer with the real binaries: a driver started while its broker is down runs,
// serves its table and keeps the points (ready, with the points waiting); killed with SIGKILL and
// started again while the broker is still down, it finds them; once the broker comes, it sends them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/mosquitto.h"
#include "support/http.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Process;

namespace {

using testsupport::env;
using testsupport::readFile;
using testsupport::TempDir;

}  // namespace

TEST(BufferEndToEnd, ABrokerDownAtStartAndADriverKilledDuringTheOutageLoseNothing) {
  const fs::path bin = env("WSDRIVER_BIN");
  const fs::path root = env("WSDRIVER_ROOT");
  ASSERT_FALSE(bin.empty());
  TempDir tmp{"wsdriver-buffer-e2e"};

  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  broker.Stop();  // its port is kept for the start later

  Process devices;
  ASSERT_TRUE(devices.Start({(bin / "wsdriver-devices").string(), "--devices", "2", "--interval-ms", "50"}));
  auto listening = devices.WaitFor("listening on", 10s);
  ASSERT_TRUE(listening) << devices.Output();
  std::string instance = readFile(root / "examples/demo/instance.json");
  instance = std::regex_replace(instance, std::regex("DEVICE_PORT"), listening->substr(listening->rfind(':') + 1));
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
  const std::vector<std::string> driverEnv = {"DRIVERGRPC.PORT=" + simPort,
                                              "MQ.MQTT.PORT=" + std::to_string(broker.Port()), "LOG.FORMAT=json",
                                              "MQ.BUFFER.DIR=" + (tmp.path() / "buffer").string()};
  auto startDriver = [&](Process& p) {
    EXPECT_TRUE(p.Start({(bin / "wsdriver").string(), "--config", (tmp.path() / "etc").string()}, driverEnv));
    auto line = p.WaitFor("metrics启动: 地址=", 30s);
    EXPECT_TRUE(line) << p.Output();
    std::smatch mm;
    if (!line || !std::regex_search(*line, mm, std::regex(R"(地址=127\.0\.0\.1:(\d+))"))) return 0;
    return std::stoi(mm[1]);
  };
  std::string last;
  auto until = [&](int port, const std::function<bool(const std::string&)>& ok, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      std::string r = testsupport::HttpGet(port, "/metrics");
      size_t body = r.find("\r\n\r\n");
      last = body == std::string::npos ? std::string() : r.substr(body + 4);
      if (ok(last)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };

  // The broker is down: the driver runs, serves its table and keeps the points; it is ready.
  auto first = std::make_unique<Process>();
  int port = startDriver(*first);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(until(
      port, [](const std::string& s) { return testsupport::Sample(s, "wsdriver_buffer_points") >= 20; }, 60s))
      << last << first->Output();
  EXPECT_EQ(testsupport::Sample(last, "wsdriver_queue_connected"), 0) << last;
  std::string ready;
  for (int i = 0; i < 100 && ready.find("200 OK") == std::string::npos; ++i) {
    ready = testsupport::HttpGet(port, "/readyz");
    std::this_thread::sleep_for(100ms);
  }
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
