// The process's lifecycle with the real binary: SIGTERM under every kind of load ends the process
// promptly with status 0; a signal during start-up ends it at once; the profiling endpoint lives
// through exhausted descriptors and many idle connections; the process keeps its name.
//
// Each stop prints a line "stop.<case>_ms=N" (the time from SIGTERM to the exit), which `make bench`
// collects.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/json.h"
#include "manager.h"
#include "support/files.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Process;

namespace {

using testsupport::env;
using testsupport::readFile;
using testsupport::TempDir;

std::string bin(const std::string& name) { return (fs::path(env("WSDRIVER_BIN")) / name).string(); }

std::string quote(std::string_view s) {
  std::string out;
  common::json::Writer(out).WriteString(s);
  return out;
}

// A loopback socket that listens and never accepts: connections complete in the kernel and then
// nothing is ever answered (a broker or device server that hangs).
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd_); }
  int port() const { return port_; }
  // A connection waits in the backlog: someone connected.
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One table of the instance configuration with the given scripts.
struct Table {
  std::string id = "t1";
  std::string address;
  std::string parse = "function handler(client, data) { return []; }";
  std::string command = "function handler(client, serialNo, table, deviceId, command) { return Buffer.from('x'); }";
  std::string timers = "[]";
  int reconnect = 1;
};

std::string instance(const std::vector<Table>& tables) {
  std::string s = R"({"id":"i","name":"n","driverType":"ws","tables":[)";
  for (size_t i = 0; i < tables.size(); ++i) {
    const Table& t = tables[i];
    s += fmt::format(
        R"({}{{"id":"{}","project":"p","device":{{"tags":[{{"id":"A","name":"a"}}],)"
        R"("commands":[{{"name":"c","ops":[{{"param":"p","messageType":1,"value":"v"}}]}}],)"
        R"("settings":{{"address":{},"reconnectInterval":{},)"
        R"("connectionHandler":"function handler(client, state) {{}}","parseHandler":{},"commandHandler":{},)"
        R"("timers":{}}}}},"devices":[{{"id":"d1","device":{{"settings":{{"customID":"c1"}}}}}}]}})",
        i ? "," : "", t.id, quote(t.address), t.reconnect, quote(t.parse), quote(t.command), t.timers);
  }
  return s + "]}";
}

