// The driver's view of a compiled handler script. Production code runs scriptlib's runtimes; unit
// tests hand in a factory of their own.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/value.h"
#include "scriptlib/script_vm.h"

namespace driver {

class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  virtual common::Error SetClient(scriptlib::ScriptClient* client) = 0;
  // handler(client, args...): the result as a plain value.
  virtual common::Result<common::Value> CallWithClient(const std::vector<common::Value>& args) = 0;
  // handler(client, args...): the result read as a command script result.
  virtual common::Result<scriptlib::SendData> CallCommand(const std::vector<common::Value>& args) = 0;
  // From any thread: ends a running call at once and makes every later call fail (the client closed).
  virtual void Terminate() {}
  // From any thread: ends the running call, if any, with `reason`; later calls run as usual.
  virtual void InterruptCall(std::string reason) {}
  // The host bytes the last call's result took (the caller gives memory back after a large one).
  virtual size_t LastResultBytes() const { return 0; }
};

// Compiles one script (label: "连接处理脚本", "数据处理脚本", "指令处理脚本", "定时器脚本"). Stopping
// `cancel` while the script's top-level code runs ends it, and the compilation fails.
using ScriptFactory = std::function<common::Result<std::unique_ptr<ScriptRunner>>(
    const std::string& tableId, const std::string& label, const std::string& source, std::stop_token cancel)>;

// The factory backed by scriptlib::ScriptVM, with the host's group id of the moment.
ScriptFactory DefaultScriptFactory();

}  // namespace driver
