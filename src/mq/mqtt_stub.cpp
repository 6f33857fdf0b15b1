// Placeholder until the mqtt backend lands.
#include "mq/mq.h"

namespace mq {
NewResult NewMQTTClient(const MQTTConfig&) { return {nullptr, nullptr, Error::New("mqtt backend not available")}; }
}  // namespace mq
