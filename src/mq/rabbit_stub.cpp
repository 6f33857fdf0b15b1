// Placeholder until the rabbit backend lands.
#include "mq/mq.h"

namespace mq {
NewResult NewRabbitClient(const RabbitMQConfig&) { return {nullptr, nullptr, Error::New("rabbit backend not available")}; }
}  // namespace mq
