// A runtime's call control: entering it (Scope), running script code inside the call bracket that
// every entry goes through, and ending a call from outside: Terminate and InterruptCall from any
// thread, the time limit's watchdog, SleepMill's wake-up, the interrupts and the heap limit of host
// functions; the error each way of ending gives.
#include <algorithm>
#include <exception>
#include <utility>

#include <libplatform/libplatform.h>

#include "common/time.h"
#include "scriptlib/internal/runtime.h"

namespace scriptlib {

Runtime::Scope::Scope(Runtime& rt)
    : locker_(rt.isolate()),
      isolateScope_(rt.isolate()),
      handleScope_(rt.isolate()),
      ctx_(rt.context()),
      contextScope_(ctx_) {}

Runtime::~Runtime() {
  if (!isolate_) return;
  if (timeLimit_.count() > 0) detail::UnwatchRuntime(this);
  {
    std::lock_guard lk(ctlMu_);
    disposed_ = true;
  }
  {
    v8::Locker l(isolate_);
    v8::Isolate::Scope s(isolate_);
    modules_.clear();
    packages_.clear();
    instantiate_.Reset();
    consoleObj_.Reset();
    utilFn_.Reset();
    objectKeys_.Reset();
    noop_.Reset();
    hostFn_.Reset();
    context_.Reset();
  }
  isolate_->Dispose();
}

v8::MaybeLocal<v8::Value> Runtime::Get(std::string_view name) {
  auto ctx = context();
  return ctx->Global()->Get(ctx, Str(isolate_, name));
}

bool Runtime::Set(std::string_view name, v8::Local<v8::Value> v) {
  auto ctx = context();
  return ctx->Global()->Set(ctx, Str(isolate_, name), v).FromMaybe(false);
}

// After a script failed to declare its globals: when the cause is a function declaration over a
// package global not loaded yet, reads that global (which loads the package) and returns true.
bool Runtime::redeclaresLazyGlobal(v8::Local<v8::Context> ctx, v8::TryCatch& tc) {
  if (!tc.HasCaught() || tc.HasTerminated() || !tc.Exception()->IsNativeError()) return false;
  std::string text = ToUtf8(isolate_, tc.Exception());
  constexpr std::string_view kPrefix = "SyntaxError: Identifier '", kSuffix = "' has already been declared";
  if (!text.starts_with(kPrefix) || !text.ends_with(kSuffix)) return false;
  std::string name = text.substr(kPrefix.size(), text.size() - kPrefix.size() - kSuffix.size());
  if (!detail::IsLazyPackageGlobal(name)) return false;
  v8::TryCatch inner(isolate_);
  v8::Local<v8::Value> v;
  return ctx->Global()->Get(ctx, Str(isolate_, name)).ToLocal(&v);
}

common::Result<v8::Local<v8::Value>> Runtime::RunString(std::string_view name, std::string_view source) {
  if (!beginCall()) return {{}, common::Error::New(kTerminatedText)};
  auto ctx = context();
  v8::TryCatch tc(isolate_);
  v8::ScriptOrigin origin(isolate_, Str(isolate_, name));
  v8::ScriptCompiler::Source src(Str(isolate_, source), origin);
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> result;
  common::Error err;
  bool ok = v8::ScriptCompiler::Compile(ctx, &src).ToLocal(&script) && script->Run(ctx).ToLocal(&result);
  // A top-level function declaration may replace a package's global, but V8 refuses to declare one
  // over a global still waiting for its package: load that package and run the script again (the
  // declarations are checked before any of the script runs).
  for (size_t tries = 0; !ok && !script.IsEmpty() && tries < detail::PackageCount() && redeclaresLazyGlobal(ctx, tc);
       tries++) {
    tc.Reset();
    ok = script->Run(ctx).ToLocal(&result);
  }
  if (!ok || interrupted_ || heapLimitHit_) err = callError(tc);
  endCall(err);
  if (err) return {{}, err};
  return {result, {}};
}

common::Result<v8::Local<v8::Value>> Runtime::CallFunction(v8::Local<v8::Function> fn, v8::Local<v8::Value> recv,
                                                           int argc, v8::Local<v8::Value>* argv) {
  if (!beginCall()) return {{}, common::Error::New(kTerminatedText)};
  v8::TryCatch tc(isolate_);
  v8::Local<v8::Value> result;
  common::Error err;
  if (!fn->Call(context(), recv, argc, argv).ToLocal(&result) || interrupted_ || heapLimitHit_) err = callError(tc);
  endCall(err);
  if (err) return {{}, err};
  return {result, {}};
}

namespace {
// What RunHost hands its script-side frame: the host code, and an exception it threw (C++ exceptions
// must not unwind through the engine's frames).
struct HostCall {
  const std::function<void()>* fn = nullptr;
  std::exception_ptr thrown;
};

// The runtime's host frame: runs the HostCall its data slot points to now.
void hostCallback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* hc = *static_cast<HostCall**>(info.Data().As<v8::External>()->Value());
  try {
    (*hc->fn)();
  } catch (...) {
    hc->thrown = std::current_exception();
  }
}
}  // namespace

