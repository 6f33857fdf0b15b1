#include "driver/tcp_client_driver.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>
#include <system_error>
#include <tuple>
#include <thread>
#include <vector>

#include "common/time.h"
#include "config/config.h"
#include "driver/driver.h"
#include "driver/format.h"
#include "driver/table_diff.h"
#include "logger/logger.h"

namespace driver {

using common::Context;
using common::Error;
using common::Errorf;
using common::Result;
using common::Value;
using common::Wrapf;

namespace {
// Workers that make a start's clients: two per core, at most eight (each holds a runtime being
// built). Making a runtime waits now and then (page faults behind the address space's lock, V8's
// process-wide locks), and one worker per core left the cores idle for a third of a start.
size_t startWorkers() { return std::clamp<size_t>(2 * std::thread::hardware_concurrency(), 2, 8); }
}  // namespace

// Disposing of a closed client's script runtimes takes about half a millisecond of CPU (V8 returns
// every heap page to the system): 1,000 tables would spend half a second of a stop on it, and a
// SIGTERM would wait for that before the process exits. A stop therefore hands the clients it has
// joined to this thread, which destroys them after the stop has returned; the driver's own end waits
// for it.
class TcpClientDriver::Reaper : public std::enable_shared_from_this<Reaper> {
 public:
  void add(std::vector<std::shared_ptr<WsClient>> clients) {
    std::unique_lock l(mu_);
    for (auto& c : clients) queue_.push_back(std::move(c));
    if (running_) return;
    try {
      std::thread([self = shared_from_this()] { self->run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      std::vector<std::shared_ptr<WsClient>> now;
      now.swap(queue_);
      l.unlock();  // no thread to spare: destroyed here
    }
  }
  // Waits until every client handed over is destroyed.
  void drain() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !running_; });
  }

