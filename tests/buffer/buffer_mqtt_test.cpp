// The buffer in front of the MQTT backend, against a private mosquitto.
#include <gtest/gtest.h>

#include <MQTTClient.h>
#include <pwd.h>

#include <deque>
#include <fstream>
#include <set>

#include "buffer/buffer.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using buffer::Buffer;

struct Rig {
  std::shared_ptr<Buffer> buf;

  bool open(const std::string& dir, int port) {
    buffer::Options o;
    o.store.dir = dir;
    o.store.maxBytes = 64 << 20;
    auto b = Buffer::Open(o);
    if (b.err) return false;
    buf = b.value;
    mq::MQTTConfig cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = port;
    mq::MQTTTimings t;
    t.connectTimeout = 2s;
    auto q = mq::NewMQTTClient(cfg, t, mq::Reliable{buf.get(), 1s});
    if (q.err) return false;
    buf->Attach(q.mq, q.cleanup);
    return true;
  }
  ~Rig() {
    if (buf) buf->Close();
  }
  void publish(int from, int to) {
    for (int i = from; i < to; ++i) {
      std::string p = std::to_string(i);
      mq::Topic topic{"data", "p", "t", "d"};
      ASSERT_FALSE(buf->Publish({}, topic, std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size())));
    }
  }
};

// A subscriber with a session the broker keeps (QoS 1, no clean session; the broker persists it
// across its restarts), so that it misses nothing the broker took while it was away.
class SessionSubscriber {
 public:
  SessionSubscriber(const std::string& uri, const std::string& id) {
    MQTTClient_createOptions co = MQTTClient_createOptions_initializer;
    co.MQTTVersion = MQTTVERSION_3_1_1;
    MQTTClient_createWithOptions(&client_, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr, &co);
    MQTTClient_setCallbacks(client_, this, nullptr, &SessionSubscriber::arrived, nullptr);
  }
  ~SessionSubscriber() {
    MQTTClient_disconnect(client_, 500);
    MQTTClient_destroy(&client_);
  }
  bool Connect() {
    MQTTClient_connectOptions o = MQTTClient_connectOptions_initializer;
    o.cleansession = 0;
    o.MQTTVersion = MQTTVERSION_3_1_1;
    return MQTTClient_connect(client_, &o) == MQTTCLIENT_SUCCESS;
  }
  bool Subscribe(const std::string& filter) {
    return MQTTClient_subscribe(client_, filter.c_str(), 1) == MQTTCLIENT_SUCCESS;
  }
  std::optional<std::string> Next(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return !queue_.empty(); })) return std::nullopt;
    std::string m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }

 private:
  static int arrived(void* ctx, char* topic, int, MQTTClient_message* m) {
    auto* self = static_cast<SessionSubscriber*>(ctx);
    {
      std::lock_guard lk(self->mu_);
      self->queue_.emplace_back(static_cast<const char*>(m->payload), size_t(m->payloadlen));
    }
    MQTTClient_freeMessage(&m);
    MQTTClient_free(topic);
    self->cv_.notify_all();
    return 1;
  }
  ::MQTTClient client_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
};

void persistent(testsupport::Mosquitto& broker) {
  // As root, mosquitto would drop to its own user, who cannot write into the broker's folder.
  const passwd* pw = ::getpwuid(::getuid());
  broker.Configure("persistence true\npersistence_location " + broker.Dir().string() + "/\nuser " +
                   std::string(pw ? pw->pw_name : "root") + "\n");
}

// The numbers received until `want` of them (or nothing more comes).
template <class Sub>
std::vector<int> receive(Sub& sub, size_t want, std::chrono::milliseconds wait = 10s) {
  std::vector<int> got;
  while (got.size() < want) {
    auto m = sub.Next(wait);
    if (!m) break;
    if constexpr (std::is_same_v<Sub, SessionSubscriber>)
      got.push_back(std::stoi(*m));
    else
      got.push_back(std::stoi(m->payload));
  }
  return got;
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(BufferMQTT, APointLeavesTheBufferOnlyWhenTheBrokerAcknowledgesIt) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  testsupport::MQTTSubscriber sub(broker.URI());
  ASSERT_TRUE(sub.Subscribe("data/#"));
  testsupport::TempDir dir("wsdriver-buffer");
  Rig rig;
  ASSERT_TRUE(rig.open(dir.path(), broker.Port()));
  rig.publish(0, 50);
  ASSERT_TRUE(rig.buf->WaitDrainedForTest(testsupport::Scaled(10s)));
  EXPECT_EQ(receive(sub, 50), range(0, 50));

  // A hung broker acknowledges nothing: the points wait on disk.
  broker.Pause();
  rig.publish(50, 100);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.buf->StatsForTest().points, 50u);
  EXPECT_FALSE(rig.buf->WaitDrainedForTest(testsupport::Scaled(200ms)));
  broker.Resume();
  ASSERT_TRUE(rig.buf->WaitDrainedForTest(testsupport::Scaled(10s)));
  EXPECT_EQ(receive(sub, 50), range(50, 100));
  EXPECT_EQ(rig.buf->StatsForTest().points, 0u);
}

