// The host lifecycle (stop sequence, Start on a signal), NewApp's checks and the profiling endpoint.
#include "host/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#ifndef WSDRIVER_SANITIZE
#include <gperftools/heap-profiler.h>
#endif

#include "common/trace_ring.h"
#include "host/pprof.h"
#include "logger/logger.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;

namespace {

logger::Config debugJson() { return testsupport::LogCapture::Json(); }

// Only Stop has behaviour; the other calls return empty results. The trace vector is borrowed, so
// it must outlive the driver, and it is appended to without a lock.
struct FakeDriver : contract::Driver {
  std::vector<std::string>* trace;
  common::Error stopErr;
  std::chrono::milliseconds stopDelay{0};
  explicit FakeDriver(std::vector<std::string>* t, common::Error e = {}) : trace(t), stopErr(std::move(e)) {}
  using R = common::Result<common::Value>;
  common::Result<std::string> Schema(const common::Context&, contract::App&) override { return {}; }
  common::Error Start(const common::Context&, contract::App&, std::string_view) override { return {}; }
  R Run(const common::Context&, contract::App&, const contract::Command&) override { return {}; }
  R WriteTag(const common::Context&, contract::App&, const contract::Command&) override { return {}; }
  R BatchRun(const common::Context&, contract::App&, const contract::BatchCommand&) override { return {}; }
  R Debug(const common::Context&, contract::App&, std::string_view) override { return {}; }
  R HttpProxy(const common::Context&, contract::App&, const std::string&, const contract::HeaderMap&,
              std::string_view) override {
    return {};
  }
  common::Error Stop(const common::Context& ctx, contract::App&) override {
    // Stop must receive a context without a deadline, so a slow driver is not cut short by one.
    EXPECT_FALSE(ctx.Deadline().has_value());
    trace->push_back("driver.Stop");
    std::this_thread::sleep_for(stopDelay);
    return stopErr;
  }
};

TEST(App, StopSequenceOrderAndWarning) {
  testsupport::LogCapture logs;
  config::Config cfg;
  cfg.Project = "p1";
  std::vector<std::string> trace;
  host::App app(cfg, nullptr, [&] { trace.push_back("cleanup"); });
  EXPECT_EQ(app.GetProjectId(), "p1");
  FakeDriver drv(&trace, common::Error::New("boom"));
  EXPECT_EQ(app.StopSequence(drv, SIGTERM), 0);
  EXPECT_EQ(trace, (std::vector<std::string>{"driver.Stop", "cleanup"}));
  std::string out = logs.TakeText();
  auto warn = out.find(R"("level":"WARN","msg":"驱动停止: boom")");
  auto dbg = out.find(R"("level":"DEBUG","msg":"关闭服务: 信号=terminated")");
  EXPECT_NE(warn, std::string::npos) << out;
  EXPECT_NE(dbg, std::string::npos) << out;
  EXPECT_LT(warn, dbg);

  // A driver whose Stop succeeds: no warning; SIGINT is named "interrupt".
  FakeDriver ok(&trace);
  host::App app2(cfg, nullptr, nullptr);
  EXPECT_EQ(app2.StopSequence(ok, SIGINT), 0);
  out = logs.Text();
  EXPECT_EQ(out.find("驱动停止"), std::string::npos) << out;
  EXPECT_NE(out.find("关闭服务: 信号=interrupt"), std::string::npos) << out;
}

TEST(App, StartWaitsForTheSignalAndExitsZero) {
  // The block runs in a child process, since Start ends the process; its logger and signal mask do
  // not reach the parent. The pattern is matched against the child's stderr, hence the stderr
  // output, and it fixes the order: stop warning, cleanup, shutdown record naming the first
  // signal.
  EXPECT_EXIT(
      {
        // As main does: block the signals before any thread exists.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        logger::Config lc = debugJson();
        lc.Output = "stderr";
        logger::InitLogger(lc);
        static config::Config cfg;
        cfg.DriverGrpc.Host = "127.0.0.1";
        cfg.DriverGrpc.Port = 1;
        cfg.DriverGrpc.WaitTime = 100ms;
        cfg.DriverGrpc.Timeout = 200ms;
        cfg.DriverGrpc.Health.RequestTime = 100ms;
        static std::vector<std::string> trace;
        static FakeDriver drv(&trace, common::Error::New("still busy"));
        drv.stopDelay = 300ms;
        static host::App app(cfg, nullptr, [] { logger::Infof("queue cleanup"); });
        std::thread([] {
          // SIGTERM arrives at about 200 ms and starts a Stop that sleeps 300 ms, until about 500
          // ms.
          std::this_thread::sleep_for(200ms);
          ::kill(::getpid(), SIGTERM);
          // This puts SIGINT at about 300 ms, well inside that Stop.
          std::this_thread::sleep_for(100ms);
          ::kill(::getpid(), SIGINT);  // a second signal during the stop is ignored
        }).detach();
        app.Start(drv);
      },
      ::testing::ExitedWithCode(0), "驱动停止: still busy(.|\n)*queue cleanup(.|\n)*关闭服务: 信号=terminated");
}

TEST(NewApp, Checks) {
  struct Case {
    std::string service, id, name;
    std::string want;
  } cases[] = {
      {"", "d", "n", "服务id不能为空"},
      {"", "", "", "服务id不能为空"},
      {"s", "", "n", "驱动id或name不能为空"},
      {"s", "d", "", "驱动id或name不能为空"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.ServiceID = c.service;
    cfg.Driver.ID = c.id;
    cfg.Driver.Name = c.name;
    auto r = host::NewApp(cfg);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), c.want);
    EXPECT_FALSE(logger::Initialized());  // nothing was initialised
  }
}

