// The Kafka backend against librdkafka's mock cluster (one in-process broker on a loopback port).
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mq/internal/kafka.h"
#include "mq/internal/topic_match.h"
#include "mq/mq.h"
#include "support/inbox.h"
#include "support/rabbitmq.h"  // freePort
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// The topics named bal.* are created with this many partitions, and readAll assigns the same
// number. The two must agree, or records on a partition that is not assigned would never be read
// back.
const int kPartitions = 5;
// Each name serves both as the Balancer setting and as the end of a topic name, so every balancer
// writes to a topic of its own and readAll can count its records exactly.
const char* kBalancers[] = {"Hash", "ReferenceHash", "CRC32Balancer", "Murmur2Balancer", "hash"};

// The mock cluster is created on this handle and depends on it, so the cluster has to be destroyed
// first.
rd_kafka_t* mockHandle = nullptr;
rd_kafka_mock_cluster_t* mock = nullptr;
// Empty until SetUp has run, so config() and readAll give a usable address only from inside a
// running test.
std::string bootstrap;

class MockEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    // On success librdkafka takes over conf, which is why it is not destroyed here.
    mockHandle = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    ASSERT_NE(mockHandle, nullptr) << errstr;
    mock = rd_kafka_mock_cluster_new(mockHandle, 1);
    ASSERT_NE(mock, nullptr);
    bootstrap = rd_kafka_mock_cluster_bootstraps(mock);
    // One partition each, so everything published to one of these topics keeps a single order. The
    // subscription tests build on that.
    for (const char* t : {"data", "logs", "x", "rb", "un"}) rd_kafka_mock_topic_create(mock, t, 1, 1);
    for (const char* b : kBalancers)
      rd_kafka_mock_topic_create(mock, (std::string("bal.") + b).c_str(), kPartitions, 1);
    rd_kafka_mock_topic_create(mock, "bal.forced", kPartitions, 1);
  }
  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed, so either pointer may still be null.
    if (mock) rd_kafka_mock_cluster_destroy(mock);
    if (mockHandle) rd_kafka_destroy(mockHandle);
  }
};
// The call runs during static initialisation, before the tests start. GoogleTest owns the
// environment and deletes it; the variable exists just to make the call happen.
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new MockEnv);

// Leaves GroupID unset. That is enough for publishing, but a test that subscribes has to set one.
mq::KafkaConfig config() {
  mq::KafkaConfig c;
  c.Brokers = {bootstrap};
  return c;
}

struct Client {
  std::shared_ptr<mq::MQ> q;
  mq::Cleanup cleanup;
  explicit Client(const mq::KafkaConfig& c) {
    auto r = mq::NewKafkaClient(c);
    EXPECT_FALSE(r.err) << r.err.Text();
    q = r.mq;
    cleanup = r.cleanup;
  }
  ~Client() {
    if (cleanup) cleanup();
  }
};

// The span does not own the bytes. A temporary string passed here lives until the end of the full
// expression, which covers a Publish call in the same statement but not a span kept for later.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// ---- computed independently of the backend ----

uint32_t refFnv1a(const std::string& s) {
  // The 64-bit accumulator is cut back to 32 bits after each step, so the product stays below 2^57
  // and cannot overflow. Reading the key as unsigned char keeps bytes above 0x7F, as in the UTF-8
  // keys, from being sign-extended.
  uint64_t h = 0x811C9DC5;
  for (unsigned char c : s) h = ((h ^ c) * 0x01000193) & 0xFFFFFFFF;
  return static_cast<uint32_t>(h);
}

// Gives the partition a key should get among n. For Murmur2Balancer the key is ignored and
// messages are expected to go round in turn, so index must be the number of messages sent before
// this one. A name without a branch of its own, such as "hash" or the empty one, is treated like
// "Hash".
int32_t refPartition(const std::string& balancer, const std::string& key, int32_t n, int index) {
  if (balancer == "Murmur2Balancer") return index % n;
  if (balancer == "CRC32Balancer")
    return static_cast<int32_t>(crc32(0, reinterpret_cast<const Bytef*>(key.data()), key.size()) % uint32_t(n));
  int64_t h = refFnv1a(key);
  // Reads the hash as a signed 32-bit number. For "a", 0xE40C292C is 3826002220 and becomes
  // -468965076; with n = 7 the remainder is -6, so Hash gives 6. ReferenceHash clears the top bit
  // instead, leaving 1678518572, and gives 3.
  int64_t signedHash = h >= 0x80000000 ? h - 0x100000000LL : h;
  if (balancer == "ReferenceHash") return static_cast<int32_t>((h & 0x7FFFFFFF) % n);
  int64_t p = signedHash % n;  // truncating remainder, negated when negative
  return static_cast<int32_t>(p < 0 ? -p : p);
}

