// Script runtimes inside the library: one V8 isolate and context per runtime, made from the startup
// snapshot that holds the preloaded packages. Internal header (V8 types); the executor and tests use it.
#pragma once
#ifndef WSDRIVER_SCRIPTLIB_INTERNAL
#error "scriptlib/internal/ headers belong to the scriptlib library and its tests"
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <v8.h>

#include "common/error.h"
#include "common/value.h"
#include "scriptlib/internal/response.h"

namespace scriptlib {

class Runtime;
struct CrcCaches;
common::Result<std::unique_ptr<Runtime>> GetVm();
namespace detail {
void LazyPackage(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info);
void UtilPackage(const v8::FunctionCallbackInfo<v8::Value>& info);
}  // namespace detail

// One script runtime. Entered by one thread at a time (Scope takes the isolate's lock).
class Runtime {
 public:
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  v8::Isolate* isolate() const { return isolate_; }
  v8::Local<v8::Context> context() const { return context_.Get(isolate_); }

  // Enters the runtime on the calling thread: lock, isolate, handle scope and context.
  class Scope {
   public:
    explicit Scope(Runtime& rt);
    v8::Local<v8::Context> context() const { return ctx_; }

   private:
    v8::Locker locker_;
    v8::Isolate::Scope isolateScope_;
    v8::HandleScope handleScope_;
    v8::Local<v8::Context> ctx_;
    v8::Context::Scope contextScope_;
  };

  // Reading and setting globals, running code (with a Scope held).
  v8::MaybeLocal<v8::Value> Get(std::string_view name);
  bool Set(std::string_view name, v8::Local<v8::Value> v);
  // Runs `source` as a script named `name`; a thrown exception or an interruption becomes the error.
  common::Result<v8::Local<v8::Value>> RunString(std::string_view name, std::string_view source);
  // Calls `fn` with `recv` and the arguments; errors as RunString.
  common::Result<v8::Local<v8::Value>> CallFunction(v8::Local<v8::Function> fn, v8::Local<v8::Value> recv, int argc,
                                                    v8::Local<v8::Value>* argv);

  // Runs `fn`, host code that reads script values and so may run script code (getters, proxy traps),
  // as a call: Terminate, InterruptCall and the heap limit reach the script code it runs as they reach
  // a call's, and once one has, every further entry into script code fails at once, so `fn` soon
  // returns. The error is the call's (closed, interrupted, out of memory), else none.
  common::Error RunHost(const std::function<void()>& fn);

  // Interrupts the running script with an error that scripts cannot catch; the call that runs it
  // returns an error with `message`. Called from host functions.
  void Interrupt(std::string message);
  // Ends the running script's call as one that exceeded the memory limit (same error as a runaway
  // heap). Called from host functions.
  void ExceedHeap();

  // Runs the platform's pending tasks for this isolate (delayed GC work).
  void PumpTasks();

  // Control from any thread (no Scope needed).
  // Closes the runtime for good: a running call ends at once with "脚本执行被中断" (also inside
  // SleepMill), and every later call fails with that error without running script code.
  void Terminate();
  bool Terminated() const;
  // Ends the call running now, if any, with an error whose text is `reason`; the runtime stays usable.
  // Does nothing while no call runs.
  void InterruptCall(std::string reason);
  // Sleeps up to `d` on the runtime's thread (inside a call); true when the sleep ran its length,
  // false when Terminate or InterruptCall cut it short: the script then ends at once.
  bool Sleep(std::chrono::milliseconds d);

  // The time limit of each call (CallFunction, RunString); 0, the default, means none. Set before the
  // first call. A call running past it is ended as InterruptCall ends it (scripts cannot catch it)
  // and fails with "脚本执行超时, 超过时间上限 %s".
  void SetTimeLimit(std::chrono::nanoseconds limit);
  std::chrono::nanoseconds timeLimit() const { return timeLimit_; }
  // Whether the last call ended by the time limit (runtime's thread).
  bool lastCallTimedOut() const { return lastTimedOut_; }
  // The host bytes the last result taken out (TakeResult) cost (runtime's thread).
  size_t lastResultBytes() const { return lastResultBytes_; }
  void setLastResultBytes(size_t n) { lastResultBytes_ = n; }
  // For the time-limit watchdog (any thread): interrupts the running call when its deadline
  // (steady clock, ns) is not later than `nowNs`.
  void InterruptIfPastDeadline(int64_t nowNs);

  // The runtime that owns `iso` (host functions).
  static Runtime* From(v8::Isolate* iso) { return static_cast<Runtime*>(iso->GetData(0)); }

  // The objects `require('console')` and `require('util')` return; util is loaded on first use (empty,
  // with the exception pending, when that fails).
  v8::Local<v8::Object> console() const { return consoleObj_.Get(isolate_); }
  v8::MaybeLocal<v8::Value> util();
  // The `Object.keys` built-in as the snapshot holds it (a script may replace the global one).
  v8::Local<v8::Function> objectKeys() const { return objectKeys_.Get(isolate_); }
  // require's module instances by resolved path: the one loaded for `path` (empty when none), keeping
  // one, and dropping one whose code threw.
  v8::Local<v8::Object> FindModule(const std::string& path) const;
  void KeepModule(const std::string& path, v8::Local<v8::Object> module);
  void DropModule(const std::string& path);
  // Keeps the table caches of a crc object as long as the runtime lives.
  void KeepCrcCaches(std::shared_ptr<CrcCaches> caches) { crcCaches_.push_back(std::move(caches)); }

