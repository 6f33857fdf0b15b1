// Kafka backend on librdkafka.
//
// The first topic segment is the Kafka topic, the others joined with "/" the message key. Publishing is
// synchronous: the message goes out at once (linger.ms 0) and the caller waits for its delivery report,
// which a poll thread serves. Each subscription joins the consumer group on its own consumer and runs
// three tasks (consume, error, watcher) around a context of its own; when it ends by itself the
// callbacks get Lost and then Connect, the signal to subscribe again.
#include "mq/internal/kafka.h"

#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "logger/logger.h"

namespace mq {

// ---- balancers ----

uint32_t Fnv1a32(std::string_view data) {
  // Each byte is XORed in before the multiplication, and unsigned arithmetic wraps modulo 2^32.
  // Empty data returns the starting value unchanged.
  uint32_t h = 2166136261u;
  // Reading the bytes as unsigned char keeps values from 0x80 up from being sign-extended into the
  // upper bits of the hash.
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

uint32_t Crc32IEEE(std::string_view data) {
  // The table is built on the first call, and the language makes that initialisation thread-safe.
  // Entry i is the remainder after shifting the byte i through eight steps of the reflected
  // polynomial.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

int32_t KafkaPartition(std::string_view balancer, std::string_view key, int32_t partitions, uint64_t& counter) {
  // Guards the modulo operations below against a zero or negative partition count.
  if (partitions <= 0) return 0;
  if (balancer == "Murmur2Balancer") return static_cast<int32_t>(counter++ % static_cast<uint64_t>(partitions));
  if (balancer == "CRC32Balancer") return static_cast<int32_t>(Crc32IEEE(key) % static_cast<uint32_t>(partitions));
  // The signed view matters, because the two hash balancers treat a negative value differently.
  // For h = -7 and 4 partitions, "ReferenceHash" clears the sign bit, giving 2147483641 % 4 = 1,
  // while the default takes -7 % 4 = -3 and negates it to 3. Swapping one for the other would move
  // existing keys to other partitions.
  int32_t h = static_cast<int32_t>(Fnv1a32(key));
  if (balancer == "ReferenceHash") return (h & 0x7FFFFFFF) % partitions;
  int32_t p = h % partitions;
  return p < 0 ? -p : p;
}

// ---- version ----

bool ParseKafkaVersion(std::string_view text, int (&v)[4]) {
  // An empty text is parsed as the default, so v gets {0, 10, 2, 0}. When the function returns
  // false, v may hold the numbers read so far and must not be used.
  if (text.empty()) text = "0.10.2.0";
  int want = text[0] == '0' ? 4 : 3;
  int n = 0;
  size_t i = 0;
  v[0] = v[1] = v[2] = v[3] = 0;
  while (n < want) {
    size_t start = i;
    long long x = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      x = x * 10 + (text[i] - '0');
      // Stops long digit runs well before x could overflow, and keeps the value within int for the
      // cast below.
      if (x > 1000000) return false;
      ++i;
    }
    // No digits at this position, as in "2..0" or after a trailing dot, makes the text invalid.
    if (i == start) return false;
    v[n++] = static_cast<int>(x);
    if (n == want) break;
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
  return i == text.size();
}

namespace {

constexpr size_t kMaxMessageBytes = 1000000;  // librdkafka's message.max.bytes

// Joins the segments from index `from` to the end. It returns an empty string when `from` is at or
// past the size.
std::string join(const Topic& t, size_t from, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < t.size(); ++i) {
    if (i > from) out += sep;
    out += t[i];
  }
  return out;
}

// The detailed text form of the segments: [a b c].
std::string segmentsText(const Topic& t) { return "[" + join(t, 0, " ") + "]"; }

// Errors after which librdkafka recovers by itself; a lost session shows up as a revocation.
bool transient(RdKafka::ErrorCode e) {
  // ERR_NO_ERROR and ERR__TIMED_OUT belong here because they are ordinary results of polling.
  // Moving a code out of this list makes it end the subscription, since consumeLoop and event_cb
  // pass the remaining errors to pushError.
  switch (e) {
    case RdKafka::ERR_NO_ERROR:
    case RdKafka::ERR__TIMED_OUT:
    case RdKafka::ERR__PARTITION_EOF:
    case RdKafka::ERR__TRANSPORT:
    case RdKafka::ERR__ALL_BROKERS_DOWN:
    case RdKafka::ERR__RESOLVE:
    case RdKafka::ERR_REQUEST_TIMED_OUT:
    case RdKafka::ERR__WAIT_COORD:
    case RdKafka::ERR_NOT_COORDINATOR:
    case RdKafka::ERR_COORDINATOR_NOT_AVAILABLE:
    case RdKafka::ERR_COORDINATOR_LOAD_IN_PROGRESS:
      return true;
    default:
      return false;
  }
}

using Props = std::vector<std::pair<std::string, std::string>>;

Error setAll(RdKafka::Conf* conf, const Props& props) {
  std::string errstr;
  // Stops at the first property librdkafka refuses and returns its text; the properties before it
  // stay set on conf.
  for (auto& [k, v] : props)
    if (conf->set(k, v, errstr) != RdKafka::Conf::CONF_OK) return Error::New(errstr);
  return {};
}

// What the delivery report of one produced message completes (the message opaque).
struct Outcome {
  virtual ~Outcome() = default;
  virtual void report(const Error& err) = 0;
};

// A Publish waiting for its delivery report.
struct Pending final : Outcome {
  std::promise<Error> done;
  void report(const Error& err) override { done.set_value(err); }
};

class DeliveryReport final : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& m) override {
    std::unique_ptr<Outcome> o(static_cast<Outcome*>(m.msg_opaque()));
    if (o) o->report(m.err() == RdKafka::ERR_NO_ERROR ? Error() : Error::New(m.errstr()));
  }
};

// librdkafka's own log lines and transient errors go to the debug log instead of standard error.
// `brokersDown` hears that every broker is down, `fatal` that the producer can no longer produce
// (both served by the poll thread).
class ClientEvents final : public RdKafka::EventCb {
 public:
  std::function<void(const std::string&)> brokersDown;
  std::function<void(const std::string&)> fatal;
  void event_cb(RdKafka::Event& e) override {
    if (e.type() == RdKafka::Event::EVENT_LOG) {
      logger::Debugf("kafka: {} {}", e.fac(), e.str());
    } else if (e.type() == RdKafka::Event::EVENT_ERROR) {
      logger::Debugf("kafka: {} {}", RdKafka::err2str(e.err()), e.str());
      if (e.err() == RdKafka::ERR__ALL_BROKERS_DOWN && brokersDown) brokersDown(e.str());
      if (e.fatal() && fatal) fatal(e.str());
    }
  }
};

class Partitioner final : public RdKafka::PartitionerCb {
 public:
  explicit Partitioner(std::string balancer) : balancer_(std::move(balancer)) {}
  int32_t partitioner_cb(const RdKafka::Topic*, const std::string* key, int32_t partitions, void*) override {
    // Publishers on several threads can reach the same topic's partitioner, and the round-robin
    // counter must advance once per message.
    std::lock_guard l(mu_);
    // A message without a key is hashed as an empty one, so the hash balancers send all such
    // messages to one partition.
    return KafkaPartition(balancer_, key ? std::string_view(*key) : std::string_view(), partitions, counter_);
  }

