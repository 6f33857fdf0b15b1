// Test helper: the test binary fails at its end when one of the MQTT backend's clients is still open.
#pragma once

#include "mq/mq.h"
#include "support/open_clients.h"

namespace testsupport {

inline ::testing::Environment* const openMQTTClientsCheck =
    CheckOpenClientsAtEnd("MQTT clients of the backend", [] { return mq::OpenMQTTClientsForTest(); });

}  // namespace testsupport
