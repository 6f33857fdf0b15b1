// The host's lifecycle (start, signal-driven stop) and NewApp (start-up checks and initialisation).
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "common/ascii.h"
#include "common/port.h"
#include "host/app.h"

#include "buffer/buffer.h"
#include "host/notify.h"
#include "host/pprof.h"
#include "link/client.h"
#include "logger/logger.h"
#include "metrics/server.h"

namespace host {

App::App(const config::Config& cfg, std::shared_ptr<mq::MQ> q, mq::Cleanup cleanup)
    : cfg_(cfg), mq_(std::move(q)), cleanup_(std::move(cleanup)) {}

App::~App() = default;

std::string App::GetProjectId() const { return cfg_.Project; }

namespace {

// The catcher of signals before the host starts.
struct EarlySignals {
  std::mutex mu;
  bool running = false;
  bool hostStarted = false;
  std::thread thread;
};

EarlySignals& early() {
  static EarlySignals* e = new EarlySignals;  // never destroyed: the thread may outlive main's return
  return *e;
}

// The catcher's thread ends; a signal it caught at the last moment stays pending for the host.
void takeOverSignals() {
  EarlySignals& e = early();
  {
    std::lock_guard lk(e.mu);
    if (!e.running || e.hostStarted) return;
    e.hostStarted = true;
  }
  if (e.thread.joinable()) e.thread.join();
}

}  // namespace

void CatchEarlySignals() {
  EarlySignals& e = early();
  std::lock_guard lk(e.mu);
  if (e.running) return;
  e.running = true;
  e.thread = std::thread([&e] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    for (;;) {
      timespec slice{0, 50 * 1000 * 1000};
      int sig = ::sigtimedwait(&set, nullptr, &slice);
      std::lock_guard lk(e.mu);
      if (e.hostStarted) {
        if (sig > 0) ::kill(::getpid(), sig);  // pending again, for the host's wait
        return;
      }
      if (sig <= 0) continue;
      logger::Flush();
      // The default action: the process ends by the signal.
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
      ::_exit(128 + sig);
    }
  });
}

namespace {
// Keeps the queue's connection state for the metrics and readiness, from the MQTT backend's Connect
// and Lost notifications. (The AMQP backend tells its state through mq::Reliable::state, and with the
// store-and-forward buffer the buffer sets it from the backend's Up and Down.)
class QueueState final : public mq::Callback {
 public:
  Error Connect(mq::MQ&) override {
    metrics::Global().Process().queueConnected.store(1);
    return {};
  }
  Error Lost(mq::MQ&) override {
    metrics::Global().Process().queueConnected.store(0);
    return {};
  }
};

// The names of the signals in log lines: "terminated", "interrupt", ..., else "signal N".
std::string signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGKILL:
      return "killed";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    default:
      return "signal " + std::to_string(sig);
  }
}
}  // namespace

void App::Start(contract::Driver& driver) {
  // From here on a signal starts the stop sequence (it stays pending until the wait below).
  takeOverSignals();
  // 1-2. The link client holding this App and the driver; it runs in tasks of its own.
  // Cfg is the process-wide record; the link may replace its group id (under the record's lock).
  auto cli = managerlink::NewClient(const_cast<config::Config&>(cfg_), *this, driver, startCache_);
  {
    std::lock_guard lk(cliMu_);
    cli_ = cli;
  }
  cli->Start();
  // The host has started: the service manager may go on (the link retries a manager that is down
  // for as long as it takes, so this does not wait for it). Readiness itself is in the STATUS lines.
  notifier_ = std::make_unique<Notifier>(metrics::Global());
  notifier_->Ready();

  // 3. Wait for SIGTERM or SIGINT (SIGKILL never reaches a handler). The signals were blocked in main
  // before any thread started; block them here too for callers that did not. They stay blocked, so
  // further signals during the stop are ignored.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  int code = StopSequence(driver, sig);
  logger::Flush();
  // Detached threads may still run; static destructors must not race them.
  ::_exit(code);
}

int App::StopSequence(contract::Driver& driver, int sig) {
  metrics::Global().Process().stopping.store(true);
  if (notifier_) notifier_->Stopping();
  // 4. The driver's Stop, without deadline or fields; a failure is a warning.
  if (Error err = driver.Stop(Context(), *this)) logger::Warnf("驱动停止: {}", err.Text());
  // 5. Stop the link client.
  if (auto c = client()) c->Stop();
  // 6. The queue's clean-up.
  if (cleanup_) cleanup_();
  // 7. The debug line.
  logger::Debugf("关闭服务: 信号={}", signalName(sig));
  return 0;
}