 private:
  std::string balancer_;
  std::mutex mu_;
  uint64_t counter_ = 0;
};

class Kafka;

// One subscription (the kafkaHandler of the backend).
struct KafkaHandler final : public RdKafka::RebalanceCb, public RdKafka::EventCb {
  int splitN = 0;
  Handler handler;
  Kafka* k = nullptr;
  Topic topicParams;
  std::string topicString;
  TopicMatcher matcher{"", TopicRules::KafkaExpression};
  // Ends this subscription alone: ctx is derived from the caller's context and this source's
  // token, so cancelling here leaves the caller's context untouched.
  std::stop_source stop;
  Context ctx;  // the subscription's context: the caller's, ended also by `cancel`
  std::unique_ptr<RdKafka::KafkaConsumer> consumer;

  // Set when the subscription is ended on purpose (UnSubscription, clean-up): no notifications.
  std::atomic<bool> silent{false};
  // Raised by TaskDone as each task returns. At 3, reapFinished may join the threads and drop the
  // handler.
  std::atomic<int> finishedTasks{0};
  std::thread consumeTask, errorTask, watcherTask;

  std::mutex mu;
  // The _any variant is needed for the waits that take a stop token, which wake by themselves when
  // the caller's context is cancelled.
  std::condition_variable_any cv;
  std::deque<Error> errors;  // the consumer's error stream
  Error handed;              // the error handed to the watcher
  bool watcherDone = false;
  // Tells the end of a real session from a revocation that arrives with nothing assigned; only the
  // former ends the subscription.
  bool assigned = false;
  // Counts the assignments seen by this subscription; it is a local number, not one read from the
  // broker.
  int generation = 0;

  // Can be called repeatedly and from any task, since a second stop request has no effect.
  void cancel() {
    stop.request_stop();
    cv.notify_all();
  }

  // Waits until the context ends or `pred` holds; true when the context ended.
  template <typename Pred>
  bool waitDoneOr(std::unique_lock<std::mutex>& l, Pred pred) {
    return bool(common::Wait(ctx, cv, l, pred));
  }