// Fixed results, so a mistake shared by the backend and the reference functions above would still
// show.
TEST(KafkaBalancer, KnownVectors) {
  EXPECT_EQ(mq::Fnv1a32(""), 0x811C9DC5u);
  EXPECT_EQ(mq::Fnv1a32("a"), 0xE40C292Cu);
  EXPECT_EQ(mq::Fnv1a32("foobar"), 0xBF9CF968u);
  EXPECT_EQ(mq::Crc32IEEE("123456789"), 0xCBF43926u);
  EXPECT_EQ(mq::Crc32IEEE(""), 0u);
}

TEST(KafkaBalancer, PartitionsMatchIndependentComputation) {
  const std::vector<std::string> keys = {"p1/t1/d1", "p1/t1/d2", "a", "foobar", "", "x", "proj/info/table/dev",
                                         "设备/1",   "zz/yy"};
  bool sawNegativeHash = false;
  for (const std::string balancer : {"Hash", "ReferenceHash", "CRC32Balancer", "Murmur2Balancer", "hash", ""}) {
    for (int32_t n : {1, 3, 5, 7, 16}) {
      // Starts at zero for each balancer and partition count, so that the turn-taking expected of
      // Murmur2Balancer lines up with the key's index i.
      uint64_t counter = 0;
      for (size_t i = 0; i < keys.size(); ++i) {
        int32_t got = mq::KafkaPartition(balancer, keys[i], n, counter);
        EXPECT_EQ(got, refPartition(balancer, keys[i], n, static_cast<int>(i)))
            << balancer << " key=" << keys[i] << " n=" << n;
        EXPECT_GE(got, 0);
        EXPECT_LT(got, n);
        if (static_cast<int32_t>(refFnv1a(keys[i])) < 0) sawNegativeHash = true;
      }
    }
  }
  EXPECT_TRUE(sawNegativeHash);  // the negation path is exercised
  // Hash and ReferenceHash differ exactly for keys whose hash is negative.
  uint64_t c = 0;
  // One differing key is enough. "a" is such a key: over 7 partitions Hash gives 6 and
  // ReferenceHash gives 3.
  std::string neg;
  for (auto& k : keys)
    if (static_cast<int32_t>(refFnv1a(k)) < 0 &&
        mq::KafkaPartition("Hash", k, 7, c) != mq::KafkaPartition("ReferenceHash", k, 7, c))
      neg = k;
  EXPECT_FALSE(neg.empty());
}

TEST(KafkaVersion, Parsing) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"", true},        {"0.10.2.0", true}, {"2.8.0", true},   {"0.9.0.1", true},  {"3.4.0", true},
               {"abc", false},    {"2.8", false},     {"0.10.2", false}, {"2.8.0.1", false}, {"2.8.0.", false},
               {"v2.8.0", false}, {"2..0", false},    {" 2.8.0", false}};
  for (auto& tc : cases) {
    int v[4];
    EXPECT_EQ(mq::ParseKafkaVersion(tc.text, v), tc.ok) << tc.text;
  }
  // Empty text is accepted and fills all four numbers with a default.
  int v[4];
  ASSERT_TRUE(mq::ParseKafkaVersion("", v));
  EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{0, 10, 2, 0}));
}

TEST(KafkaMatch, Table) {
  struct Case {
    const char* pattern;
    const char* topic;
    bool match;
  } cases[] = {
      {"data/+/t1/#", "data/p1/t1/d1", true},
      {"data/+/t1/#", "data/p1/t2/d1", false},
      {"data/+/t1/#", "data/p1/p2/t1/d1", false},
      {"data/+/t1/#", "data/p1/t1/", true},
      {"data/#", "data/p1/t1/d1", true},
      {"data/+", "data/", false},
      {"+/+", "a/b", true},
      {"logs", "logs/x", false},
      {"logs", "logs", true},
      {"a.b/c", "axb/c", true},   // a dot keeps its regular-expression meaning
      {"a(b/c", "a(b/c", false},  // not a valid expression: matches nothing
      {"data/p1", "data/p1/t1", false},
      {"data/p1", "xdata/p1", false},
  };
  for (auto& tc : cases) EXPECT_EQ(mq::mqttMatch(tc.pattern, tc.topic), tc.match) << tc.pattern << " " << tc.topic;
  mq::TopicMatcher m("data/+/t1/#", mq::TopicRules::KafkaExpression);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(m.Match("data/p" + std::to_string(i) + "/t1/d"));
}