common::Result<std::unique_ptr<App>> NewApp(config::Config& cfg) {
  using R = common::Result<std::unique_ptr<App>>;
  // 9. Checks.
  if (cfg.ServiceID.empty()) return R{nullptr, Error::New("服务id不能为空")};
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty()) return R{nullptr, Error::New("驱动id或name不能为空")};
  // 10. The instance key names this process in every log record.
  cfg.Log.Syslog.ServiceName = config::InstanceKey(cfg);
  cfg.Log.Syslog.ProjectId = cfg.Project;
  // 11. The logger, then the configuration dump with both broker passwords masked.
  logger::InitLogger(cfg.Log);
  if (logger::IsLevelEnabled(logger::kDebugLevel)) logger::Debugf("配置: {}", config::Dump(cfg));
  // The metrics and health listener answers from here on.
  metrics::Global().Process().version = config::VERSION;
  metrics::Global().Process().serviceId = cfg.ServiceID;
  metrics::Global().Process().driverId = cfg.Driver.ID;
  metrics::Global().Process().startMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  metrics::StartListener(cfg.Metrics.Listen);
  // 12. The message queue; with the store-and-forward buffer, the buffer in front of it. The broker's
  // port is checked before anything dials it.
  const std::string type = common::AsciiUpper(cfg.MQ.Type);
  for (auto [kind, port] : {std::pair{"MQTT", cfg.MQ.MQTT.Port}, std::pair{"RABBIT", cfg.MQ.Rabbit.Port}}) {
    if (type == kind && common::PortOutOfRange(port))
      return R{nullptr, common::Errorf("初始化消息队列错误,dial tcp: address {}: invalid port", port)};
  }
  if (!cfg.MQ.Buffer.Dir.empty()) {
    auto opts = buffer::FromConfig(cfg.MQ.Buffer);
    if (opts.err) return R{nullptr, common::Errorf("初始化消息队列错误,{}", opts.err.Text())};
    auto b = buffer::Buffer::Open(opts.value);
    if (b.err) return R{nullptr, common::Errorf("初始化消息队列错误,{}", b.err.Text())};
    // Until the backend says it is connected, it is not.
    metrics::Global().Process().queueConnected.store(0);
    mq::NewResult q = mq::NewMQ(cfg.MQ, mq::Reliable{b.value.get()});
    if (q.err) return R{nullptr, common::Errorf("初始化消息队列错误,{}", q.err.Text())};
    b.value->Attach(q.mq, q.cleanup);
    // Buffering counts as ready: the points wait on disk and go once the broker is back.
    metrics::Global().SetQueueSource([] {
      auto& p = metrics::Global().Process();
      uint64_t waiting = uint64_t(std::max<int64_t>(0, p.buffer.points.Value()));
      if (p.queueConnected.load() == 1) return metrics::QueueStatus{metrics::QueueState::Connected, waiting};
      return metrics::QueueStatus{metrics::QueueState::Buffering, waiting};
    });
    std::shared_ptr<buffer::Buffer> buf = b.value;
    auto app = std::make_unique<App>(cfg, buf, [buf] { buf->Close(); });
    if (cfg.Pprof.Enable) StartPprof(cfg.Pprof.Host, cfg.Pprof.Port);
    return R{std::move(app), {}};
  }
  mq::Reliable observe;
  if (type == "RABBIT") {
    // The AMQP backend tells its connection's losses (it does not reconnect without the buffer), so
    // that the gauge and readiness show a driver that can no longer publish.
    observe.state = [](bool up) { metrics::Global().Process().queueConnected.store(up ? 1 : 0); };
  }
  mq::NewResult q = mq::NewMQ(cfg.MQ, observe);
  if (q.err) return R{nullptr, common::Errorf("初始化消息队列错误,{}", q.err.Text())};
  if (type == "MQTT") {
    metrics::Global().Process().queuePossiblyLost.store(&mq::PossiblyLostTotal);
    // Created connected; the backend tells every later loss and reconnection.
    metrics::Global().Process().queueConnected.store(1);
    q.mq->Callback(std::make_shared<QueueState>());
  }
  auto app = std::make_unique<App>(cfg, q.mq, q.cleanup);
  // 13. The profiling endpoint, on a task of its own.
  if (cfg.Pprof.Enable) StartPprof(cfg.Pprof.Host, cfg.Pprof.Port);
  return R{std::move(app), {}};
}

}  // namespace host