  // Hands an error to the watcher; dropped when the watcher already has one or has finished.
  void handOver(Error err) {
    {
      std::lock_guard l(mu);
      // The first error wins. Later ones are dropped, because one is enough to end the
      // subscription.
      if (watcherDone || handed) return;
      handed = std::move(err);
    }
    cv.notify_all();
  }

  void pushError(Error err) {
    {
      std::lock_guard l(mu);
      errors.push_back(std::move(err));
    }
    cv.notify_all();
  }

  // Called from inside consume() or close() on the consume task. Installing this callback turns
  // off librdkafka's own handling, so it must call assign or unassign itself, or the rebalance
  // would not complete.
  void rebalance_cb(RdKafka::KafkaConsumer* c, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& parts) override {
    if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
      {
        std::lock_guard l(mu);
        assigned = true;
        ++generation;
      }
      logger::Infof("kafka handler setup,topic:{},MemberID:{},GenerationID:{}", segmentsText(topicParams),
                    c->memberid(), generation);
      c->assign(parts);
      return;
    }
    // Every code other than an assignment lands here, so a failed rebalance is treated like a
    // revocation.
    bool wasAssigned;
    {
      std::lock_guard l(mu);
      wasAssigned = assigned;
      assigned = false;
    }
    if (wasAssigned) {
      logger::Infof("kafka handler cleanup,topic:{},MemberID:{},GenerationID:{}", segmentsText(topicParams),
                    c->memberid(), generation);
      cancel();  // every session end ends the subscription
    }
    c->unassign();
  }

  void event_cb(RdKafka::Event& e) override {
    if (e.type() == RdKafka::Event::EVENT_LOG) logger::Debugf("kafka: {} {}", e.fac(), e.str());
    if (e.type() != RdKafka::Event::EVENT_ERROR) return;
    // A fatal error is passed on even when its code is in the transient list, because the client
    // cannot recover from it.
    if (!e.fatal() && transient(e.err())) return;
    pushError(Error::New(RdKafka::err2str(e.err()) + (e.str().empty() ? "" : ": " + e.str())));
  }

  void consumeLoop();
  void errorLoop();
  void watch();
};

class Kafka final : public MQ {
 public:
  // `reachable`: creation saw a broker answer (false: not tried, or none answered).
  // `conf`: the producer's, kept to make it anew (with a listener).
  Kafka(KafkaConfig cfg, KafkaOptions opts, Props props, std::unique_ptr<RdKafka::Producer> client,
        std::unique_ptr<DeliveryReport> dr, std::unique_ptr<ClientEvents> events, const Reliable& reliable,
        bool reachable, std::unique_ptr<RdKafka::Conf> conf)
      : producerConf_(std::move(conf)),
        cfg_(std::move(cfg)),
        opts_(opts),
        props_(std::move(props)),
        dr_(std::move(dr)),
        events_(std::move(events)),
        client_(std::move(client)),
        listener_(reliable.listener),
        state_(reliable.state) {
    for (size_t i = 0; i < cfg_.Brokers.size(); ++i) brokers_ += (i ? "," : "") + cfg_.Brokers[i];
    if (watching()) {
      events_->brokersDown = [this](const std::string& why) { linkDown("kafka brokers " + brokers_ + ": " + why); };
      if (listener_) events_->fatal = [this](const std::string& why) { fatal_ = why.empty() ? "fatal error" : why; };
      // Known at once when creation reached a broker; else the first probe tells.
      if (reachable)
        upFound_ = true;
      else
        probeWanted_ = true;
      watcher_ = std::thread([this] { probeLoop(); });
    }
    poller_ = std::thread([this] { poll(); });
  }
  ~Kafka() override { shutdown(false); }

  // librdkafka refuses a message larger than message.max.bytes (its default, which is kept) at once.
  Error CheckMessage(const Topic& topic, size_t payloadSize) override {
    if (topic.empty()) return Error::New("topic为空");
    size_t key = topic.size() == 1 ? topic[0].size() : join(topic, 1, "/").size();
    if (payloadSize + key > kMaxMessageBytes)
      return Error::Wrap("发送消息错误:" + RdKafka::err2str(RdKafka::ERR_MSG_SIZE_TOO_LARGE),
                         Error::New(RdKafka::err2str(RdKafka::ERR_MSG_SIZE_TOO_LARGE)));
    return {};
  }