// The MQTT backend's filters and the Kafka consumer's expressions share the wildcards and differ in
// the rest; each case is matched under both rules, once-off and through a matcher built once.
TEST(TopicRules, WhereTheRoadsDiffer) {
  struct Case {
    const char* pattern;
    const char* topic;
    bool filter, expression;
  } cases[] = {
      {"data/+/t1/#", "data/p1/t1/d1", true, true},
      {"data/+/t1/#", "data/p1/t2/d1", false, false},
      {"#", "a/b", true, true},
      {"a/b", "a/b/c", false, false},
      {"a/#", "a", true, false},   // a filter's "#" also stands for its parent level
      {"a/+", "a/", true, false},  // "+" is a whole level, the empty one too; [^/]+ needs a character
      {"+/x", "/x", true, false},
      {"a/+/c", "a/b/b/c", false, false},
      {"a.b/c", "axb/c", false, true},  // a dot is a character of a filter, any character of an expression
      {"a(b/c", "a(b/c", true, false},  // not a valid expression: it matches nothing
      {"a/[bc]", "a/c", false, true},
      {"a/[bc]", "a/[bc]", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mq::MatchTopicFilter(c.pattern, c.topic), c.filter) << c.pattern << " " << c.topic;
    EXPECT_EQ(mq::TopicMatcher(c.pattern, mq::TopicRules::MqttFilter).Match(c.topic), c.filter)
        << c.pattern << " " << c.topic;
    EXPECT_EQ(mq::mqttMatch(c.pattern, c.topic), c.expression) << c.pattern << " " << c.topic;
    EXPECT_EQ(mq::TopicMatcher(c.pattern, mq::TopicRules::KafkaExpression).Match(c.topic), c.expression)
        << c.pattern << " " << c.topic;
  }
}

TEST(KafkaClient, CreationErrors) {
  mq::KafkaConfig c = config();
  c.Brokers.clear();
  EXPECT_EQ(mq::NewKafkaClient(c).err.Text(), "kafka地址为空");

  c = config();
  c.Version = "abc";
  auto r = mq::NewKafkaClient(c);
  EXPECT_EQ(r.err.Text(), "解析kafka的version错误:invalid version `abc`");
  EXPECT_EQ(r.mq, nullptr);

  c = config();
  c.Brokers = {"127.0.0.1:" + std::to_string(testsupport::RabbitMQServer::freePort())};
  mq::KafkaOptions o;
  o.metadataTimeout = 1500ms;
  r = mq::NewKafkaClientWithOptions(c, o);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text().rfind("创建kafka客户端错误:", 0), 0u) << r.err.Text();
  EXPECT_EQ(r.mq, nullptr);
  EXPECT_FALSE(r.cleanup);
}

TEST(KafkaClient, VersionsAndSettingsAccepted) {
  for (const char* v : {"", "2.8.0", "0.10.2.0"}) {
    mq::KafkaConfig c = config();
    c.Version = v;
    c.ClientID = "wsdriver-test";
    c.MaxOpenRequests = 1;
    c.AutoCommit = false;
    Client cl(c);
    ASSERT_TRUE(cl.q) << v;
    // The publish shows that the settings also work in use, since a client could be created with
    // them and still fail to send.
    EXPECT_FALSE(cl.q->Publish(common::Context(), {"x", "k"}, bytes("v"))) << v;
  }
}

TEST(KafkaClient, EmptySegmentsAndClosedClient) {
  auto r = mq::NewKafkaClient(config());
  ASSERT_FALSE(r.err) << r.err.Text();
  auto h = [](const std::string&, const std::vector<std::string>&, std::span<const uint8_t>) {};
  EXPECT_EQ(r.mq->Publish(common::Context(), {}, bytes("x")).Text(), "topic为空");
  EXPECT_EQ(r.mq->Consume(common::Context(), {}, 1, h).Text(), "topic为空");
  EXPECT_EQ(r.mq->UnSubscription(common::Context(), {}).Text(), "topic为空");
  EXPECT_FALSE(r.mq->UnSubscription(common::Context(), {"never", "subscribed"}));
  r.cleanup();
  r.cleanup();
  EXPECT_EQ(r.mq->Publish(common::Context(), {"x"}, bytes("x")).Text(), "客户端为空");
}

