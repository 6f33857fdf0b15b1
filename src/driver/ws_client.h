// The WebSocket client of one table: one connection shared by all devices of the table, kept open
// and reopened, with the table's connection, parse, command and timer scripts.
//
// Threads: each client has one connection worker (connect attempts, then the receive loop of each
// connection in turn; it alone runs the connection and parse scripts), a worker per enabled timer
// while a connection's timer run lasts, and a command worker while commands are queued. Each script
// runtime is entered by one thread at a time. Network I/O runs on the shared I/O pool (ws_conn.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/value.h"
#include "contract/contract.h"
#include "common/clock.h"
#include "driver/device_mgr.h"
#include "driver/format.h"
#include "driver/model.h"
#include "driver/scripts.h"
#include "driver/ws_conn.h"
#include "metrics/metrics.h"

namespace driver {

// Connection states.
enum : int32_t { kStopped = 0, kConnecting = 1, kConnected = 2 };

// Settings of the clients that are not part of the table configuration.
struct ClientOptions {
  std::shared_ptr<common::Clock> clock = common::SystemClock();
  ScriptFactory scripts = DefaultScriptFactory();
  DialOptions dial;
  metrics::Registry* metrics = &metrics::Global();  // where the table's counters live
};

// One record of a parse script's result.
struct ParseResult {
  std::string ID;
  int64_t Time = 0;
  std::map<std::string, common::Value> Values;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("id", s.ID);
    v("time", s.Time);
    v("values", s.Values);
  }
};

// The URL of a table: the address, then "?" and the parameters with their values encoded. With
// Secrets::Masked the values and the user information are replaced by the mask (log lines).
std::string BuildURL(const model::Settings& s, Secrets secrets = Secrets::Shown);
// The handshake headers of a table, keys in canonical form, in configuration order.
HeaderList BuildHeaders(const model::Settings& s);

// The records of a parse script's result in their plain shape (a list of objects whose keys are
// exactly "id", "time" and "values", of the types those take) as CopyByJson would read them, with the
// members of each "values" moved out of `result` instead of copied; false, and nothing taken, for any
// other result, which CopyByJson reads as before.
bool TakeRecords(common::Value& result, std::vector<ParseResult>& records);

// Turns the records of a parse script's result into points, as the receive loop does; the log lines
// name `addr` as the connection's address.
common::Result<std::vector<contract::Point>> ParseRecords(const common::Context& ctx, const std::string& tableId,
                                                          const DeviceMgr& devices, const std::string& addr,
                                                          const std::vector<ParseResult>& records,
                                                          const common::Value& raw,
                                                          metrics::TableMetrics* counts = nullptr);

// Whether a command can be sent with the message type of its first op: text (1) or binary (2); else
// the error the command fails with.
common::Error CheckCommandMessageType(int64_t opType);
// The frame type a command's message is written with: the command script's type when it names text or
// binary (-1: it named none), else the type of the command's first op.
int CommandFrameType(int scriptType, int64_t opType);

// The failure of a command that is not its own error (a command without ops, no connection at all):
// Run reports it as "执行指令失败, %+v" with this text.
common::Error UnexpectedCommandFailure(std::string text);
bool IsUnexpectedCommandFailure(const common::Error& e);

class WsClient final : public scriptlib::ScriptClient, public std::enable_shared_from_this<WsClient> {
 public:
  // Builds the client of a merged table (compiles its scripts). `parent` ends every client made from it.
  static common::Result<std::shared_ptr<WsClient>> newClient(std::stop_token parent, contract::App& app,
                                                             model::Model merged, const ClientOptions& opts);
  ~WsClient() override;
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Moves the client from stopped to connecting, binds it into its runtimes and starts connecting.
  common::Error start();
  // Closes the client for good: ends every pause and attempt at once and closes the connection.
  void close();
  // Waits up to `limit` until the client's workers have ended (after close). False on time-out.
  bool Join(std::chrono::milliseconds limit);
  // Ends every script of the client for good, also the connection script (which close only
  // interrupts, so that it is told that the connection ended).
  void TerminateScripts();

  // scriptlib::ScriptClient
  common::Error send(const common::Context& ctx, int messageType, std::span<const uint8_t> data) override;
  std::string getRemoteAddr() override;

