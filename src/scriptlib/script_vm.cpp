// The script executor: one handler script in a runtime of its own, bound to its table's client.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "scriptlib/internal/script_vm_impl.h"

namespace scriptlib {

namespace {

// An empty handle, as left by a failed property read, counts as undefined.
bool isNullish(v8::Local<v8::Value> v) { return v.IsEmpty() || v->IsNullOrUndefined(); }

// The script-side send. The External holds the raw Impl pointer put there by SetClient; Impl owns
// the runtime the callback runs in. A C++ exception becomes a returned string, since it must not
// unwind through V8's frames.
void sendCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  try {
    auto* impl = static_cast<ScriptVM::Impl*>(info.Data().As<v8::External>()->Value());
    common::Context lc = logger::NewModuleContext(impl->loggerCtx, "发送数据");
    v8::Local<v8::Value> arg = info.Length() > 0 ? info[0] : v8::Local<v8::Value>(v8::Undefined(iso));
    info.GetReturnValue().Set(impl->send(lc, arg));
  } catch (const std::exception& ex) {
    info.GetReturnValue().Set(Str(iso, ex.what()));
  }
}

}  // namespace

// The handles are reset here, under the isolate's lock, because the members' own destructors would
// run after the lock is released. An Impl whose runtime was not created has no handles to reset.
ScriptVM::Impl::~Impl() {
  if (!runtime) return;
  v8::Locker l(runtime->isolate());
  v8::Isolate::Scope s(runtime->isolate());
  handler.Reset();
  jsClient.Reset();
  bufferCtor.Reset();
  bufferFromFn.Reset();
}

v8::Local<v8::Value> ScriptVM::Impl::BytesToBuffer(std::span<const uint8_t> bytes) {
  v8::Isolate* iso = runtime->isolate();
  // Host bytes stay outside the script's buffer budget: V8 gives up the process when an API
  // allocation fails, and a frame must reach the script even when the script holds its budget.
  std::unique_ptr<v8::BackingStore> store;
  // Empty input is kept away from malloc, which may return null for size 0 and would then look
  // like exhausted memory.
  if (bytes.empty()) {
    store = v8::ArrayBuffer::NewBackingStore(iso, 0);
  } else {
    void* copy = std::malloc(bytes.size());
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, bytes.data(), bytes.size());
    // The store takes over the copy and frees it when V8 drops the buffer, so the deleter has to
    // match the malloc above.
    store = v8::ArrayBuffer::NewBackingStore(
        copy, bytes.size(), [](void* data, size_t, void*) { std::free(data); }, nullptr);
  }
  auto ab = v8::ArrayBuffer::New(iso, std::move(store));
  v8::Local<v8::Value> argv[] = {ab};
  v8::TryCatch tc(iso);
  v8::Local<v8::Value> buf;
  // from is called with the Buffer object as its this. If the call throws, the exception is
  // swallowed and the script gets a plain Uint8Array over the same memory.
  if (bufferFromFn.Get(iso)->Call(runtime->context(), bufferCtor.Get(iso), 1, argv).ToLocal(&buf)) return buf;
  return v8::Uint8Array::New(ab, 0, bytes.size());
}

v8::Local<v8::Value> ScriptVM::Impl::ToValue(const common::Value& v) {
  return FromHost(runtime->isolate(), runtime->context(), v,
                  [this](std::span<const uint8_t> b) { return BytesToBuffer(b); });
}

BytesResult ScriptVM::Impl::BufferToBytes(v8::Local<v8::Value> v) {
  if (isNullish(v)) return {};
  return scriptlib::BufferToBytes(runtime->isolate(), runtime->context(), v);
}

bool ScriptVM::Impl::IsBuffer(v8::Local<v8::Value> v) {
  return scriptlib::IsBuffer(runtime->isolate(), runtime->context(), v);
}