 private:
  // Made by GetVm, which sets up the isolate, the context and the snapshot's objects.
  Runtime() = default;
  friend common::Result<std::unique_ptr<Runtime>> GetVm();
  // Load lazy packages into `packages_` through `instantiate_`.
  friend void detail::LazyPackage(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info);
  friend void detail::UtilPackage(const v8::FunctionCallbackInfo<v8::Value>& info);
  v8::MaybeLocal<v8::Value> loadPackage(size_t index);
  // The heap-limit callback (V8 calls it with the runtime as `data`): ends the call as ExceedHeap does.
  static size_t nearHeapLimit(void* data, size_t current, size_t initial);

  v8::Isolate* isolate_ = nullptr;
  v8::Global<v8::Context> context_;
  v8::Global<v8::Object> consoleObj_;
  v8::Global<v8::Function> utilFn_;  // the snapshot's util(): the package, loaded on first call
  v8::Global<v8::Function> objectKeys_;
  v8::Global<v8::Function> noop_;
  v8::Global<v8::Function> instantiate_;                             // runs a lazy package's function
  std::vector<v8::Global<v8::Value>> packages_;                      // lazy packages loaded so far, by package index
  std::unordered_map<std::string, v8::Global<v8::Object>> modules_;  // require's module instances
  std::vector<std::shared_ptr<CrcCaches>> crcCaches_;                // a shared_ptr keeps the type opaque here
  // Set by Interrupt and the heap limit during a call (runtime's thread); callError reads and clears them.
  bool interrupted_ = false;
  std::string interruptMsg_;
  bool heapLimitHit_ = false;

  // After a script call that failed: the error, with a pending termination cleared and the heap
  // limit restored.
  common::Error callError(v8::TryCatch& tc);
  void terminateNow();
  bool redeclaresLazyGlobal(v8::Local<v8::Context> ctx, v8::TryCatch& tc);
  // Bracket every entry into script code: beginCall refuses a closed runtime; endCall clears a
  // termination requested from another thread during the call and gives the call its reason.
  bool beginCall();
  void endCall(common::Error& err);
  // InterruptCall with ctlMu_ held.
  void interruptLocked(std::string reason);

