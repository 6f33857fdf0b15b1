// The WebSocket client driver.
#pragma once

#include <memory>

#include "contract/contract.h"

namespace driver {

// The driver object with an empty map of per-table clients.
std::unique_ptr<contract::Driver> NewTcpClientDriver();

}  // namespace driver
