// Point writing through the MQTT backend to a real mosquitto, checked by a subscriber.
#include <gtest/gtest.h>

#include "host/app.h"
#include "mq/mq.h"
#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"
#include "support/open_mqtt_clients.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Project p1, publishing over MQTT to the given broker.
config::Config brokerConfig(const testsupport::Mosquitto& broker) {
  config::Config cfg;
  cfg.Project = "p1";
  cfg.MQ.Type = "mqtt";
  cfg.MQ.Timeout = 5s;
  cfg.MQ.MQTT.Host = broker.Host();
  cfg.MQ.MQTT.Port = broker.Port();
  return cfg;
}

TEST(PublishOverMQTT, PayloadBytesAndTopicsOnTheBroker) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const config::Config cfg = brokerConfig(broker);
  mq::NewResult q = mq::NewMQ(cfg.MQ);
  ASSERT_FALSE(q.err) << q.err.Text();
  host::App app(cfg, q.mq, q.cleanup);

  testsupport::MQTTSubscriber sub(broker.URI());
  ASSERT_TRUE(sub.Subscribe("#"));

  contract::Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.UnixTime = 1700000000000;
  p.FieldTypes = std::map<std::string, std::string>{{"temp", "float"}};
  contract::Field temp, raw;
  temp.Tag.ID = "temp";
  temp.Value = int64_t(21);
  raw.Tag.ID = "raw";
  raw.Value = common::Bytes{0x01, 0x02};
  p.Fields = {temp, raw};
  ASSERT_FALSE(app.WritePoints(common::Context(), p));
  auto m = sub.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "data/p1/t1/d1");
  EXPECT_EQ(
      m->payload,
      R"({"id":"d1","cid":"","source":"device","fields":{"raw":"hex__0102","temp":21},"time":1700000000000,"fieldTypes":{"temp":"float"}})");

  app.LogInfo("t1", "d1", common::Value("指令发送成功"));
  m = sub.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "logs/p1/info/t1/d1");
  EXPECT_EQ(m->payload.rfind(R"({"message":"指令发送成功","time":")", 0), 0u) << m->payload;

  contract::WarnRecovery r;
  r.ID = {"w1"};
  r.Data.Time = "2024-05-01T08:30:00Z";
  ASSERT_FALSE(app.WriteWarningRecovery(common::Context(), "t1", "d1", r));
  m = sub.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "warningUpdate/p1/t1/d1");

  // With the broker gone the point is reported as not written.
  broker.Stop();
  common::Error err;
  testsupport::WaitFor(
      [&] {
        err = app.WritePoints(common::Context(), p);
        return bool(err);
      },
      2s, 20ms);
  EXPECT_TRUE(err) << "a point written while the broker is down must fail";
  q.cleanup();
}

// A device id with an MQTT wildcard makes a topic the broker would not take: that point fails (and is
// logged as a failed write), the connection stays, and the next point arrives.
TEST(PublishOverMQTT, WildcardInAnIdFailsThatPointOnly) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const config::Config cfg = brokerConfig(broker);
  mq::NewResult q = mq::NewMQ(cfg.MQ);
  ASSERT_FALSE(q.err) << q.err.Text();
  host::App app(cfg, q.mq, q.cleanup);
  testsupport::MQTTSubscriber sub(broker.URI());
  ASSERT_TRUE(sub.Subscribe("data/#"));

  contract::Point p;
  p.Table = "t1";
  p.UnixTime = 1700000000000;
  contract::Field f;
  f.Tag.ID = "temp";
  f.Value = int64_t(21);
  p.Fields = {f};
  for (const char* id : {"d+1", "d#"}) {
    p.ID = id;
    EXPECT_TRUE(app.WritePoints(common::Context(), p)) << id;
  }
  p.ID = "d1";
  ASSERT_FALSE(app.WritePoints(common::Context(), p));
  auto m = sub.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "data/p1/t1/d1");
  q.cleanup();
}

}  // namespace
