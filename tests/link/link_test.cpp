// The link client against a real gRPC server playing the driver manager.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <thread>

#include "common/json.h"
#include "common/trace_ring.h"
#include "link/internal/link_client.h"
#include "logger/logger.h"
#include "manager.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

using namespace std::chrono_literals;
using common::Value;

namespace {

// What the driver saw of one call.
struct Seen {
  std::string op;
  std::string module, group, table, tableData;
  std::chrono::milliseconds deadlineLeft{-1};
  std::string arg;  // config, command body, debug data or proxy body
  contract::HeaderMap headers;
  std::vector<std::string> ids;
  bool debugEnabled = false;
  bool cancelled = false;  // the context was cancelled when the call returned
};

class FakeDriver : public contract::Driver {
 public:
  // Hands out a copy taken under the lock, so a test can walk it while handlers are still
  // appending.
  std::vector<Seen> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t Count(const std::string& op) {
    auto c = Calls();
    return std::count_if(c.begin(), c.end(), [&](const Seen& s) { return s.op == op; });
  }

  common::Result<std::string> Schema(const contract::Context& ctx, contract::App&) override {
    record(ctx, "Schema", {});
    return {"<schema>", {}};
  }
  common::Error Start(const contract::Context& ctx, contract::App&, std::string_view config) override {
    const int running = ++startsRunning_;
    for (int m = maxStartsRunning_.load(); running > m && !maxStartsRunning_.compare_exchange_weak(m, running);) {
    }
    Seen s = seen(ctx, "Start", std::string(config));
    s.debugEnabled = logger::IsLevelEnabled(logger::kDebugLevel);
    if (config.find("slow") != std::string_view::npos) {  // runs until a later start overtakes it
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      cv.wait_for(lk, ctx.StopToken(), 5s, [] { return false; });
    }
    s.cancelled = ctx.Cancelled();
    push(std::move(s));
    --startsRunning_;
    return {};
  }
  int MaxStartsRunning() const { return maxStartsRunning_.load(); }
  common::Result<Value> Run(const contract::Context& ctx, contract::App&, const contract::Command& c) override {
    std::string body(c.Command.begin(), c.Command.end());
    record(ctx, "Run", body);
    if (body == "slow") {  // runs until the test lets it end
      std::unique_lock lk(mu_);
      gate_.wait_for(lk, 5s, [this] { return slowRunsEnd_; });
    }
    if (body == "fail") return {Value(), common::Error::New("设备不在线")};
    return {Value(common::Map{{"id", Value(c.Id)}, {"serialNo", Value(c.SerialNo)}}), {}};
  }
  common::Result<Value> WriteTag(const contract::Context& ctx, contract::App&, const contract::Command& c) override {
    record(ctx, "WriteTag", std::string(c.Command.begin(), c.Command.end()));
    return {Value(true), {}};
  }
  common::Result<Value> BatchRun(const contract::Context& ctx, contract::App&,
                                 const contract::BatchCommand& c) override {
    Seen s = seen(ctx, "BatchRun", std::string(c.Command.begin(), c.Command.end()));
    s.ids = c.Ids;
    push(std::move(s));
    return {Value(static_cast<int64_t>(c.Ids.size())), {}};
  }
  common::Result<Value> Debug(const contract::Context& ctx, contract::App&, std::string_view data) override {
    record(ctx, "Debug", std::string(data));
    return {Value(static_cast<int64_t>(data.size())), {}};
  }
  common::Result<Value> HttpProxy(const contract::Context& ctx, contract::App&, const std::string& type,
                                  const contract::HeaderMap& headers, std::string_view body) override {
    Seen s = seen(ctx, "HttpProxy", type + ":" + std::string(body));
    s.headers = headers;
    push(std::move(s));
    return {Value("proxied"), {}};
  }
  common::Error Stop(const contract::Context&, contract::App&) override { return {}; }
  // Lets every Run with the body "slow" return (they wait for this, at most 5 s).
  void EndSlowRuns() {
    {
      std::lock_guard lk(mu_);
      slowRunsEnd_ = true;
    }
    gate_.notify_all();
  }

