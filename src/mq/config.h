// Settings of the message queue (the `mq` section of the host configuration).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mq {

struct MQTTConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  // Read and shown in the configuration dump only: the backend speaks MQTT 3.1.1 (protocol level 4)
  // with the fixed keep-alive of 60 s and connect time-out of 20 s of MQTTTimings (mq/mq.h).
  uint64_t KeepAlive = 0;
  uint64_t ConnectTimeout = 0;
  uint64_t ProtocolVersion = 0;
};

struct RabbitMQConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int64_t MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<int32_t> Partition;
  std::optional<bool> AutoCommit;
};

// The store-and-forward buffer; an empty Dir turns it off.
struct BufferConfig {
  std::string Dir;
  uint64_t MaxBytes = 0;
  std::chrono::nanoseconds MaxAge{0};
  std::string WhenFull;  // dropOldest or dropNewest
  std::string Sync;      // interval, always or none
  std::chrono::nanoseconds SyncInterval{0};
  uint64_t ReplayRate = 0;  // points per second; 0: no cap
};

struct Config {
  std::string Type;
  std::chrono::nanoseconds Timeout{0};
  BufferConfig Buffer;
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
};

}  // namespace mq