  // Produces with the token as the message's opaque and returns; the delivery report tells the listener.
  Error SendAcked(const Topic& topic, std::span<const uint8_t> payload, uint64_t token) override {
    if (!listener_) return MQ::SendAcked(topic, payload, token);
    if (topic.empty()) return Error::New("topic为空");
    const std::string& name = topic[0];
    std::string key = topic.size() == 1 ? topic[0] : join(topic, 1, "/");
    int32_t partition = cfg_.Partition ? *cfg_.Partition : RdKafka::Topic::PARTITION_UA;

    // Never waits: the clean-up holds the lock exclusively while it waits for the poll thread, which
    // may be calling the listener, which may call this.
    std::shared_lock l(clientMu_, std::try_to_lock);
    if (!l.owns_lock() || !client_ || closing_) return Error::New("客户端为空");
    // Held across the produce: a loss either comes before (refused here) or purges this message.
    std::shared_lock link(linkMu_);
    if (link_ != Link::Up) return Error::New("kafka brokers " + brokers_ + " are not reachable");
    RdKafka::Topic* t = nullptr;
    if (Error err = producerTopic(name, t)) return Error::Wrap("创建生产者错误:" + err.Text(), err);
    auto* a = new Acked(*this, token, gen_);
    RdKafka::ErrorCode rc = client_->produce(t, partition, RdKafka::Producer::RK_MSG_COPY,
                                             const_cast<uint8_t*>(payload.data()), payload.size(), &key, a);
    if (rc != RdKafka::ERR_NO_ERROR) {
      delete a;
      Error err = Error::New(RdKafka::err2str(rc));
      return Error::Wrap("发送消息错误:" + err.Text(), err);
    }
    return {};
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard l(cbMu_);
    callbacks_.push_back(std::move(cb));
  }

  Error Publish(const Context&, const Topic& topic, std::span<const uint8_t> payload) override {
    if (topic.empty()) return Error::New("topic为空");
    const std::string& name = topic[0];
    std::string key = topic.size() == 1 ? topic[0] : join(topic, 1, "/");
    int32_t partition = cfg_.Partition ? *cfg_.Partition : RdKafka::Topic::PARTITION_UA;

    std::shared_lock l(clientMu_);
    if (!client_ || closing_) return Error::New("客户端为空");
    RdKafka::Topic* t = nullptr;
    if (Error err = producerTopic(name, t)) return Error::Wrap("创建生产者错误:" + err.Text(), err);
    auto* p = new Pending;
    auto fut = p->done.get_future();
    RdKafka::ErrorCode rc = client_->produce(t, partition, RdKafka::Producer::RK_MSG_COPY,
                                             const_cast<uint8_t*>(payload.data()), payload.size(), &key, p);
    if (rc != RdKafka::ERR_NO_ERROR) {
      delete p;
      Error err = Error::New(RdKafka::err2str(rc));
      return Error::Wrap("发送消息错误:" + err.Text(), err);
    }
    Error err = fut.get();
    if (err) return Error::Wrap("发送消息错误:" + err.Text(), err);
    return {};
  }

  Error Consume(const Context& ctx, const Topic& topic, int split, Handler handler) override {
    if (topic.empty()) return Error::New("topic为空");
    auto h = std::make_shared<KafkaHandler>();
    h->splitN = split;
    h->handler = std::move(handler);
    h->k = this;
    h->topicParams = topic;
    h->topicString = join(topic, 0, "/");
    h->matcher = TopicMatcher(h->topicString, TopicRules::KafkaExpression);  // built once for the subscription
    h->ctx = ctx.WithCancel(h->stop.get_token());

    if (Error err = newConsumer(*h)) return Error::Wrap("创建消费者错误:" + err.Text(), err);
    {
      std::lock_guard l(subsMu_);
      if (closed_) {
        h->consumer->close();
        return Error::Wrap("创建消费者错误:client is closed", Error::New("client is closed"));
      }
      reapFinished();
      subs_.push_back(h);
    }
    KafkaHandler* raw = h.get();
    h->watcherTask = std::thread([raw] { raw->watch(); });
    h->errorTask = std::thread([raw] { raw->errorLoop(); });
    h->consumeTask = std::thread([raw] { raw->consumeLoop(); });
    return {};
  }

  // Compares the pattern text exactly, without wildcard matching, and ends every subscription that
  // has it. It does not wait for the tasks, and finding none is still a success.
  Error UnSubscription(const Context&, const Topic& topic) override {
    if (topic.empty()) return Error::New("topic为空");
    std::string pattern = join(topic, 0, "/");
    std::lock_guard l(subsMu_);
    for (auto& h : subs_) {
      if (h->topicString != pattern) continue;
      // Must be set before cancel, or the watcher could wake, see it unset and go on to notify.
      h->silent = true;
      h->cancel();
    }
    return {};
  }

  // Notifies the callbacks that a subscription ended: Lost, then Connect.
  void notifyLostConnect() {
    std::lock_guard serial(notifyMu_);
    std::vector<std::shared_ptr<mq::Callback>> cbs;
    {
      std::lock_guard l(cbMu_);
      cbs = callbacks_;
    }
    // A failing callback ends the process (status 1): that is the queue contract, so the platform
    // restarts the driver rather than run it with a subscription it could not take up again.
    logger::Infof("lost callback");
    for (auto& cb : cbs)
      if (Error err = cb->Lost(*this)) logger::Fatalf("lost callback err, {}", err.Text());
    logger::Infof("connect callback");
    for (auto& cb : cbs)
      if (Error err = cb->Connect(*this)) logger::Fatalf("connect callback err, {}", err.Text());
  }

