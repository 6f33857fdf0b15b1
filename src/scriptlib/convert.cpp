// Values crossing between scripts and the host: Buffers as bytes, script values as common::Value.
#include <cmath>

#include "scriptlib/runtime.h"

namespace scriptlib {

v8::Local<v8::String> Str(v8::Isolate* iso, std::string_view s) {
  return v8::String::NewFromUtf8(iso, s.data(), v8::NewStringType::kNormal, int(s.size())).ToLocalChecked();
}

std::string ToUtf8(v8::Isolate* iso, v8::Local<v8::Value> v) {
  if (v.IsEmpty()) return {};
  v8::Local<v8::String> s;
  if (v->IsString()) {
    s = v.As<v8::String>();
  } else {
    v8::TryCatch tc(iso);
    if (!v->ToString(iso->GetCurrentContext()).ToLocal(&s)) return {};
  }
  // Short texts (keys, ids) are written in one pass into a buffer that surely holds them.
  int len = s->Length();
  if (len <= 64) {
    char buf[64 * 3];
    int n = s->WriteUtf8(iso, buf, int(sizeof buf), nullptr, v8::String::NO_NULL_TERMINATION);
    return std::string(buf, size_t(n));
  }
  std::string out;
  out.resize(size_t(s->Utf8Length(iso)));
  s->WriteUtf8(iso, out.data(), int(out.size()), nullptr, v8::String::NO_NULL_TERMINATION);
  return out;
}

std::string FormatException(v8::Isolate* iso, v8::Local<v8::Context> ctx, const v8::TryCatch& tc) {
  if (tc.HasTerminated()) return "script terminated";
  v8::Local<v8::Value> ex = tc.Exception();
  if (ex.IsEmpty()) return "unknown script error";
  std::string text = ToUtf8(iso, ex);
  // The innermost frame of an Error's stack: "at handler (handler:3:9)".
  if (ex->IsNativeError()) {
    v8::TryCatch inner(iso);
    v8::Local<v8::Value> stack;
    if (ex.As<v8::Object>()->Get(ctx, Str(iso, "stack")).ToLocal(&stack) && stack->IsString()) {
      std::string st = ToUtf8(iso, stack);
      size_t at = st.find("\n    at ");
      if (at != std::string::npos) {
        size_t end = st.find('\n', at + 1);
        text += ' ';
        text += st.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
        return text;
      }
    }
  }
  v8::Local<v8::Message> msg = tc.Message();
  if (!msg.IsEmpty()) {
    std::string name = ToUtf8(iso, msg->GetScriptResourceName());
    int line = msg->GetLineNumber(ctx).FromMaybe(0);
    int col = msg->GetStartColumn(ctx).FromMaybe(-1) + 1;
    text += fmt::format(" at {}:{}:{}", name, line, col);
  }
  return text;
}

bool IsValid(v8::Local<v8::Value> v) {
  if (v.IsEmpty() || v->IsUndefined() || v->IsNull()) return false;
  if (v->IsNumber() && std::isnan(v.As<v8::Number>()->Value())) return false;
  return true;
}

bool IsBuffer(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  if (!IsValid(v) || !v->IsObject()) return false;
  v8::TryCatch tc(iso);
  return v.As<v8::Object>()->Has(ctx, Str(iso, "buffer")).FromMaybe(false);
}

namespace {
// A property converted to an integer; -1 when the object has no such property.
int64_t intProp(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Object> o, const char* name) {
  v8::Local<v8::String> key = Str(iso, name);
  if (!o->Has(ctx, key).FromMaybe(false)) return -1;
  v8::Local<v8::Value> v;
  if (!o->Get(ctx, key).ToLocal(&v)) return -1;
  if (v->IsUndefined()) return -1;
  double d = v->NumberValue(ctx).FromMaybe(0);
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return int64_t(d);
}
}  // namespace

BytesResult BufferToBytes(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  BytesResult r;
  if (v.IsEmpty() || !v->IsObject()) {
    r.err = New400Response(CodeNotObject, "参数格式非Object");
    return r;
  }
  // Fast path: a typed array (the preloaded Buffer class is a Uint8Array) whose `offset` and `length`
  // are its own view; other objects go through their properties.
  v8::TryCatch tc(iso);
  auto o = v.As<v8::Object>();
  v8::Local<v8::String> bufKey = Str(iso, "buffer");
  if (!o->Has(ctx, bufKey).FromMaybe(false)) {
    r.err = New400Response(CodeNoBuffer, "未找到buffer");
    return r;
  }
  v8::Local<v8::Value> buf;
  if (!o->Get(ctx, bufKey).ToLocal(&buf) || !buf->IsArrayBuffer()) {
    r.err = New400Response(CodeNotArrayBuffer, "参数格式非arrayBuffer");
    return r;
  }
  auto ab = buf.As<v8::ArrayBuffer>();
  int64_t offset = intProp(iso, ctx, o, "offset");
  int64_t length = intProp(iso, ctx, o, "length");
  int64_t size = int64_t(ab->ByteLength());
  if (offset >= 0 && length >= 0 && offset < size && length <= size - offset) {
    r.bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(ab->Data()) + offset, size_t(length));
    return r;
  }
  common::Map data;
  data["offset"] = common::Value(offset);
  data["length"] = common::Value(length);
  r.err = NewResponseWithField(400, {}, CodeOutOfRange, common::Value(std::move(data)),
                               fmt::format("offset {} 或 length {} 超出 buffer 大小", offset, length));
  return r;
}