common::Error Runtime::RunHost(const std::function<void()>& fn) {
  // The host code runs inside a script call (a native function), not beside one: a termination that
  // ends a getter it runs stays pending until that call returns, instead of being cleared when the
  // getter returns, and every later entry into script code fails at once. The native function is
  // made once per runtime; each run points its data slot at its own HostCall.
  auto ctx = context();
  if (hostFn_.IsEmpty()) {
    v8::Local<v8::Function> f;
    if (!v8::Function::New(ctx, hostCallback, v8::External::New(isolate_, &hostCall_), 0,
                           v8::ConstructorBehavior::kThrow)
             .ToLocal(&f))
      return common::Error::New("脚本执行失败");
    hostFn_.Reset(isolate_, f);
  }
  HostCall hc{&fn, nullptr};
  void* outer = std::exchange(hostCall_, &hc);  // host code may run host code (a getter's RunHost)
  auto r = CallFunction(hostFn_.Get(isolate_), v8::Undefined(isolate_), 0, nullptr);
  hostCall_ = outer;
  if (hc.thrown) std::rethrow_exception(hc.thrown);
  return r.err;
}

bool Runtime::beginCall() {
  std::lock_guard lk(ctlMu_);
  if (closed_) return false;
  if (depth_++ == 0 && timeLimit_.count() > 0)
    deadline_ = common::After(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(detail::TimeLimitNowNs())),
                              timeLimit_)
                    .time_since_epoch()
                    .count();
  return true;
}

void Runtime::endCall(common::Error& err) {
  std::lock_guard lk(ctlMu_);
  if (--depth_ > 0) return;
  lastTimedOut_ = callTimedOut_ && !closed_;
  if (remoteStop_) {
    // The request may have come after the script returned: it must not hit the next call.
    isolate_->CancelTerminateExecution();
    // Also when the script still returned: the call was cut short (a sleep) or ended meanwhile.
    err = common::Error::New(closed_ ? std::string(kTerminatedText) : callReason_);
  }
  remoteStop_ = false;
  callInterrupted_ = false;
  callReason_.clear();
  deadline_ = 0;
  callTimedOut_ = false;
}

void Runtime::Terminate() {
  std::lock_guard lk(ctlMu_);
  if (closed_ || disposed_) return;
  closed_ = true;
  if (depth_ > 0 && !remoteStop_) {
    remoteStop_ = true;
    isolate_->TerminateExecution();
  }
  ctlCv_.notify_all();
}

bool Runtime::Terminated() const {
  std::lock_guard lk(ctlMu_);
  return closed_;
}

void Runtime::InterruptCall(std::string reason) {
  std::lock_guard lk(ctlMu_);
  interruptLocked(std::move(reason));
}

void Runtime::InterruptIfPastDeadline(int64_t nowNs) {
  std::lock_guard lk(ctlMu_);
  if (deadline_ == 0 || deadline_ > nowNs || depth_ == 0 || remoteStop_ || closed_ || disposed_) return;
  callTimedOut_ = true;
  interruptLocked(fmt::format("脚本执行超时, 超过时间上限 {}", detail::FormatLimit(timeLimit_)));
}