 private:
  Seen seen(const contract::Context& ctx, std::string op, std::string arg) {
    Seen s;
    s.op = std::move(op);
    s.module = logger::FromModuleContext(ctx);
    s.group = logger::FromGroupContext(ctx);
    s.table = logger::FromTableContext(ctx);
    s.tableData = logger::FromTableDataContext(ctx);
    if (auto d = ctx.Deadline())
      s.deadlineLeft = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
    s.arg = std::move(arg);
    return s;
  }
  void record(const contract::Context& ctx, std::string op, std::string arg) {
    push(seen(ctx, std::move(op), std::move(arg)));
  }
  void push(Seen s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::condition_variable gate_;
  bool slowRunsEnd_ = false;
  std::vector<Seen> calls_;
  std::atomic<int> startsRunning_{0}, maxStartsRunning_{0};
};

// Stands in for the application that the client passes to the driver. The writes succeed without
// doing anything, and FindDevice leaves its output value untouched.
class FakeApp : public contract::App {
 public:
  // The link client is started directly by the fixture, so a call to this ends the test process at
  // once instead of passing unnoticed.
  [[noreturn]] void Start(contract::Driver&) override { std::abort(); }
  std::string GetProjectId() const override { return "p1"; }
  common::Error WritePoints(const contract::Context&, const contract::Point&) override { return {}; }
  common::Error WriteWarning(const contract::Context&, const contract::Warn&) override { return {}; }
  common::Error WriteWarningRecovery(const contract::Context&, const std::string&, const std::string&,
                                     const contract::WarnRecovery&) override {
    return {};
  }
  common::Error WriteEvent(const contract::Context&, const contract::Event&) override { return {}; }
  common::Error RunLog(const contract::Context&, const contract::Log&) override { return {}; }
  common::Error FindDevice(const contract::Context&, const std::string&, const std::string&, Value&) override {
    return {};
  }
  common::Error UpdateTableData(const contract::Context&, const std::string&, const std::string&,
                                const common::Map&) override {
    return {};
  }
  void LogDebug(const std::string&, const std::string&, const Value&) override {}
  void LogInfo(const std::string&, const std::string&, const Value&) override {}
  void LogWarn(const std::string&, const std::string&, const Value&) override {}
  void LogError(const std::string&, const std::string&, const Value&) override {}
};

// Texts of the diagnostic events recorded since `since`, oldest first.
std::vector<std::string> EventsSince(std::chrono::system_clock::time_point since) {
  std::vector<std::string> out;
  for (const auto& e : common::TraceRing::Global().Events()) {
    // The ring is global to the process, so it may hold events of earlier tests; the time filter
    // keeps those out. An event stamped exactly at the mark is kept.
    if (e.time >= since) out.push_back(e.text);
  }
  // Callers search forward for one event after another, such as a fourth failure followed by a
  // reconnect, so the oldest must come first.
  std::reverse(out.begin(), out.end());
  return out;
}

// Calling rfind with position 0 tests the start of the string alone and does not scan the rest. An
// empty list gives false.
bool Contains(const std::vector<std::string>& v, const std::string& prefix) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

// Polls every 10 ms and tries once more after the time is up, so a condition that came true during
// the last sleep still counts. The predicate runs many times: one with side effects, such as
// sending a request, must bear being repeated until it returns true.
template <class Pred>
bool Eventually(Pred p, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

// A parse failure marks the test as failed but does not stop it; the caller still gets whatever
// value the parser returned.
Value ParseJson(const std::string& s) {
  auto r = common::json::Parse(s);
  EXPECT_FALSE(r.err) << s;
  return r.value;
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_unique<testsupport::LogCapture>(testsupport::LogCapture::Json(logger::kInfoLevel));
    since_ = std::chrono::system_clock::now();
    cfg_.ServiceID = "svc-1";
    cfg_.Project = "p1";
    cfg_.Driver = {"d1", "驱动"};
    cfg_.SetGroupID("g1");
    auto& g = cfg_.DriverGrpc;
    g.Host = "127.0.0.1";
    g.Health.RequestTime = 300ms;
    g.Health.Retry = 3;
    g.WaitTime = 40ms;
    g.Timeout = 5s;
    g.Limit = 4;
  }
  void TearDown() override {
    if (cli_) {
      cli_->Stop();
      EXPECT_TRUE(cli_->WaitHandlers(5s));
    }
    if (srv_) srv_->Shutdown();
    logs_.reset();
  }
  // Log records whose message begins with `prefix`, parsed.
  std::vector<Value> Logged(const std::string& prefix) {
    std::vector<Value> out;
    for (const auto& l : logs_->Records()) {
      Value v = ParseJson(l);
      const Value* msg = v.Find("msg");
      if (msg != nullptr && msg->IsString() && msg->AsString().rfind(prefix, 0) == 0) out.push_back(v);
    }
    return out;
  }
  void Serve(sim::Manager::Options o = {}) {
    mgr_ = std::make_unique<sim::Manager>(std::move(o));
    srv_ = std::make_unique<sim::Server>(*mgr_, "127.0.0.1:0");
    ASSERT_TRUE(srv_->ok());
    cfg_.DriverGrpc.Port = srv_->port();
  }
  void Link(std::shared_ptr<common::Clock> clock = nullptr) {
    cli_ = std::make_shared<managerlink::LinkClient>(cfg_, app_, drv_, cache_);
    if (clock) cli_->SetClockForTest(std::move(clock));
    cli_->Start();
  }
  void Linked() {
    Serve();
    Link();
    ASSERT_TRUE(mgr_->WaitStreams(7, 5s));
    ASSERT_TRUE(Eventually([&] { return cli_->StreamCountForTest() == 7; }));
  }
  // Sends `m` on `method` and returns the envelope of its answer.
  Value Ask(const std::string& method, const google::protobuf::Message& m, const std::string& id) {
    EXPECT_TRUE(mgr_->Send(method, m));
    auto r = mgr_->WaitResult(id, 5s);
    EXPECT_TRUE(r.has_value()) << method << " " << id;
    return r ? ParseJson(r->envelope) : Value();
  }
  std::string Envelope(const std::string& id) {
    auto r = mgr_->WaitResult(id, 5s);
    return r ? r->envelope : "";
  }

  std::chrono::system_clock::time_point since_;
  std::unique_ptr<testsupport::LogCapture> logs_;
  config::Config cfg_;
  FakeDriver drv_;
  FakeApp app_;
  contract::StartConfigCache cache_;
  std::unique_ptr<sim::Manager> mgr_;
  std::unique_ptr<sim::Server> srv_;
  std::shared_ptr<managerlink::LinkClient> cli_;
};

TEST(LinkHelpers, HexAndDurations) {
  EXPECT_EQ(managerlink::HexEncode("abc"), "616263");
  EXPECT_EQ(managerlink::HexEncode(""), "");
  EXPECT_EQ(managerlink::HexEncode("驱"), "e9a9b1");
  EXPECT_EQ(managerlink::FormatDuration(0s), "0s");
  EXPECT_EQ(managerlink::FormatDuration(600s), "10m0s");
  EXPECT_EQ(managerlink::FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(managerlink::FormatDuration(40ms), "40ms");
  EXPECT_EQ(managerlink::FormatDuration(std::chrono::nanoseconds(5)), "5ns");
  EXPECT_EQ(managerlink::FormatDuration(3723s), "1h2m3s");
  config::DriverGrpcConfig c{"h", 9224, {10s, 3}, 5s, 600s, 100};
  EXPECT_EQ(managerlink::DumpLinkSettings(c),
            "{Host:h Port:9224 Health:{RequestTime:10s Retry:3} WaitTime:5s Timeout:10m0s Limit:100}");
}

// Errors name the manager by host and port only: never a scheme, credentials, a path or a query.
TEST(LinkHelpers, ErrorsNameTheManagerByHostAndPortOnly) {
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"driver-manager", "driver-manager:9224"},
      {"10.1.2.3", "10.1.2.3:9224"},
      {"::1", "[::1]:9224"},
      {"[fe80::1]", "[fe80::1]:9224"},
      {"dns:///mgr.local", "mgr.local:9224"},
      {"user:secret@mgr", "mgr:9224"},
      {"https://user:secret@mgr/path?token=abc#x", "mgr:9224"},
      {"mgr?token=abc", "mgr:9224"},
      {"mgr?mail=a@b", "mgr:9224"},
  };
  for (const Case& c : cases) EXPECT_EQ(managerlink::PeerAddress(c.host, 9224), c.want) << c.host;