  // Waits the pause before the notifications; false when the backend is closing.
  bool pauseBeforeNotify() {
    std::unique_lock l(subsMu_);
    // wait_for returns the predicate's value, which is true when closing cut the pause short.
    // subsMu_ is released while waiting, so Consume and shutdown can proceed.
    return !closeCv_.wait_for(l, opts_.lostDelay, [&] { return closed_; });
  }

  void shutdown(bool log) {
    std::call_once(shutdownOnce_, [&] {
      if (log) logger::Infof("关闭kafka客户端");
      std::vector<std::shared_ptr<KafkaHandler>> subs;
      {
        std::lock_guard l(subsMu_);
        closed_ = true;
        subs.swap(subs_);
        for (auto& h : subs) {
          h->silent = true;
          h->cancel();
        }
      }
      closeCv_.notify_all();
      for (auto& h : subs) joinTasks(*h);
      subs.clear();

      // New publishes see the client as gone; queued ones fail at once instead of waiting for their
      // time-out. The poll thread keeps serving delivery reports until the last publisher has left.
      closing_ = true;
      if (watcher_.joinable()) {
        {
          std::lock_guard l(watchMu_);
          watchStop_ = true;
        }
        watchCv_.notify_all();
        watcher_.join();
      }
      Error closeErr;
      if (client_) {
        client_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
        RdKafka::ErrorCode rc = client_->flush(5000);
        if (rc != RdKafka::ERR_NO_ERROR) closeErr = Error::New(RdKafka::err2str(rc));
      }
      {
        std::unique_lock l(clientMu_);
        pollStop_ = true;
        if (poller_.joinable()) poller_.join();
        topics_.clear();
        client_.reset();
      }
      if (closeErr && log) logger::Errorf("关闭kafka客户端错误:{}", closeErr.Text());
    });
  }

  const KafkaConfig& config() const { return cfg_; }

 private:
  void poll() {
    try {
      while (!pollStop_) {
        client_->poll(100);
        if (!fatal_.empty()) renewProducer();
        if (watching()) serviceLink();
      }
    } catch (...) {
      logger::Errorf("kafka poll task ended by an exception");
    }
  }

  // ---- connection state (made with a listener or a state function) ----
  //
  // librdkafka connects and reconnects by itself and reports only that every broker is down. After
  // that (or when creation reached none) a probe thread asks for metadata until a broker answers.
  // Every notification, like every delivery report, is given on the poll thread.

  enum class Link { Unknown, Up, Down };

  // The delivery report of a SendAcked; reports of a connection that was lost are dropped.
  struct Acked final : Outcome {
    Kafka& k;
    uint64_t token;
    uint64_t gen;
    Acked(Kafka& kafka, uint64_t t, uint64_t g) : k(kafka), token(t), gen(g) {}
    void report(const Error& err) override {
      if (gen == k.gen_ && !k.closing_) k.listener_->Acked(token, err);
    }
  };

  bool watching() const { return listener_ || state_; }

  void serviceLink() {
    bool up = false;
    std::string failed;
    {
      std::lock_guard l(watchMu_);
      up = std::exchange(upFound_, false);
      failed = std::exchange(probeError_, {});
    }
    if (up && !fatal_.empty()) {
      std::lock_guard l(watchMu_);
      probeWanted_ = true;  // the producer that answered is the one being replaced: ask again after
    } else if (up) {
      linkUp();
    } else if (!failed.empty() && link_ == Link::Unknown) {
      linkDown("kafka brokers " + brokers_ + ": " + failed);
    }
  }

  // Poll thread only.
  void linkUp() {
    if (link_ == Link::Up || closing_) return;
    {
      std::unique_lock l(linkMu_);
      link_ = Link::Up;
    }
    if (state_) state_(true);
    if (listener_) listener_->Up();
  }

  // Poll thread only. What is outstanding is purged: it is sent again after the next Up, so that
  // librdkafka does not deliver it later as well.
  void linkDown(const std::string& cause) {
    if (link_ == Link::Down || closing_) return;
    {
      std::unique_lock l(linkMu_);
      link_ = Link::Down;
      ++gen_;
      if (listener_) client_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    }
    {
      std::lock_guard l(watchMu_);
      probeWanted_ = true;
      upFound_ = false;
    }
    watchCv_.notify_all();
    if (state_) state_(false);
    if (listener_) listener_->Down(cause);
  }

