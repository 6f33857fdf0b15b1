// MQTT backend against a real mosquitto started on an ephemeral loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "mq/mq.h"
#include "support/manual_clock.h"
#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"
#include "support/open_mqtt_clients.h"

namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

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
    EXPECT_FALSE(r.err) << r.err.Text();
    if (r.cleanup) cleanups_.push_back(r.cleanup);
    return r.mq;
  }

  void TearDown() override {
    for (auto& c : cleanups_) c();
  }

  // A connected queue with the product's keep-alive, ping time-out and reconnection pauses on a clock
  // the test moves; subscriptions wait a minute.
  std::shared_ptr<mq::MQ> openOnClock() {
    mq::MQTTTimings t;
    t.clock = clock_;
    t.ackTimeout = 60s;
    mq::NewResult r = mq::NewMQTTClient(config().MQTT, t);
    EXPECT_FALSE(r.err) << r.err.Text();
    if (r.cleanup) cleanups_.push_back(r.cleanup);
    return r.mq;
  }

  // A deadline like the writers give their publishes.
  common::Context deadline() const { return common::Context().WithTimeout(5s); }

  // Moves the keep-alive clock a second at a time (the I/O thread looks at it every millisecond)
  // until `done` holds; returns the time moved, or nothing when `done` never held within `limit`.
  template <class Pred>
  std::optional<std::chrono::seconds> advanceUntil(Pred done, std::chrono::seconds limit = 600s) {
    for (std::chrono::seconds moved{0}; moved <= limit; moved += 1s) {
      for (int i = 0; i < 5 && !done(); ++i) std::this_thread::sleep_for(1ms);
      if (done()) return moved;
      clock_->advance(1s);
    }
    return std::nullopt;
  }

  testsupport::Mosquitto broker_;
  std::shared_ptr<testsupport::ManualClock> clock_ = std::make_shared<testsupport::ManualClock>();
  std::vector<mq::Cleanup> cleanups_;
};

TEST_F(MQTTTest, TypeSelection) {
  for (const char* t : {"mqtt", "Mqtt", "MQTT"}) {
    mq::NewResult r = mq::NewMQ(config(t));
    ASSERT_FALSE(r.err) << t << ": " << r.err.Text();
    ASSERT_TRUE(r.mq && r.cleanup);
    r.cleanup();
  }
  for (const char* t : {"", "amqp"}) {
    mq::NewResult r = mq::NewMQ(config(t));
    EXPECT_EQ(r.err.Text(), "未知mq类型") << t;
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

// A batch goes out in order, over several writes when it is long; a message with a refused topic
// fails alone.
TEST_F(MQTTTest, BatchKeepsOrderAndEachResult) {
  testsupport::MQTTSubscriber sub(broker_.URI());
  ASSERT_TRUE(sub.Subscribe("#"));
  auto q = open();
  ASSERT_TRUE(q);
  const size_t n = 600;  // more than one write holds
  std::vector<mq::Topic> topics(n);
  std::vector<std::string> payloads(n);
  std::vector<mq::MQ::Message> msgs(n);
  for (size_t i = 0; i < n; ++i) {
    topics[i] = {"data", "p1", "t1", "d" + std::to_string(i)};
    payloads[i] = i == 7 ? std::string() : std::string(i % 50, 'x') + std::to_string(i);
    msgs[i] = {&topics[i], bytes(payloads[i])};
  }
  topics[3][3] = "d+";
  std::vector<common::Error> errs(n);
  q->PublishBatch(deadline(), msgs, errs);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(bool(errs[i]), i == 3) << i << ": " << errs[i].Text();
  for (size_t i = 0; i < n; ++i) {
    if (i == 3) continue;
    auto m = sub.Next();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->topic, "data/p1/t1/d" + std::to_string(i));
    EXPECT_EQ(m->payload, payloads[i]);
  }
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
  bool waitFor(const std::atomic<int>& counter, int n, std::chrono::milliseconds d = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return counter >= n; });
  }
  std::atomic<int> connects{0}, losts{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Breaking the connection: the callbacks run, a publish in between fails instead of being dropped,
// and publishing works again after the reconnection.
TEST_F(MQTTTest, ReconnectionRunsCallbacksAndPublishFailsMeanwhile) {
  auto q = openOnClock();
  ASSERT_TRUE(q);
  auto cb = std::make_shared<CountingCallback>();
  q->Callback(cb);
  // A round trip through the I/O thread (a subscription and its acknowledgement): a notification the
  // registration had handed to it would have run by now.
  ASSERT_FALSE(q->Consume(common::Context(), {"sync"}, -1, [](auto&, auto&, auto) {}));
  EXPECT_EQ(cb->connects.load(), 0) << "a callback registered while connected waits for the next connection";

  broker_.Stop();
  ASSERT_TRUE(cb->waitFor(cb->losts, 1));
  common::Error err = q->Publish(deadline(), {"data", "p1", "t1", "d1"}, bytes("{}"));
  EXPECT_TRUE(err) << "a publish while the broker is down must fail";
  const mq::Topic topic{"data", "p1", "t1", "d1"};
  const mq::MQ::Message batch[] = {{&topic, bytes("{}")}, {&topic, bytes("{}")}};
  common::Error errs[2];
  q->PublishBatch(deadline(), batch, errs);
  EXPECT_TRUE(errs[0] && errs[1]) << "every message of a batch fails while the broker is down";

  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  ASSERT_TRUE(advanceUntil([&] { return cb->connects >= 1; }));
  testsupport::MQTTSubscriber sub(broker_.URI());
  ASSERT_TRUE(sub.Subscribe("data/#"));
  ASSERT_FALSE(q->Publish(deadline(), {"data", "p1", "t1", "d1"}, bytes("{\"again\":1}")));
  auto m = sub.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "{\"again\":1}");
}

