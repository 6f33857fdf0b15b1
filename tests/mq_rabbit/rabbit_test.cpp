// The AMQP backend against a real rabbitmq-server started by the test binary.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mq/mq.h"
#include "mq/internal/rabbit.h"
#include "logger/logger.h"
#include "support/inbox.h"
#include "support/log_capture.h"
#include "support/rabbitmq.h"
#include "support/tcp_proxy.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Credentials holding every character that breaks an unescaped amqp:// URL.
const char* kUser = "ws@user:/%";
// In the user name the % ends the string and here it is followed by "rd", which is not a hex pair,
// so decoding either text as it stands cannot give the credential back.
const char* kPassword = "p@ss:w/o%rd";

// Owned by RabbitEnv: null until SetUp and again after TearDown. config() and RawPeer dereference
// it, so they may be used inside a running test but not in a static initializer.
testsupport::RabbitMQServer* server = nullptr;

class RabbitEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    server = new testsupport::RabbitMQServer();
    server->Start({kUser, kPassword});
  }
  void TearDown() override {
    delete server;
    server = nullptr;
  }
};
// The variable exists to run the registration during static initialization, before the tests
// start. GoogleTest takes ownership of the environment and deletes it, so nothing here may do so.
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new RabbitEnv);

// Exchange, Queue and VHost keep their defaults. MissingNamesGiveErrors relies on no exchange or
// queue being set here; a test that wants them sets them on its own copy.
mq::RabbitMQConfig config() {
  mq::RabbitMQConfig c;
  c.Host = "127.0.0.1";
  c.Port = server->port();
  c.Username = kUser;
  c.Password = kPassword;
  return c;
}

struct Client {
  std::shared_ptr<mq::MQ> q;
  mq::Cleanup cleanup;
  explicit Client(const mq::RabbitMQConfig& c, mq::RabbitOptions o = {}) {
    auto r = mq::NewRabbitClientWithOptions(c, o);
    EXPECT_FALSE(r.err) << r.err.Text();
    q = r.mq;
    cleanup = r.cleanup;
  }
  ~Client() {
    if (cleanup) cleanup();
  }
};

using testsupport::Inbox;

// An empty name leaves its key out of the context instead of storing an empty text, so ctxWith("",
// "q.x") is a context without an exchange.
common::Context ctxWith(const std::string& exchange, const std::string& queue = "") {
  common::Context c;
  if (!exchange.empty()) c = c.WithValue(mq::kExchangeKey, exchange);
  if (!queue.empty()) c = c.WithValue(mq::kQueueKey, queue);
  return c;
}

// The result points into s. A temporary such as the one in bytes(std::to_string(i)) lives until
// the end of the full expression, long enough for the call it is passed to; the span must not be
// kept in a variable.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Rabbit, RoundTripWithPatternAndSplitCount) {
  Client c(config());
  Inbox in;
  ASSERT_FALSE(c.q->Consume(ctxWith("ex.rt", "q.rt"), {"data", "*", "t1", "#"}, 2, in.handler()));
  ASSERT_FALSE(c.q->Publish(ctxWith("ex.rt"), {"data", "p1", "t1", "d1"}, bytes("{\"v\":1}")));
  ASSERT_FALSE(c.q->Publish(ctxWith("ex.rt"), {"data", "p1", "t2", "d1"}, bytes("not bound")));
  ASSERT_FALSE(c.q->Publish(ctxWith("ex.rt"), {"data", "p2", "t1", "d9", "x"}, bytes("")));
  // A last message on the same road: the queue delivers in order, so once it is in, any message the
  // pattern wrongly let through is in too.
  ASSERT_FALSE(c.q->Publish(ctxWith("ex.rt"), {"data", "p3", "t1", "end"}, bytes("last")));
  ASSERT_TRUE(in.waitFor(3));
  std::lock_guard l(in.mu);
  ASSERT_EQ(in.got.size(), 3u);
  EXPECT_EQ(in.got[2].payload, "last");
  EXPECT_EQ(in.got[0].topic, "data.p1.t1.d1");
  EXPECT_EQ(in.got[0].parts, (std::vector<std::string>{"data", "p1.t1.d1"}));
  EXPECT_EQ(in.got[0].payload, "{\"v\":1}");
  EXPECT_EQ(in.got[1].topic, "data.p2.t1.d9.x");
  EXPECT_EQ(in.got[1].payload, "");
}