  const std::string peer = "mgr:9224";
  EXPECT_EQ(managerlink::StatusText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Connection refused"), peer),
            "rpc error: code = Unavailable desc = mgr:9224: Connection refused");
  EXPECT_EQ(managerlink::StatusText(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"), peer),
            "rpc error: code = DeadlineExceeded desc = mgr:9224: Deadline Exceeded");
  // An answer of the manager itself is not a network error: its text stays as it came.
  EXPECT_EQ(managerlink::StatusText(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no such method"), peer),
            "rpc error: code = Unimplemented desc = no such method");
  EXPECT_EQ(managerlink::StatusText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "x")),
            "rpc error: code = Unavailable desc = x");
  // gRPC's text repeats the host as configured: its credentials are left out there too.
  EXPECT_EQ(managerlink::StatusText(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                                 "DNS resolution failed for u:pw@mgr:9224: name=u:pw@mgr:9224"),
                                    peer, "u:pw@mgr"),
            "rpc error: code = Unavailable desc = mgr:9224: DNS resolution failed for mgr:9224: name=mgr:9224");
}

TEST_F(LinkTest, StreamsCarryHexMetadataAndRequestsReachTheDriverWithDeadlineAndFields) {
  Linked();
  auto md = mgr_->LastMetadata();
  EXPECT_EQ(md["serviceid"], managerlink::HexEncode("svc-1"));
  EXPECT_EQ(md["projectid"], "7031");
  EXPECT_EQ(md["driverid"], "6431");
  EXPECT_EQ(md["drivername"], "e9a9b1e58aa8");

  driver::SchemaRequest schema;
  schema.set_request("q1");
  EXPECT_EQ(mgr_->Send("SchemaStream", schema), true);
  EXPECT_EQ(Envelope("q1"), R"({"code":200,"error":"","result":"\u003cschema\u003e"})");

  driver::RunRequest run;
  run.set_request("q2");
  run.set_tableid("t1");
  run.set_id("dev1");
  run.set_serialno("sn1");
  run.set_command(R"({"a":1})");
  EXPECT_TRUE(mgr_->Send("RunStream", run));
  EXPECT_EQ(Envelope("q2"), R"({"code":200,"error":"","result":{"id":"dev1","serialNo":"sn1"}})");

  run.set_request("q3");
  run.set_command("fail");
  EXPECT_TRUE(mgr_->Send("RunStream", run));
  EXPECT_EQ(Envelope("q3"), R"({"code":400,"error":"设备不在线","result":null})");

  run.set_request("q4");
  run.set_command("");  // an empty body reaches the driver as it is
  EXPECT_EQ(Ask("WriteTagStream", run, "q4").Find("result")->AsBool(), true);

  driver::BatchRunRequest batch;
  batch.set_request("q5");
  batch.set_tableid("t2");
  batch.add_id("a");
  batch.add_id("b");
  EXPECT_EQ(Ask("BatchRunStream", batch, "q5").Find("result")->AsDouble(), 2);

  driver::Debug dbg;
  dbg.set_request("q6");
  dbg.set_data("xyz");
  EXPECT_EQ(Ask("DebugStream", dbg, "q6").Find("result")->AsDouble(), 3);

  // Every result goes back on its own stream with the request's id.
  for (const auto& [id, method] : std::vector<std::pair<std::string, std::string>>{{"q1", "SchemaStream"},
                                                                                   {"q2", "RunStream"},
                                                                                   {"q4", "WriteTagStream"},
                                                                                   {"q5", "BatchRunStream"},
                                                                                   {"q6", "DebugStream"}}) {
    EXPECT_EQ(mgr_->WaitResult(id, 1s)->method, method);
  }

  ASSERT_TRUE(cli_->WaitHandlers(5s));
  struct Want {
    std::string op, module, table, tableData, arg;
  };
  std::vector<Want> want = {{"Schema", "Schema", "", "", ""},           {"Run", "执行指令", "t1", "dev1", R"({"a":1})"},
                            {"Run", "执行指令", "t1", "dev1", "fail"},  {"WriteTag", "写数据点", "t1", "dev1", ""},
                            {"BatchRun", "批量执行指令", "t2", "", ""}, {"Debug", "调试", "", "", "xyz"}};
  auto calls = drv_.Calls();
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].op);
    EXPECT_EQ(calls[i].op, want[i].op);
    EXPECT_EQ(calls[i].module, want[i].module);
    EXPECT_EQ(calls[i].group, "g1");
    EXPECT_EQ(calls[i].table, want[i].table);
    EXPECT_EQ(calls[i].tableData, want[i].tableData);
    EXPECT_EQ(calls[i].arg, want[i].arg);
    EXPECT_GT(calls[i].deadlineLeft, 4s);
    EXPECT_LE(calls[i].deadlineLeft, 5s);
  }
  EXPECT_EQ(calls[4].ids, (std::vector<std::string>{"a", "b"}));
}