  // State shared with other threads.
  mutable std::mutex ctlMu_;
  std::condition_variable ctlCv_;
  bool closed_ = false;
  bool disposed_ = false;
  int depth_ = 0;                 // script entries in progress
  bool remoteStop_ = false;       // TerminateExecution was requested from another thread in this call
  bool callInterrupted_ = false;  // InterruptCall during this call
  std::string callReason_;
  // The time limit: the deadline of the outermost call running now (steady clock, ns; 0 none), and
  // whether the watchdog interrupted it.
  int64_t deadline_ = 0;
  bool callTimedOut_ = false;
  // The time limit itself (set before the first call) and, for the runtime's thread, whether the
  // last call ended by it.
  std::chrono::nanoseconds timeLimit_{0};
  bool lastTimedOut_ = false;
  size_t lastResultBytes_ = 0;
  // RunHost's native function and the HostCall it runs now (runtime's thread).
  v8::Global<v8::Function> hostFn_;
  void* hostCall_ = nullptr;
};

// ---- process-wide ----

// The options of a script logger object, applied in order.
struct LogOptions {
  std::string Project, Module, Group, Key;
};
using LogOption = std::function<void(LogOptions&)>;
LogOption SetKey(std::string key);
LogOption SetModule(std::string module);
LogOption SetGroup(std::string group);

// Makes a new runtime with every global (packages, require, console, _state, apilib, logger, crc).
common::Result<std::unique_ptr<Runtime>> GetVm();
// GetVm, then `cb` (its error is returned and the runtime dropped).
common::Result<std::unique_ptr<Runtime>> GetVmCallback(const std::function<common::Error(Runtime&)>& cb);
// Sets a new script logger object with the options as the global `logger` (with a Scope held).
common::Error SetVM(Runtime& rt, const std::vector<LogOption>& opts);
// Installs a new `crc` object with fresh table caches (with a Scope held).
common::Error AttachCrc(Runtime& rt);

// ---- values ----

// The longest text of a script value in a log line.
inline constexpr size_t kLogTextLimit = 64 << 10;

// The bytes of a Buffer, viewing the runtime's storage (no copy).
struct BytesResult {
  std::span<const uint8_t> bytes;
  ResponseError err;
};
BytesResult BufferToBytes(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v);
bool IsValid(v8::Local<v8::Value> v);
bool IsBuffer(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v);
// Script value -> host value: undefined/null -> null, numbers -> int64 when integral else double,
// BigInts -> int64 or uint64 when they fit, else the nearest double, Buffers and other byte views ->
// Bytes, arrays -> List, objects -> Map (own enumerable keys). The walk builds at most `budget` bytes
// of host values, refuses cycles and nesting deeper than 128 levels; such a value gives the error
// "json: unsupported value: ..." naming the member where the walk stopped, and no value.
// `used`, when given, receives the host bytes the walk charged (also when it failed).
common::Result<common::Value> ToHostChecked(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v,
                                            size_t budget, size_t* used = nullptr);
// The same value as ToHostChecked when it is plain data (objects, dense arrays, texts, numbers,
// booleans, null, bytes) within the budget, taken in one native pass; false, and `out` left to be
// overwritten, for anything else. Getters run as they do in ToHostChecked (again when it follows);
// a member that a getter deletes before it is reached is left out, where ToHostChecked gives null.
bool ToHostPlain(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, size_t budget,
                 common::Value& out, size_t* used = nullptr);
// A call's result taken out of the runtime as the script executor does (with a Scope held), inside
// RunHost: ToHostChecked with the conversion budget; a value that cannot be taken out gives an error
// for which IsResultNotPlain holds and the value's text form for log lines as the value.
common::Result<common::Value> TakeResult(Runtime& rt, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v);
// ToHostChecked with the runtime's conversion budget; a refused value gives null.
common::Value ToHostForTest(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v);
// The default text form of a script value for log lines, bounded in size and in the work it takes:
// cycles show as <cycle>, nesting beyond the bound as <...>, and a text longer than `maxBytes` is cut
// and ends with "...".
std::string ToText(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v,
                   size_t maxBytes = kLogTextLimit);
// How much host memory taking one value out of a runtime may build: the runtime's heap limit.
size_t ConversionBudget();
// Host value -> script value; Bytes through `bytesToBuffer` (or a Uint8Array when it is empty).
v8::Local<v8::Value> FromHost(v8::Isolate* iso, v8::Local<v8::Context> ctx, const common::Value& v,
                              const std::function<v8::Local<v8::Value>(std::span<const uint8_t>)>& bytesToBuffer);
// UTF-8 text of a script value (ToString; empty when that throws).
std::string ToUtf8(v8::Isolate* iso, v8::Local<v8::Value> v);
v8::Local<v8::String> Str(v8::Isolate* iso, std::string_view s);
// Drops a V8 result whose failure needs no handling (a pending exception stays with the caller's TryCatch).
template <typename T>
inline void Ignore(const T&) {}
// "Error: boom at handler (handler:3:9)": the exception's text and its script position.
std::string FormatException(v8::Isolate* iso, v8::Local<v8::Context> ctx, const v8::TryCatch& tc);

// The error of a call into a runtime that was closed (Terminate), and of the call it cut short.
inline constexpr const char* kTerminatedText = "脚本执行被中断";

// Engine internals shared by the source files: the set-up and the factory (engine.cpp), the built-ins
// (builtins.cpp), a runtime's call control (runtime.cpp), require (module.cpp), the time-limit
// watchdog (timelimit.cpp).
namespace detail {
// The callbacks of host functions that live in the snapshot, in reference-table order.
void ConsoleWrite(const v8::FunctionCallbackInfo<v8::Value>& info);
void GetRandomValues(const v8::FunctionCallbackInfo<v8::Value>& info);
void HeapExceeded(const v8::FunctionCallbackInfo<v8::Value>& info);
void Utf8Text(const v8::FunctionCallbackInfo<v8::Value>& info);
// Getter of the lazy package globals: loads the package into the runtime on first use.
void LazyPackage(v8::Local<v8::Name> name, const v8::PropertyCallbackInfo<v8::Value>& info);
// The set-up's loadUtil(): loads the util package into the runtime on first use.
void UtilPackage(const v8::FunctionCallbackInfo<v8::Value>& info);
void Require(const v8::FunctionCallbackInfo<v8::Value>& info);
common::Error EnsureInit();
// Makes the startup snapshot from the packages in `dir` and writes it to `out` (run by the build).
common::Error WriteSnapshotFile(const std::string& dir, const std::string& out);
void InstallRequire(Runtime& rt, v8::Local<v8::Context> ctx);
// Sets the global `apilib` with its SleepMill.
void InstallApilib(Runtime& rt, v8::Local<v8::Context> ctx);
// The preloaded packages: how many there are, and whether `name` is the global (or its alias) of one
// that is loaded on first use.
size_t PackageCount();
bool IsLazyPackageGlobal(std::string_view name);
// The heap limit of every runtime, and the platform whose tasks PumpTasks runs (after Init).
size_t HeapLimit();
v8::Platform* Platform();
// The time-limit watchdog (timelimit.cpp): one thread for all runtimes that have a limit.
void WatchRuntime(Runtime* rt);
void UnwatchRuntime(Runtime* rt);
// Now on the clock of the time limits, in nanoseconds of the steady clock's epoch.
int64_t TimeLimitNowNs();
// A limit as text: "1s", "1m30s", "250ms".
std::string FormatLimit(std::chrono::nanoseconds d);
}  // namespace detail

}  // namespace scriptlib