TEST(Rabbit, LargeBodySpanningFrames) {
  Client c(config());
  Inbox in;
  ASSERT_FALSE(c.q->Consume(ctxWith("ex.big", "q.big"), {"big"}, -1, in.handler()));
  std::string body(600 * 1024, 'x');
  // The repeating alphabet makes lost or swapped frames visible: 26 does not divide the usual
  // power-of-two sizes, so a shifted piece no longer fits its place. At a frame limit of 131072
  // bytes the 614400 bytes need five body frames.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  ASSERT_FALSE(c.q->Publish(ctxWith("ex.big"), {"big"}, bytes(body)));
  ASSERT_TRUE(in.waitFor(1));
  std::lock_guard l(in.mu);
  EXPECT_EQ(in.got[0].parts, std::vector<std::string>{"big"});
  // Comparing inside EXPECT_TRUE keeps two 600 KB texts out of the output when they differ.
  EXPECT_TRUE(in.got[0].payload == body);
}

// A plain rabbitmq-c connection, to look at what the backend put on the broker.
struct RawPeer {
  amqp_connection_state_t conn = amqp_new_connection();
  RawPeer() {
    // The socket belongs to the connection from here on and is released by
    // amqp_destroy_connection.
    amqp_socket_t* s = amqp_tcp_socket_new(conn);
    EXPECT_EQ(amqp_socket_open(s, "127.0.0.1", server->port()), AMQP_STATUS_OK);
    // The credentials go in as plain arguments, with no URL and so no escaping. The zeros mean no
    // channel limit of our own and no heartbeat, so this peer may stay idle while a test works
    // elsewhere.
    EXPECT_EQ(amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, kUser, kPassword).reply_type,
              AMQP_RESPONSE_NORMAL);
    amqp_channel_open(conn, 1);
    EXPECT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);
  }
  ~RawPeer() {
    amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
  }
  // Declares the exchange as well, because publishing through the backend does not create a
  // missing one, as the no.such.exchange test shows. ASSERT_EQ leaves this helper, not the calling
  // test.
  void bindQueue(const char* queue, const char* exchange, const char* key) {
    amqp_exchange_declare(conn, 1, amqp_cstring_bytes(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    // The last flag is auto-delete. Such a queue goes away when its last consumer leaves, and
    // fetching with basic.get does not count as consuming, so it stays for the whole test.
    amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue), 0, 0, 0, 1, amqp_empty_table);
    amqp_queue_bind(conn, 1, amqp_cstring_bytes(queue), amqp_cstring_bytes(exchange), amqp_cstring_bytes(key),
                    amqp_empty_table);
    ASSERT_EQ(amqp_get_rpc_reply(conn).reply_type, AMQP_RESPONSE_NORMAL);
  }
};

TEST(Rabbit, PublishedMessageCarriesRoutingKeyAndProperties) {
  RawPeer peer;
  peer.bindQueue("q.props", "ex.props", "#");
  Client c(config());
  ASSERT_FALSE(c.q->Publish(ctxWith("ex.props"), {"data", "p1", "t1", "d1"}, bytes("body")));

  amqp_rpc_reply_t r{};
  testsupport::WaitFor(
      [&] {
        r = amqp_basic_get(peer.conn, 1, amqp_cstring_bytes("q.props"), 1);
        return r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id == AMQP_BASIC_GET_OK_METHOD;
      },
      2500ms, 50ms);
  ASSERT_EQ(r.reply_type, AMQP_RESPONSE_NORMAL);
  ASSERT_EQ(r.reply.id, AMQP_BASIC_GET_OK_METHOD);
  auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
  EXPECT_EQ(std::string(static_cast<char*>(ok->routing_key.bytes), ok->routing_key.len), "data.p1.t1.d1");
  amqp_message_t msg;
  ASSERT_EQ(amqp_read_message(peer.conn, 1, &msg, 0).reply_type, AMQP_RESPONSE_NORMAL);
  EXPECT_EQ(msg.properties._flags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG);
  EXPECT_EQ(std::string(static_cast<char*>(msg.properties.content_type.bytes), msg.properties.content_type.len),
            "text/plain");
  EXPECT_EQ(msg.properties.delivery_mode, 1);
  EXPECT_EQ(std::string(static_cast<char*>(msg.body.bytes), msg.body.len), "body");
  amqp_destroy_message(&msg);
}