const char* kCommand = R"({"name":"c","ops":[{"param":"p","messageType":1,"value":"v"}]})";

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("WSDRIVER_BIN").empty()) GTEST_SKIP() << "WSDRIVER_BIN not set";
    if (!fs::exists("/usr/sbin/mosquitto")) GTEST_SKIP() << "mosquitto not installed";
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
  }

  void writeConfig(const std::string& extra = "", int brokerPort = 0) {
    fs::create_directories(dir_.path() / "etc");
    std::ofstream(dir_.path() / "etc/config.yaml")
        << "serviceId: s1\ndriver:\n  id: d1\n  name: n1\nlog:\n  level: 4\n  format: text\n"
        << "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " << (brokerPort ? brokerPort : broker_.Port())
        << "\n    username: \"\"\n    password: \"\"\n"
        << mqExtra_
        << "driverGrpc:\n  host: 127.0.0.1\n  port: " << (srv_ ? srv_->port() : testsupport::FreeLoopbackPort())
        << "\n  waitTime: " << waitTime_ << "\n  timeout: 60s\n"
        << extra;
  }

  // The manager stand-in, then the driver linked to it.
  void startLinked(const std::string& extra = "") {
    mgr_ = std::make_unique<sim::Manager>();
    srv_ = std::make_unique<sim::Server>(*mgr_, "127.0.0.1:0");
    ASSERT_TRUE(srv_->ok());
    writeConfig(extra);
    ASSERT_TRUE(driver_->Start({bin("wsdriver"), "--config", (dir_.path() / "etc").string()}));
    ASSERT_TRUE(mgr_->WaitStreams(7, testsupport::Scaled(30s))) << driver_->Output();
  }

  void sendStart(const std::string& config) {
    driver::StartRequest r;
    r.set_request("start-1");
    r.set_config(config);
    ASSERT_TRUE(mgr_->Send("StartStream", r));
  }

  void sendRun(const std::string& id, const std::string& table = "t1") {
    driver::RunRequest r;
    r.set_request(id);
    r.set_tableid(table);
    r.set_id("d1");
    r.set_serialno(id);
    r.set_command(kCommand);
    ASSERT_TRUE(mgr_->Send("RunStream", r));
  }

  // SIGTERM; the exit status and the time to it, also printed for the benchmark figures.
  std::pair<int, std::chrono::milliseconds> stop(const std::string& figure) {
    auto t0 = std::chrono::steady_clock::now();
    driver_->Signal(SIGTERM);
    int status = driver_->Wait(30s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::printf("stop.%s_ms=%lld\n", figure.c_str(), static_cast<long long>(took.count()));
    std::fflush(stdout);
    return {status, took};
  }

  int countLines(const std::string& text) {
    int n = 0;
    for (const auto& l : driver_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  std::string waitTime_ = "200ms";
  std::string mqExtra_;  // more keys of the mq section
  TempDir dir_{"wsdriver-life"};
  testsupport::Mosquitto broker_;
  std::unique_ptr<sim::Manager> mgr_;
  std::unique_ptr<sim::Server> srv_;
  std::unique_ptr<Process> driver_ = std::make_unique<Process>();
};

// SIGTERM while scripts run without end, commands queue up, or clients reconnect: the process
// ends with status 0 well within the bound orchestrators give (about 10 s before SIGKILL).
TEST_F(Lifecycle, SigtermUnderLoadEndsPromptlyWithStatusZero) {
  Process devices;
  ASSERT_TRUE(devices.Start({bin("wsdriver-devices"), "--devices", "2", "--interval-ms", "100", "--quiet"}));
  auto listening = devices.WaitFor("listening on", 10s);
  ASSERT_TRUE(listening) << devices.Output();
  const std::string deviceUrl = "ws://127.0.0.1:" + listening->substr(listening->rfind(':') + 1) + "/devices";
  Silent silent;

  struct Case {
    std::string figure;
    std::vector<Table> tables;
    int runs;            // command requests sent after the start
    std::string marker;  // the driver's output shows the load is on
    int markers = 1;     // ... once it has shown this many lines with the marker
  } cases[] = {
      {"parse_loop",
       {{.address = deviceUrl,
         .parse = "function handler(client, data) { logger.Info('busy' + '-parse'); for (;;) {} }"}},
       0,
       "busy-parse"},
      {"command_loop",
       {{.address = deviceUrl,
         .command = "function handler(client, s, t, d, c) { logger.Info('busy' + '-command'); for (;;) {} }"}},
       3,
       "busy-command"},
      {"command_sleep",
       {{.address = deviceUrl,
         .command = "function handler(client, s, t, d, c) { logger.Info('sleeping' + '-command'); "
                    "apilib.SleepMill(60000); return Buffer.from('x'); }"}},
       3,
       "sleeping-command"},
      {"command_queue",
       {{.address = deviceUrl,
         .command = "function handler(client, s, t, d, c) { logger.Info('queued' + '-command'); "
                    "apilib.SleepMill(20); return Buffer.from('x'); }"}},
       1000,
       "queued-command",
       10},  // commands run one after another while the others wait
      {"reconnecting",
       {{.id = "t1", .address = "ws://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/"},
        {.id = "t2", .address = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/"}},
       0,
       "第 2 次连接服务器"},
      {"timer_top_level_loop",
       {{.address = deviceUrl,
         .timers =
             R"([{"enabled":true,"interval":1,"script":"logger.Info('busy' + '-top-level'); for (;;) {}\nfunction handler() {}"}])"}},
       0,
       "busy-top-level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.figure);
    driver_ = std::make_unique<Process>();
    startLinked();
    sendStart(instance(c.tables));
    if (c.runs > 0) {
      ASSERT_TRUE(mgr_->WaitResult("start-1", testsupport::Scaled(30s))) << driver_->Output();
    }
    for (int i = 0; i < c.runs; ++i) sendRun("run-" + std::to_string(i));
    ASSERT_TRUE(testsupport::WaitFor([&] { return countLines(c.marker) >= c.markers; }, 30s, 10ms))
        << driver_->Output();
    auto [status, took] = stop(c.figure);
    EXPECT_EQ(status, 0) << driver_->Output();
    EXPECT_LT(took, 5s) << driver_->Output();
    EXPECT_EQ(countLines("未能及时结束"), 0) << driver_->Output();
    if (c.figure == "command_queue") {
      // Commands that had not started were answered without running the script, before the link went.
      EXPECT_LT(countLines("queued-command"), 500);
      int answered = 0;
      for (const auto& r : mgr_->Results()) answered += r.envelope.find("客户端没有可用的连接") != std::string::npos;
      EXPECT_GT(answered, 0) << driver_->Output();
    } else if (c.runs > 0) {
      // The command running at the stop was answered before the link went.
      auto r = mgr_->WaitResult("run-0", testsupport::Scaled(1s));
      ASSERT_TRUE(r) << driver_->Output();
      EXPECT_NE(r->envelope.find(R"("code":400)"), std::string::npos) << r->envelope;
    }
    srv_->Shutdown();
    srv_.reset();
    mgr_.reset();
  }
}

// Before the host has started, a signal ends the process at once even while start-up waits on a
// broker that accepts connections and never answers.
TEST_F(Lifecycle, SignalDuringStartUpEndsTheProcess) {
  Silent hungBroker;
  writeConfig("", hungBroker.port());
  ASSERT_TRUE(driver_->Start({bin("wsdriver"), "--config", (dir_.path() / "etc").string()}));
  ASSERT_TRUE(driver_->WaitFor("版本: ", 10s)) << driver_->Output();
  ASSERT_TRUE(testsupport::WaitFor([&] { return hungBroker.connected(); }, 10s)) << driver_->Output();
  auto [status, took] = stop("during_start_up");
  EXPECT_EQ(status, 128 + SIGTERM) << driver_->Output();  // the signal's default action
  EXPECT_LT(took, 5s);
  EXPECT_EQ(driver_->Output().find("初始化消息队列错误"), std::string::npos) << driver_->Output();
}

std::string procFile(pid_t pid, const char* name) {
  std::string s = readFile(fs::path("/proc") / std::to_string(pid) / name);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

int threadCount(pid_t pid) {
  std::istringstream in(procFile(pid, "status"));
  for (std::string l; std::getline(in, l);)
    if (l.rfind("Threads:", 0) == 0) return std::atoi(l.c_str() + 8);
  return -1;
}

int openConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An HTTP GET on a new connection; the status line, or empty.
std::string get(int port, const std::string& path) {
  int fd = openConnection(port);
  if (fd < 0) return {};
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (::write(fd, req.data(), req.size()) < 0) {
    ::close(fd);
    return {};
  }
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  std::string s = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  return s.substr(0, s.find("\r\n"));
}

// The profiling endpoint keeps serving when accepting fails for want of descriptors, and many idle
// connections take a bounded number of threads; the process keeps its own name.
// A log file that reaches the file-size limit loses the records that do not fit; the process goes
// on (the limit's signal would end it) and stops as usual.
TEST_F(Lifecycle, TheFileSizeLimitLosesRecordsNotTheProcess) {
  const fs::path log = dir_.path() / "driver.log";
  writeConfig("log:\n  level: 4\n  format: text\n  output: file\n  outputFile: " + log.string() + "\n");
  ASSERT_TRUE(driver_->Start({bin("wsdriver"), "--config", (dir_.path() / "etc").string()}));
  // No driver manager: the link logs a failure every 200 ms.
  auto size = [&] { return fs::exists(log) ? fs::file_size(log) : 0; };
  ASSERT_TRUE(testsupport::WaitFor([&] { return size() > 0; }, 10s, 50ms)) << driver_->Output();
  rlimit lim{size() + 64, size() + 64};
  ASSERT_EQ(::prlimit(driver_->Pid(), RLIMIT_FSIZE, &lim, nullptr), 0);
  // A record written between the reading of the size and the limit lands whole; once the write in
  // flight is done (microseconds; 100 ms is ample), nothing more does.
  std::this_thread::sleep_for(100ms);
  const uintmax_t bound = std::max<uintmax_t>(size(), lim.rlim_cur);
  // Nothing to wait for but the records themselves: the time of several (one each 200 ms) past the limit.
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(size(), bound);
  ASSERT_EQ(::kill(driver_->Pid(), 0), 0) << "the process ended: " << driver_->Wait(1s);
  EXPECT_EQ(stop("file_size_limit").first, 0) << driver_->Output();
}

// Started with a low soft limit on descriptors (a shell's 1,024, with a thousand tables to connect),
// the process raises it to the hard limit.
TEST_F(Lifecycle, TheDescriptorLimitIsRaisedToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 512) GTEST_SKIP() << "hard limit on descriptors " << own.rlim_max;
  writeConfig();
  rlimit low{512, own.rlim_max};  // this process's descriptors stay well below it
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const bool started = driver_->Start({bin("wsdriver"), "--config", (dir_.path() / "etc").string()});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(started);
  ASSERT_TRUE(driver_->WaitFor("版本: ", 10s)) << driver_->Output();
  rlimit got{};
  ASSERT_EQ(::prlimit(driver_->Pid(), RLIMIT_NOFILE, nullptr, &got), 0);
  EXPECT_EQ(got.rlim_cur, own.rlim_max);
  driver_->Signal(SIGTERM);  // still starting: the signal ends the process at once
  driver_->Wait(10s);
}

TEST_F(Lifecycle, ProfilingEndpointSurvivesExhaustedDescriptorsAndIdleConnections) {
  int port = testsupport::FreeLoopbackPort();
  // No driver manager: after its first failures the link waits an hour, so nothing but the endpoint
  // opens descriptors while they are scarce (the RPC library gives up the process without them).
  waitTime_ = "1h";
  writeConfig("pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"" + std::to_string(port) + "\"\n");
  ASSERT_TRUE(driver_->Start({bin("wsdriver"), "--config", (dir_.path() / "etc").string()}));
  ASSERT_TRUE(driver_->WaitFor("pprof启动: 地址=", 20s)) << driver_->Output();
  auto serves = [&] {
    std::string status;
    testsupport::WaitFor(
        [&] {
          status = get(port, "/debug/pprof/cmdline");
          return !status.empty();
        },
        5s, 50ms);
    return status;
  };
  ASSERT_EQ(serves(), "HTTP/1.1 200 OK");
  ASSERT_TRUE(driver_->WaitFor("健康检查: 健康检查第 1 次错误", 30s)) << driver_->Output();
  std::this_thread::sleep_for(200ms);  // the link goes into its hour's wait after this line; nothing says when
  const pid_t pid = driver_->Pid();
  EXPECT_EQ(procFile(pid, "comm"), "wsdriver");

  // Out of descriptors: accepting fails until connections go away; nothing crashes and the endpoint
  // serves again afterwards.
  int used = 0;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd"))
    used += !e.path().empty();
  rlimit old{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit lim{static_cast<rlim_t>(used + 2), old.rlim_max};  // the soft limit only: it can be raised again
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0);
  std::vector<int> conns;
  for (int i = 0; i < 10; ++i) {
    int fd = openConnection(port);
    if (fd >= 0) conns.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);  // accepting fails meanwhile: the scarcity lasts a while
  for (int fd : conns) ::close(fd);
  conns.clear();
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_EQ(serves(), "HTTP/1.1 200 OK") << driver_->Output();

  // Many idle connections: a bounded number of threads serves them.
  const int before = threadCount(pid);
  for (int i = 0; i < 100; ++i) {
    int fd = openConnection(port);
    if (fd >= 0) conns.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);  // time for a thread per connection to show, were there one
  EXPECT_LE(threadCount(pid) - before, 20) << "threads before " << before;
  for (int fd : conns) ::close(fd);

  auto [status, took] = stop("pprof");
  EXPECT_EQ(status, 0) << driver_->Output();
}

}  // namespace

// A broker that hangs while points are being published (the socket fills and every publish waits),
// then a second start and SIGTERM: the stop keeps its bound, with and without the buffer.
TEST_F(Lifecycle, ABrokerThatHangsUnderLoadDoesNotHoldTheStop) {
  Process devices;
  ASSERT_TRUE(devices.Start({bin("wsdriver-devices"), "--devices", "40", "--interval-ms", "1", "--quiet"}));
  auto listening = devices.WaitFor("listening on", 10s);
  ASSERT_TRUE(listening) << devices.Output();
  const std::string deviceUrl = "ws://127.0.0.1:" + listening->substr(listening->rfind(':') + 1) + "/devices";
  Table t{.address = deviceUrl,
          .parse =
              "function handler(client, data) { var m = JSON.parse(data.toString());"
              " if (!m.readings) return [];"
              " return m.readings.map(function (r) { return {id: 'c1', time: m.ts, values: {A: r.temp}}; }); }"};
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "buffer on" : "buffer off");
    broker_.Resume();
    driver_ = std::make_unique<Process>();
    mqExtra_ = buffered ? "  buffer:\n    dir: " + (dir_.path() / "buffer").string() + "\n" : "";
    startLinked();
    sendStart(instance({t}));
    ASSERT_TRUE(mgr_->WaitResult("start-1", testsupport::Scaled(30s))) << driver_->Output();
    // The load's phases last a while; none has an end to wait for.
    std::this_thread::sleep_for(500ms);  // points flow
    broker_.Pause();
    std::this_thread::sleep_for(2s);  // the socket's buffers fill; publishes wait
    sendStart(instance({t}));
    std::this_thread::sleep_for(500ms);  // the second start meets the waiting publishes
    auto [status, took] = stop(buffered ? "broker_hung_buffered" : "broker_hung");
    EXPECT_EQ(status, 0) << driver_->Output();
    EXPECT_LT(took, 5s) << driver_->Output();
    srv_->Shutdown();
    srv_.reset();
    mgr_.reset();
  }
  broker_.Resume();
}
