// Placeholder until the kafka backend lands.
#include "mq/mq.h"

namespace mq {
NewResult NewKafkaClient(const KafkaConfig&) { return {nullptr, nullptr, Error::New("kafka backend not available")}; }
}  // namespace mq