// A name the broker would refuse (it drops the connection of a client that sends one) fails the
// publish before anything is sent; the connection stays and later publishes go through.
TEST_F(MQTTTest, PublishRefusesTopicsTheBrokerWouldNotTake) {
  testsupport::MQTTSubscriber sub(broker_.URI());
  ASSERT_TRUE(sub.Subscribe("#"));
  auto q = open();
  ASSERT_TRUE(q);
  auto cb = std::make_shared<CountingCallback>();
  q->Callback(cb);
  const mq::Topic bad[] = {
      {"data", "p+", "t1", "d1"},
      {"data", "p1", "#"},
      {"data", std::string("d\0", 2)},
      {},
      {""},
      {"data", "\xff\xfe"},
      {"data", "\xc0\xaf"},  // not UTF-8 (an overlong "/")
      {"data", "a\x01b"},
      {"data", std::string(65536, 'x')},
  };
  for (const mq::Topic& t : bad) {
    common::Error err = q->Publish(deadline(), t, bytes("x"));
    EXPECT_TRUE(err) << "topic of " << t.size() << " segments: " << (t.empty() ? "" : t.back().substr(0, 20));
  }
  // Not wildcards: UTF-8 names with a slash inside a segment.
  ASSERT_FALSE(q->Publish(deadline(), {"data", "温度/1"}, bytes("ok")));
  auto m = sub.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "data/温度/1");
  EXPECT_EQ(cb->losts.load(), 0);
}

