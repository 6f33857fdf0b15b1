// The seven request streams: one task per stream kind that opens its stream, reads requests and runs
// one handler task per request; answers go back on the same stream inside a GrpcResult envelope.
#include <fmt/format.h>

#include "common/json.h"
#include "common/trace_ring.h"
#include "link/internal/helpers.h"
#include "link/internal/link_client.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace managerlink {

using common::TraceRing;
using Stub = driver::DriverService::Stub;

namespace {

GrpcResult fromResult(const common::Result<common::Value>& r) {
  if (r.err) return GrpcResult{400, r.err.Text(), common::Value()};
  return GrpcResult{200, "", r.value};
}

contract::Command toCommand(const driver::RunRequest& r) {
  contract::Command c;
  c.Table = r.tableid();
  c.Id = r.id();
  c.SerialNo = r.serialno();
  c.Command.assign(r.command().begin(), r.command().end());
  return c;
}

struct SchemaK {
  using Req = driver::SchemaRequest;
  using Res = driver::SchemaResult;
  static constexpr const char* label = "schema";
  static constexpr const char* module = "Schema";
  static constexpr const char* kind = "Schema";
  static constexpr const char* sendErr = "schema: 配置返回到驱动管理错误";
  static auto Open(Stub& s, grpc::ClientContext* cc) { return s.SchemaStream(cc); }
  static Context Fields(const Context& c, const Req&) { return c; }
  static std::string Table(const Req&) { return {}; }
  static GrpcResult Call(contract::Driver& d, contract::App& a, const Context& ctx, const Req&) {
    auto r = d.Schema(ctx, a);
    if (r.err) return GrpcResult{400, r.err.Text(), common::Value()};
    return GrpcResult{200, "", common::Value(std::move(r.value))};
  }
  static void Fill(Res& res, std::string env) { res.set_message(std::move(env)); }
};

struct StartK {
  using Req = driver::StartRequest;
  using Res = driver::StartResult;
  static constexpr const char* label = "start";
  static constexpr const char* module = "启动驱动";
  static constexpr const char* kind = "Start";
  static constexpr const char* sendErr = "start: 启动驱动结果返回到驱动管理错误";
  static auto Open(Stub& s, grpc::ClientContext* cc) { return s.StartStream(cc); }
  static Context Fields(const Context& c, const Req&) { return c; }
  static std::string Table(const Req&) { return {}; }
  static GrpcResult Call(contract::Driver& d, contract::App& a, const Context& ctx, const Req& r) {
    if (common::Error e = d.Start(ctx, a, r.config())) return GrpcResult{400, e.Text(), common::Value()};
    metrics::Global().Process().started.store(true);
    return GrpcResult{200, "", common::Value()};
  }
  static void Fill(Res& res, std::string env) { res.set_message(std::move(env)); }
};

struct RunK {
  using Req = driver::RunRequest;
  using Res = driver::RunResult;
  static constexpr const char* label = "执行指令";
  static constexpr const char* module = "执行指令";
  static constexpr const char* kind = "Run";
  static constexpr const char* sendErr = "执行指令: 执行指令结果返回到驱动管理错误";
  static auto Open(Stub& s, grpc::ClientContext* cc) { return s.RunStream(cc); }
  static Context Fields(const Context& c, const Req& r) {
    return logger::NewTableDataContext(logger::NewTableContext(c, r.tableid()), r.id());
  }
  static std::string Table(const Req& r) { return r.tableid(); }
  static GrpcResult Call(contract::Driver& d, contract::App& a, const Context& ctx, const Req& r) {
    return fromResult(d.Run(ctx, a, toCommand(r)));
  }
  static void Fill(Res& res, std::string env) { res.set_message(std::move(env)); }
};

// Request, reply, Fields, Table and Fill come from RunK. The members repeated here hide the base's
// because StreamRunner names them through K; one left out would compile and be RunK's, so without
// Open the run stream would be opened twice.
struct WriteTagK : RunK {
  static constexpr const char* label = "写数据点";
  static constexpr const char* module = "写数据点";
  static constexpr const char* kind = "WriteTag";
  static constexpr const char* sendErr = "写数据点: 写数据点执行结果返回到驱动管理错误";
  static auto Open(Stub& s, grpc::ClientContext* cc) { return s.WriteTagStream(cc); }
  static GrpcResult Call(contract::Driver& d, contract::App& a, const Context& ctx, const Req& r) {
    return fromResult(d.WriteTag(ctx, a, toCommand(r)));
  }
};

struct BatchRunK {
  using Req = driver::BatchRunRequest;
  using Res = driver::BatchRunResult;
  static constexpr const char* label = "批量执行指令";
  static constexpr const char* module = "批量执行指令";
  static constexpr const char* kind = "BatchRun";
  static constexpr const char* sendErr = "批量执行指令: 批量执行指令结果返回到驱动管理错误";
  static auto Open(Stub& s, grpc::ClientContext* cc) { return s.BatchRunStream(cc); }
  static Context Fields(const Context& c, const Req& r) { return logger::NewTableContext(c, r.tableid()); }
  static std::string Table(const Req& r) { return r.tableid(); }
  static GrpcResult Call(contract::Driver& d, contract::App& a, const Context& ctx, const Req& r) {
    contract::BatchCommand c;
    c.Table = r.tableid();
    c.Ids.assign(r.id().begin(), r.id().end());
    c.SerialNo = r.serialno();
    c.Command.assign(r.command().begin(), r.command().end());
    return fromResult(d.BatchRun(ctx, a, c));
  }
  static void Fill(Res& res, std::string env) { res.set_message(std::move(env)); }
};

struct DebugK {
  using Req = driver::Debug;
  using Res = driver::Debug;
  static constexpr const char* label = "调试";
  static constexpr const char* module = "调试";
  static constexpr const char* kind = "Debug";
  static constexpr const char* sendErr = "调试: 调试结果返回到驱动管理错误";
  static auto Open(Stub& s, grpc::ClientContext* cc) { return s.DebugStream(cc); }
  static Context Fields(const Context& c, const Req&) { return c; }
  static std::string Table(const Req&) { return {}; }
  static GrpcResult Call(contract::Driver& d, contract::App& a, const Context& ctx, const Req& r) {
    return fromResult(d.Debug(ctx, a, r.data()));
  }
  static void Fill(Res& res, std::string env) { res.set_data(std::move(env)); }
};

struct HttpProxyK {
  using Req = driver::HttpProxyRequest;
  using Res = driver::HttpProxyResult;
  static constexpr const char* label = "httpProxy";
  static constexpr const char* module = "Http代理";
  static constexpr const char* kind = "HttpProxy";
  static constexpr const char* sendErr = "httpProxy: 请求结果返回到驱动管理错误";
  static auto Open(Stub& s, grpc::ClientContext* cc) { return s.HttpProxyStream(cc); }
  static Context Fields(const Context& c, const Req&) { return c; }
  static std::string Table(const Req&) { return {}; }
  static GrpcResult Call(contract::Driver& d, contract::App& a, const Context& ctx, const Req& r) {
    contract::HeaderMap headers;
    if (!r.headers().empty()) {
      if (common::Error e = common::json::Unmarshal(r.headers(), headers)) {
        return GrpcResult{400, fmt::format("httpProxy流错误:{}", e.Text()), common::Value()};
      }
    }
    return fromResult(d.HttpProxy(ctx, a, r.type(), headers, r.data()));
  }
  static void Fill(Res& res, std::string env) { res.set_data(std::move(env)); }
};

// Waits while the connection is being set up; a connection that is failing fails the opening at once.
common::Error waitReady(Conn& conn) {
  for (;;) {
    if (conn.closed()) return common::Error::New(kClosingText);
    grpc_connectivity_state s = conn.channel()->GetState(true);
    if (s == GRPC_CHANNEL_READY) return {};
    if (s == GRPC_CHANNEL_TRANSIENT_FAILURE)
      return common::Error::New(
          conn.ErrorText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection is in transient failure")));
    if (s == GRPC_CHANNEL_SHUTDOWN) return common::Error::New(kClosingText);
    conn.channel()->WaitForStateChange(s, std::chrono::system_clock::now() + std::chrono::milliseconds(50));
  }
}

}  // namespace

template <class K>
struct StreamRunner {
  using Req = typename K::Req;
  using Res = typename K::Res;

