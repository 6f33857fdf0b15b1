// Link client: run loop, dial and close, health check, unary record calls.
#include <climits>
#include <functional>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/json.h"
#include "common/port.h"
#include "common/time.h"
#include "common/trace_ring.h"
#include "link/internal/helpers.h"
#include "link/internal/link_client.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace managerlink {

using common::Errorf;
using common::TraceRing;

// ---- helpers --------------------------------------------------------------------------------------

std::string HexEncode(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  // An unsigned char keeps bytes from 0x80 up from becoming negative indexes; 0xAB reads
  // kDigits[10] and kDigits[11] and gives "ab".
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

std::string PeerAddress(std::string_view host, int64_t port) {
  if (size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  while (!host.empty() && host.front() == '/') host.remove_prefix(1);  // dns:///name
  if (size_t end = host.find_first_of("/?#"); end != std::string_view::npos) host = host.substr(0, end);
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  const bool v6 = host.find(':') != std::string_view::npos && host.front() != '[';
  return v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

std::string StatusText(const grpc::Status& s, std::string_view peer, std::string_view configuredHost) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  int code = static_cast<int>(s.error_code());
  std::string name = (code >= 0 && code < 17) ? kNames[code] : fmt::format("Code({})", code);
  const bool network =
      s.error_code() == grpc::StatusCode::UNAVAILABLE || s.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
  std::string msg = s.error_message();
  if (!configuredHost.empty() && !peer.empty()) {
    std::string_view host = peer.substr(0, peer.rfind(':'));
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (configuredHost != host) {
      for (size_t at = 0; (at = msg.find(configuredHost, at)) != std::string::npos; at += host.size())
        msg.replace(at, configuredHost.size(), host);
    }
  }
  if (network && !peer.empty()) return fmt::format("rpc error: code = {} desc = {}: {}", name, peer, msg);
  return fmt::format("rpc error: code = {} desc = {}", name, msg);
}

namespace {
// The digits of u / 10^prec with the fraction's trailing zeros dropped.
std::string fixedFrac(uint64_t u, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string s = std::to_string(u / div);
  uint64_t frac = u % div;
  if (frac != 0) {
    // Padding to prec digits keeps the fraction's leading zeros: u = 1050000 with prec 6 leaves
    // frac 50000, which becomes "050000", is trimmed to "05" and gives "1.05".
    std::string f = fmt::format("{:0{}}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += '.';
    s += f;
  }
  return s;
}
}  // namespace

// Below one second the largest fitting unit is used with a fraction; from one second on the text
// is split into hours, minutes and seconds.
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negating the smallest int64 would overflow, so the value is moved one towards zero, negated,
  // and the one is added back as unsigned.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fixedFrac(u, 3) + "µs";
  if (u < 1000000000) return sign + fixedFrac(u, 6) + "ms";
  // Hours and minutes are taken off in turn and the rest prints as seconds: 90 s gives h = 0, m =
  // 1, rest 30 s, so "1m30s".
  uint64_t h = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  uint64_t m = u / 60000000000ULL;
  u %= 60000000000ULL;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Once hours are printed, minutes follow even when zero: 3605 s gives "1h0m5s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += fixedFrac(u, 9) + "s";
  return out;
}

std::string DumpLinkSettings(const config::DriverGrpcConfig& c) {
  // Doubled braces are literal braces in fmt, so "{}}}" is a value followed by one closing brace.
  return fmt::format("{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} Limit:{}}}", c.Host,
                     c.Port, FormatDuration(c.Health.RequestTime), c.Health.Retry, FormatDuration(c.WaitTime),
                     FormatDuration(c.Timeout), c.Limit);
}

bool SleepCtx(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.Cancelled()) return false;
  if (d.count() > 0) ctx.TimeSource().SleepFor(d, ctx.StopToken());
  return !ctx.Cancelled();
}

CallGuard::CallGuard(Conn& conn, grpc::ClientContext& cc, const Context& ctx) : conn_(conn), cc_(cc) {
  if (auto d = ctx.Deadline()) {
    auto left = *d - ctx.TimeSource().Now();
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  ok_ = conn.Track(&cc);
  if (ok_) {
    std::stop_token tok = ctx.StopToken();
    if (tok.stop_possible()) cb_.emplace(tok, [&cc] { cc.TryCancel(); });
  }
}

CallGuard::~CallGuard() {
  // The order matters: destroying the callback waits for one running on another thread, and
  // untracking keeps Close from reaching the context. After both, the ClientContext may be
  // destroyed, so it must outlive this guard.
  cb_.reset();
  if (ok_) conn_.Untrack(&cc_);
}

// ---- Conn -----------------------------------------------------------------------------------------

Conn::Conn(std::shared_ptr<grpc::Channel> ch, std::string peer, std::string host)
    : channel_(std::move(ch)),
      peer_(std::move(peer)),
      host_(std::move(host)),
      stub_(driver::DriverService::NewStub(channel_)),
      closed_(false) {}

bool Conn::Track(grpc::ClientContext* cc) {
  // The closed check and the insert share one lock, so a call is either refused here or already in
  // live_ when Close walks the set.
  std::lock_guard lk(mu_);
  if (closed_) {
    cc->TryCancel();
    return false;
  }
  live_.insert(cc);
  return true;
}

void Conn::Untrack(grpc::ClientContext* cc) {
  std::lock_guard lk(mu_);
  live_.erase(cc);
}

common::Error Conn::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return common::Error::New(kClosingText);
  closed_ = true;
  // Entries stay in live_ after the cancel; each guard removes its own when its call returns.
  // Holding mu_ keeps those contexts alive during the walk, since a guard's destructor has to take
  // the same lock.
  for (auto* cc : live_) cc->TryCancel();
  return {};
}

bool Conn::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// ---- client ---------------------------------------------------------------------------------------

std::shared_ptr<Client> NewClient(config::Config& cfg, contract::App& app, contract::Driver& driver,
                                  contract::StartConfigCache& cache) {
  // Shared ownership is required: spawnHandler calls shared_from_this so that a running handler
  // keeps the client alive.
  return std::make_shared<LinkClient>(cfg, app, driver, cache);
}

LinkClient::LinkClient(config::Config& cfg, contract::App& app, contract::Driver& driver,
                       contract::StartConfigCache& cache)
    : cfg_(cfg), app_(app), driver_(driver), cache_(cache) {}

LinkClient::~LinkClient() {
  clean_.request_stop();
  if (loop_.joinable()) {
    // A thread cannot join itself, and destroying a std::thread that is still joinable terminates
    // the process, so on the loop's own thread it is detached.
    if (loop_.get_id() == std::this_thread::get_id())
      loop_.detach();
    else
      loop_.join();
  }
}

Context LinkClient::withGroup(const Context& c) const {
  std::string g = cfg_.GroupID();
  return g.empty() ? c : logger::NewGroupContext(c, std::move(g));
}

void LinkClient::Start() {
  std::lock_guard lk(startMu_);
  if (started_) return;
  started_ = true;
  streamCount_.store(0);
  Context base = withGroup(logger::NewModuleContext(Context(), "运行驱动")).WithCancel(clean_.get_token());
  if (clock_) base = base.WithClock(clock_);
  loop_ = std::thread([this, base] { runLoop(base); });
}

void LinkClient::Stop() {
  Context ctx = withGroup(logger::NewModuleContext(Context(), "运行驱动"));
  logger::WithContext(ctx).Infof("停止驱动管理连接");
  TraceRing::Global().AddEvent("connect", "停止驱动管理连接");
  // The driver has stopped, so requests still being handled end now: give them a moment to send
  // their answers, then end the sending side of every open stream, so the manager sees each request
  // answered or its stream ended before the connection goes.
  WaitHandlers(kStopAnswerWait);
  halfCloseStreams();
  // An answer written is only queued in the transport: cancelling its stream now could drop it. Once
  // the manager ends a half-closed stream it has read everything before the end, so the streams are
  // given a moment to end that way.
  {
    std::unique_lock lk(openMu_);
    openCv_.wait_for(lk, kStopAnswerWait, [this] { return open_.empty(); });
  }
  clean_.request_stop();
  closeConn();
  std::lock_guard lk(startMu_);
  if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

void LinkClient::runLoop(Context base) {
  while (!base.Cancelled()) {
    auto wait = cfg_.DriverGrpc.WaitTime;
    try {
      if (Error e = lifetime(base)) {
        logger::WithContext(base).Errorf("{}", e.Text());
        TraceRing::Global().AddEvent("connect", e.Text(), {.error = true});
      }
    } catch (const std::exception& ex) {
      logger::WithContext(base).Errorf("{}", ex.what());
    }
    SleepCtx(base, wait);
  }
}

Error LinkClient::lifetime(const Context& ctx) {
  if (Error e = dial(ctx)) return e;
  // The child source lets this round end its own streams while the client's own stop source stays
  // untouched for the next round.
  std::stop_source child;
  Context cctx = ctx.WithCancel(child.get_token());
  std::vector<std::thread> streams = openStreams(cctx);
  // Runs on this thread and blocks for as long as the link is in use; its return is the signal to
  // tear the connection down.
  healthCheck(cctx);
  // Both the cancel and the close come before the joins, so that streams waiting on their context
  // or blocked in a call can end; joining first could wait for as long as the manager keeps them
  // open.
  child.request_stop();
  closeConn();
  for (auto& t : streams) t.join();
  return {};
}

Error LinkClient::dial(const Context& ctx) {
  std::unique_lock wl(lock_);
  const config::DriverGrpcConfig settings = cfg_.DriverGrpc;
  Context dctx = ctx.WithTimeout(settings.Timeout);
  logger::WithContext(dctx).Infof("连接driver: 配置={}", DumpLinkSettings(settings));
  std::string target = fmt::format("{}:{}", settings.Host, settings.Port);
  if (common::PortOutOfRange(settings.Port))
    return Error::New(fmt::format("grpc.Dial error: dial tcp: address {}: invalid port", settings.Port));
  int64_t bytes = settings.Limit * 1048576;
  if (settings.Limit > INT_MAX / 1048576) bytes = INT_MAX;
  if (bytes < 0) bytes = 0;
  std::shared_ptr<grpc::Channel> ch;
  try {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(static_cast<int>(bytes));
    args.SetMaxSendMessageSize(static_cast<int>(bytes));
    ch = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  } catch (const std::exception& ex) {
    return common::Wrapf(Error::New(ex.what()), "grpc.Dial error: {}");
  }
  const std::string peer = PeerAddress(settings.Host, settings.Port);
  if (!ch) return common::Wrapf(Error::New("invalid target " + peer), "grpc.Dial error: {}");
  cli_ = std::make_shared<Conn>(std::move(ch), peer, settings.Host);
  TraceRing::Global().AddEvent("connect", "连接driver: " + peer);
  return {};
}

void LinkClient::closeConn() {
  std::unique_lock wl(lock_);
  if (!cli_) return;
  if (Error e = cli_->Close()) {
    Context ctx = withGroup(logger::NewModuleContext(Context(), "运行驱动"));
    logger::WithContext(ctx).Errorf("关闭grpc连接. {}", e.Text());
  }
}

std::shared_ptr<Conn> LinkClient::conn() const {
  // The lock covers just the copy of the pointer. The caller's copy keeps the Conn alive even if a
  // redial replaces cli_ during its call.
  std::shared_lock rl(lock_);
  return cli_;
}

namespace {
metrics::Health healthOf(driver::HealthCheckResponse::ServingStatus s) {
  switch (s) {
    case driver::HealthCheckResponse::SERVING:
      return metrics::Health::Serving;
    case driver::HealthCheckResponse::NOT_SERVING:
      return metrics::Health::NotServing;
    case driver::HealthCheckResponse::SERVICE_UNKNOWN:
      return metrics::Health::ServiceUnknown;
    default:
      return metrics::Health::Unknown;
  }
}

using Clock = std::chrono::steady_clock;

// The stream check's time after `now`: the wait times the retries, both as configured, and a period
// beyond the clock's range (a retry count meant as "for ever") never comes.
Clock::time_point streamCheckAfter(Clock::time_point now, std::chrono::nanoseconds wait, int64_t retries) {
  constexpr auto kNever = Clock::time_point::max();
  // Negative settings count as zero. A wait of 5 s with 3 retries puts the check 15 s after now.
  const int64_t w = std::max<int64_t>(wait.count(), 0), n = std::max<int64_t>(retries, 0);
  int64_t period = 0;
  if (__builtin_mul_overflow(w, n, &period)) return kNever;
  // Compared by subtraction, because adding first could overflow the very time point being tested.
  if (std::chrono::nanoseconds(period) > kNever - now) return kNever;
  return now + std::chrono::nanoseconds(period);
}
}  // namespace

void LinkClient::healthCheck(const Context& ctx) {
  logger::WithContext(ctx).Infof("健康检查: 启动");
  TraceRing::Global().AddEvent("health", "健康检查: 启动");
  auto nextCheckAfter = [this](Clock::time_point now) {
    return streamCheckAfter(now, cfg_.DriverGrpc.WaitTime, cfg_.DriverGrpc.Health.Retry);
  };
  auto nextCheck = nextCheckAfter(ctx.TimeSource().Now());
  while (!ctx.Cancelled()) {
    auto wait = cfg_.DriverGrpc.WaitTime;
    Context hc = withGroup(logger::NewModuleContext(ctx, "健康检查"));
    logger::WithContext(hc).Debugf("健康检查: 开始");
    const int64_t retries = std::max<int64_t>(cfg_.DriverGrpc.Health.Retry, 0);
    const int64_t attempts = retries < std::numeric_limits<int64_t>::max() ? retries + 1 : retries;
    bool giveUp = false;
    for (int64_t i = 1; i <= attempts && !ctx.Cancelled(); ++i) {
      driver::HealthCheckRequest req;
      req.set_service(cfg_.ServiceID);
      req.set_projectid(cfg_.Project);
      req.set_driverid(cfg_.Driver.ID);
      driver::HealthCheckResponse resp;
      Error err =
          unary(hc.WithTimeout(cfg_.DriverGrpc.Health.RequestTime),
                [&](driver::DriverService::Stub& s, grpc::ClientContext* cc) { return s.HealthCheck(cc, req, &resp); });
      if (err) {
        if (ctx.Cancelled()) break;
        metrics::Global().Process().SetHealth(metrics::Health::Failed);
        std::string msg = fmt::format("健康检查: 健康检查第 {} 次错误", i);
        logger::WithContext(logger::NewErrorContext(hc, err)).Errorf("{}", msg);
        TraceRing::Global().AddEvent("health", msg + ": " + err.Text(), {.error = true});
        SleepCtx(ctx, wait);
        if (i == attempts) giveUp = true;
        continue;
      }
      metrics::Global().Process().SetHealth(healthOf(resp.status()));
      if (resp.status() == driver::HealthCheckResponse::SERVING) {
        logger::WithContext(hc).Debugf("健康检查: 正常");
        for (const auto& e : resp.errors()) {
          std::string msg =
              fmt::format("健康检查: code={},错误={}", driver::Error::ErrorCode_Name(e.code()), e.message());
          logger::WithContext(hc).Errorf("{}", msg);
          TraceRing::Global().AddEvent("health", msg, {.error = true});
        }
      } else if (resp.status() == driver::HealthCheckResponse::SERVICE_UNKNOWN) {
        logger::WithContext(hc).Errorf("健康检查: 服务端未找到本驱动服务");
        TraceRing::Global().AddEvent("health", "健康检查: 服务端未找到本驱动服务", {.error = true});
        giveUp = true;
      }
      break;
    }
    if (ctx.Cancelled()) break;
    if (giveUp) {
      TraceRing::Global().AddEvent("health", "健康检查: 放弃, 重建连接", {.error = true});
      return;
    }
    if (const auto now = ctx.TimeSource().Now(); now > nextCheck) {
      nextCheck = nextCheckAfter(now);
      int32_t n = streamCount_.load();
      logger::WithContext(hc).Debugf("健康检查: 找到流数量={}", n);
      if (n < kStreamKinds) {
        std::string msg = fmt::format("健康检查: 找到流数量不匹配,应为={},实际为={}", kStreamKinds, n);
        logger::WithContext(hc).Errorf("{}", msg);
        TraceRing::Global().AddEvent("health", msg, {.error = true});
        return;
      }
    }
    SleepCtx(ctx, wait);
  }
  logger::WithContext(ctx).Infof("健康检查: 停止");
  TraceRing::Global().AddEvent("health", "健康检查: 停止");
}

template <class Fn>
Error LinkClient::unary(const Context& ctx, Fn&& fn) {
  if (Error e = ctx.Err()) return e;
  std::shared_ptr<Conn> c = conn();
  if (!c) return Error::New(kNoConnText);
  grpc::ClientContext cc;
  CallGuard guard(*c, cc, ctx);
  if (!guard.ok()) return Error::New(kClosingText);
  grpc::Status st = fn(*c->stub(), &cc);
  if (!st.ok()) return Error::New(c->ErrorText(st));
  return {};
}

namespace {
Error responseError(const driver::Response& r) {
  if (r.status()) return {};
  return Error::New(r.info());
}
}  // namespace

Error LinkClient::Event(const Context& ctx, const contract::Event& e) {
  // Checked before anything is sent, so an incomplete record fails without a round trip, connected
  // or not.
  if (e.Table.empty() || e.ID.empty() || e.EventID.empty()) return Error::New("表、设备或事件ID为空");
  auto data = common::json::Marshal(e);
  if (data.err) return data.err;
  driver::Request req;
  req.set_project(cfg_.Project);
  req.set_data(std::move(data.value));
  driver::Response resp;
  if (Error err = unary(ctx, [&](auto& s, grpc::ClientContext* cc) { return s.Event(cc, req, &resp); })) return err;
  return responseError(resp);
}

Error LinkClient::Log(const Context& ctx, const contract::Log& l) {
  if (l.SerialNo.empty()) return Error::New("流水号为空");
  auto data = common::json::Marshal(l);
  if (data.err) return data.err;
  driver::Request req;
  req.set_project(cfg_.Project);
  req.set_data(std::move(data.value));
  driver::Response resp;
  if (Error err = unary(ctx, [&](auto& s, grpc::ClientContext* cc) { return s.CommandLog(cc, req, &resp); }))
    return err;
  return responseError(resp);
}

Error LinkClient::UpdateTableData(const Context& ctx, const contract::TableData& data, common::Value& target) {
  if (data.TableID.empty() || data.ID.empty()) return Error::New("表或记录id为空");
  auto body = common::json::Marshal(data);
  if (body.err) return body.err;
  driver::Request req;
  req.set_project(cfg_.Project);
  req.set_data(std::move(body.value));
  driver::Response resp;
  if (Error err = unary(ctx, [&](auto& s, grpc::ClientContext* cc) { return s.UpdateTableData(cc, req, &resp); }))
    return err;
  // The result is parsed once the manager has accepted the update; on the earlier errors target is
  // left untouched.
  if (Error err = responseError(resp)) return err;
  return common::json::Unmarshal(resp.result(), target);
}

Error LinkClient::FindDevice(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                             common::Value& target) {
  if (deviceId.empty()) return Error::New("设备ID为空");
  driver::TableDataRequest req;
  req.set_projectid(cfg_.Project);
  req.set_service(cfg_.ServiceID);
  req.set_driverid(cfg_.Driver.ID);
  req.set_tableid(tableId);
  req.set_tabledataid(deviceId);
  driver::Response resp;
  if (Error err = unary(ctx, [&](auto& s, grpc::ClientContext* cc) { return s.FindTableData(cc, req, &resp); }))
    return err;
  if (Error err = responseError(resp)) return err;
  if (Error err = common::json::Unmarshal(resp.result(), target)) return Errorf("解析请求结果错误: {}", err.Text());
  return {};
}

void LinkClient::spawnHandler(std::function<void()> fn) {
  {
    std::lock_guard lk(hMu_);
    ++handlers_;
  }
  auto body = std::make_shared<std::function<void()>>([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& ex) {
      logger::Errorf("请求处理异常: {}", ex.what());
    } catch (...) {
      logger::Errorf("请求处理异常");
    }
    std::lock_guard lk(hMu_);
    --handlers_;
    hCv_.notify_all();
  });
  try {
    if (failThreadsForTest_.load())
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread([self = shared_from_this(), body] { (*body)(); }).detach();
    return;
  } catch (const std::exception& ex) {
    logger::Errorf("请求处理线程创建失败: {}", ex.what());
  }
  // No thread can be made: the request is handled here, on the thread that reads its stream, so that
  // it is answered all the same; the later requests of this stream kind wait behind it.
  (*body)();
}

void LinkClient::queueStart(std::function<void(std::stop_token)> fn) {
  {
    std::lock_guard lk(startsMu_);
    latestStart_.request_stop();
    latestStart_ = std::stop_source();
    starts_.push_back([fn = std::move(fn), superseded = latestStart_.get_token()] { fn(superseded); });
    if (startsRunning_) return;
    startsRunning_ = true;
  }
  spawnHandler([this] { runStarts(); });  // without a thread to spare, on this one
}

void LinkClient::runStarts() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lk(startsMu_);
      if (starts_.empty()) {
        startsRunning_ = false;
        return;
      }
      next = std::move(starts_.front());
      starts_.pop_front();
    }
    try {
      next();
    } catch (const std::exception& ex) {
      logger::Errorf("请求处理异常: {}", ex.what());
    } catch (...) {
      logger::Errorf("请求处理异常");
    }
  }
}

