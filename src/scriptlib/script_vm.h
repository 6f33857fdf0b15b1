// The script executor's public face: one handler script compiled into a runtime of its own and bound
// to the WebSocket client of its table. V8 stays behind this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/value.h"

namespace metrics {
struct ScriptMetrics;
}

namespace scriptlib {

// Message types as the WebSocket connection numbers them; the names are the ones scripts are told
// ("仅支持 TextMessage(1) 和 BinaryMessage(2)"). Values from scripts and commands stay plain integers
// until they are checked against these.
enum MessageType : int { TextMessage = 1, BinaryMessage = 2 };

// What the executor needs of the WebSocket client it is bound to.
class ScriptClient {
 public:
  virtual ~ScriptClient() = default;
  // Writes one message on the table's connection.
  virtual common::Error send(const common::Context& ctx, int messageType, std::span<const uint8_t> data) = 0;
  // The remote address of the current connection, or "未连接".
  virtual std::string getRemoteAddr() = 0;
};

// The result of a command script (ExtractSendData): messageType -1 when the script gave none.
struct SendData {
  int messageType = -1;
  common::Bytes data;
  // Next to an error of CallCommand: true when the handler itself failed (threw), false when its
  // result could not be read. `result` is the handler's result in its default text form for log
  // lines (bounded), made when the result could not be read or debug logging is on.
  bool callFailed = false;
  std::string result;
};

// Whether the error of a call says that the handler returned but its result could not be taken out
// as a plain value (the handler itself did not fail).
bool IsResultNotPlain(const common::Error& err);

// The memory limit of each script runtime (WSDRIVER_SCRIPT_HEAP_MB, 128 MiB by default).
size_t ScriptMemoryLimit();
// The largest message a handler is sure to decode as text and parse as JSON within that limit: an
// eighth of it (the text takes up to twice the bytes, the parsed objects a few times the text).
size_t LargestMessage();

// Loads and compiles the preloaded packages; called once at process start before any runtime is made.
// Errors: "read %s err,%s" / "compile %s err,%s". `packagesDir` empty means the built-in location.
common::Error Init(const std::string& packagesDir = {});

// The clock the script time limits are measured on, for every runtime of the process (null: the
// machine's). A test moves its own to run a call past its limit without waiting for it.
void SetTimeLimitClockForTest(std::shared_ptr<common::Clock> clock);

class ScriptVM {
 public:
  struct Options {
    std::string groupId;  // the host's group id at creation time (logger option Group)
    // Ends the script's top-level code when stopped while it runs (New then fails with
    // "解析脚本失败, 脚本执行被中断"); a top level that never returns cannot hold up whoever stops it.
    std::stop_token cancel{};
    // The time limit of each call and of the top-level code (0: none). A call past it is ended and
    // fails; an error record names the table, the label and the limit.
    std::chrono::nanoseconds timeout{0};
    // Where the calls are timed and time-outs counted; none: not measured. Must outlive the ScriptVM.
    metrics::ScriptMetrics* metrics = nullptr;
  };
  // Compiles `source` (label: "连接处理脚本", "数据处理脚本", "指令处理脚本" or "定时器脚本").
  static common::Result<std::unique_ptr<ScriptVM>> New(const std::string& tableId, const std::string& label,
                                                       const std::string& source, const Options& opts);
  ~ScriptVM();
  ScriptVM(const ScriptVM&) = delete;
  ScriptVM& operator=(const ScriptVM&) = delete;

  // Binds the client and makes the script-side client object (global `client`).
  common::Error SetClient(ScriptClient* client);

  // Calls handler(client, args...); bytes arguments arrive as new Buffers. The result is taken out
  // of the runtime as a plain value (undefined and null give a null value; NaN a NaN double).
  // A result that cannot be (a cycle, nesting too deep, more host memory than the runtime's memory
  // limit) gives an error for which IsResultNotPlain holds, "json: unsupported value: ..." naming
  // the member at fault, and the result's text form for log lines (bounded) as the value.
  // Calls on one ScriptVM are serialised.
  common::Result<common::Value> CallWithClient(const std::vector<common::Value>& args);
  common::Result<common::Value> Call(const std::vector<common::Value>& args);
  // Calls handler(client, args...) and reads the result as a command script result.
  common::Result<SendData> CallCommand(const std::vector<common::Value>& args);

  const std::string& tableId() const;
  // The host bytes the last call's result took when it was taken out (0 when none was): a caller
  // gives memory back after a large one.
  size_t LastResultBytes() const;

  // Safe to call from any thread, also while another thread runs a call:
  // Terminate closes the runtime for good. A running call (also one waiting in apilib.SleepMill)
  // ends at once with the error "脚本执行被中断"; every later call fails with it without running.
  void Terminate();
  // InterruptCall ends the call running now, if any, with an error whose text is `reason` (for
  // example a time limit); later calls run as usual. Does nothing while no call runs.
  void InterruptCall(std::string reason);

  // Frees what the script engine keeps for the calling thread and this runtime. For a thread that
  // has called this ScriptVM and will not call it again (for example the thread that created it).
  void ReleaseThread();

  struct Impl;
  // The executor's inside (scriptlib/internal/script_vm_impl.h): for the offline runner and tests.
  Impl& Internal() { return *impl_; }

 private:
  explicit ScriptVM(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace scriptlib