TEST(NewApp, InstanceKeyLoggerAndQueueError) {
  config::Config cfg;
  cfg.ServiceID = "s1";
  cfg.Project = "p1";
  cfg.Driver = {"d1", "n1"};
  cfg.Log.Level = logger::kInfoLevel;
  cfg.Log.Format = "json";
  cfg.Log.Syslog.ServiceName = "from-the-file";  // always replaced by the instance key
  cfg.MQ.Type = "nope";
  auto r = host::NewApp(cfg);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "初始化消息队列错误,未知mq类型");
  // The broker's port is checked before anything dials it.
  for (const char* type : {"mqtt", "RABBIT"}) {
    cfg.MQ.Type = type;
    cfg.MQ.MQTT.Port = cfg.MQ.Rabbit.Port = 70000;
    auto bad = host::NewApp(cfg);
    ASSERT_TRUE(bad.err);
    EXPECT_EQ(bad.err.Text(), "初始化消息队列错误,dial tcp: address 70000: invalid port");
  }
  EXPECT_EQ(cfg.Log.Syslog.ServiceName, "p1-s1-d1");
  EXPECT_EQ(cfg.Log.Syslog.ProjectId, "p1");
  EXPECT_TRUE(logger::Initialized());
  EXPECT_EQ(logger::FromServiceContext({}), "p1-s1-d1");
  logger::ResetForTest();
}

// ---- profiling endpoint -------------------------------------------------------------------------------

std::string httpRequest(int port, const std::string& method, const std::string& target, const std::string& body = "",
                        int timeoutSec = 30) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{timeoutSec, 0};
  // The limit applies to each read, not to the whole exchange; it must exceed the seconds asked of
  // a profile or trace, which may send nothing until done.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  // Connection: close matters because the reply is read until the server closes; on a kept-open
  // connection the loop would wait for the time-out.
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::string resp;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, n);
  ::close(fd);
  return resp;
}

// Gives an empty string when there is no header end, as after a failed connect.
std::string bodyOf(const std::string& resp) {
  auto i = resp.find("\r\n\r\n");
  return i == std::string::npos ? "" : resp.substr(i + 4);
}

// C linkage keeps the name unmangled for the symbol lookup, and the attributes keep a real
// function with an address.
extern "C" __attribute__((noinline, used)) int wsdriver_test_symbol_marker() { return 42; }

class Pprof : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logs_ = std::make_unique<testsupport::LogCapture>();
    port_ = host::StartPprof("127.0.0.1", "0").get();
  }
  static void TearDownTestSuite() {
#ifndef WSDRIVER_SANITIZE
    HeapProfilerStop();  // no dump file at exit
#endif
    logs_.reset();
  }
  static inline std::unique_ptr<testsupport::LogCapture> logs_;
  static inline int port_ = 0;
};

// A host containing colons is bracketed to keep the port separable; empty parts still leave the
// colon.
TEST(PprofAddress, Table) {
  EXPECT_EQ(host::PprofAddress("::1", "6060"), "[::1]:6060");
  EXPECT_EQ(host::PprofAddress("", ""), ":");
  EXPECT_EQ(host::PprofAddress("127.0.0.1", "6060"), "127.0.0.1:6060");
  EXPECT_EQ(host::PprofAddress("localhost", ""), "localhost:");
}