TEST_F(MQTTTest, ConsumeRefusesInvalidFiltersAtOnce) {
  auto q = open();
  ASSERT_TRUE(q);
  auto cb = std::make_shared<CountingCallback>();
  q->Callback(cb);
  auto rec = std::make_shared<Received>();  // handlers may still run after the test's end
  mq::Handler h = [rec, inner = rec->handler()](const std::string& t, const std::vector<std::string>& p,
                                                std::span<const uint8_t> b) { inner(t, p, b); };
  const mq::Topic bad[] = {{"a", "#", "b"}, {"a+"}, {"a", "b#"}, {""}, {std::string("a\0", 2)}, {"\xff"}};
  auto t0 = std::chrono::steady_clock::now();
  for (const mq::Topic& t : bad) EXPECT_TRUE(q->Consume(common::Context(), t, -1, h)) << t[0];
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "refused before subscribing, not after a time-out";
  for (const mq::Topic& t : {mq::Topic{"#"}, mq::Topic{"+"}, mq::Topic{"a", "+", "#"}}) {
    EXPECT_FALSE(q->Consume(common::Context(), t, -1, h)) << t.back();
  }
  ASSERT_FALSE(q->Publish(deadline(), {"a", "b"}, bytes("x")));
  EXPECT_TRUE(rec->waitFor(1));
  EXPECT_EQ(cb->losts.load(), 0);
}

// The broker refuses the connection: the error names the reason of the CONNACK code.
TEST(MQTTRefusal, ConnectRefusalsHaveTheirTexts) {
  char tmpl[] = "/tmp/wsdriver-mqtt-pw-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  std::filesystem::path dir = tmpl;
  std::filesystem::permissions(
      dir, std::filesystem::perms::all & ~std::filesystem::perms::others_write & ~std::filesystem::perms::group_write);
  std::string pw = (dir / "passwd").string();
  ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + pw + " admin right >/dev/null 2>&1").c_str()), 0);
  std::filesystem::permissions(pw, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                       std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  struct Case {
    std::string config;
    std::string password;
    std::string text;
  } cases[] = {
      {"allow_zero_length_clientid false", "right", "MQTT error [2]: Connection Refused: identifier rejected"},
      {"allow_anonymous false\npassword_file " + pw, "wrong", "MQTT error [5]: Connection Refused: not authorized"},
  };
  for (const Case& c : cases) {
    testsupport::Mosquitto broker;
    broker.Configure(c.config);
    ASSERT_TRUE(broker.Start()) << broker.Log();
    mq::MQTTConfig cfg;
    cfg.Host = broker.Host();
    cfg.Port = broker.Port();
    cfg.Username = "admin";
    cfg.Password = c.password;
    mq::NewResult r = mq::NewMQTTClient(cfg);
    EXPECT_EQ(r.err.Text(), c.text) << broker.Log();
    EXPECT_FALSE(r.mq || r.cleanup);
  }
  cases[1].password = "right";  // the credentials themselves are sent
  testsupport::Mosquitto broker;
  broker.Configure(cases[1].config);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  mq::MQTTConfig cfg{broker.Host(), broker.Port(), "admin", "right"};
  mq::NewResult r = mq::NewMQTTClient(cfg);
  EXPECT_FALSE(r.err) << r.err.Text();
  if (r.cleanup) r.cleanup();
  std::filesystem::remove_all(dir);
}