TEST_F(LinkTest, HttpProxyHeadersAreDecodedOrRefused) {
  Linked();
  struct Case {
    std::string headers;
    bool called;
    std::string errorPrefix;
  };
  std::vector<Case> cases = {
      {R"({"Content-Type":["application/json"],"X-A":["1","2"]})", true, ""},
      {"", true, ""},
      {R"({"Content-Type":"application/json"})", false, "httpProxy流错误:"},
      {"not json", false, "httpProxy流错误:"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].headers);
    size_t before = drv_.Count("HttpProxy");
    driver::HttpProxyRequest req;
    req.set_request("h" + std::to_string(i));
    req.set_type("POST");
    req.set_headers(cases[i].headers);
    req.set_data("body");
    Value env = Ask("HttpProxyStream", req, req.request());
    ASSERT_TRUE(cli_->WaitHandlers(5s));
    EXPECT_EQ(drv_.Count("HttpProxy"), before + (cases[i].called ? 1 : 0));
    if (cases[i].called) {
      EXPECT_EQ(env.Find("code")->AsDouble(), 200);
      EXPECT_EQ(env.Find("result")->AsString(), "proxied");
    } else {
      EXPECT_EQ(env.Find("code")->AsDouble(), 400);
      EXPECT_EQ(env.Find("error")->AsString().rfind(cases[i].errorPrefix, 0), 0u) << env.Find("error")->AsString();
      EXPECT_TRUE(env.Find("result")->IsNull());
    }
  }
  auto calls = drv_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].module, "Http代理");
  EXPECT_EQ(calls[0].arg, "POST:body");
  EXPECT_EQ(calls[0].headers, (contract::HeaderMap{{"Content-Type", {"application/json"}}, {"X-A", {"1", "2"}}}));
  EXPECT_TRUE(calls[1].headers.empty());
}

TEST_F(LinkTest, StartPreparationFillsCachesGroupAndLevelAndKeepsThemOnUnreadableConfig) {
  Linked();
  logger::SetLevel(logger::kInfoLevel);
  const std::string config =
      R"({"id":"i1","DEBUG":true,"groupId":"g2","extra":[1],"tables":[{"id":"A","devices":[{"id":"dev1"}]},)"
      R"({"id":"B","devices":[{"id":"dev1"},{"id":"dev2"}]}]})";
  driver::StartRequest start;
  start.set_request("s1");
  start.set_config(config);
  EXPECT_EQ(mgr_->Send("StartStream", start), true);
  EXPECT_EQ(Envelope("s1"), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(cli_->WaitHandlers(5s));

  auto calls = drv_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arg, config);  // as received, not re-encoded
  EXPECT_TRUE(calls[0].debugEnabled);
  EXPECT_EQ(calls[0].module, "启动驱动");
  EXPECT_EQ(calls[0].group, "g2");
  EXPECT_EQ(cfg_.GroupID(), "g2");
  auto snap = cache_.Snapshot();
  EXPECT_EQ(snap->cacheConfig.at("dev1"), "B");
  EXPECT_EQ(snap->cacheConfig.at("dev2"), "B");
  EXPECT_EQ(snap->cacheConfigNum.at("dev1"), (std::set<std::string>{"A", "B"}));

  // Unreadable configurations: 400 with the decoder's text; nothing else changes.
  for (std::string bad : {std::string("not json"), std::string(R"({"debug":"yes","groupId":"g3"})"),
                          std::string(R"({"tables":[{"id":"C","devices":[{"id":5}]}]})")}) {
    SCOPED_TRACE(bad);
    start.set_request("bad" + std::to_string(bad.size()));
    start.set_config(bad);
    Value env = Ask("StartStream", start, start.request());
    EXPECT_EQ(env.Find("code")->AsDouble(), 400);
    EXPECT_FALSE(env.Find("error")->AsString().empty());
    EXPECT_TRUE(env.Find("result")->IsNull());
  }
  EXPECT_EQ(drv_.Count("Start"), 1u);
  EXPECT_EQ(cfg_.GroupID(), "g2");
  EXPECT_EQ(cache_.Snapshot(), snap);

  // debug false sets info; absent leaves the level alone.
  start.set_request("s2");
  start.set_config(R"({"debug":false})");
  Ask("StartStream", start, "s2");
  EXPECT_FALSE(logger::IsLevelEnabled(logger::kDebugLevel));
  logger::SetLevel(logger::kDebugLevel);
  start.set_request("s3");
  start.set_config(R"({"tables":[]})");
  Ask("StartStream", start, "s3");
  EXPECT_TRUE(logger::IsLevelEnabled(logger::kDebugLevel));
  EXPECT_TRUE(cache_.Snapshot()->cacheConfig.empty());
}

TEST_F(LinkTest, ConcurrentHandlersAnswerInTheOrderTheyFinish) {
  Linked();
  driver::RunRequest slow;
  slow.set_request("slow");
  slow.set_command("slow");
  driver::RunRequest fast;
  fast.set_request("fast");
  fast.set_command("fast");
  ASSERT_TRUE(mgr_->Send("RunStream", slow));
  ASSERT_TRUE(mgr_->Send("RunStream", fast));
  ASSERT_TRUE(mgr_->WaitResult("fast", 5s));
  drv_.EndSlowRuns();
  ASSERT_TRUE(mgr_->WaitResult("slow", 5s));
  auto results = mgr_->Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].request, "fast");
  EXPECT_EQ(results[1].request, "slow");

  // Two start requests in quick succession: both Start calls run, each answered with its own id.
  driver::StartRequest a;
  a.set_request("start-a");
  a.set_config(R"({"id":"slow","tables":[{"id":"A","devices":[{"id":"d"}]}]})");
  driver::StartRequest b;
  b.set_request("start-b");
  b.set_config(R"({"id":"fast","tables":[{"id":"B","devices":[{"id":"d"}]}]})");
  ASSERT_TRUE(mgr_->Send("StartStream", a));
  ASSERT_TRUE(mgr_->Send("StartStream", b));
  EXPECT_EQ(Envelope("start-a"), R"({"code":200,"error":"","result":null})");
  EXPECT_EQ(Envelope("start-b"), R"({"code":200,"error":"","result":null})");
  EXPECT_EQ(drv_.Count("Start"), 2u);
  EXPECT_EQ(cache_.Snapshot()->cacheConfig.at("d"), "B");
}