TEST(Rabbit, ExchangeAndQueueFromContextOrConfiguration) {
  auto cfg = config();
  cfg.Exchange = "ex.cfg";
  cfg.Queue = "q.cfg";
  Client c(cfg);
  Inbox in;
  // Neither context value: the configured names serve (the writers put no exchange into the context).
  ASSERT_FALSE(c.q->Consume(common::Context(), {"logs", "#"}, -1, in.handler()));
  ASSERT_FALSE(c.q->Publish(common::Context(), {"logs", "p1", "info"}, bytes("a")));
  ASSERT_TRUE(in.waitFor(1));
  // A context exchange wins over the configured one.
  Inbox other;
  ASSERT_FALSE(c.q->Consume(ctxWith("ex.ctx", "q.ctx"), {"logs", "#"}, -1, other.handler()));
  ASSERT_FALSE(c.q->Publish(ctxWith("ex.ctx"), {"logs", "p1"}, bytes("b")));
  ASSERT_TRUE(other.waitFor(1));
  EXPECT_EQ(in.size(), 1u);
  // A value that is not a text counts as missing.
  Inbox third;
  common::Context numeric = common::Context().WithValue(mq::kExchangeKey, int64_t{7});
  // The number 7 is ignored and the message goes to ex.cfg, so the first inbox rises from one to
  // two.
  ASSERT_FALSE(c.q->Publish(numeric, {"logs", "p2"}, bytes("c")));
  ASSERT_TRUE(in.waitFor(2));
}

TEST(Rabbit, MissingNamesGiveErrors) {
  Client c(config());  // no configured exchange or queue
  auto h = [](const std::string&, const std::vector<std::string>&, std::span<const uint8_t>) {};
  struct Case {
    common::Context ctx;
    bool consume;
    const char* want;
  } cases[] = {
      {common::Context(), false, "context exchange not found"},
      {common::Context().WithValue(mq::kExchangeKey, int64_t{1}), false, "context exchange not found"},
      {ctxWith("ex.x"), true, "context queue not found"},
      {ctxWith("", "q.x"), true, "context exchange not found"},
      {common::Context(), true, "context queue not found"},
  };
  for (auto& tc : cases) {
    mq::Error err = tc.consume ? c.q->Consume(tc.ctx, {"a"}, -1, h) : c.q->Publish(tc.ctx, {"a"}, bytes("x"));
    EXPECT_EQ(err.Text(), tc.want);
  }
  // The connection is still usable afterwards (no channel left behind in a bad state).
  EXPECT_FALSE(c.q->Publish(ctxWith("amq.topic"), {"a"}, bytes("x")));
}

TEST(Rabbit, PublishToMissingExchangeLeavesConnectionUsable) {
  Client c(config());
  Inbox in;
  ASSERT_FALSE(c.q->Consume(ctxWith("ex.after", "q.after"), {"after"}, -1, in.handler()));
  for (int i = 0; i < 20; ++i) {
    // The broker closes such a channel; whether that reaches us before our own close is up to timing.
    mq::Error err = c.q->Publish(ctxWith("no.such.exchange"), {"a", "b"}, bytes("x"));
    if (err) {
      EXPECT_NE(err.Text().find("NOT_FOUND"), std::string::npos) << err.Text();
    }
    ASSERT_FALSE(c.q->Publish(ctxWith("ex.after"), {"after"}, bytes(std::to_string(i))));
  }
  ASSERT_TRUE(in.waitFor(20));
}

TEST(Rabbit, CreationErrors) {
  auto wrong = config();
  wrong.Password = "wrong";
  auto r = mq::NewRabbitClient(wrong);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.mq, nullptr);
  EXPECT_EQ(r.err.Text().rfind("创建AMQP客户端错误: ", 0), 0u) << r.err.Text();
  EXPECT_EQ(r.err.Text().find("wrong"), std::string::npos);  // the password is not repeated

  auto closed = config();
  closed.Port = testsupport::RabbitMQServer::freePort();
  r = mq::NewRabbitClient(closed);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text().rfind("创建AMQP客户端错误: ", 0), 0u) << r.err.Text();

  auto vhost = config();
  vhost.VHost = "no-such-vhost";
  r = mq::NewRabbitClient(vhost);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text().rfind("创建AMQP客户端错误: ", 0), 0u) << r.err.Text();
}