TEST(KafkaClient, ConsumerGroupRequired) {
  Client cl(config());  // no group id
  auto err = cl.q->Consume(common::Context(), {"data", "#"}, 1,
                           [](const std::string&, const std::vector<std::string>&, std::span<const uint8_t>) {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("创建消费者错误:", 0), 0u) << err.Text();
}

// What a plain consumer reads back from a topic: key, partition, value, in arrival order per partition.
struct Record {
  std::string key;
  int32_t partition;
  std::string value;
};

std::vector<Record> readAll(const std::string& topic, size_t want, const std::string& from = bootstrap,
                            int partitions = kPartitions) {
  std::string errstr;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", from, errstr);
  conf->set("group.id", "reader", errstr);
  conf->set("enable.auto.commit", "false", errstr);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), errstr));
  EXPECT_TRUE(c) << errstr;
  std::vector<RdKafka::TopicPartition*> parts;
  for (int p = 0; p < partitions; ++p)
    parts.push_back(RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
  c->assign(parts);
  RdKafka::TopicPartition::destroy(parts);
  std::vector<Record> out;
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(15s);
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    std::unique_ptr<RdKafka::Message> m(c->consume(200));
    if (m->err() != RdKafka::ERR_NO_ERROR) continue;
    out.push_back(
        {m->key() ? *m->key() : "", m->partition(), std::string(static_cast<const char*>(m->payload()), m->len())});
  }
  c->close();
  return out;
}

TEST(KafkaPublish, TopicKeyAndPartitionPerBalancer) {
  const std::vector<std::vector<std::string>> rest = {
      {"p1", "t1", "d1"}, {"p1", "t1", "d2"}, {"p2", "info", "t9", "d9"}, {"设备"}, {"a", "b"}, {"zz"},
      {"p3", "t", "d"}};
  for (const std::string balancer : kBalancers) {
    SCOPED_TRACE(balancer);
    mq::KafkaConfig c = config();
    c.Balancer = balancer;
    Client cl(c);
    const std::string topic = "bal." + balancer;
    // Indexed by key, so the keys built from rest must all differ; a repeated one would overwrite
    // the earlier expectation.
    std::map<std::string, int32_t> want;
    for (size_t i = 0; i < rest.size(); ++i) {
      mq::Topic segs{topic};
      segs.insert(segs.end(), rest[i].begin(), rest[i].end());
      std::string key;
      // The first segment names the Kafka topic and the others joined by slashes form the key:
      // {"p1", "t1", "d1"} gives "p1/t1/d1".
      for (size_t j = 0; j < rest[i].size(); ++j) key += (j ? "/" : "") + rest[i][j];
      // The message number i is valid as the index because each balancer gets a new client, whose
      // turn-taking starts afresh.
      want[key] = refPartition(balancer, key, kPartitions, static_cast<int>(i));
      ASSERT_FALSE(cl.q->Publish(common::Context(), segs, bytes("v" + std::to_string(i))));
    }
    auto got = readAll(topic, rest.size());
    ASSERT_EQ(got.size(), rest.size());
    for (auto& r : got) {
      ASSERT_TRUE(want.count(r.key)) << r.key;
      EXPECT_EQ(r.partition, want[r.key]) << r.key;
    }
  }
}

TEST(KafkaPublish, SingleSegmentAndForcedPartition) {
  {
    Client cl(config());
    ASSERT_FALSE(cl.q->Publish(common::Context(), {"bal.forced"}, bytes("one")));
  }
  mq::KafkaConfig c = config();
  c.Partition = 3;
  c.Balancer = "CRC32Balancer";
  Client cl(c);
  for (std::string k : {"a", "b", "c", "d", "e", "f"})
    ASSERT_FALSE(cl.q->Publish(common::Context(), {"bal.forced", k}, bytes(k)));
  auto got = readAll("bal.forced", 7);
  ASSERT_EQ(got.size(), 7u);
  int atThree = 0;
  for (auto& r : got) {
    if (r.value == "one") {
      EXPECT_EQ(r.key, "bal.forced");  // one segment: the key is the topic again
      continue;
    }
    EXPECT_EQ(r.key, r.value);
    if (r.partition == 3) ++atThree;
  }
  EXPECT_EQ(atThree, 6);

  c.Partition = 99;  // no such partition: the publish fails instead of being lost
  Client bad(c);
  auto err = bad.q->Publish(common::Context(), {"bal.forced", "k"}, bytes("x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("发送消息错误:", 0), 0u) << err.Text();
}

using testsupport::Inbox;
using testsupport::Received;

// A new group member starts at the newest message: publish until the subscription sees one.
bool waitReady(mq::MQ& q, const mq::Topic& segs, Inbox& in) {
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(30s);
  while (std::chrono::steady_clock::now() < end) {
    if (q.Publish(common::Context(), segs, bytes("ready"))) return false;
    if (in.waitFor(1, 300ms)) return true;
  }
  return false;
}

struct Events final : mq::Callback {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::function<void(mq::MQ&)> onConnect;
  mq::Error Lost(mq::MQ&) override {
    std::lock_guard l(mu);
    seen.push_back("Lost");
    cv.notify_all();
    return {};
  }
  mq::Error Connect(mq::MQ& q) override {
    if (onConnect) onConnect(q);
    std::lock_guard l(mu);
    seen.push_back("Connect");
    cv.notify_all();
    return {};
  }
  bool waitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, testsupport::Scaled(limit), [&] { return seen.size() >= n; });
  }
};