  // One opened stream; request handlers hold it to send their answers.
  struct Stream {
    // gRPC needs the context to outlive the call object. Being declared before rw, it is destroyed
    // after it.
    grpc::ClientContext cc;
    std::unique_ptr<grpc::ClientReaderWriter<Res, Req>> rw;
    std::mutex mu;  // serialises sends
    bool done = false;

    // gRPC allows one write at a time on a stream, hence the lock. A closed, unopened or broken
    // stream gives the error EOF, and the answer is not sent again.
    common::Error Send(const Res& m) {
      std::lock_guard lk(mu);
      if (done || !rw || !rw->Write(m)) return common::Error::New("EOF");
      return {};
    }
    // Ends the sending side once: the manager sees the stream end.
    void HalfClose() {
      // Taking mu lets a write in progress finish first. Both the callback given to addOpenStream
      // and the end of Run come here, and done makes the second call return before WritesDone.
      std::lock_guard lk(mu);
      if (done || !rw) return;
      done = true;
      rw->WritesDone();
    }
  };

  static void Task(LinkClient& c, Context life) {
    while (!life.Cancelled()) {
      Context sctx = c.withGroup(logger::NewModuleContext(life.WithoutCancel(), K::module));
      logger::WithContext(sctx).Infof("{}: 启动stream", K::label);
      common::Error e;
      try {
        e = Run(c, sctx);
      } catch (const std::exception& ex) {
        e = common::Error::New(ex.what());
      }
      if (e) {
        logger::WithContext(logger::NewErrorContext(sctx, e)).Errorf("{}: stream创建错误", K::label);
        TraceRing::Global().AddEvent("stream", fmt::format("{}: stream创建错误: {}", K::label, e.Text()),
                                     {.error = true});
      }
      SleepCtx(life, c.cfg_.DriverGrpc.WaitTime);
    }
    logger::WithContext(life).Infof("{}: 通过上下文关闭stream检查", K::label);
  }