TEST(Rabbit, UnSubscriptionEndsOnlyThatSubscription) {
  Client c(config());
  Inbox a, b;
  ASSERT_FALSE(c.q->Consume(ctxWith("ex.un", "q.un.a"), {"a", "*"}, -1, a.handler()));
  ASSERT_FALSE(c.q->Consume(ctxWith("ex.un", "q.un.b"), {"b", "*"}, -1, b.handler()));
  ASSERT_FALSE(c.q->Publish(ctxWith("ex.un"), {"a", "1"}, bytes("1")));
  ASSERT_TRUE(a.waitFor(1));

  // The subscription is found by its topic pattern; the context names neither the exchange nor the
  // queue.
  ASSERT_FALSE(c.q->UnSubscription(common::Context(), {"a", "*"}));
  ASSERT_FALSE(c.q->Publish(ctxWith("ex.un"), {"a", "2"}, bytes("2")));
  ASSERT_FALSE(c.q->Publish(ctxWith("ex.un"), {"b", "2"}, bytes("2")));
  // Both messages were published in order, so once b has its message the one for a has been sent
  // too. The pause then leaves time for a stray delivery.
  ASSERT_TRUE(b.waitFor(1));
  // "a.2" went to another queue than "b.2", so nothing orders its delivery after b's: a subscription
  // that had not ended would deliver it within this window.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.size(), 1u);
  // Unknown or already ended subscriptions: nothing to do.
  EXPECT_FALSE(c.q->UnSubscription(common::Context(), {"a", "*"}));
  EXPECT_FALSE(c.q->UnSubscription(common::Context(), {"never"}));
  // The same pattern can be subscribed again.
  ASSERT_FALSE(c.q->Consume(ctxWith("ex.un", "q.un.a2"), {"a", "*"}, -1, a.handler()));
  ASSERT_FALSE(c.q->Publish(ctxWith("ex.un"), {"a", "3"}, bytes("3")));
  ASSERT_TRUE(a.waitFor(2));
}

TEST(Rabbit, HandlerMayPublishAndUnsubscribe) {
  Client c(config());
  Inbox out;
  ASSERT_FALSE(c.q->Consume(ctxWith("ex.re", "q.re.out"), {"out"}, -1, out.handler()));
  std::atomic<int> seen{0};
  std::promise<std::pair<mq::Error, mq::Error>> results;
  auto q = c.q;
  ASSERT_FALSE(c.q->Consume(ctxWith("ex.re", "q.re.in"), {"in"}, -1,
                            [&, q](const std::string&, const std::vector<std::string>&, std::span<const uint8_t> p) {
                              if (++seen > 1) return;
                              mq::Error pub = q->Publish(ctxWith("ex.re"), {"out"}, p);
                              mq::Error un = q->UnSubscription(common::Context(), {"in"});
                              results.set_value({pub, un});
                            }));
  ASSERT_FALSE(c.q->Publish(ctxWith("ex.re"), {"in"}, bytes("ping")));
  auto fut = results.get_future();
  ASSERT_EQ(fut.wait_for(testsupport::Scaled(10s)), std::future_status::ready);
  auto [pub, un] = fut.get();
  EXPECT_FALSE(pub) << pub.Text();
  EXPECT_FALSE(un) << un.Text();
  ASSERT_TRUE(out.waitFor(1));
  ASSERT_FALSE(c.q->Publish(ctxWith("ex.re"), {"in"}, bytes("after")));
  // Nothing arrives to wait for: a subscription that had not ended would deliver "after" within this
  // window.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen.load(), 1);
}