  // The idempotent producer failed for good (e.g. the broker lost messages it had acknowledged):
  // Down, then a new producer, made once no one else holds the client; the probe gives the Up.
  // Poll thread only.
  void renewProducer() {
    if (!fatalTold_) {
      fatalTold_ = true;
      logger::Errorf("kafka producer failed, made anew: {}", fatal_);
      linkDown("kafka producer failed: " + fatal_);
    }
    std::unique_lock l(clientMu_, std::try_to_lock);  // a publisher or the probe has it: next turn
    if (!l.owns_lock() || closing_) return;
    std::string errstr;
    std::unique_ptr<RdKafka::Producer> fresh(RdKafka::Producer::create(producerConf_.get(), errstr));
    if (!fresh) {
      logger::Errorf("kafka producer failed, made anew: {}", errstr);
      return;
    }
    // What the old producer holds is of the connection that was lost: its reports are dropped.
    client_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    client_->poll(0);
    {
      std::lock_guard t(topicsMu_);
      topics_.clear();
    }
    std::swap(client_, fresh);
    fresh.reset();
    fatal_.clear();
    fatalTold_ = false;
    {
      std::lock_guard w(watchMu_);
      probeWanted_ = true;
    }
    watchCv_.notify_all();
  }

  void probeLoop() {
    std::unique_lock l(watchMu_);
    while (!watchStop_) {
      if (!probeWanted_) {
        watchCv_.wait(l, [&] { return probeWanted_ || watchStop_; });
        continue;
      }
      l.unlock();
      // Waits up to the time-out for a broker to answer; one that comes back meanwhile ends it early.
      RdKafka::Metadata* md = nullptr;
      RdKafka::ErrorCode rc;
      {
        std::shared_lock c(clientMu_);  // the poll thread may make the producer anew
        rc = client_->metadata(false, nullptr, &md, 1000);
      }
      delete md;
      l.lock();
      if (rc == RdKafka::ERR_NO_ERROR) {
        probeWanted_ = false;
        upFound_ = true;
      } else {
        probeError_ = RdKafka::err2str(rc);
        watchCv_.wait_for(l, std::chrono::milliseconds(200), [&] { return watchStop_; });
      }
    }
  }

  // The producer topic handle, created once per topic with its partitioner. Called with clientMu_ shared.
  Error producerTopic(const std::string& name, RdKafka::Topic*& out) {
    std::lock_guard l(topicsMu_);
    auto it = topics_.find(name);
    if (it != topics_.end()) {
      out = it->second.topic.get();
      return {};
    }
    ProducerTopic pt;
    pt.partitioner = std::make_unique<Partitioner>(cfg_.Balancer);
    std::unique_ptr<RdKafka::Conf> tconf(RdKafka::Conf::create(RdKafka::Conf::CONF_TOPIC));
    std::string errstr;
    if (Error err = setAll(tconf.get(),
                           {{"request.required.acks", listener_ ? "all" : "1"},  // the idempotent producer needs all
                            {"request.timeout.ms", "10000"},
                            {"message.timeout.ms", "45000"}}))
      return err;
    if (tconf->set("partitioner_cb", pt.partitioner.get(), errstr) != RdKafka::Conf::CONF_OK) return Error::New(errstr);
    pt.topic.reset(RdKafka::Topic::create(client_.get(), name, tconf.get(), errstr));
    if (!pt.topic) return Error::New(errstr);
    out = pt.topic.get();
    topics_.emplace(name, std::move(pt));
    return {};
  }