// A broker that hangs (SIGSTOP: its sockets stay open and the kernel still takes data) is noticed
// by the missing ping answer while publishes keep the connection busy, well before the keep-alive
// period: Lost runs, publishes fail from then on, and the client reconnects once the broker runs.
TEST_F(MQTTTest, HungBrokerIsNoticedUnderPublishLoad) {
  auto q = openOnClock();
  ASSERT_TRUE(q);
  auto cb = std::make_shared<CountingCallback>();
  q->Callback(cb);

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, okWhileDown{0}, failed{0};
  std::thread publisher([&] {
    while (!stop) {
      // Read before the publish: a success after Lost is a fault (the broker stays paused).
      bool down = cb->losts > 0;
      if (q->Publish(deadline(), {"data", "p", "t", "d"}, bytes("{\"v\":1}"))) {
        ++failed;
      } else {
        ++(down ? okWhileDown : ok);
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int i = 0; i < 5000 && ok <= 20; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GT(ok.load(), 20);
  broker_.Pause();
  auto lostAfter = advanceUntil([&] { return cb->losts > 0; });
  ASSERT_TRUE(lostAfter) << "the hung broker was never noticed";
  EXPECT_LT(*lostAfter, mq::MQTTTimings{}.keepAlive) << "not noticed within the keep-alive period";
  for (int i = 0; i < 5000 && failed == 0; ++i) std::this_thread::sleep_for(1ms);
  stop = true;
  publisher.join();
  EXPECT_GT(failed.load(), 0);
  EXPECT_EQ(okWhileDown.load(), 0) << "publishes after the loss reported success";

  broker_.Resume();
  EXPECT_TRUE(advanceUntil([&] { return cb->connects >= 1; }));
  testsupport::MQTTSubscriber sub(broker_.URI());
  ASSERT_TRUE(sub.Subscribe("data/#"));
  ASSERT_FALSE(q->Publish(deadline(), {"data", "again"}, bytes("1")));
  auto m = sub.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic, "data/again");
}

// A subscription waiting for its acknowledgement fails with the loss of its connection, not at the
// end of its own time-out.
TEST_F(MQTTTest, PendingSubscriptionFailsWithItsConnection) {
  auto q = openOnClock();  // nothing is published: the keep-alive ping notices the hang
  ASSERT_TRUE(q);
  broker_.Pause();
  std::atomic<bool> done{false};
  common::Error err;
  std::thread subscriber([&] {
    err = q->Consume(common::Context(), {"x"}, -1, [](auto&, auto&, auto) {});
    done = true;
  });
  auto after = advanceUntil([&] { return done.load(); });
  subscriber.join();
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("connection lost"));
  ASSERT_TRUE(after);
  const mq::MQTTTimings product;
  EXPECT_LT(*after, product.keepAlive + 2 * product.pingTimeout);
  broker_.Resume();
}

// The largest receive and send buffers TCP may grow to (tcp_rmem's and tcp_wmem's maxima).
size_t socketBufferLimits() {
  size_t total = 0;
  for (const char* path : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    std::ifstream f(path);
    size_t lo = 0, def = 0, hi = 4 << 20;
    f >> lo >> def >> hi;
    total += hi;
  }
  return total;
}

// The clean-up at stop does not wait for a publish stuck on a broker that stopped reading (it would
// give up only after the 10 s write stall).
TEST_F(MQTTTest, CleanupEndsAPublishStuckOnAHungBroker) {
  mq::NewResult r = mq::NewMQTTClient(config().MQTT);
  ASSERT_FALSE(r.err) << r.err.Text();
  broker_.Pause();
  // More than the socket buffers can take: the largest the kernel may grow the broker's receive
  // buffer to and ours for sending, with room to spare.
  std::string big(socketBufferLimits() + (8 << 20), 'x');
  common::Error err;
  std::thread publisher([&] { err = r.mq->Publish(deadline(), {"big"}, bytes(big)); });
  std::this_thread::sleep_for(500ms);
  auto t0 = std::chrono::steady_clock::now();
  r.cleanup();
  publisher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(err);
  broker_.Resume();
}

TEST_F(MQTTTest, PublishAfterCleanupFails) {
  mq::NewResult r = mq::NewMQ(config());
  ASSERT_FALSE(r.err);
  r.cleanup();
  EXPECT_EQ(r.mq->Publish(deadline(), {"data"}, bytes("x")).Text(), "not Connected");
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

namespace {

// Not a test: the figures of the README on what QoS 0 still loses to a broker that hangs, with the
// product's keep-alive and ping time-out. Run it by hand (about two minutes):
//   build/bin/mq_test --gtest_also_run_disabled_tests --gtest_filter='*LossFigures*'
TEST(MQTTLossFigures, DISABLED_HungBrokerWithProductTimings) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // An independent subscriber with a keep-alive long enough to outlive the pause.
  std::string count = broker.Dir().string() + "/received";
  std::string cmd = "timeout 200 mosquitto_sub -k 600 -h 127.0.0.1 -p " + std::to_string(broker.Port()) +
                    " -t 'data/#' > " + count + " 2>/dev/null &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::this_thread::sleep_for(500ms);
  mq::MQTTConfig cfg{broker.Host(), broker.Port(), "", ""};
  mq::NewResult r = mq::NewMQTTClient(cfg);
  ASSERT_FALSE(r.err) << r.err.Text();
  auto cb = std::make_shared<CountingCallback>();
  r.mq->Callback(cb);
  std::string payload(
      std::string(R"({"id":"d1","cid":"","source":"device","fields":{"temp":21.5},"time":1700000000000})"));
  std::atomic<bool> stop{false}, paused{false};
  std::atomic<int> sent{0}, okAfterPause{0}, failed{0};
  std::thread publisher([&] {
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      bool p = paused;
      std::string body = payload + std::to_string(sent.load());
      if (r.mq->Publish(common::Context(), {"data", "p", "t", "d"}, bytes(body))) {
        ++failed;
      } else {
        ++sent;
        if (p) ++okAfterPause;
      }
      next += 5ms;  // 200 points per second
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(5s);
  int before = sent.load();
  auto t0 = std::chrono::steady_clock::now();
  paused = true;
  broker.Pause();
  ASSERT_TRUE(cb->waitFor(cb->losts, 1, 120s));
  double detect = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(1s);
  int accepted = okAfterPause.load();
  broker.Resume();
  ASSERT_TRUE(cb->waitFor(cb->connects, 1, 60s));
  stop = true;
  publisher.join();
  std::this_thread::sleep_for(2s);
  r.cleanup();
  std::ifstream in(count);
  int received = 0;
  for (std::string line; std::getline(in, line);) ++received;
  std::printf(
      "sent before the pause: %d\nloss noticed after: %.1f s\naccepted after the pause: %d\n"
      "failed publishes: %d\ntotal accepted: %d, received by the subscriber: %d\n",
      before, detect, accepted, failed.load(), sent.load(), received);
}

}  // namespace

// Network errors at connect name the broker by host and port, as dial errors do, and nothing more.
TEST(MQTTRefusal, NetworkErrorsNameTheBrokerByHostAndPort) {
  int port = testsupport::FreeLoopbackPort();
  struct Case {
    std::string host;
    int port;
    std::string text;
  } cases[] = {
      {"127.0.0.1", port,
       "MQTT error [-1]: TCP connect failure: dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused"},
      {"no-such-host.invalid", 1883,
       "MQTT error [-1]: TCP connect failure: dial tcp no-such-host.invalid:1883: Name or service not known"},
  };
  for (const Case& c : cases) {
    mq::MQTTConfig cfg{c.host, c.port, "admin", "secret-pw"};
    mq::NewResult r = mq::NewMQTTClient(cfg);
    ASSERT_TRUE(r.err);
    if (c.host == "127.0.0.1") {
      EXPECT_EQ(r.err.Text(), c.text);
    } else {
      // The resolver's own text differs between systems ("Name or service not known", "Temporary
      // failure in name resolution"); the peer is what matters.
      EXPECT_EQ(r.err.Text().rfind("MQTT error [-1]: TCP connect failure: dial tcp no-such-host.invalid:1883: ", 0), 0u)
          << r.err.Text();
    }
    EXPECT_EQ(r.err.Text().find("secret-pw"), std::string::npos);
  }
}

// QoS 0 cannot save what a hung broker never read, but it can tell: at the loss, one line and the
// count of the messages written since the broker last answered.
TEST_F(MQTTTest, ALossCountsWhatWasWrittenSinceTheBrokerLastAnswered) {
  auto q = openOnClock();
  ASSERT_TRUE(q);
  uint64_t before = mq::PossiblyLostTotal();
  broker_.Pause();
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(q->Publish({}, {"data", "p", "t", "d"}, bytes("x")));
  EXPECT_TRUE(advanceUntil([&] { return mq::PossiblyLostTotal() - before >= 20; }));
  EXPECT_EQ(mq::PossiblyLostTotal() - before, 20u);
  broker_.Resume();
}