// A bare Buffer leaves messageType at -1, and so does an object without a usable messageType. The
// returned data is a view, so the caller has to copy it while the result's handle is still in
// scope.
ScriptVM::Impl::Extracted ScriptVM::Impl::ExtractSendData(v8::Local<v8::Value> v) {
  v8::Isolate* iso = runtime->isolate();
  auto ctx = runtime->context();
  Extracted r;
  if (isNullish(v)) {
    r.err = common::Error::New("无效数据");
    return r;
  }
  // Tested before the object case because a Buffer is an object too.
  if (IsBuffer(v)) {
    BytesResult b = scriptlib::BufferToBytes(iso, ctx, v);
    if (b.err)
      r.err = b.err.AsError();
    else
      r.data = b.bytes;
    return r;
  }
  if (v->IsObject()) {
    // Keeps exceptions thrown by the result's getters from escaping; a throwing messageType getter
    // is treated like a missing field.
    v8::TryCatch tc(iso);
    auto o = v.As<v8::Object>();
    v8::Local<v8::Value> mt, data;
    if (o->Get(ctx, Str(iso, "messageType")).ToLocal(&mt) && !isNullish(mt)) {
      int64_t n = mt->IntegerValue(ctx).FromMaybe(0);
      // An out-of-range number becomes -1 instead of being cut to 32 bits: 4294967297 would
      // otherwise turn into 1.
      r.messageType = (n < INT32_MIN || n > INT32_MAX) ? -1 : int(n);
    }
    if (o->Get(ctx, Str(iso, "data")).ToLocal(&data) && IsBuffer(data)) {
      BytesResult b = scriptlib::BufferToBytes(iso, ctx, data);
      if (b.err)
        r.err = b.err.AsError();
      else
        r.data = b.bytes;
      return r;
    }
    r.err = common::Error::New("返回对象中找到 data 字段不是有效的 Buffer 对象");
    return r;
  }
  r.err = common::Error::New("不支持的返回值类型, 只支持返回 字节数组 或 包含 messageType 和 data 字段的对象");
  return r;
}

