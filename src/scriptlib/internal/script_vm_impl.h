// The executor's inside (V8 types): for the library itself, the offline runner and tests.
#pragma once
#ifndef WSDRIVER_SCRIPTLIB_INTERNAL
#error "scriptlib/internal/ headers belong to the scriptlib library and its tests"
#endif

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "scriptlib/internal/runtime.h"
#include "scriptlib/script_vm.h"

namespace scriptlib {

struct ScriptVM::Impl {
  std::unique_ptr<Runtime> runtime;
  common::Context loggerCtx;
  std::string tableId;
  std::string label;
  metrics::ScriptMetrics* metrics = nullptr;
  v8::Global<v8::Function> handler;
  ScriptClient* client = nullptr;
  v8::Global<v8::Object> jsClient;
  v8::Global<v8::Object> bufferCtor;
  v8::Global<v8::Function> bufferFromFn;
  std::chrono::steady_clock::time_point lastCallEnd{};  // of the last parse call; its tasks follow
  std::chrono::steady_clock::time_point lastTasks{};    // when a parse call last ran V8's tasks

  ~Impl();

  // With a Runtime::Scope held:
  // Bytes -> a new Buffer holding a copy (Buffer.from over a fresh ArrayBuffer).
  v8::Local<v8::Value> BytesToBuffer(std::span<const uint8_t> bytes);
  v8::Local<v8::Value> ToValue(const common::Value& v);
  // undefined/null give no bytes and no error; anything else as the environment's BufferToBytes.
  BytesResult BufferToBytes(v8::Local<v8::Value> v);
  bool IsBuffer(v8::Local<v8::Value> v);
  // Reads a command script's result; the bytes view the runtime's storage.
  struct Extracted {
    int messageType = -1;
    std::span<const uint8_t> data;
    common::Error err;
  };
  Extracted ExtractSendData(v8::Local<v8::Value> v);
  // The body of the client object's send.
  v8::Local<v8::Value> send(const common::Context& ctx, v8::Local<v8::Value> arg);
  // Times a handler call that started at `start` (`timed`) and reports a call ended by the time limit.
  struct AfterCallOptions {
    bool timed;  // the call's time goes into the call-time metric
  };
  void afterCall(std::chrono::steady_clock::time_point start, bool failed, AfterCallOptions opts);
  struct CallOptions {
    bool withClient;  // the client object goes first
  };
  // Calls the handler with `args`.
  common::Result<v8::Local<v8::Value>> call(CallOptions opts, const std::vector<common::Value>& args);
};

}  // namespace scriptlib