TEST(Rabbit, ConnectionSurvivesSilenceThroughHeartbeats) {
  // With a 1 s heartbeat the broker drops a connection after about two silent seconds; the owner
  // thread keeps it alive while nobody calls the backend. On a slow build (ThreadSanitizer on a busy
  // machine) the heartbeat and the silence grow with the time-out scale: either side may miss a 1 s
  // beat there by more than a beat.
  mq::RabbitOptions opts;
  opts.heartbeat = std::chrono::duration_cast<std::chrono::seconds>(testsupport::Scaled(1s));
  Client c(config(), opts);
  Inbox in;
  ASSERT_FALSE(c.q->Consume(ctxWith("ex.hb", "q.hb"), {"hb"}, -1, in.handler()));
  std::this_thread::sleep_for(3 * opts.heartbeat + 500ms);  // the silence itself: more than three heartbeats
  ASSERT_FALSE(c.q->Publish(ctxWith("ex.hb"), {"hb"}, bytes("still here")));
  ASSERT_TRUE(in.waitFor(1));
}

TEST(Rabbit, ConcurrentPublishersAndCleanup) {
  auto r = mq::NewRabbitClient(config());
  ASSERT_FALSE(r.err) << r.err.Text();
  Inbox in;
  ASSERT_FALSE(r.mq->Consume(ctxWith("ex.conc", "q.conc"), {"c", "#"}, -1, in.handler()));
  constexpr int kThreads = 4, kEach = 250, kSequential = 500;
  std::atomic<int> failures{0};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSequential; ++i)
    if (r.mq->Publish(ctxWith("ex.conc"), {"c", "s", std::to_string(i)}, bytes("x"))) ++failures;
  std::printf("rabbit: %d sequential publishes in %.3f s\n", kSequential,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (r.mq->Publish(ctxWith("ex.conc"), {"c", std::to_string(t), std::to_string(i)}, bytes("x"))) ++failures;
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(in.waitFor(kSequential + kThreads * kEach));
  std::printf("rabbit: %d publishes from %d threads in %.3f s\n", kThreads * kEach, kThreads, secs);

  r.cleanup();
  r.cleanup();
  mq::Error err = r.mq->Publish(ctxWith("ex.conc"), {"c"}, bytes("x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Exception (504) Reason: \"channel/connection is not open\"");
}

// ---- losses, seen through a relay in front of the broker ----

using testsupport::TcpProxy;

mq::RabbitMQConfig viaProxy(const TcpProxy& proxy) {
  auto c = config();
  c.Port = proxy.port();
  return c;
}

// How many messages a queue holds (a passive declaration).
uint32_t queueLength(RawPeer& peer, const char* queue) {
  auto* ok = amqp_queue_declare(peer.conn, 1, amqp_cstring_bytes(queue), 1, 0, 0, 0, amqp_empty_table);
  return ok ? ok->message_count : 0;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  return testsupport::WaitFor(pred, limit, 20ms);
}

TEST(RabbitLoss, PublishAnsweredBeforeTheLossSucceeds) {
  // The broker has the message and has answered the channel's close, but the answer reaches the
  // owner thread while it waits in another request, which the loss then ends.
  RawPeer peer;
  peer.bindQueue("q.overtake", "ex.overtake", "#");
  TcpProxy proxy(server->port());
  Client c(viaProxy(proxy));
  proxy.HoldReplies(true);
  auto published =
      std::async(std::launch::async, [&] { return c.q->Publish(ctxWith("ex.overtake"), {"a"}, bytes("a")); });
  ASSERT_TRUE(eventually([&] { return queueLength(peer, "q.overtake") == 1; }));
  ASSERT_TRUE(eventually([&] { return proxy.HeldReplyBytes() >= 16 + 12; }));  // channel.open-ok, channel.close-ok
  proxy.HoldRequests(true);
  auto consumed = std::async(std::launch::async, [&] {
    return c.q->Consume(ctxWith("ex.overtake", "q.overtake.b"), {"b"}, -1,
                        [](const std::string&, const std::vector<std::string>&, std::span<const uint8_t>) {});
  });
  ASSERT_TRUE(eventually([&] { return proxy.HeldRequestBytes() > 0; }));  // the owner waits for channel.open-ok
  proxy.Cut();
  ASSERT_EQ(published.wait_for(testsupport::Scaled(20s)), std::future_status::ready);
  mq::Error err = published.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(consumed.get());
}

TEST(RabbitLoss, ToldOnceWithoutAListener) {
  testsupport::LogCapture logs{logger::Config{}};  // the text form
  TcpProxy proxy(server->port());
  std::mutex mu;
  std::vector<bool> states;
  mq::Reliable r;
  r.state = [&](bool up) {
    std::lock_guard l(mu);
    states.push_back(up);
  };
  auto res = mq::NewRabbitClient(viaProxy(proxy), r);
  ASSERT_FALSE(res.err) << res.err.Text();
  auto seen = [&] {
    std::lock_guard l(mu);
    return states;
  };
  ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
  ASSERT_FALSE(res.mq->Publish(ctxWith("amq.topic"), {"a"}, bytes("x")));
  proxy.Cut();
  ASSERT_TRUE(eventually([&] { return seen().size() == 2; }));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(res.mq->Publish(ctxWith("amq.topic"), {"a"}, bytes("x")).Text(),
              "Exception (504) Reason: \"channel/connection is not open\"");
  res.cleanup();
  EXPECT_EQ(seen(), (std::vector<bool>{true, false}));
  auto lines = logs.With("rabbitmq connection lost: 127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
}

// ---- acknowledged delivery (the store-and-forward buffer's backend) ----

// Everything the backend tells its listener, in the order told.
struct Recorder final : mq::DeliveryListener {
  std::mutex mu;
  std::vector<std::string> log;  // "up", "down", "ack N", "fail N"
  std::vector<std::string> causes;
  std::map<uint64_t, int> acks;  // token -> successful acknowledgements
  int ups = 0, downs = 0;
  void Acked(uint64_t token, const mq::Error& err) override {
    std::lock_guard l(mu);
    log.push_back((err ? "fail " : "ack ") + std::to_string(token));
    if (!err) ++acks[token];
  }
  void Up() override {
    std::lock_guard l(mu);
    log.push_back("up");
    ++ups;
  }
  void Down(const std::string& cause) override {
    std::lock_guard l(mu);
    log.push_back("down");
    causes.push_back(cause);
    ++downs;
  }
  template <typename Pred>
  bool waitUntil(Pred pred, std::chrono::milliseconds limit = 30s) {
    return eventually(
        [&] {
          std::lock_guard l(mu);
          return pred();
        },
        limit);
  }
  size_t acked(uint64_t from, uint64_t to) {  // tokens in [from, to) acknowledged; mu held
    size_t n = 0;
    for (uint64_t t = from; t < to; ++t) n += acks.count(t);
    return n;
  }
  size_t position(const std::string& entry) {  // mu held
    return std::find(log.begin(), log.end(), entry) - log.begin();
  }
};

struct AckedClient {
  std::shared_ptr<mq::MQ> q;
  mq::Cleanup cleanup;
  AckedClient(const mq::RabbitMQConfig& c, mq::DeliveryListener* l) {
    mq::Reliable r;
    r.listener = l;
    r.longestRetry = 1s;
    auto res = mq::NewRabbitClient(c, r);
    EXPECT_FALSE(res.err) << res.err.Text();
    q = res.mq;
    cleanup = res.cleanup;
  }
  ~AckedClient() {
    if (cleanup) cleanup();
  }
};

TEST(RabbitAcked, AcknowledgedOnlyOnceTheBrokerHasIt) {
  RawPeer peer;
  peer.bindQueue("q.acked", "ex.acked", "#");
  TcpProxy proxy(server->port());
  auto cfg = viaProxy(proxy);
  cfg.Exchange = "ex.acked";
  Recorder rec;
  AckedClient cl(cfg, &rec);
  ASSERT_TRUE(rec.waitUntil([&] { return rec.ups == 1; }));
  // The broker's answers are held back: it has the messages, the backend has no confirm.
  proxy.HoldReplies(true);
  constexpr uint64_t kCount = 1000;
  for (uint64_t t = 0; t < kCount; ++t)
    ASSERT_FALSE(cl.q->SendAcked({"data", "p1", std::to_string(t)}, bytes(std::to_string(t)), t));
  ASSERT_TRUE(eventually([&] { return queueLength(peer, "q.acked") == kCount; }));
  {
    std::lock_guard l(rec.mu);
    EXPECT_EQ(rec.acks.size(), 0u);
  }
  proxy.HoldReplies(false);
  ASSERT_TRUE(rec.waitUntil([&] { return rec.acked(0, kCount) == kCount; }));
  std::lock_guard l(rec.mu);
  for (auto& [token, n] : rec.acks) EXPECT_EQ(n, 1) << token;
  EXPECT_EQ(rec.downs, 0);
  // Without a configured exchange nothing is sent.
  Recorder other;
  AckedClient none(config(), &other);
  ASSERT_TRUE(other.waitUntil([&] { return other.ups == 1; }));
  EXPECT_EQ(none.q->SendAcked({"a"}, bytes("x"), 1).Text(), "context exchange not found");
  EXPECT_EQ(none.q->CheckMessage({"a"}, 1).Text(), "context exchange not found");
  EXPECT_FALSE(cl.q->CheckMessage({"a"}, 1 << 20));
  EXPECT_TRUE(cl.q->CheckMessage({"a"}, (128 << 20) + 1));
}

TEST(RabbitAcked, CreatedWithTheBrokerDownThenUp) {
  RawPeer peer;
  peer.bindQueue("q.late", "ex.late", "#");
  TcpProxy proxy(server->port());
  proxy.Refuse(true);
  auto cfg = viaProxy(proxy);
  cfg.Exchange = "ex.late";
  Recorder rec;
  AckedClient cl(cfg, &rec);
  ASSERT_TRUE(cl.q);
  ASSERT_TRUE(rec.waitUntil([&] { return rec.downs == 1; }));
  {
    std::lock_guard l(rec.mu);
    const std::string& cause = rec.causes[0];
    EXPECT_NE(cause.find("127.0.0.1:" + std::to_string(proxy.port())), std::string::npos) << cause;
    EXPECT_EQ(cause.find(kUser), std::string::npos) << cause;
    EXPECT_EQ(cause.find(kPassword), std::string::npos) << cause;
  }
  EXPECT_TRUE(cl.q->SendAcked({"a"}, bytes("refused"), 1));
  EXPECT_TRUE(cl.q->Publish(common::Context(), {"a"}, bytes("x")));

  proxy.Refuse(false);
  ASSERT_TRUE(rec.waitUntil([&] { return rec.ups == 1; }));
  for (uint64_t t = 10; t < 20; ++t) ASSERT_FALSE(cl.q->SendAcked({"a"}, bytes(std::to_string(t)), t));
  ASSERT_TRUE(rec.waitUntil([&] { return rec.acked(10, 20) == 10; }));
  EXPECT_EQ(queueLength(peer, "q.late"), 10u);
  std::lock_guard l(rec.mu);
  EXPECT_EQ(rec.downs, 1);  // one Down for the whole outage, however many attempts failed
  EXPECT_EQ(rec.acks.count(1), 0u);
}

TEST(RabbitAcked, LossGivesDownAndNoLateAcknowledgement) {
  TcpProxy proxy(server->port());
  auto cfg = viaProxy(proxy);
  cfg.Exchange = "amq.topic";
  Recorder rec;
  AckedClient cl(cfg, &rec);
  ASSERT_TRUE(rec.waitUntil([&] { return rec.ups == 1; }));

  // Confirms that arrived before the loss are told before its Down.
  proxy.HoldReplies(true);
  for (uint64_t t = 0; t < 5; ++t) ASSERT_FALSE(cl.q->SendAcked({"a"}, bytes("x"), t));
  ASSERT_TRUE(eventually([&] { return proxy.HeldReplyBytes() > 0; }));
  proxy.HoldReplies(false);
  ASSERT_TRUE(rec.waitUntil([&] { return rec.acked(0, 5) == 5; }));

  // Confirms that never arrive: Down, and nothing of that connection is acknowledged afterwards.
  proxy.HoldReplies(true);
  for (uint64_t t = 5; t < 10; ++t) ASSERT_FALSE(cl.q->SendAcked({"a"}, bytes("x"), t));
  ASSERT_TRUE(eventually([&] { return proxy.HeldReplyBytes() > 0; }));
  proxy.Refuse(true);
  proxy.Cut(false);
  proxy.HoldReplies(false);
  ASSERT_TRUE(rec.waitUntil([&] { return rec.downs == 1; }));
  EXPECT_TRUE(cl.q->SendAcked({"a"}, bytes("x"), 99));
  proxy.Refuse(false);
  ASSERT_TRUE(rec.waitUntil([&] { return rec.ups == 2; }));
  for (uint64_t t = 105; t < 110; ++t) ASSERT_FALSE(cl.q->SendAcked({"a"}, bytes("x"), t));
  ASSERT_TRUE(rec.waitUntil([&] { return rec.acked(105, 110) == 5; }));
  std::lock_guard l(rec.mu);
  EXPECT_EQ(rec.acked(5, 10), 0u);
  EXPECT_EQ(rec.acks.count(99), 0u);
  EXPECT_EQ(rec.downs, 1);
  EXPECT_LT(rec.position("ack 4"), rec.position("down"));
  EXPECT_NE(rec.causes[0].find("rabbitmq connection lost: 127.0.0.1:"), std::string::npos) << rec.causes[0];
}

TEST(RabbitAcked, RefusedMessagesAndANewConfirmChannel) {
  // A missing exchange: the broker closes the confirm channel; what it dropped is refused and the
  // backend opens a new confirm channel for the next message, without a Down.
  auto cfg = config();
  cfg.Exchange = "no.such.exchange";
  Recorder rec;
  AckedClient cl(cfg, &rec);
  ASSERT_TRUE(rec.waitUntil([&] { return rec.ups == 1; }));
  for (uint64_t t = 1; t <= 2; ++t) {
    ASSERT_FALSE(cl.q->SendAcked({"a"}, bytes("x"), t));
    ASSERT_TRUE(rec.waitUntil([&] { return rec.log.size() == t + 1; }));
  }
  std::lock_guard l(rec.mu);
  EXPECT_EQ(rec.log, (std::vector<std::string>{"up", "fail 1", "fail 2"}));
}

// Runs last: it closes every connection of the shared broker.
TEST(Rabbit, ZBrokerClosingTheConnectionEndsOperations) {
  Client c(config());
  ASSERT_FALSE(c.q->Consume(ctxWith("ex.lost", "q.lost"), {"lost"}, -1,
                            [&](const std::string&, const std::vector<std::string>&, std::span<const uint8_t>) {}));
  ASSERT_FALSE(c.q->Publish(ctxWith("ex.lost"), {"lost"}, bytes("before")));
  ASSERT_TRUE(server->CloseAllConnections());
  // Operations fail (rather than hang) once the broker's close has been read.
  mq::Error err;
  testsupport::WaitFor(
      [&] {
        err = c.q->Publish(ctxWith("ex.lost"), {"lost"}, bytes("after"));
        return bool(err);
      },
      15s, 50ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Exception (504) Reason: \"channel/connection is not open\"");
  EXPECT_TRUE(c.q->Consume(ctxWith("ex.lost", "q.lost2"), {"lost"}, -1, nullptr));
  EXPECT_TRUE(c.q->UnSubscription(common::Context(), {"lost"}));
}

// Runs after every other test: the broker application is stopped and started again.
TEST(RabbitAcked, ZNodeStoppedAndStartedAgain) {
  auto cfg = config();
  cfg.Exchange = "amq.topic";
  Recorder rec;
  AckedClient cl(cfg, &rec);
  ASSERT_TRUE(rec.waitUntil([&] { return rec.ups == 1; }));
  for (uint64_t t = 0; t < 100; ++t) ASSERT_FALSE(cl.q->SendAcked({"a"}, bytes("x"), t));
  ASSERT_TRUE(rec.waitUntil([&] { return rec.acked(0, 100) == 100; }));

  ASSERT_TRUE(server->StopApp());
  ASSERT_TRUE(rec.waitUntil([&] { return rec.downs == 1; }));
  EXPECT_TRUE(cl.q->SendAcked({"a"}, bytes("x"), 1000));
  ASSERT_TRUE(server->StartApp());
  ASSERT_TRUE(rec.waitUntil([&] { return rec.ups == 2; }, 60s));
  for (uint64_t t = 100; t < 110; ++t) ASSERT_FALSE(cl.q->SendAcked({"a"}, bytes("x"), t));
  ASSERT_TRUE(rec.waitUntil([&] { return rec.acked(100, 110) == 10; }));
  std::lock_guard l(rec.mu);
  EXPECT_EQ(rec.downs, 1);
  EXPECT_EQ(rec.acks.count(1000), 0u);
  EXPECT_NE(rec.causes[0].find(std::to_string(server->port())), std::string::npos) << rec.causes[0];
}

}  // namespace
