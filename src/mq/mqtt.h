// The MQTT backend's count of its clients, for the tests' end-of-run check.
#pragma once

#include <cstddef>

namespace mq {

// The MQTT clients made and not yet destroyed. A forgotten client stays reachable from its own I/O
// thread, so LeakSanitizer never reports it: the test binaries check this is zero at their end.
size_t OpenMQTTClients();

}  // namespace mq