 private:
  void run() {
    std::unique_lock l(mu_);
    while (!queue_.empty()) {
      std::vector<std::shared_ptr<WsClient>> batch;
      batch.swap(queue_);
      l.unlock();
      batch.clear();
      l.lock();
    }
    running_ = false;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<WsClient>> queue_;
  bool running_ = false;
};

TcpClientDriver::TcpClientDriver(ClientOptions opts) : opts_(std::move(opts)), reaper_(std::make_shared<Reaper>()) {}

TcpClientDriver::~TcpClientDriver() {
  std::lock_guard life(lifecycleMu_);
  stopClients(Context(), stopGrace_);
  reaper_->drain();
}

Result<std::string> TcpClientDriver::Schema(const Context&, contract::App&) { return {model::Schema(), {}}; }

Result<std::shared_ptr<WsClient>> TcpClientDriver::createClient(std::stop_token scope, contract::App& app,
                                                                model::Model merged) {
  const std::string table = merged.Id;
  std::string what;
  try {
    return WsClient::newClient(std::move(scope), app, std::move(merged), opts_);
  } catch (const std::exception& e) {
    what = e.what();
    auto ctx = logger::NewPGTMContext(Context(), config::Cfg().Project, config::Cfg().GroupID(), table, "启动驱动");
    logger::WithContext(ctx).Errorf("启动驱动: 创建表 '{}' 的客户端失败, {}", table, what);
  } catch (...) {
    what = "unknown exception";
  }
  return {nullptr, Error::New(what)};
}

Error TcpClientDriver::Start(const Context& ctx, contract::App& app, std::string_view config) {
  std::lock_guard life(lifecycleMu_);
  auto log = logger::WithContext(ctx);
  // URL parameters and request headers often carry tokens: their values never reach the log.
  const std::string shown = MaskConfigText(config);
  log.Infof("启动驱动, {}", shown);
  // Opt-in: the clients of unchanged tables run on; the others are closed once the configuration
  // has been read.
  const bool keep = config::Cfg().Driver.KeepUnchangedTables;
  if (!keep) stopClients(ctx, stopWait_, nullptr, [&] { return startCut(ctx); });
  // The metrics keep the tables of this start only.
  std::vector<std::string> started;
  struct Retain {
    metrics::Registry& r;
    std::vector<std::string>& ids;
    ~Retain() { r.RetainTables(ids); }
  } retain{*opts_.metrics, started};

  model::DriverInstance inst;
  if (Error e = common::json::Unmarshal(config, inst)) {
    if (keep) stopClients(ctx, stopWait_, nullptr, [&] { return startCut(ctx); });
    log.Errorf("启动驱动: 解析驱动配置失败, {}, {}", shown, e);
    return Wrapf(e, "解析驱动配置失败, {}");
  }
  if (inst.Models.empty()) {
    if (keep) stopClients(ctx, stopWait_, nullptr, [&] { return startCut(ctx); });
    log.Errorf("启动驱动: 该驱动未关联任何表");
    return {};
  }
  // What the clients are built from besides their table: the group id of their log fields and
  // scripts, and the host services they write to. A change of either rebuilds every table.
  const Basis basis{config::Cfg().GroupID(), &app};
  std::stop_source scopeSource;
  {
    std::lock_guard l(scopeMu_);
    ctx_ = std::stop_source();
    if (stopsWaiting_ > 0) ctx_.request_stop();
    scopeSource = ctx_;
  }
  const std::stop_token scope = scopeSource.get_token();
  // A cancelled start (a later one has arrived) ends its scope like a stop does: scripts it is
  // compiling stop, its tables fail to build and are logged, and the later start is applied next.
  std::stop_callback superseded(ctx.StopToken(), [scopeSource]() mutable { scopeSource.request_stop(); });
  // Compiling a table's scripts is the slow part of a start: a few workers make the clients ahead,
  // in table order, while this thread starts each one and logs, in table order, as before.
  struct Build {
    model::Model merged;
    bool kept = false;  // the earlier client of the table runs on
    bool done = false;
    Result<std::shared_ptr<WsClient>> created;
  };
  std::vector<Build> builds;
  for (const model::Model& table : inst.Models)
    if (!model::checkModelConfig(table.Config) && !table.Devices.empty())
      builds.push_back({model::mergeConfig(table), false, false, {}});
  std::set<std::string> kept, dropped;  // ids of the earlier start's clients, by what becomes of them
  if (keep) {
    std::vector<const model::Model*> wanted;
    for (const Build& b : builds) wanted.push_back(&b.merged);
    std::tie(kept, dropped) = keepUnchanged(ctx, basis, wanted);
    for (Build& b : builds) b.kept = kept.count(b.merged.Id) > 0;
  }
  std::mutex buildMu;
  std::condition_variable buildCv;
  std::atomic<size_t> nextBuild{0};
  std::vector<std::jthread> workers;  // declared after what they use: joined first
  const size_t workerCount = std::min(builds.size(), startWorkers());
  for (size_t w = 0; w < workerCount; w++)
    workers.emplace_back([&](std::stop_token stop) {
      for (size_t i; !stop.stop_requested() && (i = nextBuild.fetch_add(1)) < builds.size();) {
        if (builds[i].kept) continue;
        auto created = createClient(scope, app, std::move(builds[i].merged));
        std::lock_guard l(buildMu);
        builds[i].created = std::move(created);
        builds[i].done = true;
        buildCv.notify_all();
      }
    });
  size_t next = 0;
  for (const model::Model& table : inst.Models) {
    if (Error e = model::checkModelConfig(table.Config)) {
      log.Errorf("启动驱动: 表 '{}' 配置不正确, {}", table.Id, e);
      continue;
    }
    auto tlog = logger::WithContext(logger::NewTableContext(ctx, table.Id));
    if (table.Devices.empty()) {
      tlog.Infof("启动驱动: 表 '{}' 内没有设备", table.Id);
      continue;
    }
    started.push_back(table.Id);  // a table that fails to build keeps its counters (script time-outs)
    Build& b = builds[next++];
    if (b.kept) continue;
    Result<std::shared_ptr<WsClient>> created;
    {
      std::unique_lock l(buildMu);
      buildCv.wait(l, [&] { return b.done; });
      created = std::move(b.created);
    }
    if (created.err) {
      tlog.Errorf("启动驱动: 创建表 '{}' 的客户端失败, {}", table.Id, created.err);
      continue;
    }
    if (Error e = created.value->start()) {
      tlog.Errorf("启动驱动: 初始化表 '{}' 的客户端失败, {}", table.Id, e);
      continue;
    }
    std::shared_ptr<WsClient> replaced;
    {
      std::lock_guard l(clientsMu_);
      replaced = std::exchange(clients_[table.Id], created.value);
    }
    // A later table with the same id takes the entry; the earlier client must not run on unseen.
    if (replaced) replaced->close();
    tlog.Infof("启动驱动: 表 '{}' 的客户端创建完成", table.Id);
  }
  // Clients made while a later start replaced the group id may carry either: the next start
  // rebuilds them all.
  basis_.reset();
  if (config::Cfg().GroupID() == basis.groupId) basis_ = basis;
  if (keep) logKept(ctx, kept, dropped);
  return {};
}

std::pair<std::set<std::string>, std::set<std::string>> TcpClientDriver::keepUnchanged(
    const Context& ctx, const Basis& basis, const std::vector<const model::Model*>& wanted) {
  std::map<std::string, const model::Model*> byId;
  std::set<std::string> twice;  // a table listed twice is built as often as it is listed
  for (const model::Model* m : wanted)
    if (!byId.emplace(m->Id, m).second) twice.insert(m->Id);
  std::map<std::string, std::shared_ptr<WsClient>> running;
  {
    std::lock_guard l(clientsMu_);
    running = clients_;
  }
  const bool sameBasis = basis_ && basis_->groupId == basis.groupId && basis_->app == basis.app;
  std::set<std::string> kept, dropped;
  for (const auto& [id, c] : running) {
    auto it = byId.find(id);
    bool same = sameBasis && it != byId.end() && !twice.count(id) && !c->Ended() && SameTable(c->model(), *it->second);
    (same ? kept : dropped).insert(id);
  }
  stopClients(ctx, stopWait_, &kept, [&] { return startCut(ctx); });
  return {std::move(kept), std::move(dropped)};
}

void TcpClientDriver::logKept(const Context& ctx, const std::set<std::string>& kept,
                              const std::set<std::string>& dropped) {
  std::vector<std::string> rebuilt, closed, started;
  {
    std::lock_guard l(clientsMu_);
    for (const auto& [id, c] : clients_)
      if (!kept.count(id)) (dropped.count(id) ? rebuilt : started).push_back(id);
    for (const std::string& id : dropped)
      if (!clients_.count(id)) closed.push_back(id);
  }
  auto list = [](const auto& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); };
  logger::WithContext(ctx).Infof("启动驱动: 保留 {} 个表 {}, 重建 {} 个 {}, 关闭 {} 个 {}, 新建 {} 个 {}", kept.size(),
                                 list(kept), rebuilt.size(), list(rebuilt), closed.size(), list(closed), started.size(),
                                 list(started));
}