TEST(BufferMQTT, WhatWasInFlightWhenTheBrokerWentIsSentAgainInOrder) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  persistent(broker);
  broker.Stop();
  ASSERT_TRUE(broker.Start()) << broker.Log();
  SessionSubscriber sub(broker.URI(), "buffer-test-sub");
  ASSERT_TRUE(sub.Connect());
  ASSERT_TRUE(sub.Subscribe("data/#"));
  testsupport::TempDir dir("wsdriver-buffer");
  Rig rig;
  ASSERT_TRUE(rig.open(dir.path(), broker.Port()));
  uint64_t dupsBefore = metrics::Global().Process().buffer.duplicates.Value();
  rig.publish(0, 20);
  ASSERT_TRUE(rig.buf->WaitDrainedForTest(testsupport::Scaled(10s)));
  ASSERT_EQ(receive(sub, 20), range(0, 20));
  // Sent while the broker hangs, then the broker goes: none of these was acknowledged.
  broker.Pause();
  rig.publish(20, 60);
  std::this_thread::sleep_for(200ms);
  broker.Stop();
  rig.publish(60, 80);  // while the broker is down
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(sub.Connect());
  ASSERT_TRUE(rig.buf->WaitDrainedForTest(testsupport::Scaled(20s)));
  auto got = receive(sub, 200, 3s);
  // Every point, in order; what the broker may have taken before it went can come twice, and the
  // buffer counts what it sent again. (The broker may also hand the subscriber some of 0..19 again:
  // its own redelivery, not the driver's.)
  std::vector<int> firsts;
  std::set<int> seen;
  for (int v : got)
    if (v >= 20 && seen.insert(v).second) firsts.push_back(v);
  EXPECT_EQ(firsts, range(20, 80));
  EXPECT_GE(metrics::Global().Process().buffer.duplicates.Value() - dupsBefore, 40u);
}

TEST(BufferMQTT, StartsWithTheBrokerDownKeepsItsBacklogAcrossARestartAndDeliversItOnceTheBrokerComes) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  persistent(broker);
  broker.Stop();
  ASSERT_TRUE(broker.Start()) << broker.Log();
  SessionSubscriber sub(broker.URI(), "buffer-test-sub");
  ASSERT_TRUE(sub.Connect());
  ASSERT_TRUE(sub.Subscribe("data/#"));
  int port = broker.Port();
  broker.Stop();
  testsupport::TempDir dir("wsdriver-buffer");
  {
    Rig rig;
    ASSERT_TRUE(rig.open(dir.path(), port));
    rig.publish(0, 30);
    EXPECT_EQ(rig.buf->StatsForTest().points, 30u);
  }
  // A new process finds the backlog and adds to it.
  Rig rig;
  ASSERT_TRUE(rig.open(dir.path(), port));
  EXPECT_EQ(rig.buf->StatsForTest().points, 30u);
  rig.publish(30, 40);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(rig.buf->WaitDrainedForTest(testsupport::Scaled(20s)));
  ASSERT_TRUE(sub.Connect());
  EXPECT_EQ(receive(sub, 40), range(0, 40));
}

// Closing the buffer ends the backend's connection: that is a stop, not an outage, and says nothing
// about buffering.
TEST(BufferMQTT, AStopLogsNoStartOfBuffering) {
  testsupport::LogCapture logs(testsupport::LogCapture::Json(logger::kInfoLevel));
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  testsupport::TempDir dir("wsdriver-buffer");
  {
    Rig rig;
    ASSERT_TRUE(rig.open(dir.path(), broker.Port()));
    rig.publish(0, 10);
    ASSERT_TRUE(rig.buf->WaitDrainedForTest(testsupport::Scaled(10s)));
  }
  std::string text = logs.Text();
  EXPECT_NE(text.find("消息缓存: 启用"), std::string::npos) << text;
  EXPECT_EQ(text.find("开始缓存"), std::string::npos) << text;
}

}  // namespace

namespace {

// Figures, not a check (run with --gtest_also_run_disabled_tests): the replay rate of a backlog to a
// local mosquitto, and the process's RSS while the backlog grows and drains.
long rssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST(BufferMQTT, DISABLED_ReplayFigures) {
  testsupport::Mosquitto broker;
  broker.Configure("max_queued_messages 2000000\n");
  ASSERT_TRUE(broker.Start()) << broker.Log();
  int port = broker.Port();
  broker.Stop();
  testsupport::TempDir dir("wsdriver-buffer");
  Rig rig;
  ASSERT_TRUE(rig.open(dir.path(), port));
  const int n = 500000;
  long rss0 = rssKb();
  std::string payload(130, 'x');
  mq::Topic topic{"data", "bench", "sensors", "device-0001"};
  std::vector<mq::MQ::Message> msgs(
      10, mq::MQ::Message{&topic, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())});
  std::vector<common::Error> errs(10);
  for (int i = 0; i < n; i += 10) rig.buf->PublishBatch({}, msgs, errs);
  long rss1 = rssKb();
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.buf->WaitDrainedForTest(testsupport::Scaled(120s)));
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf(
      "replay_points=%d\nreplay_points_per_s=%.0f (includes the reconnection pause)\nrss_kb_before=%ld\n"
      "rss_kb_after_backlog=%ld\nrss_kb_after_replay=%ld\n",
      n, n / s, rss0, rss1, rssKb());
}

}  // namespace