  static common::Error Run(LinkClient& c, const Context& sctx) {
    std::shared_ptr<Conn> conn = c.conn();
    if (!conn) return common::Error::New(kNoConnText);
    auto st = std::make_shared<Stream>();
    st->cc.AddMetadata("serviceid", HexEncode(c.cfg_.ServiceID));
    st->cc.AddMetadata("projectid", HexEncode(c.cfg_.Project));
    st->cc.AddMetadata("driverid", HexEncode(c.cfg_.Driver.ID));
    st->cc.AddMetadata("drivername", HexEncode(c.cfg_.Driver.Name));
    // Not bound to the lifetime's cancellation: only closing the connection ends the stream.
    CallGuard guard(*conn, st->cc, Context());
    if (!guard.ok()) return common::Error::New(kClosingText);
    if (common::Error e = waitReady(*conn)) return e;
    st->rw = K::Open(*conn->stub(), &st->cc);

    logger::WithContext(sctx).Infof("{}: stream连接成功", K::label);
    TraceRing::Global().AddEvent("stream", fmt::format("{}: stream连接成功", K::label));
    c.streamCount_.fetch_add(1);
    const uint64_t open = c.addOpenStream([st] { st->HalfClose(); });
    metrics::Global().Process().streamsOpen.fetch_add(1);
    for (;;) {
      Req req;
      if (!st->rw->Read(&req)) break;
      Dispatch(c, st, std::move(req), sctx);
    }
    c.removeOpenStream(open);
    c.streamCount_.fetch_sub(1);
    metrics::Global().Process().streamsOpen.fetch_sub(1);
    st->HalfClose();
    bool stalled = false;
    grpc::Status status = FinishBounded(*st, stalled);
    TraceRing::Global().AddEvent("stream", fmt::format("{}: stream关闭", K::label));
    if (stalled && !conn->closed()) return common::Error::New(kUndecodableText);
    if (status.ok()) return common::Error::New("EOF");
    return common::Error::New(conn->ErrorText(status));
  }

  // A read fails at the end of the stream (the manager's status is there at once), when the
  // connection closes, or when a message cannot be decoded: then the call is still open on the
  // manager's side and its status may never come, so the call is cancelled after a short wait.
  static grpc::Status FinishBounded(Stream& st, bool& stalled) {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    // Finish blocks, so a second thread watches the time. Because the wait has a predicate, it
    // returns at once if Finish was done before the thread got going.
    std::thread guard([&] {
      std::unique_lock lk(m);
      if (!cv.wait_for(lk, kFinishWait, [&] { return finished; })) {
        stalled = true;
        st.cc.TryCancel();
      }
    });
    grpc::Status status = st.rw->Finish();
    {
      std::lock_guard lk(m);
      finished = true;
    }
    cv.notify_all();
    // The thread uses this function's locals, so it must end before the return. The join also
    // makes its write to stalled visible to the caller.
    guard.join();
    return status;
  }

  static void Dispatch(LinkClient& c, const std::shared_ptr<Stream>& st, Req req, const Context& sctx) {
    // Start requests are prepared on the reading thread, so the settings and cache of one are in
    // place before the next is read. The other kinds go straight to a handler.
    if constexpr (std::is_same_v<K, StartK>) {
      PrepareStart(c, st, std::move(req), sctx);
    } else {
      // The handler owns its request and a share of the stream but refers to c, which must outlive
      // it. Its context starts from an empty one, so it does not depend on the stream's context,
      // and its timeout counts from when the handler runs, not from when the request arrived.
      c.spawnHandler([&c, st, req = std::move(req)] {
        Context hctx = c.withGroup(logger::NewModuleContext(Context(), K::module));
        hctx = K::Fields(hctx, req).WithTimeout(c.cfg_.DriverGrpc.Timeout);
        Handle(c, st, req, hctx);
      });
    }
  }