TEST(KafkaConsume, PatternSubscriptionWithSplitCount) {
  mq::KafkaConfig c = config();
  c.GroupID = "g-pattern";
  Client cl(c);
  auto events = std::make_shared<Events>();
  cl.q->Callback(events);
  Inbox in;
  ASSERT_FALSE(cl.q->Consume(common::Context(), {"data", "+", "t1", "#"}, 2, in.handler()));
  ASSERT_TRUE(waitReady(*cl.q, {"data", "p0", "t1", "ready"}, in));
  ASSERT_FALSE(cl.q->Publish(common::Context(), {"data", "p1", "t2", "d1"}, bytes("other table")));
  ASSERT_FALSE(cl.q->Publish(common::Context(), {"data"}, bytes("no key level")));
  ASSERT_FALSE(cl.q->Publish(common::Context(), {"data", "p1", "t1", "d1"}, bytes("{\"v\":1}")));
  auto notReady = [&] {
    std::vector<Received> out;
    std::lock_guard l(in.mu);
    for (auto& r : in.got)
      if (r.payload != "ready") out.push_back(r);
    return out;
  };
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(10s);
  while (notReady().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  auto got = notReady();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "data/p1/t1/d1");
  EXPECT_EQ(got[0].parts, (std::vector<std::string>{"data", "p1/t1/d1"}));
  EXPECT_EQ(got[0].payload, "{\"v\":1}");
  std::lock_guard le(events->mu);
  EXPECT_TRUE(events->seen.empty());  // a running subscription gives no notifications
}

TEST(KafkaConsume, UnSubscriptionEndsItWithoutNotifications) {
  mq::KafkaConfig c = config();
  c.GroupID = "g-un";
  Client cl(c);
  auto events = std::make_shared<Events>();
  cl.q->Callback(events);
  Inbox in;
  ASSERT_FALSE(cl.q->Consume(common::Context(), {"un", "#"}, -1, in.handler()));
  ASSERT_TRUE(waitReady(*cl.q, {"un", "k"}, in));
  ASSERT_FALSE(cl.q->UnSubscription(common::Context(), {"un", "#"}));
  // Lets "ready" messages still under way arrive before the count is taken, so that a later
  // increase can only come from the subscription still running.
  std::this_thread::sleep_for(500ms);
  size_t before = in.size();
  ASSERT_FALSE(cl.q->Publish(common::Context(), {"un", "k"}, bytes("after")));
  EXPECT_FALSE(events->waitFor(1, 1800ms));  // past the one-second pause: no Lost/Connect
  EXPECT_EQ(in.size(), before);
}

TEST(KafkaConsume, SessionEndGivesLostThenConnect) {
  mq::KafkaConfig c = config();
  c.GroupID = "g-rebalance";
  Client first(c);
  auto events = std::make_shared<Events>();
  std::atomic<int> resubscribeErrors{0};
  Inbox in;
  events->onConnect = [&](mq::MQ& q) {  // the usual reaction: subscribe again, from inside the notification
    if (q.Consume(common::Context(), {"rb", "#"}, -1, in.handler())) ++resubscribeErrors;
  };
  first.q->Callback(events);
  ASSERT_FALSE(first.q->Consume(common::Context(), {"rb", "#"}, -1, in.handler()));
  ASSERT_TRUE(waitReady(*first.q, {"rb", "k"}, in));

  // A second member of the group makes the group rebalance, which ends the first subscription.
  Client second(c);
  Inbox other;
  ASSERT_FALSE(second.q->Consume(common::Context(), {"rb", "#"}, -1, other.handler()));
  // Once "Connect" is recorded the hook has returned, so resubscribeErrors already holds the
  // result of the new subscription.
  ASSERT_TRUE(events->waitFor(2, 30s));
  {
    std::lock_guard l(events->mu);
    // Only the first two events are checked, since subscribing again changes the group once more
    // and may bring further notifications.
    EXPECT_EQ(events->seen[0], "Lost");
    EXPECT_EQ(events->seen[1], "Connect");
  }
  EXPECT_EQ(resubscribeErrors.load(), 0);
}

