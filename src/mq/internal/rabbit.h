// AMQP 0-9-1 backend (rabbitmq-c). Internal header: the library header stays out of it.
#pragma once
#ifndef WSDRIVER_MQ_INTERNAL
#error "mq/internal/ headers belong to the mq library and its tests"
#endif

#include <chrono>

#include "mq/mq.h"

namespace mq {

// Context key under which a subscriber may name the AMQP queue for one Consume.
inline constexpr int kQueueKey = 51;

struct RabbitOptions {
  // Heartbeat interval proposed to the broker (the broker may lower it).
  std::chrono::seconds heartbeat{10};
  // Limit for the TCP connect and for every request that waits for the broker's answer.
  std::chrono::seconds timeout{30};
};

// NewRabbitClient with non-default connection options (tests use a short heartbeat).
NewResult NewRabbitClientWithOptions(const RabbitMQConfig& cfg, const RabbitOptions& opts,
                                     const Reliable& reliable = {});

}  // namespace mq