uint64_t LinkClient::addOpenStream(std::function<void()> halfClose) {
  std::lock_guard lk(openMu_);
  uint64_t id = ++nextOpen_;
  open_.emplace(id, std::move(halfClose));
  return id;
}

void LinkClient::removeOpenStream(uint64_t id) {
  std::lock_guard lk(openMu_);
  open_.erase(id);
  openCv_.notify_all();
}

void LinkClient::halfCloseStreams() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(openMu_);
    // The functions are copied and then run without openMu_, so a stream ending meanwhile can
    // still call removeOpenStream.
    for (auto& [id, fn] : open_) fns.push_back(fn);
  }
  if (fns.empty()) return;
  // A half-close waits for the transport; a manager that stopped reading must not hold the stop, so
  // the work runs on a thread of its own (closing the connection afterwards ends it in any case).
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  // Shared rather than local, because the wait below may time out and return while the detached
  // thread still has to set the flag and notify.
  auto done = std::make_shared<bool>(false);
  try {
    std::thread([fns = std::move(fns), state, done] {
      for (auto& fn : fns) fn();
      std::lock_guard lk(state->first);
      *done = true;
      state->second.notify_all();
    }).detach();
  } catch (const std::exception&) {
    // Without a thread the half-close is skipped; Stop goes on to close the connection, which
    // cancels the calls.
    return;
  }
  std::unique_lock lk(state->first);
  state->second.wait_for(lk, kStopAnswerWait, [&] { return *done; });
}

bool LinkClient::WaitHandlers(std::chrono::milliseconds timeout) {
  std::unique_lock lk(hMu_);
  // Returns at once when no handler runs. A timeout does not stop the handlers; they go on in
  // their own threads.
  return hCv_.wait_for(lk, timeout, [this] { return handlers_ == 0; });
}

}  // namespace managerlink