v8::Local<v8::Value> ScriptVM::Impl::send(const common::Context& lc, v8::Local<v8::Value> arg) {
  v8::Isolate* iso = runtime->isolate();
  auto ctx = runtime->context();
  auto addr = [this] { return client ? client->getRemoteAddr() : std::string("未连接"); };
  auto invalid = [&] {
    logger::WithContext(lc).Warnf("脚本中发送数据: 表={},地址={}. 无效的发送内容", tableId, addr());
    return Str(iso, "无效的内容");
  };
  if (isNullish(arg)) return invalid();

  int messageType = TextMessage;
  std::span<const uint8_t> bytes;
  std::string text;
  bool ready = false;
  if (IsBuffer(arg)) {
    BytesResult b = scriptlib::BufferToBytes(iso, ctx, arg);
    if (!b.err) {
      bytes = b.bytes;
      ready = true;
    }
  }
  if (!ready && arg->IsObject()) {
    v8::TryCatch tc(iso);
    auto o = arg.As<v8::Object>();
    v8::Local<v8::Value> data;
    if (!o->Get(ctx, Str(iso, "data")).ToLocal(&data)) data = v8::Undefined(iso);
    BytesResult b = BufferToBytes(data);
    if (b.err || b.bytes.data() == nullptr) {
      logger::WithContext(lc).Warnf("脚本中发送数据: 表={},地址={}. 未在参数中找到 data 字段", tableId, addr());
      return Str(iso, "未提供要发送的数据, 请检查是否携带了 data 字段或者是否提供了有效值");
    }
    bytes = b.bytes;
    v8::Local<v8::Value> mt;
    if (o->Get(ctx, Str(iso, "messageType")).ToLocal(&mt) && !isNullish(mt)) {
      int64_t n = mt->IntegerValue(ctx).FromMaybe(0);
      if (n != TextMessage && n != BinaryMessage) {
        logger::WithContext(lc).Warnf("脚本发送数据: 表={},地址={}. 不支持的消息类型 {}", tableId, addr(),
                                      ToText(iso, ctx, mt));
        return Str(iso, fmt::format("不支持的消息类型 {}, 仅支持 TextMessage({}) 和 BinaryMessage({})", n,
                                    int(TextMessage), int(BinaryMessage)));
      }
      messageType = int(n);
    }
    ready = true;
  }
  if (!ready) {
    // A text goes out as a text message with its UTF-8 bytes; numbers and booleans are no content.
    if (!arg->IsString()) return invalid();
    text = ToUtf8(iso, arg);
    bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  if (!client) return Str(iso, "未连接");
  common::Error err = client->send(lc, messageType, bytes);
  if (err) return Str(iso, err.Text());
  return v8::Undefined(iso);
}

// Runs after handler calls and after the first run of the source. The latter passes timed as
// false, which keeps load time out of the call metric while a timeout is still counted and logged.
// metrics may be null.
void ScriptVM::Impl::afterCall(std::chrono::steady_clock::time_point start, bool failed, AfterCallOptions opts) {
  if (metrics && opts.timed) metrics->calls.Observe(std::chrono::steady_clock::now() - start);
  // The timeout flag is consulted for failed calls alone, so a call that finished normally is not
  // reported.
  if (!failed || !runtime->lastCallTimedOut()) return;
  if (metrics) metrics->timeouts.Inc();
  logger::WithContext(logger::NewModuleContext(loggerCtx, label))
      .Errorf("脚本执行超时: 表={},脚本={}. 执行时间超过上限 {}, 已终止", tableId, label,
              detail::FormatLimit(runtime->timeLimit()));
}

// Needs a Runtime::Scope held by the caller, since the returned Local lives in that scope. A call
// with the client fails until SetClient has stored jsClient.
common::Result<v8::Local<v8::Value>> ScriptVM::Impl::call(CallOptions opts, const std::vector<common::Value>& args) {
  v8::Isolate* iso = runtime->isolate();
  std::vector<v8::Local<v8::Value>> argv;
  argv.reserve(args.size() + 1);
  if (opts.withClient) {
    if (jsClient.IsEmpty()) return {{}, common::Error::New("脚本内置客户端对象未初始化")};
    argv.push_back(jsClient.Get(iso));
  }
  for (const auto& a : args) argv.push_back(ToValue(a));
  // Started after the arguments are converted, so the metric covers the handler and not the
  // copying of its input.
  const auto start = std::chrono::steady_clock::now();
  auto r = runtime->CallFunction(handler.Get(iso), v8::Undefined(iso), int(argv.size()), argv.data());
  afterCall(start, bool(r.err), {.timed = true});
  return r;
}

// ---- public face ----

common::Result<std::unique_ptr<ScriptVM>> ScriptVM::New(const std::string& tableId, const std::string& label,
                                                        const std::string& source, const Options& opts) {
  // A scope that has ended makes no runtime (its top level would be ended at once): a stop during a
  // start of many tables does not make one for each table left.
  if (opts.cancel.stop_requested())
    return {nullptr, common::Wrapf(common::Error::New(kTerminatedText), "解析脚本失败, {}")};
  try {
    auto impl = std::make_unique<Impl>();
    auto rt = GetVmCallback([&](Runtime& r) {
      return SetVM(r, {SetKey(tableId), SetModule(label), SetGroup(opts.groupId)});
    });
    if (rt.err) return {nullptr, rt.err};
    impl->runtime = std::move(rt.value);
    impl->runtime->SetTimeLimit(opts.timeout);
    impl->tableId = tableId;
    impl->label = label;
    impl->metrics = opts.metrics;
    impl->loggerCtx = logger::NewGroupContext(logger::NewTableContext(common::Context(), tableId), opts.groupId);

    Runtime& r = *impl->runtime;
    Runtime::Scope scope(r);
    v8::Isolate* iso = r.isolate();
    auto ctx = scope.context();
    std::optional<std::stop_callback<std::function<void()>>> cancel;
    if (opts.cancel.stop_possible()) cancel.emplace(opts.cancel, std::function<void()>([&r] { r.Terminate(); }));
    const auto start = std::chrono::steady_clock::now();
    auto run = r.RunString("handler", source);
    impl->afterCall(start, bool(run.err), {.timed = false});
    cancel.reset();
    if (!run.err && r.Terminated()) run.err = common::Error::New(kTerminatedText);
    if (run.err) return {nullptr, common::Wrapf(run.err, "解析脚本失败, {}")};
    v8::Local<v8::Value> handler;
    if (!r.Get("handler").ToLocal(&handler) || !handler->IsFunction())
      return {nullptr, common::Error::New("未找到 handler 函数")};
    impl->handler.Reset(iso, handler.As<v8::Function>());
    v8::Local<v8::Value> buffer, from;
    if (!r.Get("Buffer").ToLocal(&buffer) || isNullish(buffer))
      return {nullptr, common::Error::New("未加载 Buffer 模块")};
    v8::Local<v8::Object> bufferObj;
    {
      v8::TryCatch tc(iso);
      if (!buffer->ToObject(ctx).ToLocal(&bufferObj) || !bufferObj->Get(ctx, Str(iso, "from")).ToLocal(&from) ||
          !from->IsFunction())
        return {nullptr, common::Error::New("未找到 Buffer.from 方法")};
    }
    impl->bufferCtor.Reset(iso, bufferObj);
    impl->bufferFromFn.Reset(iso, from.As<v8::Function>());
    r.PumpTasks();
    return {std::unique_ptr<ScriptVM>(new ScriptVM(std::move(impl))), {}};
  } catch (const std::exception& ex) {
    return {nullptr, common::Errorf("解析脚本失败, {}", ex.what())};
  }
}

ScriptVM::ScriptVM(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScriptVM::~ScriptVM() = default;

const std::string& ScriptVM::tableId() const { return impl_->tableId; }
size_t ScriptVM::LastResultBytes() const { return impl_->runtime->lastResultBytes(); }

// Takes no Scope here, because a Scope would have to wait for the very call that is to be stopped.
void ScriptVM::Terminate() { impl_->runtime->Terminate(); }

void ScriptVM::InterruptCall(std::string reason) { impl_->runtime->InterruptCall(std::move(reason)); }

// Meant for a thread that has used this isolate and will end before it does; V8 then drops the
// data it keeps for that thread.
void ScriptVM::ReleaseThread() { impl_->runtime->isolate()->DiscardThreadSpecificMetadata(); }

// The client is not owned and must outlive its use by the script; null is allowed and makes send
// answer that it is not connected. A script still holding an earlier client object also sends to
// the new client, because the callback reads impl->client at each send.
common::Error ScriptVM::SetClient(ScriptClient* client) {
  Runtime& r = *impl_->runtime;
  Runtime::Scope scope(r);
  v8::Isolate* iso = r.isolate();
  auto ctx = scope.context();
  impl_->client = client;
  v8::TryCatch tc(iso);
  auto obj = v8::Object::New(iso);
  v8::Local<v8::Function> fn;
  if (!v8::Function::New(ctx, sendCallback, v8::External::New(iso, impl_.get()), 1).ToLocal(&fn) ||
      !obj->Set(ctx, Str(iso, "send"), fn).FromMaybe(false))
    return common::Wrapf(common::Error::New(FormatException(iso, ctx, tc)), "初始化脚本内置客户端对象失败[send], {}");
  fn->SetName(Str(iso, "send"));
  // The same object is handed over in two ways: as the first argument of calls with the client,
  // and as the global named client.
  impl_->jsClient.Reset(iso, obj);
  if (!r.Set("client", obj))
    return common::Wrapf(common::Error::New(FormatException(iso, ctx, tc)), "初始化脚本内置客户端对象失败, {}");
  return {};
}

namespace {
// The cause attached to the error of a result that could not be taken out.
const common::Error& resultNotPlain() {
  static const common::Error e = common::Error::New("script result is not plain data");
  return e;
}
}  // namespace

bool IsResultNotPlain(const common::Error& err) { return err && err.Cause() == resultNotPlain(); }

common::Result<common::Value> TakeResult(Runtime& rt, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  common::Result<common::Value> out;
  rt.setLastResultBytes(0);
  common::Error stopped = rt.RunHost([&] {
    size_t plainBytes = 0, walkBytes = 0;
    const bool plain = ToHostPlain(rt.isolate(), ctx, v, ConversionBudget(), out.value, &plainBytes);
    rt.setLastResultBytes(plainBytes);
    if (plain) return;
    out = ToHostChecked(rt.isolate(), ctx, v, ConversionBudget(), &walkBytes);
    rt.setLastResultBytes(std::max(plainBytes, walkBytes));
    if (out.err) {
      out.err = common::Error::Wrap(out.err.Text(), resultNotPlain());
      out.value = common::Value(ToText(rt.isolate(), ctx, v));
    }
  });
  if (stopped) out = {{}, stopped};
  return out;
}

namespace {
// After a call that was handed a large message, the garbage it left (the message's text and what was
// parsed from it) is collected at once and the heap gives its pages back, instead of staying at its
// peak until the next collection, which an idle runtime may never reach.
constexpr size_t kLargeInput = 1 << 20;

bool largeInput(const std::vector<common::Value>& args) {
  size_t n = 0;
  for (const auto& a : args)
    if (a.IsBytes()) n += a.AsBytes().size();
  return n >= kLargeInput;
}

common::Result<common::Value> callPlainScoped(ScriptVM::Impl& impl, ScriptVM::Impl::CallOptions opts,
                                              const std::vector<common::Value>& args);

common::Result<common::Value> callPlain(ScriptVM::Impl& impl, ScriptVM::Impl::CallOptions opts,
                                        const std::vector<common::Value>& args) {
  Runtime& r = *impl.runtime;
  common::Result<common::Value> out;
  // The collection comes after the call's handles are gone: inside their scope the message's Buffer
  // (and its copy of the bytes) would survive it and stay until the runtime's next collection. A large
  // result is collected the same way: what built it is garbage once it is taken out.
  const bool large = largeInput(args);
  r.setLastResultBytes(0);
  out = callPlainScoped(impl, opts, args);
  if (large || r.lastResultBytes() >= kLargeInput) {
    v8::Locker locker(r.isolate());
    v8::Isolate::Scope is(r.isolate());
    r.isolate()->LowMemoryNotification();
    r.PumpTasks();
  }
  return out;
}

common::Result<common::Value> callPlainScoped(ScriptVM::Impl& impl, ScriptVM::Impl::CallOptions opts,
                                              const std::vector<common::Value>& args) {
  Runtime& r = *impl.runtime;
  Runtime::Scope scope(r);
  common::Result<common::Value> out;
  // V8's tasks for the runtime (its scavenge task among them, posted once a fifth of the young
  // generation's page is used) run after a call that came apart from the one before: a table getting
  // a frame now and then is collected early and touches little of each fresh page. Calls back to back
  // leave them to the first call after a pause, and a full page is collected as it fills; a burst
  // that never pauses still runs them every quarter of a second (incremental marking, clean-ups).
  const auto start = std::chrono::steady_clock::now();
  const bool apart = start - impl.lastCallEnd >= std::chrono::milliseconds(5) ||
                     start - impl.lastTasks >= std::chrono::milliseconds(250);
  try {
    auto res = impl.call(opts, args);
    if (res.err) {
      out.err = res.err;
    } else {
      out = TakeResult(r, scope.context(), res.value);
      // Taking the result out runs its getters under the call's time limit: a time-out there is
      // recorded and counted like one in the call.
      if (out.err) impl.afterCall(std::chrono::steady_clock::now(), true, {.timed = false});
    }
  } catch (const std::exception& ex) {
    out.err = common::Error::New(ex.what());
  }
  if (apart) r.PumpTasks();
  impl.lastCallEnd = std::chrono::steady_clock::now();
  if (apart) impl.lastTasks = impl.lastCallEnd;
  return out;
}
}  // namespace

common::Result<common::Value> ScriptVM::CallWithClient(const std::vector<common::Value>& args) {
  return callPlain(*impl_, {.withClient = true}, args);
}

common::Result<common::Value> ScriptVM::Call(const std::vector<common::Value>& args) {
  return callPlain(*impl_, {.withClient = false}, args);
}

common::Result<SendData> ScriptVM::CallCommand(const std::vector<common::Value>& args) {
  Runtime& r = *impl_->runtime;
  Runtime::Scope scope(r);
  common::Result<SendData> out;
  try {
    auto res = impl_->call({.withClient = true}, args);
    if (res.err) {
      out.err = res.err;
      out.value.callFailed = true;
    } else {
      // Only messageType and data are read; the rest of the result shows in log lines alone. Reading
      // them may run the result's getters: that is part of the call.
      common::Error stopped = r.RunHost([&] {
        auto ex = impl_->ExtractSendData(res.value);
        if (ex.err || logger::IsLevelEnabled(logger::kDebugLevel))
          out.value.result = ToText(r.isolate(), scope.context(), res.value);
        out.err = ex.err;
        out.value.messageType = ex.messageType;
        out.value.data.assign(ex.data.begin(), ex.data.end());
      });
      if (stopped) {
        out.value = {};
        out.value.callFailed = true;
        out.err = stopped;
        impl_->afterCall(std::chrono::steady_clock::now(), true, {.timed = false});
      }
    }
  } catch (const std::exception& ex) {
    out.err = common::Error::New(ex.what());
  }
  r.PumpTasks();
  return out;
}

}  // namespace scriptlib