TEST(KafkaConsume, CallerContextEndsSubscription) {
  mq::KafkaConfig c = config();
  c.GroupID = "g-ctx";
  Client cl(c);
  auto events = std::make_shared<Events>();
  cl.q->Callback(events);
  std::stop_source stop;
  Inbox in;
  // The context governs the whole life of the subscription, not just this call: stopping it after
  // Consume has returned still ends the subscription.
  ASSERT_FALSE(cl.q->Consume(common::Context().WithCancel(stop.get_token()), {"logs", "#"}, -1, in.handler()));
  stop.request_stop();
  ASSERT_TRUE(events->waitFor(2, 10s));
  std::lock_guard l(events->mu);
  // The whole list is compared because no hook subscribes again here. Unlike UnSubscription,
  // ending through the context does give notifications.
  EXPECT_EQ(events->seen, (std::vector<std::string>{"Lost", "Connect"}));
}

// ---- acknowledged delivery (the store-and-forward buffer's backend) ----

// A mock cluster of its own, so that a test can take its broker down or move a leader.
struct OwnCluster {
  rd_kafka_t* handle = nullptr;
  rd_kafka_mock_cluster_t* cluster = nullptr;
  std::string bootstrap;
  explicit OwnCluster(int brokers = 1) {
    char errstr[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
    handle = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    EXPECT_NE(handle, nullptr) << errstr;
    cluster = rd_kafka_mock_cluster_new(handle, brokers);
    EXPECT_NE(cluster, nullptr);
    bootstrap = rd_kafka_mock_cluster_bootstraps(cluster);
    rd_kafka_mock_topic_create(cluster, "acked", 1, brokers);
  }
  ~OwnCluster() {
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(handle);
  }
  mq::KafkaConfig config() const {
    mq::KafkaConfig c;
    c.Brokers = {bootstrap};
    return c;
  }
};

// Everything the backend tells its listener, in the order told.
struct Recorder final : mq::DeliveryListener {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;  // "up", "down", "ack N", "fail N"
  std::vector<std::string> causes;
  std::map<uint64_t, int> acks;  // token -> successful acknowledgements
  int ups = 0, downs = 0;

  void Acked(uint64_t token, const mq::Error& err) override {
    std::lock_guard l(mu);
    log.push_back((err ? "fail " : "ack ") + std::to_string(token));
    if (!err) ++acks[token];
    cv.notify_all();
  }
  void Up() override {
    std::lock_guard l(mu);
    log.push_back("up");
    ++ups;
    cv.notify_all();
  }
  void Down(const std::string& cause) override {
    std::lock_guard l(mu);
    log.push_back("down");
    causes.push_back(cause);
    ++downs;
    cv.notify_all();
  }
  template <typename Pred>
  bool waitUntil(Pred pred, std::chrono::milliseconds limit = 30s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, testsupport::Scaled(limit), pred);
  }
  size_t acked(uint64_t from, uint64_t to) {  // tokens in [from, to) acknowledged at least once
    size_t n = 0;
    for (uint64_t t = from; t < to; ++t) n += acks.count(t);
    return n;
  }
};

struct AckedClient {
  std::shared_ptr<mq::MQ> q;
  mq::Cleanup cleanup;
  AckedClient(const mq::KafkaConfig& c, mq::DeliveryListener* l, std::function<void(bool)> state = nullptr) {
    mq::Reliable r;
    r.listener = l;
    r.longestRetry = 1s;
    r.state = std::move(state);
    auto res = mq::NewKafkaClient(c, r);
    EXPECT_FALSE(res.err) << res.err.Text();
    q = res.mq;
    cleanup = res.cleanup;
  }
  ~AckedClient() {
    if (cleanup) cleanup();
  }
};

const int16_t kProduceApi = 0;  // the Kafka protocol's ApiKey of Produce

