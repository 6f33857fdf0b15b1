// The two contracts: Driver (implemented by the driver, called by the host) and App (implemented by
// the host, called by the driver from any of its tasks).
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/value.h"
#include "contract/records.h"

namespace contract {

using common::Context;
using common::Error;
using common::Result;

using HeaderMap = std::map<std::string, std::vector<std::string>>;

class App;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<std::string> Schema(const Context& ctx, App& app) = 0;
  // `config` is the driver instance configuration as received.
  virtual Error Start(const Context& ctx, App& app, std::string_view config) = 0;
  virtual Result<Value> Run(const Context& ctx, App& app, const Command& cmd) = 0;
  virtual Result<Value> WriteTag(const Context& ctx, App& app, const Command& cmd) = 0;
  virtual Result<Value> BatchRun(const Context& ctx, App& app, const BatchCommand& cmd) = 0;
  virtual Result<Value> Debug(const Context& ctx, App& app, std::string_view data) = 0;
  virtual Result<Value> HttpProxy(const Context& ctx, App& app, const std::string& type, const HeaderMap& headers,
                                  std::string_view body) = 0;
  virtual Error Stop(const Context& ctx, App& app) = 0;
};

class App {
 public:
  virtual ~App() = default;
  // Runs the host's lifecycle with `driver`; does not return.
  [[noreturn]] virtual void Start(Driver& driver) = 0;
  virtual std::string GetProjectId() const = 0;
  virtual Error WritePoints(const Context& ctx, const Point& point) = 0;
  // Writes the points of one received message, or of a few received one after the other, in order;
  // `errs[i]` becomes the result of `points[i]` (errs.size() == points.size()). A host may hand them
  // to the broker together.
  virtual void WritePointsBatch(const Context& ctx, std::span<const Point> points, std::span<Error> errs) {
    for (size_t i = 0; i < points.size(); ++i) errs[i] = WritePoints(ctx, points[i]);
  }
  virtual Error WriteWarning(const Context& ctx, const Warn& warn) = 0;
  virtual Error WriteWarningRecovery(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                                     const WarnRecovery& recovery) = 0;
  virtual Error WriteEvent(const Context& ctx, const Event& event) = 0;
  virtual Error RunLog(const Context& ctx, const Log& log) = 0;
  // Fills `target` with the record the platform holds.
  virtual Error FindDevice(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                           common::Value& target) = 0;
  virtual Error UpdateTableData(const Context& ctx, const std::string& tableId, const std::string& id,
                                const common::Map& data) = 0;
  virtual void LogDebug(const std::string& tableId, const std::string& deviceId, const common::Value& msg) = 0;
  virtual void LogInfo(const std::string& tableId, const std::string& deviceId, const common::Value& msg) = 0;
  virtual void LogWarn(const std::string& tableId, const std::string& deviceId, const common::Value& msg) = 0;
  virtual void LogError(const std::string& tableId, const std::string& deviceId, const common::Value& msg) = 0;
};

}  // namespace contract
