// MQTT backend against a real mosquitto started on an ephemeral loopback port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "mq/mq.h"
#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"

namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class MQTTTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start()) << broker_.Log(); }

  mq::Config config(const std::string& type = "mqtt") const {
    mq::Config c;
    c.Type = type;
    c.Timeout = 5s;
    c.MQTT.Host = broker_.Host();
    c.MQTT.Port = broker_.Port();
    c.MQTT.Username = "admin";
    c.MQTT.Password = "secret";
    return c;
  }

  // A connected queue, cleaned up at the end of the test.
  std::shared_ptr<mq::MQ> open() {
    mq::NewResult r = mq::NewMQ(config());
    EXPECT_FALSE(r.err) << r.err.text();
    if (r.cleanup) cleanups_.push_back(r.cleanup);
    return r.mq;
  }

  void TearDown() override {
    for (auto& c : cleanups_) c();
  }

  // A deadline like the writers give their publishes.
  common::Context deadline() const { return common::Context().WithTimeout(5s); }

  testsupport::Mosquitto broker_;
  std::vector<mq::Cleanup> cleanups_;
};

TEST_F(MQTTTest, TypeSelection) {
  for (const char* t : {"mqtt", "Mqtt", "MQTT"}) {
    mq::NewResult r = mq::NewMQ(config(t));
    ASSERT_FALSE(r.err) << t << ": " << r.err.text();
    ASSERT_TRUE(r.mq && r.cleanup);
    r.cleanup();
  }
  for (const char* t : {"", "amqp"}) {
    mq::NewResult r = mq::NewMQ(config(t));
    EXPECT_EQ(r.err.text(), "未知mq类型") << t;
    EXPECT_FALSE(r.mq || r.cleanup);
  }
}

TEST_F(MQTTTest, UnreachableBrokerFailsCreation) {
  mq::MQTTConfig c = config().MQTT;
  c.Port = testsupport::FreeLoopbackPort();
  mq::NewResult r = mq::NewMQTTClient(c);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.mq || r.cleanup);
}

TEST_F(MQTTTest, PublishJoinsSegmentsWithSlashesAtQos0) {
  testsupport::MQTTSubscriber sub(broker_.URI());
  ASSERT_TRUE(sub.Subscribe("#"));
  auto q = open();
  ASSERT_TRUE(q);
  std::string payload("{\"a\":1}\0\xff", 9);
  ASSERT_FALSE(q->Publish(deadline(), {"data", "p1", "t1", "d1"}, bytes(payload)));
  auto m = sub.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "data/p1/t1/d1");
  EXPECT_EQ(m->payload, payload);
  EXPECT_EQ(m->qos, 0);
  EXPECT_FALSE(m->retained);
}

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  std::string payload;
  mq::Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts, std::span<const uint8_t> p) {
      std::lock_guard lk(mu);
      got.emplace_back(topic, parts);
      payload.assign(p.begin(), p.end());
      cv.notify_all();
    };
  }
  bool waitFor(size_t n, std::chrono::milliseconds d = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return got.size() >= n; });
  }
};

TEST_F(MQTTTest, ConsumeSplitsTopicsWithTheCount) {
  auto q = open();
  ASSERT_TRUE(q);
  struct Case {
    int split;
    std::vector<std::string> parts;
  } cases[] = {{2, {"a", "b/c"}}, {-1, {"a", "b", "c"}}, {0, {}}, {5, {"a", "b", "c"}}};
  for (const Case& c : cases) {
    Received rec;
    ASSERT_FALSE(q->Consume(common::Context(), {"a", "+", "c"}, c.split, rec.handler()));
    ASSERT_FALSE(q->Publish(deadline(), {"a", "b", "c"}, bytes("x")));
    ASSERT_TRUE(rec.waitFor(1)) << c.split;
    std::lock_guard lk(rec.mu);
    EXPECT_EQ(rec.got[0].first, "a/b/c");
    EXPECT_EQ(rec.got[0].second, c.parts) << c.split;
    EXPECT_EQ(rec.payload, "x");
    ASSERT_FALSE(q->UnSubscription(common::Context(), {"a", "+", "c"}));
  }
}

TEST_F(MQTTTest, UnSubscriptionStopsDelivery) {
  auto q = open();
  ASSERT_TRUE(q);
  Received rec, other;
  ASSERT_FALSE(q->Consume(common::Context(), {"u", "#"}, -1, rec.handler()));
  ASSERT_FALSE(q->Consume(common::Context(), {"v"}, -1, other.handler()));
  ASSERT_FALSE(q->UnSubscription(common::Context(), {"u", "#"}));
  ASSERT_FALSE(q->Publish(deadline(), {"u", "1"}, bytes("gone")));
  ASSERT_FALSE(q->Publish(deadline(), {"v"}, bytes("kept")));
  ASSERT_TRUE(other.waitFor(1));  // messages are delivered in order by the broker; u/1 went first
  std::this_thread::sleep_for(100ms);
  std::lock_guard lk(rec.mu);
  EXPECT_TRUE(rec.got.empty());
}

class CountingCallback : public mq::Callback {
 public:
  common::Error Connect(mq::MQ&) override {
    std::lock_guard lk(mu_);
    ++connects;
    cv_.notify_all();
    return {};
  }
  common::Error Lost(mq::MQ&) override {
    std::lock_guard lk(mu_);
    ++losts;
    cv_.notify_all();
    return {};
  }
  bool waitFor(const int& counter, int n, std::chrono::milliseconds d = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return counter >= n; });
  }
  int connects = 0, losts = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Breaking the connection: the callbacks run, a publish in between fails instead of being dropped,
// and publishing works again after the reconnection.
TEST_F(MQTTTest, ReconnectionRunsCallbacksAndPublishFailsMeanwhile) {
  auto q = open();
  ASSERT_TRUE(q);
  auto cb = std::make_shared<CountingCallback>();
  q->Callback(cb);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cb->connects, 0) << "a callback registered while connected waits for the next connection";

  broker_.Stop();
  ASSERT_TRUE(cb->waitFor(cb->losts, 1));
  common::Error err = q->Publish(deadline(), {"data", "p1", "t1", "d1"}, bytes("{}"));
  EXPECT_TRUE(err) << "a publish while the broker is down must fail";

  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  ASSERT_TRUE(cb->waitFor(cb->connects, 1));
  testsupport::MQTTSubscriber sub(broker_.URI());
  ASSERT_TRUE(sub.Subscribe("data/#"));
  ASSERT_FALSE(q->Publish(deadline(), {"data", "p1", "t1", "d1"}, bytes("{\"again\":1}")));
  auto m = sub.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "{\"again\":1}");
}

TEST_F(MQTTTest, PublishAfterCleanupFails) {
  mq::NewResult r = mq::NewMQ(config());
  ASSERT_FALSE(r.err);
  r.cleanup();
  EXPECT_EQ(r.mq->Publish(deadline(), {"data"}, bytes("x")).text(), "not Connected");
  r.cleanup();  // a second clean-up does nothing
}

TEST_F(MQTTTest, FailingCallbackEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct Failing : mq::Callback {
          common::Error Connect(mq::MQ&) override { return {}; }
          common::Error Lost(mq::MQ&) override { return common::Error::New("boom"); }
        };
        mq::NewResult r = mq::NewMQ(config());
        if (r.err) std::_Exit(3);
        r.mq->Callback(std::make_shared<Failing>());
        broker_.Stop();
        std::this_thread::sleep_for(10s);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "lost callback err, boom");
}

}  // namespace
