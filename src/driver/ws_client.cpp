#include "driver/ws_client.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/json.h"
#include "config/config.h"
#include "logger/logger.h"
#include "metrics/tap.h"

// tcmalloc's C interface, present when the process is linked with it.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

namespace driver {

using common::Context;
using common::Error;
using common::Errorf;
using common::Value;
using common::Wrapf;

namespace {

constexpr std::chrono::seconds kDefaultRetryPause{30};
constexpr std::chrono::seconds kDefaultTimerPeriod{30};
// The failure of a command that finds no connection at all.
constexpr const char* kNoConnection = "客户端没有可用的连接";
// From this size on, handling a message ends by giving free memory back to the system.
constexpr size_t kLargeMessage = 1 << 20;
// At most this many points of waiting messages go to the broker in one write.
constexpr size_t kPointsPerWrite = 64;
// How long the connection script may take to hear that the connection ended once its client is
// closed; then it is ended like every other script of a closed client (well within a stop's bound).
constexpr std::chrono::milliseconds kClosedCallGrace{500};

// Gives the allocator's free memory back to the system: tcmalloc's when the process runs on it,
// else glibc's.
void releaseFreeMemory() {
  // The symbol is weak, so its address is null when the allocator is not linked in; without this
  // test the call would go through a null address.
  if (MallocExtension_ReleaseFreeMemory != nullptr)
    MallocExtension_ReleaseFreeMemory();
  else
    malloc_trim(0);
}

// The longest text of a script result in a log line.
constexpr size_t kResultTextLimit = 64 << 10;

// The tap's members of a point handed to point writing: the record as the log lines show it.
std::string tapPointMembers(const contract::Point& p) {
  std::string m = "\"point\":";
  if (common::json::MarshalTo(m, p)) return "\"point\":null";
  return m;
}

// The tap's members of an error, in the text of the log line.
std::string tapErrorMembers(const std::string& text) {
  std::string m = "\"error\":";
  common::json::AppendString(m, text, {.escapeHtml = false});
  return m;
}

// Without a '?' find returns npos and substr keeps the whole text; "host/ws?k=v" becomes
// "host/ws". This keeps query values out of the log line that uses it.
std::string withoutQuery(const std::string& address) { return address.substr(0, address.find('?')); }

// Rethrows the stored exception to get at its type again. The pointer must not be null, so it is
// called with std::current_exception() from inside a catch block.
std::string describe(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Record forms for log lines: {ID:x Time:0 Values:map[a:1]} (%+v, with the field names) and
// {x 0 map[a:1]} (%v).
struct RecordForm {
  bool fieldNames;
};
std::string fmtParseResult(const ParseResult& r, RecordForm form) {
  std::string values = "map[";
  bool first = true;
  for (const auto& [k, v] : r.Values) {
    if (!first) values += ' ';
    first = false;
    values += k;
    values += ':';
    values += common::ToString(v);
  }
  values += ']';
  if (form.fieldNames) return fmt::format("{{ID:{} Time:{} Values:{}}}", r.ID, r.Time, values);
  // Doubled braces are fmt's escape for literal ones, so the outer pair is printed and the three
  // inner pairs are placeholders.
  return fmt::format("{{{} {} {}}}", r.ID, r.Time, values);
}

std::string fmtParseResults(const std::vector<ParseResult>& rs) {
  std::string s = "[";
  for (size_t i = 0; i < rs.size(); ++i) {
    if (i) s += ' ';
    s += fmtParseResult(rs[i], {.fieldNames = true});
  }
  return s + "]";
}

}  // namespace

// ---- building --------------------------------------------------------------------------------------

std::string BuildURL(const model::Settings& s, Secrets secrets) {
  // The masked form is for log lines: it hides what MaskAddress covers and every parameter value,
  // but leaves the keys readable. Parameters a=1 and b=2 are appended as "?a=1&b=2"; masked, both
  // values are replaced by kMasked.
  const bool maskValues = secrets == Secrets::Masked;
  const std::string address = maskValues ? MaskAddress(s.Address) : s.Address;
  if (s.Params.empty()) return address;
  std::string q;
  for (const auto& p : s.Params) {
    if (!q.empty()) q += '&';
    q += p.Key;
    q += '=';
    q += maskValues ? std::string(kMasked) : QueryEscape(p.Value);
  }
  return address + "?" + q;
}

// Builds a list and not a map, so headers keep their configured order and a key given twice is
// kept twice.
HeaderList BuildHeaders(const model::Settings& s) {
  HeaderList h;
  h.reserve(s.Headers.size());
  for (const auto& kv : s.Headers) h.emplace_back(CanonicalHeaderKey(kv.Key), kv.Value);
  return h;
}

struct WsClient::TimerWorker {
  size_t index = 0;
  model::TimerConfig cfg;
  ScriptRunner* vm = nullptr;
  std::mutex mu;
  bool pending = false;  // a connection asked for a run
  bool running = false;  // a thread serves the timer (it ends when no run is pending)
  uint64_t generation = 0;
  std::stop_source runStop;  // ends the tick wait of the current run when a newer connection starts
};

// One queued command: the worker runs `job` and hands its error over; the caller waits for it within
// its context. A caller that stopped waiting (its deadline passed, or it was cancelled) abandons the
// command: a command not yet started never runs, and a running one writes no frame.
struct WsClient::Command {
  std::function<Error(Command&)> job;
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  bool abandoned = false;
  Error err;

