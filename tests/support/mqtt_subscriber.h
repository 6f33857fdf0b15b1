// Test helper: a paho subscriber that collects the messages of a running broker.
#pragma once

#include <MQTTClient.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "support/open_clients.h"
#include "wait.h"

namespace testsupport {

class MQTTSubscriber {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;
  };

  explicit MQTTSubscriber(const std::string& uri) {
    MQTTClient_createOptions co = MQTTClient_createOptions_initializer;
    co.MQTTVersion = MQTTVERSION_3_1_1;
    if (MQTTClient_createWithOptions(&client_, uri.c_str(), "", MQTTCLIENT_PERSISTENCE_NONE, nullptr, &co) !=
        MQTTCLIENT_SUCCESS) {
      client_ = nullptr;
      return;
    }
    // Counted only after a successful create, to match the destructor, which returns early on a
    // null client and subtracts nothing.
    open().fetch_add(1);
    MQTTClient_setCallbacks(client_, this, nullptr, &MQTTSubscriber::arrived, nullptr);
  }
  ~MQTTSubscriber() {
    if (!client_) return;
    MQTTClient_disconnect(client_, 1000);
    // The callback uses this object's mutex and queue, so the client has to go here in the body,
    // before those members are destroyed.
    MQTTClient_destroy(&client_);
    open().fetch_sub(1);
  }
  MQTTSubscriber(const MQTTSubscriber&) = delete;
  MQTTSubscriber& operator=(const MQTTSubscriber&) = delete;

  // Connects and subscribes to `filter` at QoS 0.
  bool Subscribe(const std::string& filter) {
    if (!client_) return false;
    MQTTClient_connectOptions o = MQTTClient_connectOptions_initializer;
    o.cleansession = 1;
    o.MQTTVersion = MQTTVERSION_3_1_1;
    if (MQTTClient_connect(client_, &o) != MQTTCLIENT_SUCCESS) return false;
    return MQTTClient_subscribe(client_, filter.c_str(), 0) == MQTTCLIENT_SUCCESS;
  }

  bool Publish(const std::string& topic, const std::string& payload) {
    return client_ && MQTTClient_publish(client_, topic.c_str(), int(payload.size()), payload.data(), 0, 0, nullptr) ==
                          MQTTCLIENT_SUCCESS;
  }

  // The next message, or none within `wait`.
  std::optional<Message> Next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, Scaled(wait), [&] { return !queue_.empty(); })) return std::nullopt;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }

 private:
  // paho keeps every client in a list of its own until MQTTClient_destroy, so a subscriber never
  // destroyed is reachable and LeakSanitizer cannot report it: the binary checks this count instead.
  static std::atomic<size_t>& open() {
    static std::atomic<size_t> n{0};
    return n;
  }
  static inline ::testing::Environment* const openCheck_ =
      CheckOpenClientsAtEnd("paho subscribers", [] { return open().load(); });

  static int arrived(void* context, char* topicName, int topicLen, MQTTClient_message* message) {
    auto* self = static_cast<MQTTSubscriber*>(context);
    Message m;
    // paho passes length 0 when the topic holds no embedded NUL; it is then read as a C string.
    m.topic = topicLen > 0 ? std::string(topicName, size_t(topicLen)) : std::string(topicName);
    m.payload.assign(static_cast<const char*>(message->payload), size_t(message->payloadlen));
    m.qos = message->qos;
    m.retained = message->retained != 0;
    // Returning 1 tells paho the message was handled, which leaves both buffers for this callback
    // to free, after the copies above.
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topicName);
    {
      std::lock_guard lk(self->mu_);
      self->queue_.push_back(std::move(m));
    }
    self->cv_.notify_all();
    return 1;
  }

  ::MQTTClient client_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
};

}  // namespace testsupport