// Starts sent back to back run one at a time in the order they were sent, so the last one sent is the
// one that stays; each that a later one has overtaken is told so by its context (the driver then
// ends what that start is still compiling).
TEST_F(LinkTest, StartsRunOneAtATimeInArrivalOrderAndALaterOneCancelsTheEarlier) {
  Linked();
  constexpr int kStarts = 12;
  for (int i = 0; i < kStarts; ++i) {
    driver::StartRequest s;
    s.set_request("s" + std::to_string(i));
    s.set_config(fmt::format(R"({{"id":"{}","tables":[]}})", i == 0 ? "slow" : std::to_string(i)));
    ASSERT_TRUE(mgr_->Send("StartStream", s));
  }
  for (int i = 0; i < kStarts; ++i)
    EXPECT_EQ(Envelope("s" + std::to_string(i)), R"({"code":200,"error":"","result":null})");
  ASSERT_TRUE(cli_->WaitHandlers(5s));
  auto calls = drv_.Calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kStarts));
  for (int i = 0; i < kStarts; ++i)
    EXPECT_EQ(calls[i].arg, fmt::format(R"({{"id":"{}","tables":[]}})", i == 0 ? "slow" : std::to_string(i)));
  EXPECT_EQ(drv_.MaxStartsRunning(), 1);
  EXPECT_TRUE(calls.front().cancelled);  // the others arrived while it ran
  EXPECT_FALSE(calls.back().cancelled);
}

// Without a thread to spare for a request, it is handled on its stream's own thread: every request
// is answered, starts and commands alike.
TEST_F(LinkTest, RequestsAreAnsweredWhenNoThreadCanBeMade) {
  Linked();
  cli_->FailThreadsForTest(true);
  for (int i = 0; i < 20; ++i) {
    driver::RunRequest run;
    run.set_request("r" + std::to_string(i));
    run.set_command(i == 0 ? "slow" : "fast");
    ASSERT_TRUE(mgr_->Send("RunStream", run));
  }
  // The slow one holds its stream's thread while the others arrive behind it.
  ASSERT_TRUE(Eventually([&] { return drv_.Count("Run") >= 1; }));
  drv_.EndSlowRuns();
  driver::StartRequest start;
  start.set_request("s1");
  start.set_config(R"({"id":"x","tables":[]})");
  ASSERT_TRUE(mgr_->Send("StartStream", start));
  EXPECT_EQ(Envelope("s1"), R"({"code":200,"error":"","result":null})");
  for (int i = 0; i < 20; ++i) EXPECT_NE(Envelope("r" + std::to_string(i)), "") << i;
  EXPECT_FALSE(Logged("请求处理线程创建失败: ").empty());
  cli_->FailThreadsForTest(false);
}

TEST_F(LinkTest, AStreamClosedByTheManagerIsReopened) {
  Linked();
  mgr_->CloseStreams("RunStream");
  ASSERT_TRUE(Eventually([&] { return Contains(EventsSince(since_), "执行指令: stream创建错误"); }));
  ASSERT_TRUE(mgr_->WaitStream("RunStream", 5s));
  ASSERT_TRUE(Eventually([&] { return cli_->StreamCountForTest() == 7; }));
  driver::RunRequest run;
  run.set_request("after");
  // The closed stream may still be listed for a moment: send until the new one takes the request.
  ASSERT_TRUE(Eventually([&] { return mgr_->Send("RunStream", run); }));
  auto r = mgr_->WaitResult("after", 5s);
  ASSERT_TRUE(r.has_value());
  Value envelope = ParseJson(r->envelope);
  const Value* code = envelope.Find("code");
  ASSERT_NE(code, nullptr) << r->envelope;
  EXPECT_EQ(code->AsDouble(), 200);
}

TEST_F(LinkTest, AnUndecodableMessageReopensThatStreamAlone) {
  // The stream check comes late (4 s), so only the stream's own handling can recover in time.
  cfg_.DriverGrpc.Health.Retry = 100;
  sim::Manager::Options o;
  o.holdStreams = true;  // the manager never ends a call by itself
  Serve(o);
  Link();
  ASSERT_TRUE(mgr_->WaitStreams(7, 5s));
  ASSERT_TRUE(Eventually([&] { return cli_->StreamCountForTest() == 7; }));
  driver::RunRequest garbage;
  garbage.set_request("\xff\xfe\xfd\xfc");  // not UTF-8: a proto3 text field the driver cannot decode
  ASSERT_TRUE(mgr_->Send("RunStream", garbage));
  ASSERT_TRUE(Eventually([&] { return !Logged("执行指令: stream创建错误").empty(); }, 3s));
  auto failed = Logged("执行指令: stream创建错误");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].Find("detail")->AsString().find("unmarshal"), std::string::npos);
  // Reopened alone: the run stream opens a second time, no other stream was touched.
  ASSERT_TRUE(
      Eventually([&] { return Logged("执行指令: 启动stream").size() == 2 && cli_->StreamCountForTest() == 7; }, 3s));
  driver::RunRequest run;
  run.set_request("after");
  run.set_command("ok");
  ASSERT_TRUE(Eventually([&] { return mgr_->Send("RunStream", run) && mgr_->WaitResult("after", 200ms); }));
  EXPECT_EQ(Logged("schema: 启动stream").size(), 1u);
  EXPECT_TRUE(Logged("健康检查: 找到流数量不匹配").empty());
}

