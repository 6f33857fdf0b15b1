// The link to the driver manager: dial, health check, request streams and unary record calls.
#pragma once

#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/value.h"
#include "config/config.h"
#include "contract/contract.h"
#include "contract/start_cache.h"

namespace managerlink {

using common::Context;
using common::Error;

class Client {
 public:
  virtual ~Client() = default;
  // Starts the run loop in tasks of its own and returns at once.
  virtual void Start() = 0;
  // Cancels every task and closes the connection.
  virtual void Stop() = 0;
  virtual Error Event(const Context& ctx, const contract::Event& e) = 0;
  virtual Error Log(const Context& ctx, const contract::Log& l) = 0;
  virtual Error FindDevice(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                           common::Value& target) = 0;
  virtual Error UpdateTableData(const Context& ctx, const contract::TableData& data, common::Value& target) = 0;

  // The event and run-log calls under their host-side names.
  Error WriteEvent(const Context& ctx, const contract::Event& e) { return Event(ctx, e); }
  Error RunLog(const Context& ctx, const contract::Log& l) { return Log(ctx, l); }
};

// The link client holding the host services and the driver; it fills `cache` on start requests.
std::shared_ptr<Client> NewClient(config::Config& cfg, contract::App& app, contract::Driver& driver,
                                  contract::StartConfigCache& cache);

}  // namespace managerlink
