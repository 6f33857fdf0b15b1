// Shared fixture of the driver tests: a recording host, fake scripts, a manual clock, a log capture
// and helpers that write instance configurations.
#pragma once

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "driver/tcp_client_driver.h"
#include "fakes.h"
#include "support/wait.h"
#include "test_server.h"

// Tests spell their tables and servers with designated initializers and leave the rest defaulted.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace drvtest {

inline std::string bytesText(const Value& v) {
  if (v.IsBytes()) return std::string(v.AsBytes().begin(), v.AsBytes().end());
  return v.IsString() ? v.AsString() : common::ToString(v);
}

inline scriptlib::SendData sendData(int type, const std::string& text) {
  scriptlib::SendData d;
  d.messageType = type;
  d.data.assign(text.begin(), text.end());
  return d;
}

// One table whose scripts are the fake sources "conn", "parse" and "cmd".
struct TableSpec {
  std::string id = "t1";
  std::string url;
  std::string settings;  // extra members of settings, starting with a comma
  std::string tags = R"([{"id":"A","name":"a"},{"id":"B","name":"b"}])";
  std::string devices = R"([{"id":"d1","device":{"settings":{"customID":"c1"}}}])";
};

inline std::string tableJson(const TableSpec& t) {
  return fmt::format(
      R"({{"id":"{}","project":"p","device":{{"tags":{},"settings":{{"address":"{}","connectionHandler":"conn",)"
      R"("parseHandler":"parse","commandHandler":"cmd"{}}}}},"devices":{}}})",
      t.id, t.tags, t.url, t.settings, t.devices);
}

inline std::string instanceJson(const std::vector<TableSpec>& tables) {
  std::string s = R"({"id":"i","name":"n","driverType":"ws","tables":[)";
  for (size_t i = 0; i < tables.size(); ++i) s += (i ? "," : "") + tableJson(tables[i]);
  return s + "]}";
}

inline contract::Command commandRequest(const std::string& table, const std::string& device, const std::string& body,
                                        const std::string& serialNo = "sn1") {
  contract::Command c;
  c.Table = table;
  c.Id = device;
  c.SerialNo = serialNo;
  c.Command.assign(body.begin(), body.end());
  return c;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = scripts.add("conn");
    parse = scripts.add("parse");
    cmd = scripts.add("cmd");
  }
  void TearDown() override {
    if (drv) {
      EXPECT_FALSE(drv->Stop(common::Context(), app));
    }
    drv.reset();
  }

  driver::ClientOptions options() {
    driver::ClientOptions o;
    o.clock = clock;
    o.scripts = scripts.factory();
    o.dial.handshakeTimeout = 2s;
    o.metrics = &registry;
    return o;
  }
  // The counters of a table in this test's registry (every driver the test makes shares them).
  metrics::TableMetrics& counts(const std::string& table = "t1") { return *registry.Table(table); }
  driver::TcpClientDriver& makeDriver() {
    drv = std::make_unique<driver::TcpClientDriver>(options());
    return *drv;
  }
  // Starts a driver with the tables and waits until each table's client is connected.
  void startConnected(const std::vector<TableSpec>& tables) {
    auto& d = drv ? *drv : makeDriver();
    ASSERT_FALSE(d.Start(common::Context(), app, instanceJson(tables)));
    for (const auto& t : tables) {
      auto c = d.ClientForTest(t.id);
      ASSERT_TRUE(c) << t.id;
      ASSERT_TRUE(waitState(*c, driver::kConnected)) << t.id;
    }
  }
  static bool waitState(driver::WsClient& c, int32_t state, std::chrono::milliseconds timeout = 5s) {
    return testsupport::WaitFor([&] { return c.state() == state; }, timeout, 2ms);
  }
  Result<Value> run(const std::string& table, const std::string& device, const std::string& body) {
    return drv->Run(common::Context(), app, commandRequest(table, device, body));
  }

  LogCapture logs;
  metrics::Registry registry;
  RecordingApp app;
  FakeScripts scripts;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeScript> conn, parse, cmd;
  std::unique_ptr<driver::TcpClientDriver> drv;
};

}  // namespace drvtest