// The largest pause (2^63-1 ns) between attempts with the manager down is a pause of a century, not
// a busy loop nor one that wraps round to a short one; a stop still ends it at once.
TEST_F(LinkTest, TheLargestWaitTimePausesWithTheManagerDown) {
  {
    sim::Manager probe;
    sim::Server s(probe, "127.0.0.1:0");
    cfg_.DriverGrpc.Port = s.port();
  }  // the port is free again: nobody listens
  cfg_.DriverGrpc.Health.RequestTime = 50ms;
  cfg_.DriverGrpc.WaitTime = std::chrono::nanoseconds::max();
  auto clock = std::make_shared<testsupport::ManualClock>();
  Link(clock);
  ASSERT_TRUE(Eventually([&] { return !Logged("健康检查: 健康检查第 1 次错误").empty(); }));
  // The health check and the seven streams, each in its pause after a failure.
  ASSERT_TRUE(clock->waitSleepers(8));
  const size_t records = logs_->Records().size();
  clock->advance(std::chrono::hours(24 * 365 * 99));
  EXPECT_EQ(clock->sleepers(), 8) << "a pause ended before its century";
  EXPECT_TRUE(Logged("健康检查: 健康检查第 2 次错误").empty());
  EXPECT_LT(logs_->Records().size(), records + 40);
  const auto t0 = std::chrono::steady_clock::now();
  cli_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// A port outside 0-65535 is refused at the dial (the resolver would take it modulo 65536).
TEST_F(LinkTest, APortOutOfRangeIsRefusedAtTheDial) {
  cfg_.DriverGrpc.Port = 70000;
  Link();
  EXPECT_TRUE(Eventually([&] { return !Logged("grpc.Dial error: dial tcp: address 70000: invalid port").empty(); }));
  EXPECT_FALSE(Contains(EventsSince(since_), "连接driver: "));
}

TEST_F(LinkTest, ManagerDownGivesFourNumberedHealthFailuresThenARebuild) {
  {
    sim::Manager probe;
    sim::Server s(probe, "127.0.0.1:0");
    cfg_.DriverGrpc.Port = s.port();
  }  // the port is free again: nobody listens
  cfg_.DriverGrpc.Health.RequestTime = 100ms;
  Link();
  auto fourth = [&] {
    auto ev = EventsSince(since_);
    auto it =
        std::find_if(ev.begin(), ev.end(), [](auto& s) { return s.rfind("健康检查: 健康检查第 4 次错误", 0) == 0; });
    return it != ev.end() &&
           std::find_if(it, ev.end(), [](auto& s) { return s.rfind("连接driver", 0) == 0; }) != ev.end();
  };
  ASSERT_TRUE(Eventually(fourth));
  std::vector<std::string> failures;
  for (const auto& e : EventsSince(since_)) {
    if (e.rfind("健康检查: 健康检查第", 0) == 0) failures.push_back(e.substr(0, e.find(" 次错误")));
  }
  ASSERT_GE(failures.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(failures[i], "健康检查: 健康检查第 " + std::to_string(i + 1));
  EXPECT_FALSE(Contains(EventsSince(since_), "grpc.Dial error"));
  EXPECT_EQ(cli_->StreamCountForTest(), 0);
  auto lines = Logged("健康检查: 健康检查第 1 次错误");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].Find("level")->AsString(), "ERROR");
  EXPECT_EQ(lines[0].Find("module")->AsString(), "健康检查");
  EXPECT_EQ(lines[0].Find("group")->AsString(), "g1");
  EXPECT_EQ(lines[0].Find("detail")->AsString().rfind("rpc error: code = Unavailable", 0), 0u);
  // The health check's and the streams' errors name the manager they could not reach.
  const std::string peer = "127.0.0.1:" + std::to_string(cfg_.DriverGrpc.Port) + ": ";
  EXPECT_EQ(lines[0].Find("detail")->AsString().rfind("rpc error: code = Unavailable desc = " + peer, 0), 0u)
      << lines[0].Find("detail")->AsString();
  auto streams = Logged("schema: stream创建错误");
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams[0].Find("detail")->AsString().rfind("rpc error: code = Unavailable desc = " + peer, 0), 0u)
      << streams[0].Find("detail")->AsString();
}

TEST_F(LinkTest, HealthAnswersDecideWhetherTheLinkIsRebuilt) {
  // SERVICE_UNKNOWN gives up at once; NOT_SERVING keeps the link; SERVING reports the listed errors.
  Serve({driver::HealthCheckResponse::SERVICE_UNKNOWN, {}, {}});
  Link();
  // The first connect event is the normal start, so at least two are needed to prove a rebuild.
  ASSERT_TRUE(Eventually([&] {
    auto ev = EventsSince(since_);
    return std::count_if(ev.begin(), ev.end(), [](auto& s) { return s.rfind("连接driver", 0) == 0; }) >= 2;
  }));
  EXPECT_TRUE(Contains(EventsSince(since_), "健康检查: 服务端未找到本驱动服务"));

  mgr_->SetHealth(driver::HealthCheckResponse::NOT_SERVING);
  // A SERVICE_UNKNOWN answered just before the switch may still rebuild the link once: the mark is
  // taken only after health checks have been answered NOT_SERVING on the link that stays.
  int calls = mgr_->HealthCalls();
  ASSERT_TRUE(Eventually([&] { return mgr_->HealthCalls() >= calls + 2; }));
  ASSERT_TRUE(mgr_->WaitStreams(7, 5s));
  auto mark = std::chrono::system_clock::now();
  calls = mgr_->HealthCalls();
  // Six more answers are twice the 3 retries. If NOT_SERVING counted as a failure, the link would
  // have been rebuilt by then.
  ASSERT_TRUE(Eventually([&] { return mgr_->HealthCalls() >= calls + 6; }));
  EXPECT_FALSE(Contains(EventsSince(mark), "连接driver"));

  driver::Error e;
  e.set_code(driver::Error::Run);
  e.set_message("脚本错误");
  mgr_->SetHealth(driver::HealthCheckResponse::SERVING, {e});
  ASSERT_TRUE(Eventually([&] { return Contains(EventsSince(mark), "健康检查: code=Run,错误=脚本错误"); }));
  // The mark is still the one taken before SERVING was set, so neither answer may have led to a
  // reconnect.
  EXPECT_FALSE(Contains(EventsSince(mark), "连接driver"));
}

