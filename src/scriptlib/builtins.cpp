// The script built-ins made in C++: the host functions the snapshot keeps (console output, the random
// bytes of crypto.getRandomValues, a Buffer's UTF-8 text, the guarded built-ins' heap check),
// apilib.SleepMill and the script logger object (SetVM). They run on the runtime's thread, inside a
// call; crc is in crc.cpp, require in module.cpp.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <string>

#include "common/utf8.h"
#include "logger/logger.h"
#include "scriptlib/internal/runtime.h"

namespace scriptlib {

namespace {

void sleepMill(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto ctx = info.GetIsolate()->GetCurrentContext();
  int64_t ms = 0;
  if (info.Length() > 0 && !info[0]->IntegerValue(ctx).To(&ms)) return;
  // Closing the runtime or interrupting the call wakes the sleep; the script then ends at its next step.
  if (ms > 0) Runtime::From(info.GetIsolate())->Sleep(std::chrono::milliseconds(ms));
}

void loggerCall(const v8::FunctionCallbackInfo<v8::Value>& info, logger::Level level) {
  v8::Isolate* iso = info.GetIsolate();
  auto ctx = iso->GetCurrentContext();
  try {
    auto opts = info.Data().As<v8::Array>();
    auto opt = [&](uint32_t i) { return ToUtf8(iso, opts->Get(ctx, i).ToLocalChecked()); };
    common::Context lc;
    if (auto key = opt(3); !key.empty()) lc = logger::NewTableContext(lc, key);
    if (auto group = opt(2); !group.empty()) lc = logger::NewGroupContext(lc, group);
    if (auto module = opt(1); !module.empty()) lc = logger::NewModuleContext(lc, module);
    if (auto project = opt(0); !project.empty()) lc = logger::NewProjectContext(lc, project);
    logger::Logger l = logger::WithContext(lc);
    if (!l.Enabled(level)) return;
    std::string msg;
    for (int i = 0; i < info.Length(); i++) {
      if (i > 0) msg += ' ';
      // Texts as they are (the heap bounds them); other values in their bounded text form.
      msg += info[i]->IsString() ? ToUtf8(iso, info[i]) : ToText(iso, ctx, info[i]);
    }
    l.Log(level, msg);
  } catch (const std::exception& ex) {
    iso->ThrowException(v8::Exception::Error(Str(iso, ex.what())));
  }
}
}  // namespace

// ---- host functions kept in the snapshot ----

void detail::ConsoleWrite(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  try {
    auto ctx = iso->GetCurrentContext();
    int kind = info[0]->Int32Value(ctx).FromMaybe(0);
    std::string text = ToUtf8(iso, info[1]);
    if (kind == 0) {
      char prefix[32];
      time_t now = time(nullptr);
      tm t{};
      localtime_r(&now, &t);
      size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &t);
      std::string line;
      line.reserve(n + text.size() + 1);
      line.append(prefix, n).append(text).push_back('\n');
      const char* p = line.data();
      size_t left = line.size();
      while (left > 0) {
        ssize_t w = ::write(1, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        left -= size_t(w);
      }
    } else {
      logger::PlainPrintln(text);
    }
  } catch (const std::exception& ex) {
    iso->ThrowException(v8::Exception::Error(Str(iso, ex.what())));
  }
}

void detail::GetRandomValues(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  if (info.Length() < 1 || !info[0]->IsArrayBufferView()) {
    iso->ThrowException(v8::Exception::TypeError(Str(iso, "getRandomValues: argument is not a typed array")));
    return;
  }
  auto view = info[0].As<v8::ArrayBufferView>();
  size_t len = view->ByteLength();
  if (len > 65536) {
    iso->ThrowException(v8::Exception::RangeError(Str(iso, "getRandomValues: more than 65536 bytes requested")));
    return;
  }
  auto* p = static_cast<uint8_t*>(view->Buffer()->Data()) + view->ByteOffset();
  size_t got = 0;
  while (got < len) {
    ssize_t r = getrandom(p + got, len - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      iso->ThrowException(v8::Exception::Error(Str(iso, "getRandomValues: no random bytes")));
      return;
    }
    got += size_t(r);
  }
  info.GetReturnValue().Set(info[0]);
}

// The text of a Buffer's bytes as the buffer package decodes UTF-8: each byte that does not start a
// complete, shortest-form sequence of a scalar value becomes one U+FFFD.
void detail::Utf8Text(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* iso = info.GetIsolate();
  if (info.Length() < 1 || !info[0]->IsArrayBufferView()) {
    info.GetReturnValue().SetEmptyString();
    return;
  }
  auto view = info[0].As<v8::ArrayBufferView>();
  const size_t n = view->ByteLength();
  const auto* p = n ? static_cast<const uint8_t*>(view->Buffer()->Data()) + view->ByteOffset() : nullptr;
  if (p == nullptr) {
    info.GetReturnValue().SetEmptyString();
    return;
  }
  v8::Local<v8::String> out;
  bool ascii = std::all_of(p, p + n, [](uint8_t b) { return b < 0x80; });
  if (ascii) {
    if (n > size_t(v8::String::kMaxLength) ||
        !v8::String::NewFromOneByte(iso, p, v8::NewStringType::kNormal, int(n)).ToLocal(&out)) {
      iso->ThrowException(v8::Exception::RangeError(Str(iso, "Invalid string length")));
      return;
    }
    info.GetReturnValue().Set(out);
    return;
  }
  std::u16string units;
  units.reserve(n);
  for (size_t i = 0; i < n;) {
    uint32_t cp = p[i];
    size_t len = 1;
    if (cp >= 0x80 && (len = common::DecodeRune(p + i, n - i, cp)) == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      units.push_back(char16_t(0xD800 | ((cp >> 10) & 0x3FF)));
      cp = 0xDC00 | (cp & 0x3FF);
    }
    units.push_back(char16_t(cp));
    i += len;
  }
  if (units.size() > size_t(v8::String::kMaxLength) ||
      !v8::String::NewFromTwoByte(iso, reinterpret_cast<const uint16_t*>(units.data()), v8::NewStringType::kNormal,
                                  int(units.size()))
           .ToLocal(&out)) {
    iso->ThrowException(v8::Exception::RangeError(Str(iso, "Invalid string length")));
    return;
  }
  info.GetReturnValue().Set(out);
}

void detail::HeapExceeded(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (Runtime* rt = Runtime::From(info.GetIsolate())) rt->ExceedHeap();
}

// ---- apilib and the script logger ----

void detail::InstallApilib(Runtime& rt, v8::Local<v8::Context> ctx) {
  v8::Isolate* iso = rt.isolate();
  auto apilib = v8::Object::New(iso);
  v8::Local<v8::Function> sleep;
  if (v8::Function::New(ctx, sleepMill).ToLocal(&sleep)) {
    sleep->SetName(Str(iso, "SleepMill"));
    Ignore(apilib->Set(ctx, Str(iso, "SleepMill"), sleep));
  }
  rt.Set("apilib", apilib);
}

LogOption SetKey(std::string key) {
  return [key = std::move(key)](LogOptions& o) { o.Key = key; };
}
LogOption SetModule(std::string module) {
  return [module = std::move(module)](LogOptions& o) { o.Module = module; };
}
LogOption SetGroup(std::string group) {
  return [group = std::move(group)](LogOptions& o) { o.Group = group; };
}

common::Error SetVM(Runtime& rt, const std::vector<LogOption>& opts) {
  LogOptions o;
  for (auto& f : opts) f(o);
  v8::Isolate* iso = rt.isolate();
  auto ctx = rt.context();
  v8::TryCatch tc(iso);
  auto data = v8::Array::New(iso, 4);
  Ignore(data->Set(ctx, 0, Str(iso, o.Project)));
  Ignore(data->Set(ctx, 1, Str(iso, o.Module)));
  Ignore(data->Set(ctx, 2, Str(iso, o.Group)));
  Ignore(data->Set(ctx, 3, Str(iso, o.Key)));
  auto obj = v8::Object::New(iso);
  struct M {
    const char* name;
    v8::FunctionCallback cb;
  };
  static const M methods[] = {
      {"Debug", [](const v8::FunctionCallbackInfo<v8::Value>& i) { loggerCall(i, logger::Level::Debug); }},
      {"Info", [](const v8::FunctionCallbackInfo<v8::Value>& i) { loggerCall(i, logger::Level::Info); }},
      {"Warn", [](const v8::FunctionCallbackInfo<v8::Value>& i) { loggerCall(i, logger::Level::Warn); }},
      {"Error", [](const v8::FunctionCallbackInfo<v8::Value>& i) { loggerCall(i, logger::Level::Error); }},
  };
  for (const M& m : methods) {
    v8::Local<v8::Function> fn;
    if (!v8::Function::New(ctx, m.cb, data).ToLocal(&fn)) return common::Error::New(FormatException(iso, ctx, tc));
    fn->SetName(Str(iso, m.name));
    if (!obj->Set(ctx, Str(iso, m.name), fn).FromMaybe(false)) return common::Error::New(FormatException(iso, ctx, tc));
  }
  if (!rt.Set("logger", obj)) return common::Error::New(FormatException(iso, ctx, tc));
  return {};
}

}  // namespace scriptlib
