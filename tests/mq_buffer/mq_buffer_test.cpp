// The store-and-forward buffer in front of the AMQP and Kafka backends, against a private RabbitMQ
// node (through a relay that can cut it off) and librdkafka's mock cluster: every point arrives, in
// order, across a start with the broker down and a loss with messages outstanding.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "buffer/buffer.h"
#include "mq/mq.h"
#include "support/files.h"
#include "support/rabbitmq.h"
#include "support/tcp_proxy.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using buffer::Buffer;

// The buffer with its backend, made by `make` with the buffer as listener.
struct Rig {
  std::shared_ptr<Buffer> buf;
  template <typename Make>
  bool open(const std::string& dir, Make make) {
    buffer::Options o;
    o.store.dir = dir;
    o.store.maxBytes = 64 << 20;
    auto b = Buffer::Open(o);
    if (b.err) return false;
    buf = b.value;
    mq::Reliable r;
    r.listener = buf.get();
    r.longestRetry = 1s;
    mq::NewResult q = make(r);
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
      ASSERT_FALSE(
          buf->Publish({}, {"data", "p", "t", "d"}, std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size())));
    }
  }
};

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Each number at its first arrival: what the broker had before a loss may come twice.
std::vector<int> firsts(const std::vector<int>& got) {
  std::vector<int> out;
  std::set<int> seen;
  for (int v : got)
    if (seen.insert(v).second) out.push_back(v);
  return out;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---- AMQP ----

// Takes everything from a queue bound to amq.topic with data.#.
struct QueueReader {
  amqp_connection_state_t conn = amqp_new_connection();
  std::string queue;
  QueueReader(int port, const std::string& q) : queue(q) {
    amqp_socket_t* s = amqp_tcp_socket_new(conn);
    EXPECT_EQ(amqp_socket_open(s, "127.0.0.1", port), AMQP_STATUS_OK);
    EXPECT_EQ(amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type,
              AMQP_RESPONSE_NORMAL);
    amqp_channel_open(conn, 1);
    amqp_queue_declare(conn, 1, amqp_cstring_bytes(q.c_str()), 0, 0, 0, 0, amqp_empty_table);
    amqp_queue_bind(conn, 1, amqp_cstring_bytes(q.c_str()), amqp_cstring_bytes("amq.topic"),
                    amqp_cstring_bytes("data.#"), amqp_empty_table);
    EXPECT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);
  }
  ~QueueReader() {
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
  }
  std::vector<int> takeAll() {
    std::vector<int> out;
    for (;;) {
      amqp_rpc_reply_t r = amqp_basic_get(conn, 1, amqp_cstring_bytes(queue.c_str()), 1);
      if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD) break;
      amqp_message_t m;
      if (amqp_read_message(conn, 1, &m, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
      out.push_back(std::stoi(std::string(static_cast<char*>(m.body.bytes), m.body.len)));
      amqp_destroy_message(&m);
    }
    return out;
  }
};

TEST(BufferRabbit, EveryPointInOrderAcrossAStartWithTheBrokerDownAndALoss) {
  testsupport::RabbitMQServer broker;
  broker.Start({});
  QueueReader reader(broker.port(), "q.buffer");
  testsupport::TcpProxy proxy(broker.port());
  proxy.Refuse(true);
  mq::RabbitMQConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = proxy.port();
  cfg.Username = cfg.Password = "guest";
  cfg.Exchange = "amq.topic";
  testsupport::TempDir dir("wsdriver-buffer");
  Rig rig;
  ASSERT_TRUE(rig.open(dir.path(), [&](const mq::Reliable& r) { return mq::NewRabbitClient(cfg, r); }));
  rig.publish(0, 30);  // the broker is down: kept
  EXPECT_FALSE(rig.buf->WaitDrainedForTest(testsupport::Scaled(300ms)));
  proxy.Refuse(false);
  ASSERT_TRUE(rig.buf->WaitDrainedForTest(testsupport::Scaled(20s)));

  // The broker's confirms are held back, then the connection goes without them.
  proxy.HoldReplies(true);
  rig.publish(30, 60);
  ASSERT_TRUE(eventually([&] { return proxy.HeldReplyBytes() > 0; }));
  proxy.Refuse(true);
  proxy.Cut(false);
  proxy.HoldReplies(false);
  rig.publish(60, 90);
  EXPECT_FALSE(rig.buf->WaitDrainedForTest(testsupport::Scaled(300ms)));
  proxy.Refuse(false);
  ASSERT_TRUE(rig.buf->WaitDrainedForTest(testsupport::Scaled(20s)));
  auto got = reader.takeAll();
  EXPECT_EQ(firsts(got), range(0, 90));
  EXPECT_GE(got.size(), 90u);
}

// ---- Kafka ----

TEST(BufferKafka, EveryPointInOrderAcrossAStartWithTheBrokerDownAndALoss) {
  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
  std::unique_ptr<rd_kafka_t, void (*)(rd_kafka_t*)> handle(
      rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr), rd_kafka_destroy);
  ASSERT_TRUE(handle) << errstr;
  std::unique_ptr<rd_kafka_mock_cluster_t, void (*)(rd_kafka_mock_cluster_t*)> cluster(
      rd_kafka_mock_cluster_new(handle.get(), 1), rd_kafka_mock_cluster_destroy);
  std::string bootstrap = rd_kafka_mock_cluster_bootstraps(cluster.get());
  rd_kafka_mock_topic_create(cluster.get(), "data", 1, 1);
  rd_kafka_mock_broker_set_down(cluster.get(), -1);
  mq::KafkaConfig cfg;
  cfg.Brokers = {bootstrap};
  testsupport::TempDir dir("wsdriver-buffer");
  {
    Rig rig;
    ASSERT_TRUE(rig.open(dir.path(), [&](const mq::Reliable& r) { return mq::NewKafkaClient(cfg, r); }));
    rig.publish(0, 30);
    EXPECT_FALSE(rig.buf->WaitDrainedForTest(testsupport::Scaled(300ms)));
    rd_kafka_mock_broker_set_up(cluster.get(), -1);
    ASSERT_TRUE(rig.buf->WaitDrainedForTest(testsupport::Scaled(20s)));

    // Answers are held back, then the broker goes.
    rd_kafka_mock_broker_set_rtt(cluster.get(), -1, 60000);
    rig.publish(30, 60);
    std::this_thread::sleep_for(200ms);
    rd_kafka_mock_broker_set_down(cluster.get(), -1);
    rig.publish(60, 90);
    EXPECT_FALSE(rig.buf->WaitDrainedForTest(testsupport::Scaled(300ms)));
    rd_kafka_mock_broker_set_rtt(cluster.get(), -1, 0);
    rd_kafka_mock_broker_set_up(cluster.get(), -1);
    ASSERT_TRUE(rig.buf->WaitDrainedForTest(testsupport::Scaled(30s)));
  }
  // Read the topic back from its start.
  std::string err;
  std::unique_ptr<RdKafka::Conf> c(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  c->set("bootstrap.servers", bootstrap, err);
  c->set("group.id", "reader", err);
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(c.get(), err));
  ASSERT_TRUE(consumer) << err;
  std::vector<RdKafka::TopicPartition*> parts{
      RdKafka::TopicPartition::create("data", 0, RdKafka::Topic::OFFSET_BEGINNING)};
  consumer->assign(parts);
  RdKafka::TopicPartition::destroy(parts);
  std::vector<int> got;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (firsts(got).size() < 90 && std::chrono::steady_clock::now() < end) {
    std::unique_ptr<RdKafka::Message> m(consumer->consume(200));
    if (m->err() == RdKafka::ERR_NO_ERROR)
      got.push_back(std::stoi(std::string(static_cast<const char*>(m->payload()), m->len())));
  }
  consumer->close();
  EXPECT_EQ(firsts(got), range(0, 90));
}

}  // namespace
