// Test helper: a paho subscriber that collects the messages of a running broker.
#pragma once

#include <mqtt/async_client.h>

#include <chrono>
#include <optional>
#include <string>

namespace testsupport {

class MQTTSubscriber {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;
  };

  explicit MQTTSubscriber(const std::string& uri) : client_(uri, "") {}
  ~MQTTSubscriber() {
    try {
      if (client_.is_connected()) client_.disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
    }
  }

  // Connects and subscribes to `filter` at QoS 0.
  bool Subscribe(const std::string& filter) {
    try {
      client_.start_consuming();
      client_.connect(mqtt::connect_options_builder().clean_session(true).mqtt_version(4).finalize())->wait();
      client_.subscribe(filter, 0)->wait();
      return true;
    } catch (const mqtt::exception&) {
      return false;
    }
  }

  bool Publish(const std::string& topic, const std::string& payload) {
    try {
      client_.publish(topic, payload.data(), payload.size(), 0, false)->wait();
      return true;
    } catch (const mqtt::exception&) {
      return false;
    }
  }

  // The next message, or none within `wait`.
  std::optional<Message> Next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    mqtt::const_message_ptr m;
    if (!client_.try_consume_message_for(&m, wait) || !m) return std::nullopt;
    return Message{m->get_topic(), m->get_payload_str(), m->get_qos(), m->is_retained()};
  }

 private:
  mqtt::async_client client_;
};

}  // namespace testsupport