  static void Handle(LinkClient& c, const std::shared_ptr<Stream>& st, const Req& req, const Context& hctx) {
    auto wall = std::chrono::system_clock::now();
    auto t0 = std::chrono::steady_clock::now();
    GrpcResult r;
    try {
      r = K::Call(c.driver_, c.app_, hctx, req);
    } catch (const std::exception& ex) {
      r = GrpcResult{400, ex.what(), common::Value()};
    } catch (...) {
      r = GrpcResult{400, "unknown exception", common::Value()};
    }
    Answer(st, req.request(), r, K::sendErr, hctx);
    TraceRing::Global().AddRequest(common::TraceRing::Request{
        wall, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0), K::kind,
        req.request(), K::Table(req), r.Code, r.Error});
  }

  static void Answer(const std::shared_ptr<Stream>& st, const std::string& id, const GrpcResult& r, const char* failMsg,
                     const Context& logCtx) {
    auto env = common::json::Marshal(r);
    if (env.err) env = common::json::Marshal(GrpcResult{400, env.err.Text(), common::Value()});
    Res res;
    res.set_request(id);
    K::Fill(res, std::move(env.value));
    if (common::Error e = st->Send(res)) {
      logger::WithContext(logger::NewErrorContext(logCtx, e)).Errorf("{}", failMsg);
    }
  }

  static void PrepareStart(LinkClient& c, const std::shared_ptr<Stream>& st, Req req, const Context& sctx) {
    Instance inst;
    contract::StartConfigCache::State state;
    if (common::Error e = ReadStartConfig(req.config(), inst, state)) {
      GrpcResult r{400, e.Text(), common::Value()};
      Answer(st, req.request(), r, "start: 解析配置的错误返回到驱动管理错误",
             logger::NewModuleContext(sctx, "启动驱动"));
      TraceRing::Global().AddRequest(
          common::TraceRing::Request{std::chrono::system_clock::now(), {}, K::kind, req.request(), {}, 400, e.Text()});
      return;
    }
    if (inst.Debug) logger::SetLevel(*inst.Debug ? logger::kDebugLevel : logger::kInfoLevel);
    if (!inst.GroupId.empty()) c.cfg_.SetGroupID(inst.GroupId);
    Context hctx = c.withGroup(logger::NewModuleContext(Context(), "启动驱动"));
    c.cache_.Replace(std::move(state));
    TraceRing::Global().AddEvent("start", fmt::format("start: 启动请求 {}", req.request()));
    // Starts are served in the order they arrive, and the last one sent is the one that runs: a start
    // still running (or waiting) when a later one arrives sees its context cancelled.
    c.queueStart([&c, st, req = std::move(req), hctx](std::stop_token superseded) {
      Handle(c, st, req, hctx.WithTimeout(c.cfg_.DriverGrpc.Timeout).WithCancel(std::move(superseded)));
    });
  }
};

// A device may be listed under several tables: cacheConfigNum collects them, cacheConfig keeps the
// last. With d1 under t1 and then t2, cacheConfigNum[d1] holds t1 and t2 while cacheConfig[d1] is
// t2. On a parse error state is left untouched.
common::Error ReadStartConfig(std::string_view config, Instance& inst, contract::StartConfigCache::State& state) {
  if (common::Error e = common::json::Unmarshal(config, inst)) return e;
  for (const auto& t : inst.Tables) {
    for (const auto& d : t.Devices) {
      state.cacheConfigNum[d.ID].insert(t.ID);
      state.cacheConfig[d.ID] = t.ID;
    }
  }
  return {};
}

// Starts one thread per stream kind and hands them to the caller, who must join or detach them,
// since destroying a joinable std::thread terminates the process. The threads use this client, so
// it must outlive them.
std::vector<std::thread> LinkClient::openStreams(const Context& ctx) {
  std::vector<std::thread> threads;
  auto add = [&](auto task) {
    threads.emplace_back([this, ctx, task] {
      try {
        task(*this, ctx);
      } catch (const std::exception& ex) {
        logger::WithContext(ctx).Errorf("stream: {}", ex.what());
      }
    });
  };
  add(&StreamRunner<SchemaK>::Task);
  add(&StreamRunner<StartK>::Task);
  add(&StreamRunner<RunK>::Task);
  add(&StreamRunner<WriteTagK>::Task);
  add(&StreamRunner<BatchRunK>::Task);
  add(&StreamRunner<DebugK>::Task);
  add(&StreamRunner<HttpProxyK>::Task);
  return threads;
}

}  // namespace managerlink