// How many messages the partition holds (its high watermark).
int64_t logSize(const std::string& from, const std::string& topic) {
  std::string errstr;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", from, errstr);
  std::unique_ptr<RdKafka::Producer> p(RdKafka::Producer::create(conf.get(), errstr));
  int64_t lo = -1, hi = -1;
  EXPECT_EQ(p->query_watermark_offsets(topic, 0, &lo, &hi, 10000), RdKafka::ERR_NO_ERROR);
  return hi;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(KafkaAcked, OrderKeptAcrossRetriesAndEachMessageOnce) {
  // Counted errors go only to a request that is alone in flight, and later ones come from a leader
  // that moves (the old one refuses everything after the move): librdkafka's mock broker checks the
  // idempotent producer's sequence numbers only for transactional producers, so it would append a
  // batch sent behind a refused one, and librdkafka would then rightly take the refused batch as
  // delivered (a real broker refuses the later batch as out of order).
  OwnCluster own(2);
  rd_kafka_mock_partition_set_leader(own.cluster, "acked", 0, 1);
  Recorder rec;
  AckedClient cl(own.config(), &rec);
  ASSERT_TRUE(rec.waitUntil([&] { return rec.ups == 1; }));
  // Retriable refusals of the first message, one after which it may have been kept.
  rd_kafka_mock_push_request_errors(own.cluster, kProduceApi, 3, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS,
                                    RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
  ASSERT_FALSE(cl.q->SendAcked({"acked", "p1", "d1"}, bytes("0"), 0));
  ASSERT_TRUE(rec.waitUntil([&] { return rec.acked(0, 1) == 1; }));
  // Halfway through the rest the partition's leader moves: what the old one refuses goes to the new one.
  constexpr uint64_t kCount = 300;
  for (uint64_t t = 1; t < kCount; ++t) {
    if (t == kCount / 2) rd_kafka_mock_partition_set_leader(own.cluster, "acked", 0, 2);
    ASSERT_FALSE(cl.q->SendAcked({"acked", "p1", "d1"}, bytes(std::to_string(t)), t));
  }
  ASSERT_TRUE(rec.waitUntil([&] { return rec.acked(0, kCount) == kCount; }));
  EXPECT_EQ(logSize(own.bootstrap, "acked"), int64_t(kCount));  // no duplicates from the retries
  auto got = readAll("acked", kCount, own.bootstrap, 1);
  ASSERT_EQ(got.size(), kCount);
  for (uint64_t t = 0; t < kCount; ++t) {
    EXPECT_EQ(got[t].value, std::to_string(t));
    EXPECT_EQ(got[t].key, "p1/d1");
  }
  {
    std::lock_guard l(rec.mu);
    for (auto& [token, n] : rec.acks) EXPECT_EQ(n, 1) << token;
    EXPECT_EQ(rec.downs, 0);
  }
  // What librdkafka would refuse at once is told before it is kept.
  EXPECT_FALSE(cl.q->CheckMessage({"acked", "k"}, 999000));
  EXPECT_TRUE(cl.q->CheckMessage({"acked", "k"}, 1000000));
  EXPECT_TRUE(cl.q->CheckMessage({}, 1));
  EXPECT_TRUE(cl.q->SendAcked({"acked", "k"}, bytes(std::string(1000000, 'x')), 7777));
}

TEST(KafkaAcked, CreatedWithTheBrokerDownThenUp) {
  OwnCluster own;
  rd_kafka_mock_broker_set_down(own.cluster, -1);
  Recorder rec;
  std::mutex smu;
  std::vector<bool> states;
  AckedClient cl(own.config(), &rec, [&](bool up) {
    std::lock_guard l(smu);
    states.push_back(up);
  });
  ASSERT_TRUE(cl.q);
  ASSERT_TRUE(rec.waitUntil([&] { return rec.downs == 1; }));
  {
    std::lock_guard l(rec.mu);
    EXPECT_EQ(rec.ups, 0);
    EXPECT_NE(rec.causes[0].find(own.bootstrap), std::string::npos) << rec.causes[0];
  }
  mq::Error err = cl.q->SendAcked({"acked", "k"}, bytes("refused"), 1);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("not reachable"), std::string::npos) << err.Text();

  rd_kafka_mock_broker_set_up(own.cluster, -1);
  ASSERT_TRUE(rec.waitUntil([&] { return rec.ups == 1; }));
  for (uint64_t t = 10; t < 20; ++t) ASSERT_FALSE(cl.q->SendAcked({"acked", "k"}, bytes(std::to_string(t)), t));
  ASSERT_TRUE(rec.waitUntil([&] { return rec.acked(10, 20) == 10; }));
  EXPECT_EQ(logSize(own.bootstrap, "acked"), 10);
  std::lock_guard l(rec.mu);
  EXPECT_EQ(rec.downs, 1);  // one Down for the whole outage, however often librdkafka retried
  std::lock_guard s(smu);
  EXPECT_EQ(states, (std::vector<bool>{false, true}));
}

TEST(KafkaAcked, LossGivesDownAndNoLateAcknowledgement) {
  OwnCluster own;
  Recorder rec;
  AckedClient cl(own.config(), &rec);
  ASSERT_TRUE(rec.waitUntil([&] { return rec.ups == 1; }));
  ASSERT_FALSE(cl.q->SendAcked({"acked", "k"}, bytes("0"), 0));
  ASSERT_TRUE(rec.waitUntil([&] { return rec.acked(0, 1) == 1; }));

  // Answers are held back: nothing is acknowledged before the broker has answered...
  rd_kafka_mock_broker_set_rtt(own.cluster, -1, 60000);
  for (uint64_t t = 1; t < 10; ++t) ASSERT_FALSE(cl.q->SendAcked({"acked", "k"}, bytes(std::to_string(t)), t));
  EXPECT_FALSE(rec.waitUntil([&] { return rec.acked(1, 10) > 0; }, 500ms));
  // ...and then the broker goes: Down, and what was outstanding is never acknowledged.
  rd_kafka_mock_broker_set_down(own.cluster, -1);
  ASSERT_TRUE(rec.waitUntil([&] { return rec.downs == 1; }));
  EXPECT_TRUE(cl.q->SendAcked({"acked", "k"}, bytes("while down"), 99));
  rd_kafka_mock_broker_set_rtt(own.cluster, -1, 0);
  rd_kafka_mock_broker_set_up(own.cluster, -1);
  ASSERT_TRUE(rec.waitUntil([&] { return rec.ups == 2; }));
  // The buffer sends the outstanding messages again after the Up.
  for (uint64_t t = 101; t < 110; ++t) ASSERT_FALSE(cl.q->SendAcked({"acked", "k"}, bytes(std::to_string(t - 100)), t));
  ASSERT_TRUE(rec.waitUntil([&] { return rec.acked(101, 110) == 9; }));
  std::lock_guard l(rec.mu);
  EXPECT_EQ(rec.acked(1, 10), 0u) << joined(rec.log);
  EXPECT_EQ(rec.acks.count(99), 0u);
  EXPECT_EQ(rec.downs, 1);
}

TEST(KafkaAcked, AFatalProducerErrorGivesDownThenANewProducer) {
  OwnCluster own;
  Recorder rec;
  AckedClient cl(own.config(), &rec);
  ASSERT_TRUE(rec.waitUntil([&] { return rec.ups == 1; }));
  // An idempotent producer cannot go on after this answer (the broker lost acknowledged messages).
  // Every request in flight gets it, as from a real broker: the mock would append a batch sent
  // behind the refused one (see above).
  const rd_kafka_resp_err_t lost[5] = {
      RD_KAFKA_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER, RD_KAFKA_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER,
      RD_KAFKA_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER, RD_KAFKA_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER,
      RD_KAFKA_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER};
  rd_kafka_mock_push_request_errors_array(own.cluster, kProduceApi, 5, lost);
  ASSERT_FALSE(cl.q->SendAcked({"acked", "k"}, bytes("lost"), 0));
  for (uint64_t t = 1; t < 5; ++t) (void)cl.q->SendAcked({"acked", "k"}, bytes("lost"), t);  // refused once it failed
  ASSERT_TRUE(rec.waitUntil([&] { return rec.downs == 1 && rec.ups == 2; }));
  rd_kafka_mock_clear_request_errors(own.cluster, kProduceApi);  // those no request took
  for (uint64_t t = 10; t < 20; ++t) ASSERT_FALSE(cl.q->SendAcked({"acked", "k"}, bytes(std::to_string(t)), t));
  ASSERT_TRUE(rec.waitUntil([&] { return rec.acked(10, 20) == 10; }));
  std::lock_guard l(rec.mu);
  EXPECT_EQ(rec.acked(0, 5), 0u);
  EXPECT_NE(rec.causes[0].find("kafka producer failed"), std::string::npos) << rec.causes[0];
  EXPECT_EQ(rec.downs, 1);
}

TEST(KafkaState, ToldWithoutAListener) {
  OwnCluster own;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> states;
  mq::Reliable r;
  r.state = [&](bool up) {
    std::lock_guard l(mu);
    states.push_back(up);
    cv.notify_all();
  };
  auto res = mq::NewKafkaClient(own.config(), r);
  ASSERT_FALSE(res.err) << res.err.Text();
  auto waitStates = [&](size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, testsupport::Scaled(30s), [&] { return states.size() >= n; });
  };
  ASSERT_TRUE(waitStates(1));
  rd_kafka_mock_broker_set_down(own.cluster, -1);
  ASSERT_TRUE(waitStates(2));
  rd_kafka_mock_broker_set_up(own.cluster, -1);
  ASSERT_TRUE(waitStates(3));
  EXPECT_FALSE(res.mq->Publish(common::Context(), {"acked", "k"}, bytes("v")));
  EXPECT_TRUE(res.mq->SendAcked({"acked", "k"}, bytes("v"), 1));  // no listener: refused
  res.cleanup();
  std::lock_guard l(mu);
  EXPECT_EQ(states, (std::vector<bool>{true, false, true}));
}

}  // namespace