void Runtime::interruptLocked(std::string reason) {
  if (closed_ || disposed_ || depth_ == 0 || remoteStop_) return;
  remoteStop_ = true;
  callInterrupted_ = true;
  callReason_ = std::move(reason);
  isolate_->TerminateExecution();
  ctlCv_.notify_all();
}

bool Runtime::Sleep(std::chrono::milliseconds d) {
  bool cut;
  {
    std::unique_lock lk(ctlMu_);
    cut = ctlCv_.wait_until(lk, common::After(std::chrono::steady_clock::now(), d),
                            [this] { return closed_ || remoteStop_; });
  }
  // The script must not go on after a sleep cut short (up to its next check it would).
  if (cut) terminateNow();
  return !cut;
}

common::Error Runtime::callError(v8::TryCatch& tc) {
  common::Error err;
  bool terminated = tc.HasTerminated() || isolate_->IsExecutionTerminating();
  if (interrupted_) {
    err = common::Error::New(interruptMsg_);
  } else if (heapLimitHit_) {
    err = common::Errorf("脚本内存超出上限 {}MB", detail::HeapLimit() >> 20);
  } else if (terminated) {
    err = common::Error::New(kTerminatedText);
  } else if (tc.HasCaught()) {
    err = common::Error::New(FormatException(isolate_, context(), tc));
  } else {
    err = common::Error::New("脚本执行失败");
  }
  if (terminated || interrupted_ || heapLimitHit_) isolate_->CancelTerminateExecution();
  if (heapLimitHit_) {
    // Collect what the call left (without the callback, whose termination would hit the next call),
    // then put the limit back, which V8 keeps above the live size, and re-arm.
    isolate_->RemoveNearHeapLimitCallback(nearHeapLimit, 0);
    isolate_->LowMemoryNotification();
    isolate_->AddNearHeapLimitCallback(nearHeapLimit, this);
    isolate_->RemoveNearHeapLimitCallback(nearHeapLimit, detail::HeapLimit());
    isolate_->AddNearHeapLimitCallback(nearHeapLimit, this);
  }
  interrupted_ = false;
  heapLimitHit_ = false;
  interruptMsg_.clear();
  return err;
}

void Runtime::Interrupt(std::string message) {
  interrupted_ = true;
  interruptMsg_ = std::move(message);
  terminateNow();
}

void Runtime::ExceedHeap() {
  heapLimitHit_ = true;
  terminateNow();
}

// The heap reached its limit during a call: the call ends at the script's next interrupt check. A
// built-in running at that moment (one step of C++ or Torque code) does not look at the termination
// and may allocate on until it returns, so the heap gets room for it in steps measured from its real
// size, up to a ceiling that still lets V8 make its largest single object (about 1 GB). The bulk
// built-ins that could write more than that in one step are guarded (setup.js). The limit is put
// back after the call.
size_t Runtime::nearHeapLimit(void* data, size_t current, size_t initial) {
  auto* rt = static_cast<Runtime*>(data);
  v8::Isolate* iso = rt->isolate();
  rt->heapLimitHit_ = true;
  iso->TerminateExecution();
  v8::HeapStatistics hs;
  iso->GetHeapStatistics(&hs);
  const size_t step = std::max<size_t>(initial, 64u << 20);
  const size_t ceiling = std::max<size_t>(4 * initial, initial + (size_t(1) << 30));
  // At the ceiling the limit stays, and V8 ends the process: only unguarded bulk work gets there.
  return std::max(current, std::min(std::max(current, hs.total_heap_size()) + step, ceiling));
}

void Runtime::terminateNow() {
  isolate_->TerminateExecution();
  // Termination takes effect at the next JavaScript entry: make that happen now.
  if (!noop_.IsEmpty()) Ignore(noop_.Get(isolate_)->Call(context(), v8::Undefined(isolate_), 0, nullptr));
}

void Runtime::PumpTasks() {
  while (v8::platform::PumpMessageLoop(detail::Platform(), isolate_, v8::platform::MessageLoopBehavior::kDoNotWait)) {
  }
}

v8::MaybeLocal<v8::Value> Runtime::util() {
  return utilFn_.Get(isolate_)->Call(context(), v8::Undefined(isolate_), 0, nullptr);
}
}  // namespace scriptlib