TEST_F(LinkTest, AManagerWithSixStreamMethodsIsTornDownAtTheStreamCheck) {
  Serve({driver::HealthCheckResponse::SERVING, {"HttpProxyStream"}, {}});
  // One retry brings the stream check forward to about 40 ms, one wait.
  cfg_.DriverGrpc.Health.Retry = 1;
  Link();
  ASSERT_TRUE(Eventually([&] { return Contains(EventsSince(since_), "健康检查: 找到流数量不匹配,应为=7,实际为=6"); }));
  EXPECT_TRUE(Contains(EventsSince(since_), "httpProxy: stream创建错误: rpc error: code = Unimplemented"));
  // The second connect event shows that the mismatch tears down the whole link, not just the
  // missing stream.
  ASSERT_TRUE(Eventually([&] {
    auto ev = EventsSince(since_);
    return std::count_if(ev.begin(), ev.end(), [](auto& s) { return s.rfind("连接driver", 0) == 0; }) >= 2;
  }));
}

TEST_F(LinkTest, AStreamCheckBeyondTheClocksRangeNeverComes) {
  // The wait times the retries is past the clock's range: the check must not wrap round to every cycle.
  Serve({driver::HealthCheckResponse::SERVING, {"HttpProxyStream"}, {}});
  cfg_.DriverGrpc.Health.Retry = std::numeric_limits<int64_t>::max();
  auto clock = std::make_shared<testsupport::ManualClock>();
  Link(clock);
  ASSERT_TRUE(Eventually([&] { return Contains(EventsSince(since_), "httpProxy: stream创建错误"); }));
  const int calls = mgr_->HealthCalls();
  ASSERT_TRUE(Eventually([&] {  // ten health-check cycles, time moving a pause at a time
    clock->advance(cfg_.DriverGrpc.WaitTime);
    return mgr_->HealthCalls() >= calls + 10;
  }));
  EXPECT_FALSE(Contains(EventsSince(since_), "健康检查: 找到流数量不匹配"));
}

TEST_F(LinkTest, MessagesAboveTheLimitFailTheStream) {
  cfg_.DriverGrpc.Limit = 1;
  Linked();
  driver::Debug dbg;
  dbg.set_request("fits");
  dbg.set_data(std::string(1048576 - 16, 'x'));  // whole message just under 1 MiB
  ASSERT_LE(dbg.ByteSizeLong(), 1048576u);
  EXPECT_EQ(Ask("DebugStream", dbg, "fits").Find("result")->AsDouble(), 1048576 - 16);

  dbg.set_request("big");
  dbg.set_data(std::string(1048576 + 1, 'x'));
  EXPECT_TRUE(mgr_->Send("DebugStream", dbg));
  ASSERT_TRUE(Eventually(
      [&] { return Contains(EventsSince(since_), "调试: stream创建错误: rpc error: code = ResourceExhausted"); }));
  EXPECT_FALSE(mgr_->WaitResult("big", 100ms).has_value());
  EXPECT_EQ(drv_.Count("Debug"), 1u);
}

TEST_F(LinkTest, RecordCallsCheckTheirArgumentsAndReadTheAnswer) {
  sim::Manager::Options o;
  o.records = ParseJson(R"({"t1/dev1":{"name":"pump","n":3},"dev2":{"name":"fan"}})");
  Serve(o);
  common::Context ctx;
  Value target;
  // Before the first connection nothing is sent.
  managerlink::LinkClient early(cfg_, app_, drv_, cache_);
  EXPECT_TRUE(early.Event(ctx, contract::Event{"t", "d", "e", 1, Value()}));
  EXPECT_TRUE(early.FindDevice(ctx, "t1", "dev1", target));

  Link();
  ASSERT_TRUE(mgr_->WaitStreams(7, 5s));
  EXPECT_EQ(cli_->Event(ctx, contract::Event{"t", "d", "", 1, Value()}).Text(), "表、设备或事件ID为空");
  EXPECT_EQ(cli_->Log(ctx, contract::Log{"", "ok", 1, ""}).Text(), "流水号为空");
  EXPECT_EQ(cli_->UpdateTableData(ctx, contract::TableData{"t", "", {}}, target).Text(), "表或记录id为空");
  EXPECT_EQ(cli_->FindDevice(ctx, "t", "", target).Text(), "设备ID为空");
  EXPECT_TRUE(mgr_->Calls().empty());

  EXPECT_FALSE(cli_->Event(ctx, contract::Event{"t1", "dev1", "ev<1>", 7, Value(common::Map{{"k", Value(1.5)}})}));
  EXPECT_FALSE(cli_->Log(ctx, contract::Log{"sn1", "success", 8, "完成"}));
  common::Value updated;
  EXPECT_FALSE(cli_->UpdateTableData(ctx, contract::TableData{"t1", "dev1", {{"a", Value("b")}}}, updated));
  EXPECT_TRUE(updated.IsMap());
  EXPECT_FALSE(cli_->FindDevice(ctx, "t1", "dev1", target));
  EXPECT_EQ(target.Find("name")->AsString(), "pump");
  EXPECT_EQ(target.Find("n")->GetKind(), Value::Kind::Float64);
  EXPECT_FALSE(cli_->FindDevice(ctx, "", "dev2", target));
  EXPECT_EQ(target.Find("name")->AsString(), "fan");
  EXPECT_EQ(cli_->FindDevice(ctx, "t9", "nobody", target).Text(), "记录不存在");

  auto calls = mgr_->Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].method, "Event");
  EXPECT_EQ(calls[0].project, "p1");
  EXPECT_EQ(calls[0].data, R"({"table":"t1","id":"dev1","eventId":"ev\u003c1\u003e","time":7,"data":{"k":1.5}})");
  EXPECT_EQ(calls[1].data, R"({"serialNo":"sn1","status":"success","time":8,"desc":"完成"})");
  EXPECT_EQ(calls[2].data, R"({"table":"t1","id":"dev1","data":{"a":"b"}})");
  EXPECT_EQ(calls[3].data, "t1/dev1");

  // The answer's info is the error, verbatim; an empty or unreadable result fails the read.
  driver::Response no;
  no.set_info("50% 失败 %d");
  mgr_->SetReply("CommandLog", no);
  EXPECT_EQ(cli_->Log(ctx, contract::Log{"sn2", "", 0, ""}).Text(), "50% 失败 %d");
  driver::Response empty;
  empty.set_status(true);
  mgr_->SetReply("UpdateTableData", empty);
  EXPECT_TRUE(cli_->UpdateTableData(ctx, contract::TableData{"t1", "dev1", {}}, updated));
  driver::Response junk;
  junk.set_status(true);
  junk.set_result("{oops");
  mgr_->SetReply("FindTableData", junk);
  EXPECT_EQ(cli_->FindDevice(ctx, "t1", "dev1", target).Text().rfind("解析请求结果错误: ", 0), 0u);

  // The caller's deadline and cancellation govern the call.
  EXPECT_EQ(cli_->RunLog(ctx.WithTimeout(-1ms), contract::Log{"sn3", "", 0, ""}).Text(), "context deadline exceeded");
}