namespace {
common::Value toHost(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, int depth) {
  if (v.IsEmpty() || v->IsNullOrUndefined()) return {};
  if (v->IsBoolean()) return common::Value(v->IsTrue());
  if (v->IsInt32()) return common::Value(int64_t(v.As<v8::Int32>()->Value()));
  if (v->IsNumber()) {
    double d = v.As<v8::Number>()->Value();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18 && !(d == 0 && std::signbit(d)))
      return common::Value(int64_t(d));
    return common::Value(d);
  }
  if (v->IsString()) return common::Value(ToUtf8(iso, v));
  if (v->IsBigInt()) return common::Value(v.As<v8::BigInt>()->Int64Value());
  if (!v->IsObject() || v->IsFunction() || v->IsSymbol()) return {};
  if (depth > 64) return {};
  if (v->IsArrayBufferView()) {
    auto view = v.As<v8::ArrayBufferView>();
    common::Bytes b(view->ByteLength());
    if (!b.empty()) view->CopyContents(b.data(), b.size());
    return common::Value(std::move(b));
  }
  if (v->IsArrayBuffer()) {
    auto ab = v.As<v8::ArrayBuffer>();
    auto* p = static_cast<const uint8_t*>(ab->Data());
    return common::Value(common::Bytes(p, p + ab->ByteLength()));
  }
  v8::TryCatch tc(iso);
  if (v->IsArray()) {
    auto arr = v.As<v8::Array>();
    common::List list;
    list.reserve(arr->Length());
    for (uint32_t i = 0; i < arr->Length(); i++) {
      v8::Local<v8::Value> e;
      list.push_back(arr->Get(ctx, i).ToLocal(&e) ? toHost(iso, ctx, e, depth + 1) : common::Value());
    }
    return common::Value(std::move(list));
  }
  if (v->IsDate()) {
    v8::Local<v8::Value> iso8601;
    auto fn = v.As<v8::Object>()->Get(ctx, Str(iso, "toISOString"));
    if (!fn.IsEmpty() && fn.ToLocalChecked()->IsFunction() &&
        fn.ToLocalChecked().As<v8::Function>()->Call(ctx, v, 0, nullptr).ToLocal(&iso8601))
      return common::Value(ToUtf8(iso, iso8601));
    return {};
  }
  if (v->IsNumberObject()) return toHost(iso, ctx, v8::Number::New(iso, v.As<v8::NumberObject>()->ValueOf()), depth);
  if (v->IsStringObject()) return common::Value(ToUtf8(iso, v.As<v8::StringObject>()->ValueOf()));
  if (v->IsBooleanObject()) return common::Value(v.As<v8::BooleanObject>()->ValueOf());
  auto o = v.As<v8::Object>();
  common::Map m;
  v8::Local<v8::Array> keys;
  // Symbol-keyed members have no JSON form and are left out, as JSON.stringify does.
  auto filter = static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS);
  if (!o->GetOwnPropertyNames(ctx, filter, v8::KeyConversionMode::kConvertToString).ToLocal(&keys))
    return common::Value(std::move(m));
  for (uint32_t i = 0; i < keys->Length(); i++) {
    v8::Local<v8::Value> k, e;
    if (!keys->Get(ctx, i).ToLocal(&k) || !o->Get(ctx, k).ToLocal(&e)) continue;
    m.insert_or_assign(ToUtf8(iso, k), toHost(iso, ctx, e, depth + 1));
  }
  return common::Value(std::move(m));
}
}  // namespace

common::Value ToHost(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  return toHost(iso, ctx, v, 0);
}

v8::Local<v8::Value> FromHost(v8::Isolate* iso, v8::Local<v8::Context> ctx, const common::Value& v,
                              const std::function<v8::Local<v8::Value>(std::span<const uint8_t>)>& bytesToBuffer) {
  using K = common::Value::Kind;
  switch (v.kind()) {
    case K::Null: return v8::Null(iso);
    case K::Bool: return v8::Boolean::New(iso, v.asBool());
    case K::Float32:
    case K::Float64: return v8::Number::New(iso, v.asDouble());
    case K::String: return Str(iso, v.asString());
    case K::Bytes: return bytesToBuffer(v.asBytes());
    case K::List: {
      const auto& l = v.asList();
      auto arr = v8::Array::New(iso, int(l.size()));
      for (size_t i = 0; i < l.size(); i++) Ignore(arr->Set(ctx, uint32_t(i), FromHost(iso, ctx, l[i], bytesToBuffer)));
      return arr;
    }
    case K::Map: {
      auto o = v8::Object::New(iso);
      for (const auto& [k, e] : v.asMap()) Ignore(o->Set(ctx, Str(iso, k), FromHost(iso, ctx, e, bytesToBuffer)));
      return o;
    }
    default:
      if (v.isSigned()) return v8::Number::New(iso, double(v.asInt64()));
      return v8::Number::New(iso, double(v.asUint64()));
  }
}

}  // namespace scriptlib