  // Runs the command script for one device (on the command worker, one command at a time) and writes
  // its frame. Unexpected failures (a command without ops, no connection at all) come back marked
  // (IsUnexpectedCommandFailure) for the caller's guard. The wait for the command ends with the
  // context: when it is cancelled or its deadline passes, its error is returned, and the command
  // writes no frame any more (a pending write of it is cut).
  common::Error sendCommand(const common::Context& ctx, const std::string& serialNo, const std::string& table,
                            const std::string& deviceId, const model::Command& cmd);

  // One received message through parsing and point writing, with the receive loop's log lines
  // (connection worker only). False when the message failed as a whole (the parse failed).
  bool HandleMessage(const std::string& addr, int messageType, common::Bytes& data);

  // HandleMessage for the receive loop: with `pending`, the message's points are added to it instead
  // of being written, for one write with the points of the messages received behind it.
  bool handleMessage(const std::string& addr, int messageType, common::Bytes& data,
                     std::vector<contract::Point>* pending);
  // Writes points through the host, each with its own result and failure line; clears them.
  void writePoints(const std::string& addr, std::vector<contract::Point>& points);

  // Parses one message with the parse script (connection worker only). `data` is handed to the
  // script and given back afterwards.
  common::Result<std::vector<contract::Point>> parse(const std::string& addr, int messageType, common::Bytes& data);

  // Threads the client holds now: its connection worker, and the command and timer workers that
  // have work.
  int Workers() const;
  int32_t state() const { return state_.load(); }
  // The client's scope has ended (closed, or its driver stopped it): it serves nothing any more.
  bool Ended() const { return stop_.stop_requested(); }
  const model::Model& model() const { return model_; }
  const DeviceMgr& deviceMgr() const { return deviceMgr_; }
  const std::vector<std::string>& deviceIds() const { return deviceIds_; }
  metrics::TableMetrics& Metrics() { return *metrics_; }

 private:
  struct TimerWorker;
  struct Command;

  WsClient(std::stop_token parent, contract::App& app, model::Model merged, const ClientOptions& opts);

  void connectionWorker();
  std::shared_ptr<WsConnection> connect();
  void receive(const std::shared_ptr<WsConnection>& conn);
  bool reconnectWait();
  std::string tableId() const { return model_.Id; }
  void onConnectionClosed(int code, const std::string& text);
  void onConnectionStateChange(bool state);
  std::shared_ptr<WsConnection> currentConn();

  void startTimers(uint64_t generation);
  void startTimer(TimerWorker& w, uint64_t generation);

  void commandWorker();
  void timerLoop(TimerWorker& w);

  void spawn(std::function<void()> fn);
  // The client's scope ended: terminate its runtimes, wake the command worker.
  void stopWork();

  std::stop_source stop_;  // the client's cancellation scope
  std::stop_callback<std::function<void()>> parentLink_;
  common::Context loggerCtx_;
  common::Context receiveCtx_;  // loggerCtx_ with the receiving module
  common::Context parseCtx_;    // loggerCtx_ with the parsing module
  model::Model model_;
  DeviceMgr deviceMgr_;
  std::vector<std::string> deviceIds_;
  contract::App& app_;
  ClientOptions opts_;
  std::shared_ptr<metrics::TableMetrics> metrics_;  // resolved once: the hot path only adds
  std::string url_;                                 // for dialing
  std::string logUrl_;                              // for log lines: parameter values masked
  HeaderList headers_;

  std::atomic<int32_t> state_{kStopped};
  std::mutex connMu_;
  std::shared_ptr<WsConnection> conn_;
  std::atomic<uint64_t> connGeneration_{0};
  std::mutex sendLock_;

  std::unique_ptr<ScriptRunner> connVM_, parseVM_, commandVM_;
  std::vector<std::unique_ptr<ScriptRunner>> timerVMs_;
  std::vector<std::unique_ptr<TimerWorker>> timers_;

  std::mutex cmdMu_;
  std::deque<std::shared_ptr<Command>> cmdQueue_;
  bool cmdWorkerRunning_ = false;  // guarded by cmdMu_
  bool cmdWorkerDone_ = false;

  struct Live {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;  // running workers
  };
  std::shared_ptr<Live> live_ = std::make_shared<Live>();
  bool workersStarted_ = false;  // guarded by cmdMu_

  // Last member: deregistered first, before the runtimes it terminates go away.
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

}  // namespace driver