  void finish(Error e) {
    {
      std::lock_guard l(mu);
      err = std::move(e);
      done = true;
    }
    cv.notify_all();
  }
  bool isAbandoned() {
    std::lock_guard l(mu);
    return abandoned;
  }
};

namespace {
// The cause that marks an unexpected failure.
const Error& unexpectedMarker() {
  static const Error* marker = new Error(Error::New("unexpected command failure"));
  return *marker;
}
}  // namespace

Error UnexpectedCommandFailure(std::string text) { return Error::Wrap(std::move(text), unexpectedMarker()); }

bool IsUnexpectedCommandFailure(const Error& e) { return e && e.Cause() == unexpectedMarker(); }

// parentLink_ passes a stop of the parent scope on to the client's own stop_. The link goes one
// way: closing this client leaves the parent and the other clients of that scope running.
WsClient::WsClient(std::stop_token parent, contract::App& app, model::Model merged, const ClientOptions& opts)
    : parentLink_(std::move(parent), std::function<void()>([this] { stop_.request_stop(); })),
      loggerCtx_(logger::NewTableContext(logger::NewGroupContext(Context(), config::Cfg().GroupID()), merged.Id)),
      receiveCtx_(logger::NewModuleContext(loggerCtx_, "WebSocket接收数据")),
      parseCtx_(logger::NewModuleContext(loggerCtx_, "WebSocket数据解析")),
      model_(std::move(merged)),
      deviceMgr_(model_.Devices),
      app_(app),
      opts_(opts),
      metrics_(opts.metrics->Table(model_.Id)) {
  // Collects the custom ids that the timer scripts receive as their argument. Devices whose id is
  // empty after trimming are left out.
  for (const auto& d : model_.Devices) {
    std::string id = model::TrimSpace(d.Config.Settings.CustomId);
    if (!id.empty()) deviceIds_.push_back(std::move(id));
  }
  const auto& s = model_.Config.Settings;
  // url_ carries the real values and is meant for Dial only; log lines use logUrl_, so the two
  // must not be swapped.
  url_ = BuildURL(s);
  logUrl_ = BuildURL(s, Secrets::Masked);
  headers_ = BuildHeaders(s);
  // A message is taken only when the parse script can decode it within its memory limit.
  opts_.dial.maxMessageSize = std::min<uint64_t>(opts_.dial.maxMessageSize, scriptlib::LargestMessage());
}

common::Result<std::shared_ptr<WsClient>> WsClient::newClient(std::stop_token parent, contract::App& app,
                                                              model::Model merged, const ClientOptions& opts) {
  // s and table refer into merged, so they must not be used once merged has been moved into the
  // constructor below. All runners are created before that, so a script that fails to build
  // returns an error and no client exists yet.
  const auto& s = merged.Config.Settings;
  const std::string& table = merged.Id;
  auto c = opts.scripts(table, "连接处理脚本", s.ConnectionScript, parent);
  if (c.err) return {nullptr, Wrapf(c.err, "解析连接处理脚本失败: {}")};
  auto p = opts.scripts(table, "数据处理脚本", s.ParseScript, parent);
  if (p.err) return {nullptr, Wrapf(p.err, "解析数据处理脚本失败: {}")};
  auto cmd = opts.scripts(table, "指令处理脚本", s.CommandScript, parent);
  if (cmd.err) return {nullptr, Wrapf(cmd.err, "解析命令处理脚本失败: {}")};
  // One slot per configured timer. A disabled timer leaves its slot null, which keeps timerVMs_[i]
  // in step with Timers[i]; code that walks the slots has to test for null.
  std::vector<std::unique_ptr<ScriptRunner>> timers(s.Timers.size());
  for (size_t i = 0; i < s.Timers.size(); ++i) {
    if (!s.Timers[i].Enabled) continue;
    auto t = opts.scripts(table, "定时器脚本", s.Timers[i].Script, parent);
    if (t.err) return {nullptr, Wrapf(t.err, "解析定时器[{}]脚本失败, {}", i)};
    timers[i] = std::move(t.value);
  }
  std::shared_ptr<WsClient> client(new WsClient(std::move(parent), app, std::move(merged), opts));
  client->connVM_ = std::move(c.value);
  client->parseVM_ = std::move(p.value);
  client->commandVM_ = std::move(cmd.value);
  client->timerVMs_ = std::move(timers);
  const auto& cfgTimers = client->model_.Config.Settings.Timers;
  for (size_t i = 0; i < cfgTimers.size(); ++i) {
    if (!client->timerVMs_[i]) continue;
    auto w = std::make_unique<TimerWorker>();
    w->index = i;
    w->cfg = cfgTimers[i];
    w->vm = client->timerVMs_[i].get();
    client->timers_.push_back(std::move(w));
  }
  // Whatever ends the client's scope (close, or the driver stopping) ends its running scripts too.
  WsClient* raw = client.get();
  // The capture is a raw pointer because a shared one would make the client keep itself alive. The
  // callback is registered after the runners are in place: if the scope has already ended, it runs
  // right here on this thread.
  client->onStop_.emplace(client->stop_.get_token(), std::function<void()>([raw] { raw->stopWork(); }));
  return {std::move(client), {}};
}

// Covers a client that is dropped without a close. If the state is already kStopped, close returns
// at once.
WsClient::~WsClient() { close(); }

// ---- lifecycle -------------------------------------------------------------------------------------

Error WsClient::start() {
  int32_t expected = kStopped;
  if (!state_.compare_exchange_strong(expected, kConnecting)) return Error::New("客户端已启动, 不能重复启动");
  if (Error e = connVM_->SetClient(this)) return Wrapf(e, "初始化连接处理脚本失败, {}");
  if (Error e = parseVM_->SetClient(this)) return Wrapf(e, "初始化数据处理脚本失败, {}");
  if (Error e = commandVM_->SetClient(this)) return Wrapf(e, "初始化指令处理脚本失败, {}");
  for (size_t i = 0; i < timerVMs_.size(); ++i) {
    if (!timerVMs_[i]) continue;
    if (Error e = timerVMs_[i]->SetClient(this)) return Wrapf(e, "初始化定时器[{}]失败, {}", i);
  }
  {
    std::lock_guard l(cmdMu_);
    workersStarted_ = true;
  }
  // The command worker and the timer workers come when there is work for them (see sendCommand and
  // startTimers): an idle table holds one thread, its connection worker.
  spawn([this] { connectionWorker(); });
  return {};
}

void WsClient::spawn(std::function<void()> fn) {
  auto live = live_;
  {
    std::lock_guard l(live->mu);
    ++live->count;
  }
  auto ended = [live] {
    std::lock_guard l(live->mu);
    --live->count;
    live->cv.notify_all();
  };
  try {
    std::thread([self = shared_from_this(), ended, fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
        logger::Errorf("panic: 客户端任务异常, {}", describe(std::current_exception()));
      }
      fn = nullptr;
      self.reset();  // may destroy the client when it was dropped meanwhile
      ended();
    }).detach();
  } catch (...) {
    ended();
    throw;
  }
}

void WsClient::stopWork() {
  // A script still running (a busy loop, SleepMill) ends now, and no further call runs; queued
  // commands are answered by the command worker without running the script. The connection script
  // is only interrupted: it is still told that the connection ended.
  if (connVM_) connVM_->InterruptCall("脚本执行被中断");
  if (parseVM_) parseVM_->Terminate();
  if (commandVM_) commandVM_->Terminate();
  for (auto& t : timerVMs_)
    if (t) t->Terminate();
}

void WsClient::TerminateScripts() {
  if (connVM_) connVM_->Terminate();
  if (parseVM_) parseVM_->Terminate();
  if (commandVM_) commandVM_->Terminate();
  for (auto& t : timerVMs_)
    if (t) t->Terminate();
}

void WsClient::close() {
  int32_t s = state_.load();
  // A transition made by another task between the read and the change is retried, so that a close
  // is never lost.
  while (s != kStopped && !state_.compare_exchange_weak(s, kStopped)) {
  }
  if (s == kStopped) return;
  stop_.request_stop();
  std::shared_ptr<WsConnection> c;
  {
    std::lock_guard l(connMu_);
    c = std::move(conn_);
  }
  if (c) {
    if (Error e = c->CloseNow()) logger::Errorf("关闭连接出错, {}", e);
  }
  metrics_->SetConnected(false);
}

bool WsClient::Join(std::chrono::milliseconds limit) {
  std::unique_lock l(live_->mu);
  return live_->cv.wait_for(l, limit, [&] { return live_->count == 0; });
}

int WsClient::Workers() const {
  std::lock_guard l(live_->mu);
  return live_->count;
}

// Returns a shared reference, so the connection stays valid for the caller even if close or a
// reconnect replaces conn_ meanwhile.
std::shared_ptr<WsConnection> WsClient::currentConn() {
  std::lock_guard l(connMu_);
  return conn_;
}

std::string WsClient::getRemoteAddr() {
  auto c = currentConn();
  return c ? c->RemoteAddr() : std::string("未连接");
}

// ---- connecting ------------------------------------------------------------------------------------

void WsClient::connectionWorker() {
  auto log = logger::WithContext(receiveCtx_);
  while (state_.load() != kStopped) {
    std::shared_ptr<WsConnection> conn;
    try {
      conn = connect();
    } catch (...) {
      log.Errorf("panic: 连接服务器异常, {}", describe(std::current_exception()));
      auto ri = model_.Config.Settings.ReconnectInterval;
      if (!opts_.clock->SleepFor(ri > 0 ? common::SaturatingPause<std::chrono::seconds>(ri) : kDefaultRetryPause,
                                 stop_.get_token()))
        return;
      continue;
    }
    if (!conn) return;
    try {
      receive(conn);
    } catch (...) {
      log.Errorf("panic: 读取数据异常, {}", describe(std::current_exception()));
    }
    int32_t connected = kConnected;
    state_.compare_exchange_strong(connected, kConnecting);
    metrics_->SetConnected(false);
    if (state_.load() == kStopped) return;
    metrics_->reconnects.Inc();
    if (!reconnectWait()) return;
  }
}

bool WsClient::reconnectWait() {
  auto ri = model_.Config.Settings.ReconnectInterval;
  if (ri <= 0) return !stop_.stop_requested();
  return opts_.clock->SleepFor(common::SaturatingPause<std::chrono::seconds>(ri), stop_.get_token());
}

std::shared_ptr<WsConnection> WsClient::connect() {
  auto log = logger::WithContext(logger::NewModuleContext(loggerCtx_, "WebSocket客户端"));
  const std::string& table = model_.Id;
  auto ri = model_.Config.Settings.ReconnectInterval;
  auto pause = ri > 0 ? common::SaturatingPause<std::chrono::seconds>(ri)
                      : std::chrono::duration_cast<common::Clock::duration>(kDefaultRetryPause);
  log.Infof("客户端: 表={},地址={}. 连接服务器, 请求头 {}", table, logUrl_, FormatHeaders(headers_, Secrets::Masked));
  std::shared_ptr<WsConnection> conn;
  int attempt = 0;
  while (state_.load() != kStopped) {
    ++attempt;
    metrics_->connectAttempts.Inc();
    log.Infof("客户端: 表={},地址={}. 第 {} 次连接服务器", table, logUrl_, attempt);
    DialResult r = Dial(
        url_, headers_, [this](int code, const std::string& text) { onConnectionClosed(code, text); }, opts_.dial,
        stop_.get_token());
    if (!r.err) {
      log.Infof("客户端: 表={},地址={}. 已连接到服务器", table, logUrl_);
      conn = std::move(r.conn);
      break;
    }
    metrics_->connectFailures.Inc();
    if (r.status != 0) {
      if (r.bodyErr)
        log.Errorf("客户端: 表={},地址={}. 第 {} 次连接服务器失败, 读取响应内容失败, {}", table, logUrl_, attempt,
                   r.bodyErr);
      log.Errorf("客户端: 表={},地址={}. 第 {} 次连接服务器失败, code = {}, message = {}, {}", table, logUrl_, attempt,
                 r.status, r.body, r.err);
    } else {
      log.Errorf("客户端: 表={},地址={}. 第 {} 次连接服务器失败, {}", table, logUrl_, attempt, r.err);
    }
    if (!opts_.clock->SleepFor(pause, stop_.get_token())) return nullptr;
  }
  if (!conn) return nullptr;
  std::shared_ptr<WsConnection> previous;
  {
    std::lock_guard l(connMu_);
    if (state_.load() == kStopped) {
      if (Error e = conn->CloseNow()) log.Errorf("关闭连接出错, {}", e);
      return nullptr;
    }
    previous = std::exchange(conn_, conn);
  }
  previous.reset();  // the connection that ended is released now
  log.Infof("客户端: 表={},地址={}. 连接已创建, 本地地址为 {}", table, logUrl_, conn->LocalAddr());
  int32_t expected = kConnecting;
  if (!state_.compare_exchange_strong(expected, kConnected)) {
    if (Error e = conn->CloseNow()) log.Errorf("关闭连接出错, {}", e);
    return nullptr;
  }
  metrics_->SetConnected(true);
  uint64_t generation = connGeneration_.fetch_add(1) + 1;
  startTimers(generation);
  return conn;
}

void WsClient::onConnectionClosed(int code, const std::string& text) {
  auto log = logger::WithContext(logger::NewModuleContext(loggerCtx_, "WebSocket客户端"));
  log.Warnf("客户端: 表={},地址={}. 与服务器的连接已断开, {},  {}", model_.Id,
            withoutQuery(MaskUserInfo(model_.Config.Settings.Address)), code, text);
  int32_t connected = kConnected;
  state_.compare_exchange_strong(connected, kConnecting);
}

void WsClient::onConnectionStateChange(bool state) {
  // Telling the script that the connection ended is bounded once the client is closed (before or
  // during the call): a script busy in it must hold up neither the next start nor a stop.
  struct Bound {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false, done = false;
  };
  std::optional<Bound> bound;
  std::optional<std::stop_callback<std::function<void()>>> onClose;
  std::thread watchdog;
  if (!state) {
    Bound& b = bound.emplace();
    onClose.emplace(stop_.get_token(), std::function<void()>([&b] {
                      std::lock_guard l(b.mu);
                      b.closed = true;
                      b.cv.notify_all();
                    }));
    try {
      watchdog = std::thread([this, &b] {
        std::unique_lock l(b.mu);
        b.cv.wait(l, [&] { return b.closed || b.done; });
        if (!b.cv.wait_for(l, kClosedCallGrace, [&] { return b.done; })) connVM_->Terminate();
      });
    } catch (const std::system_error&) {
      // No thread to spare: the stop's own bound still ends the script.
    }
  }
  auto r = connVM_->CallWithClient({Value(state)});
  if (watchdog.joinable()) {
    {
      std::lock_guard l(bound->mu);
      bound->done = true;
      bound->cv.notify_all();
    }
    watchdog.join();
    onClose.reset();
  }
  // The script's result is not used: only a failure of the script itself counts.
  if (r.err && !scriptlib::IsResultNotPlain(r.err)) {
    logger::Errorf("连接状态: 表={}. 连接状态发生变化, 调用连接状态变化处理脚本失败, 新状态为 {}, {}", model_.Id, state,
                   r.err);
  }
}

// ---- receiving -------------------------------------------------------------------------------------

namespace {
// The logger of a context, built at its first line: most frames write none.
class LazyLog {
 public:
  // Keeps a reference, so the context must outlive the logger; a temporary must not be passed.
  explicit LazyLog(const Context& ctx) : ctx_(ctx) {}
  const logger::Logger* operator->() {
    if (!log_) log_.emplace(logger::WithContext(ctx_));
    return &*log_;
  }