TEST_F(LinkTest, StopClosesEveryStream) {
  Linked();
  // TearDown calls Stop again on the same client, so a second Stop has to be harmless.
  cli_->Stop();
  EXPECT_TRUE(mgr_->WaitStreams(0, 5s));
  EXPECT_EQ(cli_->StreamCountForTest(), 0);
  EXPECT_TRUE(Contains(EventsSince(since_), "健康检查: 停止"));
}

}  // namespace

namespace {

// The simulator tool drives a linked client from a script and prints what comes back.
TEST_F(LinkTest, SimulatorToolDrivesTheLinkFromAScript) {
  const char* bin = std::getenv("WSDRIVER_BIN");
  if (bin == nullptr) GTEST_SKIP() << "WSDRIVER_BIN not set";
  std::string dir = ::testing::TempDir();
  auto write = [&](const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return path;
  };
  std::string start = write("sim_start.json", R"({"tables":[{"id":"t1","devices":[{"id":"dev1"}]}]})");
  std::string records = write("sim_records.json", R"({"t1/dev1":{"name":"pump"}})");
  std::string script = write("sim_script.txt",
                             "wait streams 7\n"
                             "# comment\n"
                             "schema\n"
                             "run t1 dev1 - {\"cmd\": \"on\"}\n"
                             "proxy GET {\"A\":[\"1\"]} hello world\n"
                             "sleep 400\n"
                             "quit\n");
  std::string cmd = std::string(bin) + "/wsdriver-sim --listen 127.0.0.1:0 --start " + start + " --records " + records +
                    " --script " + script;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[65536];
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  Value listening = ParseJson(buf);
  std::string addr = listening.Find("address")->AsString();
  cfg_.DriverGrpc.Port = std::stoi(addr.substr(addr.rfind(':') + 1));
  Link();
  std::thread lookup([&] {
    std::this_thread::sleep_for(200ms);
    Value target;
    EXPECT_FALSE(cli_->FindDevice(common::Context(), "t1", "dev1", target));
  });
  std::vector<Value> lines;
  std::string out;
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    out += buf;
    lines.push_back(ParseJson(buf));
  }
  SCOPED_TRACE(out);
  lookup.join();
  EXPECT_EQ(pclose(p), 0);

  std::map<std::string, Value> envelopes;
  int opened = 0, finds = 0;
  for (const auto& l : lines) {
    std::string type = l.Find("type")->AsString();
    if (type == "result") envelopes[l.Find("stream")->AsString()] = *l.Find("envelope");
    if (type == "stream" && l.Find("state")->AsString() == "open") {
      ++opened;
      EXPECT_EQ(l.Find("metadata")->Find("drivername")->AsString(), "驱动");
    }
    if (type == "findTableData") {
      ++finds;
      EXPECT_TRUE(l.Find("found")->AsBool());
    }
  }
  EXPECT_EQ(opened, 7);
  EXPECT_EQ(finds, 1);
  ASSERT_EQ(envelopes.count("StartStream"), 1u);
  EXPECT_EQ(envelopes["StartStream"].Find("code")->AsInt64(), 200);
  EXPECT_EQ(envelopes["SchemaStream"].Find("result")->AsString(), "<schema>");
  ASSERT_TRUE(envelopes["RunStream"].Find("result")->IsMap());
  EXPECT_EQ(envelopes["RunStream"].Find("result")->Find("serialNo")->AsString(), "sn-1");
  EXPECT_EQ(envelopes["HttpProxyStream"].Find("result")->AsString(), "proxied");
  ASSERT_TRUE(cli_->WaitHandlers(5s));
  for (const auto& c : drv_.Calls()) {
    if (c.op == "Run") {
      EXPECT_EQ(c.arg, R"({"cmd": "on"})");
    }
    if (c.op == "HttpProxy") {
      EXPECT_EQ(c.arg, "GET:hello world");
      EXPECT_EQ(c.headers, (contract::HeaderMap{{"A", {"1"}}}));
    }
  }
}

}  // namespace