  Error newConsumer(KafkaHandler& h) {
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string errstr;
    // Starts from the connection settings the producer uses, then adds those that apply to
    // consumers.
    Props props = props_;
    props.emplace_back("group.id", cfg_.GroupID);
    props.emplace_back("enable.auto.commit", cfg_.AutoCommit.value_or(true) ? "true" : "false");
    props.emplace_back("auto.commit.interval.ms", "1000");
    // consumeLoop stores offsets itself after the handler has run. Automatic storing would let the
    // periodic commit cover a message still being handled.
    props.emplace_back("enable.auto.offset.store", "false");
    props.emplace_back("auto.offset.reset", "latest");
    if (Error err = setAll(conf.get(), props)) return err;
    // The casts choose the right overload of set, as the handler is both a rebalance and an event
    // callback.
    if (conf->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(&h), errstr) != RdKafka::Conf::CONF_OK ||
        conf->set("event_cb", static_cast<RdKafka::EventCb*>(&h), errstr) != RdKafka::Conf::CONF_OK)
      return Error::New(errstr);
    h.consumer.reset(RdKafka::KafkaConsumer::create(conf.get(), errstr));
    if (!h.consumer) return Error::New(errstr);
    return {};
  }

  static void joinTasks(KafkaHandler& h) {
    for (std::thread* t : {&h.consumeTask, &h.errorTask, &h.watcherTask}) {
      // Skips threads that were never started or were joined before.
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id())
        t->detach();  // clean-up from inside a handler or callback
      else
        t->join();
    }
  }

  // Drops subscriptions whose three tasks have returned. Called with subsMu_ held.
  void reapFinished() {
    for (auto it = subs_.begin(); it != subs_.end();) {
      if ((*it)->finishedTasks == 3) {
        joinTasks(**it);
        it = subs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  struct ProducerTopic {
    // Declared before topic so that it is destroyed after it, as the topic handle keeps a raw
    // pointer to the partitioner. Moving the struct into the map leaves that pointer valid.
    std::unique_ptr<Partitioner> partitioner;
    std::unique_ptr<RdKafka::Topic> topic;
  };

  std::unique_ptr<RdKafka::Conf> producerConf_;  // with a listener
  KafkaConfig cfg_;
  KafkaOptions opts_;
  Props props_;
  // Both callback objects come before client_ so that they outlive it; the producer refers to them
  // by raw pointer.
  std::unique_ptr<DeliveryReport> dr_;
  std::unique_ptr<ClientEvents> events_;

  std::shared_mutex clientMu_;  // exclusive only to close the client
  std::unique_ptr<RdKafka::Producer> client_;
  std::mutex topicsMu_;  // producer creation
  std::map<std::string, ProducerTopic> topics_;
  std::thread poller_;
  std::atomic<bool> pollStop_{false};
  std::atomic<bool> closing_{false};

  std::mutex cbMu_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::mutex notifyMu_;

  std::mutex subsMu_;
  std::condition_variable closeCv_;
  bool closed_ = false;
  std::vector<std::shared_ptr<KafkaHandler>> subs_;
  std::once_flag shutdownOnce_;

  DeliveryListener* listener_ = nullptr;
  std::function<void(bool)> state_;
  std::string brokers_;
  std::shared_mutex linkMu_;  // exclusive to change link_ and gen_ (poll thread), shared in SendAcked
  Link link_ = Link::Unknown;
  uint64_t gen_ = 0;    // counts losses: a report of an earlier connection is dropped
  std::mutex watchMu_;  // guards the probe's flags
  std::condition_variable watchCv_;
  bool probeWanted_ = false;
  bool upFound_ = false;
  bool watchStop_ = false;
  std::string probeError_;
  std::thread watcher_;
  std::string fatal_;  // poll thread: the producer's fatal error, until it is made anew
  bool fatalTold_ = false;
};

struct TaskDone {
  KafkaHandler& h;
  ~TaskDone() { ++h.finishedTasks; }
};

void KafkaHandler::consumeLoop() {
  TaskDone done{*this};
  const std::string& topic = topicParams[0];
  try {
    logger::Infof("订阅数据,topic:{}", topic);
    RdKafka::ErrorCode rc = consumer->subscribe({topic});
    if (rc != RdKafka::ERR_NO_ERROR) {
      Error err = Error::New(RdKafka::err2str(rc));
      logger::Errorf("订阅数据,消费错误,topic:{},错误:{}", topic, err.Text());
      handOver(err);
    } else {
      while (!ctx.Done()) {
        std::unique_ptr<RdKafka::Message> m(consumer->consume(200));
        if (!m) continue;
        if (m->err() != RdKafka::ERR_NO_ERROR) {
          if (!transient(m->err())) pushError(Error::New(m->errstr()));
          continue;
        }
        std::string full = m->topic_name() + "/" + (m->key() ? *m->key() : std::string());
        if (matcher.Match(full)) {
          try {
            handler(full, SplitN(full, "/", splitN),
                    std::span<const uint8_t>(static_cast<const uint8_t*>(m->payload()), m->len()));
          } catch (const std::exception& e) {
            logger::Errorf("kafka handler error: {}", e.what());
          }
        }
        // Marked whether or not it matched, so that its offset is committed.
        std::unique_ptr<RdKafka::TopicPartition> tp(
            RdKafka::TopicPartition::create(m->topic_name(), m->partition(), m->offset() + 1));
        std::vector<RdKafka::TopicPartition*> offsets{tp.get()};
        consumer->offsets_store(offsets);
      }
    }
  } catch (const std::exception& e) {
    Error err = Error::New(e.what());
    logger::Errorf("订阅数据,消费错误,topic:{},错误:{}", topic, err.Text());
    handOver(err);
  }
  cancel();
  try {
    consumer->close();  // leaves the group
  } catch (...) {
  }
}

void KafkaHandler::errorLoop() {
  TaskDone done{*this};
  const std::string& topic = topicParams[0];
  Error err;
  {
    std::unique_lock l(mu);
    if (waitDoneOr(l, [&] { return !errors.empty(); })) {
      l.unlock();
      logger::Infof("订阅数据,上下文消费错误停止,topic:{}", topic);
      return;
    }
    err = errors.front();
    errors.pop_front();
  }
  logger::Errorf("订阅数据,收到错误,topic:{},错误:{}", topic, err.Text());
  cancel();
  handOver(err);
}

void KafkaHandler::watch() {
  TaskDone done{*this};
  Error err;
  {
    std::unique_lock l(mu);
    bool ended = waitDoneOr(l, [&] { return static_cast<bool>(handed); });
    err = ended ? Error() : handed;
    watcherDone = true;
  }
  if (err)
    logger::Errorf("订阅数据错误,收到管道信息,topic:{},错误:{}", segmentsText(topicParams), err.Text());
  else
    logger::Infof("订阅数据,发起停止,topic:{}", segmentsText(topicParams));
  cancel();
  if (silent) return;
  if (!k->pauseBeforeNotify() || silent) return;
  try {
    k->notifyLostConnect();
  } catch (const std::exception& e) {
    logger::Errorf("kafka callback error: {}", e.what());
  }
}

}  // namespace

NewResult NewKafkaClientWithOptions(const KafkaConfig& cfg, const KafkaOptions& opts, const Reliable& reliable) {
  if (cfg.Brokers.empty()) return {nullptr, nullptr, Error::New("kafka地址为空")};
  int v[4];
  if (!ParseKafkaVersion(cfg.Version, v)) {
    Error err = Error::New(fmt::format("invalid version `{}`", cfg.Version));
    return {nullptr, nullptr, Error::Wrap("解析kafka的version错误:" + err.Text(), err)};
  }
  auto fail = [](Error err) {
    return NewResult{nullptr, nullptr, Error::Wrap("创建kafka客户端错误:" + err.Text(), err)};
  };
  const bool acked = reliable.listener != nullptr;

  std::string brokers;
  for (size_t i = 0; i < cfg.Brokers.size(); ++i) brokers += (i ? "," : "") + cfg.Brokers[i];
  std::string version = cfg.Version.empty() ? "0.10.2.0" : cfg.Version;
  bool apiVersionRequest = !(v[0] == 0 && v[1] < 10);  // brokers before 0.10 cannot tell their versions
  int64_t inFlight = cfg.MaxOpenRequests ? cfg.MaxOpenRequests : 5;
  // Acknowledged delivery keeps the order across retries with the idempotent producer, which allows
  // at most five requests in flight.
  if (acked) inFlight = std::clamp<int64_t>(inFlight, 1, 5);
  Props props = {
      {"bootstrap.servers", brokers},       {"api.version.request", apiVersionRequest ? "true" : "false"},
      {"broker.version.fallback", version}, {"max.in.flight.requests.per.connection", std::to_string(inFlight)},
      {"log.connection.close", "false"},
  };
  if (!cfg.ClientID.empty()) props.emplace_back("client.id", cfg.ClientID);

  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  if (Error err = setAll(conf.get(), props)) return fail(err);
  auto dr = std::make_unique<DeliveryReport>();
  auto events = std::make_unique<ClientEvents>();
  std::string errstr;
  Props producer = {{"linger.ms", "0"}, {"retry.backoff.ms", "100"}};
  if (acked) {
    producer.emplace_back("enable.idempotence", "true");
    producer.emplace_back("reconnect.backoff.max.ms",
                          std::to_string(std::max<int64_t>(reliable.longestRetry.count(), 100)));
  } else {
    producer.emplace_back("message.send.max.retries", "3");
  }
  if (Error err = setAll(conf.get(), producer)) return fail(err);
  if (conf->set("dr_cb", dr.get(), errstr) != RdKafka::Conf::CONF_OK ||
      conf->set("event_cb", static_cast<RdKafka::EventCb*>(events.get()), errstr) != RdKafka::Conf::CONF_OK)
    return fail(Error::New(errstr));
  std::unique_ptr<RdKafka::Producer> client(RdKafka::Producer::create(conf.get(), errstr));
  if (!client) return fail(Error::New(errstr));

  // Creating the handle does not reach a broker: ask for metadata to know that one answers. The
  // buffer's backend does not wait: it says Up or Down once it knows.
  bool reachable = false;
  if (!acked) {
    RdKafka::Metadata* md = nullptr;
    RdKafka::ErrorCode rc = client->metadata(false, nullptr, &md, static_cast<int>(opts.metadataTimeout.count()));
    delete md;
    if (rc != RdKafka::ERR_NO_ERROR) return fail(Error::New(RdKafka::err2str(rc)));
    reachable = true;
  }

  if (!acked) conf.reset();
  auto q = std::make_shared<Kafka>(cfg, opts, std::move(props), std::move(client), std::move(dr), std::move(events),
                                   reliable, reachable, std::move(conf));
  Cleanup cleanup = [q] { q->shutdown(true); };
  return {q, cleanup, {}};
}

NewResult NewKafkaClient(const KafkaConfig& cfg, const Reliable& reliable) {
  return NewKafkaClientWithOptions(cfg, KafkaOptions{}, reliable);
}

}  // namespace mq