bool TcpClientDriver::startCut(const Context& ctx) {
  if (ctx.StopToken().stop_requested()) return true;
  std::lock_guard l(scopeMu_);
  return stopsWaiting_ > 0;
}

void TcpClientDriver::stopClients(const Context& ctx, std::chrono::milliseconds wait, const std::set<std::string>* keep,
                                  const std::function<bool()>& cut) {
  std::map<std::string, std::shared_ptr<WsClient>> old;
  {
    std::lock_guard l(clientsMu_);
    if (clients_.empty()) return;
    old.swap(clients_);
    if (keep)
      for (const std::string& id : *keep) clients_.insert(old.extract(id));
  }
  auto log = logger::WithContext(ctx);
  if (!keep) log.Infof("停止驱动: 关闭所有客户端连接");
  for (auto& [id, c] : old) c->close();
  // One time limit for all clients together: their workers end in parallel.
  const auto until = common::After(std::chrono::steady_clock::now(), wait);
  for (auto& [id, c] : old) {
    bool ended = false;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      left = std::max(left, std::chrono::milliseconds(0));
      if (!cut) {
        ended = c->Join(left);
        break;
      }
      if ((ended = c->Join(std::min(left, std::chrono::milliseconds(20)))) || left.count() == 0 || cut()) break;
    }
    if (!ended) {
      log.Warnf("停止驱动: 表 '{}' 的客户端任务未能及时结束", id);
      c->TerminateScripts();  // a connection script that does not return is not left running
    }
  }
  if (!keep) log.Infof("停止驱动: 所有客户端连接已关闭");
  std::vector<std::shared_ptr<WsClient>> closed;
  closed.reserve(old.size());
  for (auto& [id, c] : old) closed.push_back(std::move(c));
  reaper_->add(std::move(closed));
}