TEST_F(Pprof, PagesServeRealData) {
  ASSERT_GT(port_, 0);
  EXPECT_NE(logs_->Text().find(R"("msg":"pprof启动: 地址=127.0.0.1:0")"), std::string::npos) << logs_->Text();

  auto idx = httpRequest(port_, "GET", "/debug/pprof/");
  EXPECT_EQ(idx.rfind("HTTP/1.1 200", 0), 0u) << idx;
  for (const char* s : {"cmdline", "profile", "heap", "symbol", "trace", "/debug/requests", "/debug/events"})
    EXPECT_NE(idx.find(s), std::string::npos) << s;

  auto cmd = bodyOf(httpRequest(port_, "GET", "/debug/pprof/cmdline"));
  EXPECT_NE(cmd.find("host_test"), std::string::npos) << cmd;

  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", reinterpret_cast<void*>(&wsdriver_test_symbol_marker));
  auto sym = bodyOf(httpRequest(port_, "POST", "/debug/pprof/symbol", addr));
  EXPECT_EQ(sym.rfind("num_symbols: 1\n", 0), 0u) << sym;
  EXPECT_NE(sym.find("wsdriver_test_symbol_marker"), std::string::npos) << sym;
  EXPECT_EQ(bodyOf(httpRequest(port_, "GET", "/debug/pprof/symbol")), "num_symbols: 1\n");

  auto heap = httpRequest(port_, "GET", "/debug/pprof/heap");
#ifdef WSDRIVER_SANITIZE
  EXPECT_EQ(heap.rfind("HTTP/1.1 501", 0), 0u) << heap;
  EXPECT_NE(heap.find("no tcmalloc"), std::string::npos);
#else
  EXPECT_EQ(heap.rfind("HTTP/1.1 200", 0), 0u) << heap;
  EXPECT_NE(bodyOf(heap).find("heap"), std::string::npos) << heap;
#endif

  auto tr = bodyOf(httpRequest(port_, "GET", "/debug/pprof/trace?seconds=1"));
  EXPECT_NE(tr.find("CPU time per thread over 1s"), std::string::npos) << tr;
  EXPECT_NE(tr.find("host_test"), std::string::npos) << tr;  // the main thread's name

  EXPECT_EQ(httpRequest(port_, "GET", "/nope").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(httpRequest(port_, "GET", "/debug/pprof/profile?seconds=x").rfind("HTTP/1.1 400", 0), 0u);
}

TEST_F(Pprof, CpuProfile) {
  ASSERT_GT(port_, 0);
  std::atomic<bool> stop{false};
  // The profiler samples consumed CPU time, so a busy thread gives it something to record;
  // volatile keeps the loop's work from being optimised away.
  std::thread burn([&] {
    volatile double x = 0;
    while (!stop) x = x + 1.0;
  });
  auto resp = httpRequest(port_, "GET", "/debug/pprof/profile?seconds=1");
  stop = true;
  // Join before the ASSERT below: a fatal assertion returns from the test, and destroying a
  // joinable thread would terminate the process.
  burn.join();
  EXPECT_EQ(resp.rfind("HTTP/1.1 200", 0), 0u) << resp.substr(0, 200);
  auto body = bodyOf(resp);
  // Guards the reads of the five header words, 40 bytes on a 64-bit build.
  ASSERT_GE(body.size(), 5 * sizeof(uintptr_t));
  // gperftools' binary header: 0, 3 (header words), 0 (version), sampling period, 0.
  const auto* w = reinterpret_cast<const uintptr_t*>(body.data());
  EXPECT_EQ(w[0], 0u);
  EXPECT_EQ(w[1], 3u);
  EXPECT_EQ(w[2], 0u);
}

TEST_F(Pprof, RequestAndEventPages) {
  ASSERT_GT(port_, 0);
  common::TraceRing::Request rq;
  rq.start = std::chrono::system_clock::now();
  rq.elapsed = 1500us;
  rq.kind = "Run";
  // The angle brackets check that the page escapes HTML.
  rq.id = "req-<1>";
  rq.table = "t1";
  rq.code = 200;
  // The entries go straight into the global ring, which the pages served by this same process
  // read.
  common::TraceRing::Global().AddRequest(rq);
  common::TraceRing::Global().AddEvent("stream", "run stream opened");
  auto reqs = bodyOf(httpRequest(port_, "GET", "/debug/requests"));
  EXPECT_NE(reqs.find("req-&lt;1&gt;"), std::string::npos) << reqs;
  EXPECT_NE(reqs.find("<td>Run</td>"), std::string::npos) << reqs;
  EXPECT_NE(reqs.find("<td>200</td>"), std::string::npos) << reqs;
  auto evs = bodyOf(httpRequest(port_, "GET", "/debug/events"));
  EXPECT_NE(evs.find("run stream opened"), std::string::npos) << evs;
}

TEST_F(Pprof, ListenFailureIsLoggedAndTheProcessGoesOn) {
  ASSERT_GT(port_, 0);
  int again = host::StartPprof("127.0.0.1", std::to_string(port_)).get();
  EXPECT_EQ(again, 0);
  std::string want = "pprof启动: 地址=127.0.0.1:" + std::to_string(port_) + ". ";
  auto text = logs_->Text();
  auto i = text.find(want);
  ASSERT_NE(i, std::string::npos) << text;
  EXPECT_NE(text.rfind(R"("level":"ERROR")", i), std::string::npos);
  EXPECT_EQ(host::StartPprof("no-such-host.invalid", "1").get(), 0);

  // A port outside 0-65535 is refused, not taken modulo 65536 (70000 would listen on 4464).
  for (const char* port : {"70000", "99999", "-1", "0000070000"}) {
    EXPECT_EQ(host::StartPprof("127.0.0.1", port).get(), 0) << port;
    EXPECT_NE(logs_->Text().find(
                  fmt::format("pprof启动: 地址=127.0.0.1:{}. listen tcp: address {}: invalid port", port, port)),
              std::string::npos)
        << port;
  }
}

}  // namespace
