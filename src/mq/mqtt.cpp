// MQTT backend over the paho C++ asynchronous client.
#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "logger/logger.h"
#include "mq/mq.h"

namespace mq {

namespace {

constexpr int kMQTTv311 = 4;
const char* const kNotConnected = "not Connected";

std::string join(const Topic& topic, char sep) {
  std::string out;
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

// Turns a paho failure into the error value returned to callers.
Error pahoError(const mqtt::exception& e) {
  if (e.get_return_code() == MQTTASYNC_DISCONNECTED) return Error::New(kNotConnected);
  return Error::New(e.what());
}

// Waits for a token within the context's deadline (without one, until it completes).
Error waitToken(const mqtt::token_ptr& tok, const Context& ctx) {
  if (auto dl = ctx.Deadline()) {
    auto left = *dl - Context::Clock::now();
    if (left < Context::Clock::duration::zero()) left = Context::Clock::duration::zero();
    if (!tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1)))
      return Context::DeadlineExceeded();
  } else {
    tok->wait();
  }
  return {};
}

class MQTTClient final : public MQ, public std::enable_shared_from_this<MQTTClient> {
 public:
  explicit MQTTClient(const std::string& uri) : client_(uri, "", nullptr) {}

  ~MQTTClient() override {
    try {
      client_.disable_callbacks();
    } catch (...) {
    }
  }

  Error connect(const MQTTConfig& cfg) {
    auto opts = mqtt::connect_options_builder()
                    .clean_session(true)
                    .automatic_reconnect(std::chrono::seconds(1), std::chrono::minutes(10))
                    .connect_timeout(std::chrono::seconds(20))
                    .keep_alive_interval(std::chrono::seconds(60))
                    .mqtt_version(kMQTTv311)
                    .user_name(cfg.Username)
                    .password(cfg.Password)
                    .finalize();
    // Handlers run on tasks of their own, so that callbacks may subscribe and wait.
    std::weak_ptr<MQTTClient> self = weak_from_this();
    // The callbacks registered when the event happens are the ones notified.
    client_.set_connected_handler([self](const std::string&) {
      auto p = self.lock();
      if (!p) return;
      size_t n = p->callbackCount();
      if (!p->firstSeen_.exchange(true)) p->firstConnected_.set_value();
      std::thread([p, n] { p->onConnect(n); }).detach();
    });
    client_.set_connection_lost_handler([self](const std::string& cause) {
      if (auto p = self.lock()) std::thread([p, cause, n = p->callbackCount()] { p->onLost(cause, n); }).detach();
    });
    client_.set_message_callback([self](mqtt::const_message_ptr msg) {
      if (auto p = self.lock()) p->onMessage(std::move(msg));
    });
    std::future<void> first = firstConnected_.get_future();
    try {
      client_.connect(opts)->wait();
    } catch (const mqtt::exception& e) {
      return pahoError(e);
    }
    // The client reports the connection to the handler after the connect completes: wait for it, so
    // that callbacks registered from now on are first called on the next connection.
    first.wait_for(std::chrono::seconds(5));
    return {};
  }

  void cleanup() {
    if (closed_.exchange(true)) return;
    try {
      client_.disconnect(std::chrono::milliseconds(250))->wait_for(std::chrono::seconds(5));
    } catch (const mqtt::exception&) {
    }
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock lk(lock_);
    callbacks_.push_back(std::move(cb));
    callbackCount_.store(callbacks_.size());
  }

  Error Consume(const Context& ctx, const Topic& topic, int split, Handler handler) override {
    std::string filter = join(topic, '/');
    uint64_t id;
    {
      std::lock_guard lk(routesMu_);
      id = ++nextRoute_;
      routes_.push_back(Route{id, filter, split, std::make_shared<Handler>(std::move(handler))});
    }
    try {
      if (Error e = waitToken(client_.subscribe(filter, 0), ctx)) {
        dropRoute(id);
        return e;
      }
    } catch (const mqtt::exception& e) {
      dropRoute(id);
      return pahoError(e);
    }
    // A new subscription to the same filter replaces the earlier handler, as the broker does.
    std::lock_guard lk(routesMu_);
    std::erase_if(routes_, [&](const Route& r) { return r.filter == filter && r.id != id; });
    return {};
  }

  Error Publish(const Context& ctx, const Topic& topic, std::span<const uint8_t> payload) override {
    // While the client is reconnecting or closed nothing can be written: report it instead of
    // dropping the message silently.
    if (closed_.load() || !client_.is_connected()) return Error::New(kNotConnected);
    try {
      return waitToken(client_.publish(join(topic, '/'), payload.data(), payload.size(), 0, false), ctx);
    } catch (const mqtt::exception& e) {
      return pahoError(e);
    }
  }

  Error UnSubscription(const Context& ctx, const Topic& topic) override {
    std::string filter = join(topic, '/');
    try {
      if (Error e = waitToken(client_.unsubscribe(filter), ctx)) return e;
    } catch (const mqtt::exception& e) {
      return pahoError(e);
    }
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

  void dropRoute(uint64_t id) {
    std::lock_guard lk(routesMu_);
    std::erase_if(routes_, [id](const Route& r) { return r.id == id; });
  }

  // Read on the client's own threads, which must not wait for a running notification.
  size_t callbackCount() const { return callbackCount_.load(); }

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

  // Each message goes to its handlers on a task of its own (no ordering between messages).
  void onMessage(mqtt::const_message_ptr msg) {
    if (!msg) return;
    const std::string& topic = msg->get_topic();
    std::vector<std::pair<int, std::shared_ptr<Handler>>> targets;
    {
      std::lock_guard lk(routesMu_);
      for (const Route& r : routes_) {
        if (topicMatches(r.filter, topic)) targets.emplace_back(r.split, r.handler);
      }
    }
    if (targets.empty()) return;
    std::thread([msg = std::move(msg), targets = std::move(targets)] {
      const std::string& t = msg->get_topic();
      const auto& body = msg->get_payload_ref();
      std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(body.data()), body.size());
      for (const auto& [split, h] : targets) {
        try {
          (*h)(t, SplitN(t, "/", split), payload);
        } catch (const std::exception& e) {
          logger::Errorf("MQTT handler error: {}", e.what());
        }
      }
    }).detach();
  }

  mqtt::async_client client_;
  std::shared_mutex lock_;  // guards callbacks_
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::atomic<size_t> callbackCount_{0};
  std::promise<void> firstConnected_;
  std::atomic<bool> firstSeen_{false};
  std::mutex routesMu_;
  std::vector<Route> routes_;
  uint64_t nextRoute_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace

NewResult NewMQTTClient(const MQTTConfig& cfg) {
  std::string uri = fmt::format("tcp://{}:{}", cfg.Host, cfg.Port);
  std::shared_ptr<MQTTClient> c;
  try {
    c = std::make_shared<MQTTClient>(uri);
  } catch (const mqtt::exception& e) {
    return {nullptr, nullptr, pahoError(e)};
  }
  if (Error e = c->connect(cfg)) return {nullptr, nullptr, std::move(e)};
  return {c, [c] { c->cleanup(); }, {}};
}

}  // namespace mq
