// MQTT backend over the paho C client (MQTT 3.1.1).
//
// The synchronous paho client writes a publish on the caller's thread: a QoS-0 publish is done when
// its bytes are on the socket, with no hand-over to another thread and back. paho's own background
// thread reads (incoming messages, acknowledgements, keep-alive). Reconnecting is ours: a monitor
// thread waits for a lost connection and reconnects with a growing pause.
#include <MQTTClient.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "logger/logger.h"
#include "mq/mq.h"

namespace mq {

namespace {

const char* const kNotConnected = "not Connected";
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLongestRetry = std::chrono::minutes(10);

std::string join(const Topic& topic, char sep) {
  size_t n = topic.empty() ? 0 : topic.size() - 1;
  for (const auto& s : topic) n += s.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < topic.size(); ++i) {
    if (i) out += sep;
    out += topic[i];
  }
  return out;
}

// MQTT topic filter matching with the + and # wildcards.
bool topicMatches(std::string_view filter, std::string_view topic) {
  size_t f = 0, t = 0;
  while (true) {
    size_t fe = filter.find('/', f), te = topic.find('/', t);
    std::string_view fl = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (fl == "#") return true;
    if (t > topic.size()) return false;
    std::string_view tl = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (fl != "+" && fl != tl) return false;
    bool fEnd = fe == std::string_view::npos, tEnd = te == std::string_view::npos;
    if (fEnd && tEnd) return true;
    if (fEnd) return false;
    if (tEnd) {
      // "a/#" also matches "a"
      return filter.substr(fe + 1) == "#";
    }
    f = fe + 1;
    t = te + 1;
  }
}

// The error value of a paho return code.
Error pahoError(int rc, bool connecting = false) {
  if (rc == MQTTCLIENT_DISCONNECTED) return Error::New(kNotConnected);
  // paho says only "Failure" when the TCP connection cannot be made.
  const char* text = connecting && rc == MQTTCLIENT_FAILURE ? "TCP/TLS connect failure" : MQTTClient_strerror(rc);
  return common::Errorf("MQTT error [{}]: {}", rc, text ? text : "unknown error");
}

class MQTTClient final : public MQ, public std::enable_shared_from_this<MQTTClient> {
 public:
  ~MQTTClient() override {
    stopMonitor();
    if (client_) {
      // Stops paho's background thread (no callback runs after this) and frees the client.
      MQTTClient_disconnect(client_, 0);
      MQTTClient_destroy(&client_);
    }
  }

  Error create(const std::string& uri) {
    MQTTClient_createOptions co = MQTTClient_createOptions_initializer;
    co.MQTTVersion = MQTTVERSION_3_1_1;
    int rc = MQTTClient_createWithOptions(&client_, uri.c_str(), "", MQTTCLIENT_PERSISTENCE_NONE, nullptr, &co);
    if (rc != MQTTCLIENT_SUCCESS) {
      client_ = nullptr;
      return pahoError(rc);
    }
    rc = MQTTClient_setCallbacks(client_, this, &MQTTClient::lostThunk, &MQTTClient::messageThunk, nullptr);
    if (rc != MQTTCLIENT_SUCCESS) return pahoError(rc);
    return {};
  }

  Error connect(const MQTTConfig& cfg) {
    username_ = cfg.Username;
    password_ = cfg.Password;
    if (int rc = connectOnce(); rc != MQTTCLIENT_SUCCESS) return pahoError(rc, true);
    // Callbacks registered from now on are first called on the next connection.
    onConnect(callbackCount());
    monitor_ = std::thread([this] { monitor(); });
    return {};
  }

  void cleanup() {
    if (closed_.exchange(true)) return;
    stopMonitor();
    MQTTClient_disconnect(client_, 250);
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock lk(lock_);
    callbacks_.push_back(std::move(cb));
    callbackCount_.store(callbacks_.size());
  }

