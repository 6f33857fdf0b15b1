// Kafka backend (librdkafka). Internal header: the library headers stay out of it.
#pragma once
#ifndef WSDRIVER_MQ_INTERNAL
#error "mq/internal/ headers belong to the mq library and its tests"
#endif

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mq/internal/topic_match.h"
#include "mq/mq.h"

namespace mq {

struct KafkaOptions {
  // How long creation waits for the brokers to answer a metadata request.
  std::chrono::milliseconds metadataTimeout{10000};
  // Pause between the end of a subscription and the Lost/Connect notifications.
  std::chrono::milliseconds lostDelay{1000};
};

NewResult NewKafkaClientWithOptions(const KafkaConfig& cfg, const KafkaOptions& opts, const Reliable& reliable = {});

// Partition of a message key under a balancer: "Hash" (also any unknown name), "ReferenceHash",
// "CRC32Balancer" or "Murmur2Balancer" (round robin over `counter`, which it advances).
int32_t KafkaPartition(std::string_view balancer, std::string_view key, int32_t partitions, uint64_t& counter);
uint32_t Fnv1a32(std::string_view data);
uint32_t Crc32IEEE(std::string_view data);

// Protocol version text ("" means 0.10.2.0): four numbers starting with 0, else three numbers.
// Returns false for any other text.
bool ParseKafkaVersion(std::string_view text, int (&v)[4]);

}  // namespace mq