 private:
  const Context& ctx_;
  std::optional<logger::Logger> log_;
};
}  // namespace

void WsClient::receive(const std::shared_ptr<WsConnection>& conn) {
  auto log = logger::WithContext(receiveCtx_);
  const std::string& table = model_.Id;
  const std::string addr = conn->RemoteAddr();
  onConnectionStateChange(true);
  log.Infof("接收数据: 表={},地址={}. 开始接收客户端数据", table, addr);
  // The points of a message wait for those of the next while that message is already received (a
  // few at most), and go to the broker with them in one write. Not while the table is tapped or
  // debug lines are written: those follow each frame's points to the broker.
  std::vector<contract::Point> pending;
  while (state_.load() == kConnected) {
    auto m = conn->Read();
    if (m.err) {
      writePoints(addr, pending);
      log.Errorf("接收数据: 表={},地址={}. 接收数据失败, {}", table, addr, m.err);
      break;
    }
    metrics_->FrameReceived(m.value.data.size());
    const bool large = m.value.data.size() >= kLargeMessage;
    const bool batch = !large && metrics_->tapListeners.load(std::memory_order_relaxed) == 0 &&
                       !logger::IsLevelEnabled(logger::kDebugLevel);
    if (!batch) writePoints(addr, pending);
    handleMessage(addr, m.value.type, m.value.data, batch ? &pending : nullptr);
    if (!pending.empty() && (pending.size() >= kPointsPerWrite || !conn->MessageWaiting())) writePoints(addr, pending);
    if (large || parseVM_->LastResultBytes() >= kLargeMessage) {
      // The memory a large message or a large result took goes back to the system once the message
      // is done with.
      writePoints(addr, pending);
      m = {};
      releaseFreeMemory();
    }
  }
  writePoints(addr, pending);
  // The connection is done with; a frame read ahead of the loop must not keep it open.
  if (Error e = conn->CloseNow()) log.Errorf("关闭连接出错, {}", e);
  log.Infof("接收数据: 表={},地址={}. 停止接收数据", table, addr);
  onConnectionStateChange(false);
}

bool WsClient::HandleMessage(const std::string& addr, int messageType, common::Bytes& data) {
  return handleMessage(addr, messageType, data, nullptr);
}

bool WsClient::handleMessage(const std::string& addr, int messageType, common::Bytes& data,
                             std::vector<contract::Point>* pending) {
  LazyLog log(receiveCtx_);
  const std::string& table = model_.Id;
  const metrics::TapFrame tapFrame(*metrics_, messageType, data);
  if (logger::IsLevelEnabled(logger::kDebugLevel)) {
    log->Debugf("接收数据: 表={},地址={}. 接收到数据, messageType = {}, data = {}", table, addr, messageType,
                FormatBytes(data));
  }
  auto points = parse(addr, messageType, data);
  if (points.err) {
    metrics_->parseFailures.Inc();
    logger::Errorf("接收数据: 表={},地址={}. 脚本处理数据包失败, data = {}, {}", table, addr, FormatBytes(data),
                   points.err);
    if (metrics::TableMetrics* t = metrics::TapCurrent()) [[unlikely]]
      t->tap->Add("error", tapErrorMembers(points.err.Text()));
    return false;
  }
  if (metrics::TableMetrics* t = metrics::TapCurrent()) [[unlikely]]
    for (const auto& p : points.value) t->tap->Add("point", tapPointMembers(p));
  if (points.value.empty() && logger::IsLevelEnabled(logger::kDebugLevel)) {
    log->Debugf("接收数据: 表={},地址={}. 数据处理脚本的返回值解析结果为空, {}", table, addr, FormatBytes(data));
  }
  if (pending) {
    pending->insert(pending->end(), std::make_move_iterator(points.value.begin()),
                    std::make_move_iterator(points.value.end()));
  } else {
    writePoints(addr, points.value);
  }
  return true;
}

void WsClient::writePoints(const std::string& addr, std::vector<contract::Point>& points) {
  if (points.empty()) return;
  LazyLog log(receiveCtx_);
  const std::string& table = model_.Id;
  const Context pointCtx;  // no cancellation reaches point writing
  // The points of a message reach the broker together; each has its own result.
  std::vector<Error> errs(points.size());
  app_.WritePointsBatch(pointCtx, points, errs);
  for (size_t i = 0; i < errs.size(); ++i) {
    if (errs[i]) {
      metrics_->publishFailures.Inc();
      // A point the store-and-forward buffer dropped is in its counts and its summary line.
      if (common::IsAlreadyReported(errs[i])) continue;
      log->Errorf("接收数据: 表={},地址={}. 发送实时数据失败, {}, {}", table, addr, FormatRecord(points[i]), errs[i]);
      if (metrics::TableMetrics* t = metrics::TapCurrent()) [[unlikely]]
        t->tap->Add("error",
                    tapErrorMembers(fmt::format("发送实时数据失败, {}, {}", FormatRecord(points[i]), errs[i].Text())));
    } else {
      metrics_->pointsPublished.Inc();
    }
  }
  points.clear();
}

common::Result<std::vector<contract::Point>> WsClient::parse(const std::string& addr, int messageType,
                                                             common::Bytes& data) {
  const Context& ctx = parseCtx_;
  LazyLog log(ctx);
  const std::string& table = model_.Id;
  if (logger::IsLevelEnabled(logger::kDebugLevel)) {
    if (messageType == scriptlib::TextMessage) {
      log->Debugf("数据处理: 表={},地址={}. 接收到数据, {}", table, addr,
                  FormatMessageText(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
    } else {
      log->Debugf("数据处理: 表={},地址={}. 接收到数据, {}", table, addr, FormatBytes(data));
    }
  }
  // The message bytes travel into the call without a copy and are taken back afterwards.
  std::vector<Value> args;
  args.emplace_back(std::move(data));
  auto r = parseVM_->CallWithClient(args);
  data = std::move(const_cast<common::Bytes&>(args[0].AsBytes()));
  if (scriptlib::IsResultNotPlain(r.err)) {
    // A result that cannot be taken out as plain data (a cycle, too large) cannot be written as JSON
    // either: it fails as CopyByJson fails on such a value. The value holds its bounded text.
    Error e = Wrapf(r.err, "unable to marshal src: {}");
    releaseFreeMemory();  // what the refused conversion built may have been large
    log->Warnf("数据处理: 表={},地址={}. 数据处理脚本返回结果不是个有效的对象, 结果为 {}, {}", table, addr,
               r.value.IsString() ? r.value.AsString() : std::string(), e);
    return {{}, Wrapf(e, "数据处理脚本返回结果不是个有效的对象, {}")};
  }
  if (r.err) {
    log->Warnf("数据处理: 表={},地址={}. 执行数据处理脚本失败, {}", table, addr, r.err);
    return {{}, Wrapf(r.err, "执行数据处理脚本失败, {}")};
  }
  Value& res = r.value;
  if (res.IsNull() || (res.IsFloat() && std::isnan(res.AsDouble()))) {
    log->Warnf("数据处理: 表={},地址={}. 数据处理脚本返回结果不是有效的值, {}", table, addr, common::ToString(res));
    return {{}, Error::New("数据处理脚本返回结果不是有效的值")};
  }
  if (metrics::TableMetrics* t = metrics::TapCurrent()) [[unlikely]] {
    std::string m = "\"records\":";
    if (common::json::MarshalTo(m, res)) m = "\"records\":" + common::json::Marshal(common::ToString(res)).value;
    t->tap->Add("records", m);
  }
  std::vector<ParseResult> records;
  if (TakeRecords(res, records)) return ParseRecords(ctx, table, deviceMgr_, addr, records, res, metrics_.get());
  if (Error e = common::CopyByJson(&records, &res)) {
    log->Warnf("数据处理: 表={},地址={}. 数据处理脚本返回结果不是个有效的对象, 结果为 {}, {}", table, addr,
               common::ToString(res, kResultTextLimit), e);
    return {{}, Wrapf(e, "数据处理脚本返回结果不是个有效的对象, {}")};
  }
  return ParseRecords(ctx, table, deviceMgr_, addr, records, res, metrics_.get());
}

bool TakeRecords(Value& result, std::vector<ParseResult>& records) {
  if (!result.IsList() || !common::json::ReadsAsItsJson(result)) return false;
  common::List& list = result.AsList();
  // First whether every record has the plain shape, so that nothing is taken from a result that
  // goes the general way.
  std::vector<int64_t> times(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].IsMap()) return false;
    for (const auto& [k, v] : list[i].AsMap()) {
      if (k == "id") {
        if (!v.IsNull() && !v.IsString()) return false;
      } else if (k == "time") {
        if (common::json::Decode(v, times[i], "time")) return false;
      } else if (k == "values") {
        if (!v.IsNull() && !v.IsMap()) return false;
      } else {
        return false;
      }
    }
  }
  records.assign(list.size(), ParseResult{});
  for (size_t i = 0; i < list.size(); ++i) {
    ParseResult& rec = records[i];
    rec.Time = times[i];
    common::Map& m = list[i].AsMap();
    if (auto id = m.find("id"); id != m.end() && id->second.IsString()) rec.ID = id->second.AsString();
    if (auto values = m.find("values"); values != m.end() && values->second.IsMap()) {
      rec.Values.merge(values->second.AsMap());  // the members move over, as CopyByJson would copy them
      for (auto& [k, v] : rec.Values) common::json::NumbersToDouble(v);
    }
  }
  return true;
}

// Turns script records into points, one record at a time. A record that does not fit is logged,
// counted and skipped while the others go on: of three records with one unknown device, two points
// result. Only when every record is skipped does the call fail. counts may be null, then nothing
// is counted.
common::Result<std::vector<contract::Point>> ParseRecords(const Context& ctx, const std::string& table,
                                                          const DeviceMgr& devices, const std::string& addr,
                                                          const std::vector<ParseResult>& records, const Value& raw,
                                                          metrics::TableMetrics* counts) {
  LazyLog log(ctx);
  auto skip = [counts](metrics::Skip why) {
    if (counts) counts->Skipped(why);
  };
  std::vector<contract::Point> points;
  // An empty list is not a failure: the result has no points and no error, unlike a list whose
  // records are all skipped.
  if (records.empty()) {
    log->Warnf("数据处理: 表={},地址={}. 数据处理脚本返回结果为空, {}", table, addr, common::ToString(raw));
    return {};
  }
  for (const ParseResult& rec : records) {
    std::string cid = model::TrimSpace(rec.ID);
    if (cid.empty()) {
      skip(metrics::Skip::EmptyId);
      log->Warnf("数据处理: 表={},地址={}. 返回结果中的 id 字段为空, {}", table, addr,
                 fmtParseResult(rec, {.fieldNames = false}));
      continue;
    }
    const model::Device* dev = devices.GetDevice(cid);
    if (dev == nullptr) {
      skip(metrics::Skip::UnknownDevice);
      log->Warnf("数据处理: 表={},地址={}. 未在表中找到自定义标识为 '{}' 的设备, {}", table, addr, cid,
                 fmtParseResult(rec, {.fieldNames = true}));
      continue;
    }
    if (rec.Values.empty()) {
      skip(metrics::Skip::EmptyValues);
      log->Warnf("数据处理: 表={},设备={}. 返回结果中的 values 为空, {}", table, dev->Id,
                 fmtParseResult(rec, {.fieldNames = true}));
      continue;
    }
    const auto& tags = dev->Config.Tags;
    if (tags.empty()) {
      skip(metrics::Skip::NoTags);
      log->Warnf("数据处理: 表={},设备={}. 设备未定义数据点", table, dev->Id);
      continue;
    }
    contract::Point p;
    p.Table = table;
    p.ID = dev->Id;
    p.UnixTime = rec.Time;
    p.FieldTypes.emplace();
    // Reserves for the smaller side: a device with 10 tags and a record with 3 values needs room
    // for 3 fields.
    p.Fields.reserve(std::min(tags.size(), rec.Values.size()));
    // The device's tags drive the loop, so fields come out in tag order and values without a tag
    // are dropped. With tags a and b and values b and c, only b becomes a field.
    for (const contract::Tag& tag : tags) {
      auto it = rec.Values.find(tag.ID);
      if (it == rec.Values.end()) {
        if (logger::IsLevelEnabled(logger::kDebugLevel)) {
          log->Debugf("数据处理: 表={},设备={}. 未在设备中找到数据点 {}, 值为 {}", table, dev->Id, tag.ID, "<nil>");
        }
        continue;
      }
      p.Fields.push_back(contract::Field{tag, it->second});
    }
    if (p.Fields.empty()) {
      skip(metrics::Skip::NoMatchingValues);
      log->Warnf("数据处理: 表={},设备={}. 未从 values 字段中解析出有效的数据点, {}", table, dev->Id,
                 fmtParseResult(rec, {.fieldNames = true}));
      continue;
    }
    if (logger::IsLevelEnabled(logger::kDebugLevel)) {
      log->Debugf("数据处理: 表={},设备={}. 解析出有效的数据点, {}", table, dev->Id, FormatRecord(p.Fields));
    }
    points.push_back(std::move(p));
  }
  if (points.empty()) {
    return {{}, Errorf("返回结果全部解析失败, tableId = {}, results = {}", table, fmtParseResults(records))};
  }
  return {std::move(points), {}};
}

// ---- sending ---------------------------------------------------------------------------------------

Error WsClient::send(const Context& ctx, int messageType, std::span<const uint8_t> data) {
  if (state_.load() != kConnected) return Error::New("连接已断开, 无法发送数据");
  std::lock_guard g(sendLock_);
  auto c = currentConn();
  if (!c) return Error::New("未连接或连接已断开");
  auto log = logger::WithContext(ctx);
  const std::string shown = FormatBytes(data);
  log.Infof("发送数据: 消息类型 {}, 发送内容 {}", messageType, shown);
  if (Error e = c->Write(ctx, messageType, data)) {
    log.Errorf("脚本发送数据, messageType = {}, data = {}, {}", messageType, shown, e);
    return e;
  }
  log.Infof("发送数据: 数据已发送. 消息类型 {}, 发送内容 {}", messageType, shown);
  return {};
}

// Applied before a command is queued, so an unsupported type costs no script run. A value that
// passes also fits an int, which the cast in CommandFrameType relies on.
Error CheckCommandMessageType(int64_t opType) {
  if (opType == scriptlib::TextMessage || opType == scriptlib::BinaryMessage) return {};
  return Errorf("不支持的消息类型, 只支持发送 '文本消息(值: {})' 和 '二进制消息(值: {})'", int(scriptlib::TextMessage),
                int(scriptlib::BinaryMessage));
}

// The script's choice wins when it is text or binary; any other value falls back to the configured
// type. For a text command, a script asking for binary gets a binary frame, and one that names no
// valid type gets a text frame.
int CommandFrameType(int scriptType, int64_t opType) {
  const bool given = scriptType == scriptlib::TextMessage || scriptType == scriptlib::BinaryMessage;
  return given ? scriptType : static_cast<int>(opType);
}

Error WsClient::sendCommand(const Context& ctx, const std::string& serialNo, const std::string& table,
                            const std::string& deviceId, const model::Command& cmd) {
  auto log = logger::WithContext(ctx);
  const std::string* found = deviceMgr_.GetCustomId(deviceId);
  if (found == nullptr) {
    log.Warnf("发送指令: 表={},serialNo={}. 未找到设备 '{}' 的自定义标识", table, serialNo, deviceId);
    return Errorf("未找到设备 '{}' 的自定义标识", deviceId);
  }
  const std::string cid = *found;
  log.Debugf("发送指令: 表={},设备={},serialNo={}. 设备的自定义标识为 '{}'", table, deviceId, serialNo, cid);
  if (cmd.Ops.empty()) return UnexpectedCommandFailure("index out of range [0] with length 0");
  const int64_t opType = cmd.Ops[0].MessageType;
  if (Error unsupported = CheckCommandMessageType(opType)) {
    log.Warnf(
        "发送指令: 表={},设备={},serialNo={}. 不支持的消息类型 {}, 只支持 '文本消息(值: {})' 和 '二进制消息(值: {})' "
        "两种消息类型",
        table, deviceId, serialNo, opType, int(scriptlib::TextMessage), int(scriptlib::BinaryMessage));
    return unsupported;
  }
  if (logger::IsLevelEnabled(logger::kDebugLevel)) {
    log.Debugf("发送指令: 表={},设备={},serialNo={}. 执行指令脚本, {}", table, deviceId, serialNo, FormatRecord(cmd));
  }
  auto text = common::json::Marshal(cmd);
  if (text.err) return Wrapf(text.err, "序列化指令失败, {}");
  auto object = common::json::Parse(text.value);
  if (object.err) return Wrapf(object.err, "序列化指令失败, {}");

  auto job = [this, ctx, log, serialNo, table, cid, opType,
              object = std::move(object.value)](Command& self) mutable -> Error {
    if (Error e = ctx.Err()) return e;  // the caller stopped waiting before the command's turn came
    std::vector<Value> args{Value(serialNo), Value(table), Value(cid), std::move(object)};
    auto r = commandVM_->CallCommand(args);
    const Value& commandObject = args[3];
    if (r.err) {
      if (r.value.callFailed) {
        log.Warnf("发送指令: 表={},设备={},serialNo={}. 执行指令脚本失败, 指令参数为 {}, {}", table, cid, serialNo,
                  common::ToString(commandObject), r.err);
        return Wrapf(r.err, "执行指令脚本失败, {}");
      }
      log.Debugf("发送指令: 表={},设备={},serialNo={}. 指令脚本返回结果 {}", table, cid, serialNo, r.value.result);
      log.Warnf("指令脚本返回结果不正确, serialNo = {}, tableId = {}, customId = {}, params = {}, result = {}, {}",
                serialNo, table, cid, common::ToString(commandObject), r.value.result, r.err);
      return Wrapf(r.err, "指令脚本返回结果不正确, {}");
    }
    log.Debugf("发送指令: 表={},设备={},serialNo={}. 指令脚本返回结果 {}", table, cid, serialNo,
               r.value.result.empty() ? FormatBytes(r.value.data) : r.value.result);
    const int type = CommandFrameType(r.value.messageType, opType);
    std::lock_guard g(sendLock_);
    if (self.isAbandoned()) return ctx.Err();  // Run has answered already: no frame after that
    log.Infof("发送指令: 表={},设备={},serialNo={}. 消息类型 {}, 发送内容 {}", table, cid, serialNo, type,
              FormatBytes(r.value.data));
    auto c = currentConn();
    if (!c) return UnexpectedCommandFailure(kNoConnection);
    if (Error e = c->Write(ctx, type, r.value.data)) {
      log.Errorf("发送指令: 表={},设备={},serialNo={}. 指令发送失败, {}", table, cid, serialNo, e);
      return Wrapf(e, "指令发送失败, {}");
    }
    log.Infof("发送指令: 表={},设备={},serialNo={}. 指令已发送", table, cid, serialNo);
    return {};
  };

  auto command = std::make_shared<Command>();
  command->job = std::move(job);
  {
    std::lock_guard l(cmdMu_);
    if (!workersStarted_ || cmdWorkerDone_ || stop_.stop_requested()) return UnexpectedCommandFailure(kNoConnection);
    cmdQueue_.push_back(command);
    // The worker runs while commands wait and ends when the queue is empty. It is started under the
    // lock, so that a close either finds it counted (and waits for it) or this command refused.
    if (!cmdWorkerRunning_) {
      try {
        spawn([this] { commandWorker(); });
      } catch (const std::system_error& e) {
        cmdQueue_.pop_back();
        return UnexpectedCommandFailure(e.what());
      }
      cmdWorkerRunning_ = true;
    }
  }
  std::unique_lock l(command->mu);
  if (Error e = common::Wait(ctx, command->cv, l, [&] { return command->done; })) {
    command->abandoned = true;
    return e;
  }
  return command->err;
}

void WsClient::commandWorker() {
  for (;;) {
    std::shared_ptr<Command> c;
    {
      std::unique_lock l(cmdMu_);
      if (stop_.stop_requested()) {
        // The client is closed: commands that have not started fail as commands without a
        // connection do, and their script never runs.
        cmdWorkerDone_ = true;
        cmdWorkerRunning_ = false;
        std::deque<std::shared_ptr<Command>> left;
        left.swap(cmdQueue_);
        l.unlock();
        for (auto& q : left) q->finish(UnexpectedCommandFailure(kNoConnection));
        return;
      }
      if (cmdQueue_.empty()) {
        cmdWorkerRunning_ = false;
        return;
      }
      c = std::move(cmdQueue_.front());
      cmdQueue_.pop_front();
    }
    if (c->isAbandoned()) {
      c->finish(Error());  // nobody reads it
      continue;
    }
    try {
      c->finish(c->job(*c));
    } catch (...) {  // a failure no error value reports (out of memory): the command's guard
      c->finish(UnexpectedCommandFailure(describe(std::current_exception())));
    }
  }
}

// ---- timers ----------------------------------------------------------------------------------------

void WsClient::startTimers(uint64_t generation) {
  auto log = logger::WithContext(
      logger::NewModuleContext(logger::NewGroupContext(Context(), config::Cfg().GroupID()), "定时器"));
  const auto& cfg = model_.Config.Settings.Timers;
  auto next = timers_.begin();
  for (size_t i = 0; i < cfg.size(); ++i) {
    if (!cfg[i].Enabled) {
      log.Infof("定时器: 表={}. 定时器 {} 未启用", model_.Id, i);
      continue;
    }
    if (next == timers_.end() || (*next)->index != i) continue;
    TimerWorker& w = **next++;
    std::lock_guard l(w.mu);
    w.pending = true;
    w.generation = generation;
    w.runStop.request_stop();  // a run for an earlier connection ends, and its thread takes this one
    if (w.running) continue;
    try {
      spawn([this, t = &w] { timerLoop(*t); });
      w.running = true;
    } catch (const std::system_error& e) {
      w.pending = false;
      log.Errorf("panic: 定时器[{}]异常, {}", w.index, e.what());
    }
  }
}

// Runs the timer for each connection that asked, one run after the other, and ends when none is
// pending: a timer holds no thread while its table is not connected.
void WsClient::timerLoop(TimerWorker& w) {
  auto token = stop_.get_token();
  for (;;) {
    uint64_t generation;
    {
      std::unique_lock l(w.mu);
      if (token.stop_requested() || !w.pending) {
        w.running = false;
        return;
      }
      w.pending = false;
      generation = w.generation;
      w.runStop = std::stop_source();
    }
    try {
      startTimer(w, generation);
    } catch (...) {
      logger::Errorf("panic: 定时器[{}]异常, {}", w.index, describe(std::current_exception()));
    }
  }
}

void WsClient::startTimer(TimerWorker& w, uint64_t generation) {
  auto log = logger::WithContext(
      logger::NewModuleContext(logger::NewGroupContext(Context(), config::Cfg().GroupID()), "定时器"));
  const std::string& table = model_.Id;
  const model::TimerConfig& t = w.cfg;
  const auto period = t.Interval > 0 ? common::SaturatingPause<std::chrono::seconds>(t.Interval)
                                     : std::chrono::duration_cast<common::Clock::duration>(kDefaultTimerPeriod);
  log.Infof("定时器: 表={}. 启动第 {} 个定时器, 执行间隔 {}ms, 延时执行时间 {}ms, 执行次数 {}", table, w.index,
            std::chrono::duration_cast<std::chrono::milliseconds>(period).count(), t.DelayMs, t.Times);
  if (w.vm == nullptr) {
    log.Errorf("定时器: 表={}. 定时器[{}]没有可用的脚本", table, w.index);
    return;
  }
  common::Clock& clock = *opts_.clock;
  // The initial delay is not cut short by a newer connection; closing the client ends it (nothing
  // would follow it anyway).
  if (t.DelayMs > 0 &&
      !clock.SleepFor(common::SaturatingPause<std::chrono::milliseconds>(t.DelayMs), stop_.get_token()))
    return;

  std::stop_source waitStop;
  std::stop_callback onClose(stop_.get_token(), [&] { waitStop.request_stop(); });
  std::stop_token superseded;
  {
    std::lock_guard l(w.mu);
    superseded = w.runStop.get_token();
  }
  std::stop_callback onNewer(superseded, [&] { waitStop.request_stop(); });

  common::List ids;
  ids.reserve(deviceIds_.size());
  for (const auto& id : deviceIds_) ids.emplace_back(id);
  const std::vector<Value> args{Value(std::move(ids))};

  const auto start = clock.Now();
  auto next = start + period;
  int64_t count = 0;
  for (;;) {
    bool ticked;
    auto now = clock.Now();
    if (next <= now) {
      // A tick fell due while the script ran: it is taken now, later ones are lost.
      ticked = !waitStop.stop_requested();
      next = start + ((now - start) / period + 1) * period;
    } else {
      ticked = clock.SleepUntil(next, waitStop.get_token());
      if (ticked) next += period;
    }
    if (stop_.stop_requested()) return;
    ++count;
    if (t.Times > 0 && count > t.Times) {
      log.Infof("定时器: 表={}. 定时器[{}]已执行 {} 次, 达到设定的执行次数 {}, 结束执行", table, w.index, count - 1,
                t.Times);
      return;
    }
    log.Infof("定时器: 表={}. 第 {} 次执行定时器[{}]", table, count, w.index);
    if (!ticked || state_.load() != kConnected || connGeneration_.load() != generation) {
      logger::Warnf("定时器: 表={}. 第 {} 执行定时器[{}], 连接已断开", table, count, w.index);
      return;
    }
    auto r = w.vm->CallWithClient(args);
    (r.err ? metrics_->timerRunsFailed : metrics_->timerRunsOk).Inc();
    if (r.err && !scriptlib::IsResultNotPlain(r.err))
      log.Errorf("定时器: 表={}. 第 {} 次执行定时器[{}]失败 {}", table, count, w.index, r.err);
  }
}

}  // namespace driver