  Error Consume(const Context&, const Topic& topic, int split, Handler handler) override {
    if (closed_.load()) return Error::New(kNotConnected);
    std::string filter = join(topic, '/');
    uint64_t id;
    {
      std::lock_guard lk(routesMu_);
      id = ++nextRoute_;
      routes_.push_back(Route{id, filter, split, std::make_shared<Handler>(std::move(handler))});
    }
    int rc = MQTTClient_subscribe(client_, filter.c_str(), 0);
    if (rc != MQTTCLIENT_SUCCESS) {
      dropRoute(id);
      return pahoError(rc);
    }
    // A new subscription to the same filter replaces the earlier handler, as the broker does.
    std::lock_guard lk(routesMu_);
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter && r.id != id; });
    return {};
  }

  // QoS 0, not retained. Returns once the message is written; while the client is reconnecting or
  // closed nothing can be written, which is reported instead of dropping the message silently.
  Error Publish(const Context&, const Topic& topic, std::span<const uint8_t> payload) override {
    if (closed_.load()) return Error::New(kNotConnected);
    std::string name = join(topic, '/');
    int rc = MQTTClient_publish(client_, name.c_str(), int(payload.size()),
                                const_cast<uint8_t*>(payload.data()), 0, 0, nullptr);
    if (rc != MQTTCLIENT_SUCCESS) return pahoError(rc);
    return {};
  }

  Error UnSubscription(const Context&, const Topic& topic) override {
    if (closed_.load()) return Error::New(kNotConnected);
    std::string filter = join(topic, '/');
    if (int rc = MQTTClient_unsubscribe(client_, filter.c_str()); rc != MQTTCLIENT_SUCCESS) return pahoError(rc);
    std::lock_guard lk(routesMu_);
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter; });
    return {};
  }

 private:
  struct Route {
    uint64_t id;
    std::string filter;
    int split;
    std::shared_ptr<Handler> handler;
  };

  int connectOnce() {
    MQTTClient_connectOptions o = MQTTClient_connectOptions_initializer;
    o.keepAliveInterval = 60;
    o.cleansession = 1;
    o.connectTimeout = 20;
    o.MQTTVersion = MQTTVERSION_3_1_1;
    o.username = username_.empty() ? nullptr : username_.c_str();
    o.password = password_.empty() ? nullptr : password_.c_str();
    return MQTTClient_connect(client_, &o);
  }

  void dropRoute(uint64_t id) {
    std::lock_guard lk(routesMu_);
    std::erase_if(routes_, [id](const Route& r) { return r.id == id; });
  }

  size_t callbackCount() const { return callbackCount_.load(); }

  // ---- paho's background thread ----

  static void lostThunk(void* context, char* cause) {
    auto* self = static_cast<MQTTClient*>(context);
    std::lock_guard lk(self->monitorMu_);
    self->lost_ = true;
    self->lostCause_ = cause ? cause : "";
    self->monitorCv_.notify_all();
  }

  static int messageThunk(void* context, char* topicName, int topicLen, MQTTClient_message* message) {
    auto* self = static_cast<MQTTClient*>(context);
    std::string topic = topicLen > 0 ? std::string(topicName, size_t(topicLen)) : std::string(topicName);
    std::string payload(static_cast<const char*>(message->payload), size_t(message->payloadlen));
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topicName);
    self->onMessage(std::move(topic), std::move(payload));
    return 1;
  }

  // Each message goes to its handlers on a task of its own (no ordering between messages).
  void onMessage(std::string topic, std::string payload) {
    std::vector<std::pair<int, std::shared_ptr<Handler>>> targets;
    {
      std::lock_guard lk(routesMu_);
      for (const Route& r : routes_) {
        if (topicMatches(r.filter, topic)) targets.emplace_back(r.split, r.handler);
      }
    }
    if (targets.empty()) return;
    std::thread([topic = std::move(topic), payload = std::move(payload), targets = std::move(targets)] {
      std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
      for (const auto& [split, h] : targets) {
        try {
          (*h)(topic, SplitN(topic, "/", split), body);
        } catch (const std::exception& e) {
          logger::Errorf("MQTT handler error: {}", e.what());
        }
      }
    }).detach();
  }

  // ---- reconnecting ----

  // Waits for a lost connection, tells the callbacks and reconnects with a pause that doubles from
  // one second up to ten minutes, until the clean-up.
  void monitor() {
    std::unique_lock lk(monitorMu_);
    while (true) {
      monitorCv_.wait(lk, [&] { return stop_ || lost_; });
      if (stop_) return;
      lost_ = false;
      std::string cause = std::move(lostCause_);
      lk.unlock();
      // Callbacks run on a task of their own: they may publish, subscribe and wait.
      std::thread([w = weak_from_this(), cause, n = callbackCount()] {
        if (auto p = w.lock()) p->onLost(cause, n);
      }).detach();
      lk.lock();
      auto pause = std::chrono::steady_clock::duration(kFirstRetry);
      while (!stop_) {
        if (monitorCv_.wait_for(lk, pause, [&] { return stop_; })) return;
        lk.unlock();
        int rc = connectOnce();
        lk.lock();
        if (rc == MQTTCLIENT_SUCCESS) {
          std::thread([w = weak_from_this(), n = callbackCount()] {
            if (auto p = w.lock()) p->onConnect(n);
          }).detach();
          break;
        }
        pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestRetry);
      }
    }
  }

  void stopMonitor() {
    {
      std::lock_guard lk(monitorMu_);
      stop_ = true;
      monitorCv_.notify_all();
    }
    // The monitor holds no reference to the client, so the client never ends on the monitor's thread.
    if (monitor_.joinable()) monitor_.join();
  }

  // The callbacks registered when the event happened are the ones notified.
  void onConnect(size_t n) {
    logger::Infof("MQTT 已连接");
    std::unique_lock lk(lock_);
    for (size_t i = 0; i < n && i < callbacks_.size(); ++i) {
      if (Error e = callbacks_[i]->Connect(*this)) logger::Fatalf("connect callback err, {}", e.text());
    }
  }

  void onLost(const std::string& cause, size_t n) {
    logger::Errorf("MQTT Lost错误: {}", cause.empty() ? std::string("connection lost") : cause);
    std::unique_lock lk(lock_);
    for (size_t i = 0; i < n && i < callbacks_.size(); ++i) {
      if (Error e = callbacks_[i]->Lost(*this)) logger::Fatalf("lost callback err, {}", e.text());
    }
  }

  ::MQTTClient client_ = nullptr;
  std::string username_, password_;
  std::shared_mutex lock_;  // guards callbacks_
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::atomic<size_t> callbackCount_{0};
  std::mutex routesMu_;
  std::vector<Route> routes_;
  uint64_t nextRoute_ = 0;
  std::atomic<bool> closed_{false};

  std::mutex monitorMu_;
  std::condition_variable monitorCv_;
  bool stop_ = false, lost_ = false;  // guarded by monitorMu_
  std::string lostCause_;
  std::thread monitor_;
};

}  // namespace

NewResult NewMQTTClient(const MQTTConfig& cfg) {
  // paho keeps an in-memory trace of every packet at its default level, formatted on the publishing
  // thread; errors are all we would ever look at.
  static std::once_flag traceOnce;
  std::call_once(traceOnce, [] { MQTTClient_setTraceLevel(MQTTCLIENT_TRACE_ERROR); });
  auto c = std::make_shared<MQTTClient>();
  if (Error e = c->create(fmt::format("tcp://{}:{}", cfg.Host, cfg.Port))) return {nullptr, nullptr, std::move(e)};
  if (Error e = c->connect(cfg)) return {nullptr, nullptr, std::move(e)};
  return {c, [c] { c->cleanup(); }, {}};
}

}  // namespace mq