Error TcpClientDriver::Stop(const Context& ctx, contract::App&) {
  // Before waiting for a start in progress: end its scope, so that scripts it is compiling (a top
  // level that never returns) and clients it has made stop now.
  {
    std::lock_guard l(scopeMu_);
    ++stopsWaiting_;
    ctx_.request_stop();
  }
  {
    std::lock_guard life(lifecycleMu_);
    stopClients(ctx, stopGrace_);
  }
  std::lock_guard l(scopeMu_);
  --stopsWaiting_;
  return {};
}

Result<Value> TcpClientDriver::Run(const Context& ctx, contract::App& app, const contract::Command& req) {
  model::Command cmd;
  std::string_view body(reinterpret_cast<const char*>(req.Command.data()), req.Command.size());
  if (Error e = common::json::Unmarshal(body, cmd)) return {{}, Wrapf(e, "解析命令失败, {}")};
  auto log = logger::WithContext(ctx);
  const std::string& table = req.Table;
  const std::string& id = req.Id;
  const std::string& serialNo = req.SerialNo;
  try {
    log.Infof("执行指令: 表={},设备={},serialNo={}. {}", table, id, serialNo, FormatRecord(cmd));
    std::shared_ptr<WsClient> client;
    bool none;
    {
      std::lock_guard l(clientsMu_);
      none = clients_.empty();
      auto it = clients_.find(table);
      if (it != clients_.end()) client = it->second;
    }
    if (none) {
      log.Warnf("执行指令: 表={},设备={},serialNo={}. 当前驱动未创建任何客户端连接", table, id, serialNo);
      return {{}, Error::New("当前驱动未连接服务器")};
    }
    if (!client) {
      log.Warnf("执行指令: 表={},设备={},serialNo={}. 未找到设备对应的客户端连接", table, id, serialNo);
      return {{}, Error::New("未找到设备对应的客户端连接")};
    }
    struct Outcome {  // counted however the command ends (an error, or a failure thrown)
      metrics::TableMetrics& m;
      bool ok = false;
      ~Outcome() { (ok ? m.commandsOk : m.commandsFailed).Inc(); }
    } outcome{client->Metrics()};
    if (Error e = client->sendCommand(ctx, serialNo, table, id, cmd)) {
      if (IsUnexpectedCommandFailure(e)) {
        log.Errorf("执行指令: 表={},设备={},serialNo={}. {}", table, id, serialNo, e);
        return {{}, Wrapf(e, "执行指令失败, {}")};
      }
      log.Errorf("执行指令: 表={},设备={},serialNo={}. {}", table, id, serialNo, e);
      app.LogError(table, id, Value(e.Text()));
      return {{}, Wrapf(e, "发送指令失败, {}")};
    }
    outcome.ok = true;
    log.Infof("执行指令: 表={},设备={},serialNo={}. 指令发送成功", table, id, serialNo);
    app.LogInfo(table, id, Value("指令发送成功"));
    return {};
  } catch (const std::exception& e) {
    log.Errorf("执行指令: 表={},设备={},serialNo={}. {}", table, id, serialNo, e.what());
    return {{}, Errorf("执行指令失败, {}", e.what())};
  } catch (...) {
    log.Errorf("执行指令: 表={},设备={},serialNo={}. {}", table, id, serialNo, "unknown exception");
    return {{}, Error::New("执行指令失败, unknown exception")};
  }
}

Result<Value> TcpClientDriver::WriteTag(const Context&, contract::App&, const contract::Command&) {
  return {{}, Error::New("不支持数据点写入")};
}
Result<Value> TcpClientDriver::BatchRun(const Context&, contract::App&, const contract::BatchCommand&) {
  return {{}, Error::New("不支持批量执行指令")};
}
Result<Value> TcpClientDriver::Debug(const Context&, contract::App&, std::string_view) {
  return {{}, Error::New("不支持 debug")};
}
Result<Value> TcpClientDriver::HttpProxy(const Context&, contract::App&, const std::string&, const contract::HeaderMap&,
                                         std::string_view) {
  return {{}, Error::New("不支持 http proxy 功能")};
}

std::shared_ptr<WsClient> TcpClientDriver::ClientForTest(const std::string& table) {
  std::lock_guard l(clientsMu_);
  auto it = clients_.find(table);
  return it == clients_.end() ? nullptr : it->second;
}

size_t TcpClientDriver::ClientCountForTest() {
  std::lock_guard l(clientsMu_);
  return clients_.size();
}

std::unique_ptr<contract::Driver> NewTcpClientDriver() { return std::make_unique<TcpClientDriver>(); }

}  // namespace driver
