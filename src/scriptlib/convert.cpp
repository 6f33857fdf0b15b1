// Values crossing between scripts and the host: Buffers as bytes, script values as common::Value.
#include <algorithm>
#include <bit>
#include <cmath>

#include "scriptlib/internal/runtime.h"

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
    r.err = New400Response(kCodeNotObject, "参数格式非Object");
    return r;
  }
  // Fast path: a typed array (the preloaded Buffer class is a Uint8Array) whose `offset` and `length`
  // are its own view; other objects go through their properties.
  v8::TryCatch tc(iso);
  auto o = v.As<v8::Object>();
  v8::Local<v8::String> bufKey = Str(iso, "buffer");
  if (!o->Has(ctx, bufKey).FromMaybe(false)) {
    r.err = New400Response(kCodeNoBuffer, "未找到buffer");
    return r;
  }
  v8::Local<v8::Value> buf;
  if (!o->Get(ctx, bufKey).ToLocal(&buf) || !buf->IsArrayBuffer()) {
    r.err = New400Response(kCodeNotArrayBuffer, "参数格式非arrayBuffer");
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
  r.err = NewResponseWithField(400, {}, kCodeOutOfRange, common::Value(std::move(data)),
                               fmt::format("offset {} 或 length {} 超出 buffer 大小", offset, length));
  return r;
}

namespace {

// What one converted value costs on the host: its Value, and the memory of what it owns (text and
// bytes beyond the short-string buffer, the box of a list or map, a map's node and key).
constexpr size_t kValueCost = sizeof(common::Value);
constexpr size_t kBoxCost = 48;
constexpr size_t kMapEntryCost = 48 + sizeof(std::string);
constexpr size_t kShortString = 15;
size_t textCost(size_t n) { return n > kShortString ? n + 1 : 0; }

// The nearest double of a BigInt that fits no 64-bit integer (round half to even, as Number() does).
double bigIntToDouble(v8::Local<v8::BigInt> b) {
  int words = b->WordCount();
  std::vector<uint64_t> w(size_t(std::max(words, 1)));
  int sign = 0;
  b->ToWordsArray(&sign, &words, w.data());
  while (words > 0 && w[size_t(words) - 1] == 0) words--;
  if (words == 0) return 0;
  size_t top = size_t(words) - 1;
  int lz = std::countl_zero(w[top]);
  uint64_t m = w[top] << lz;
  bool sticky = false;
  if (top > 0) {
    if (lz > 0) m |= w[top - 1] >> (64 - lz);
    sticky = (lz > 0 ? (w[top - 1] << lz) : w[top - 1]) != 0;
    for (size_t i = 0; i + 1 < top && !sticky; i++) sticky = w[i] != 0;
  }
  // Bit 0 lies below the rounding position of a 53-bit significand: OR-ing the dropped bits into it
  // turns a false tie into a round-up and changes nothing else.
  if (sticky) m |= 1;
  double d = std::ldexp(double(m), int(top) * 64 - lz);
  return sign ? -d : d;
}

common::Value bigIntToHost(v8::Local<v8::BigInt> b) {
  bool lossless = false;
  int64_t i = b->Int64Value(&lossless);
  if (lossless) return common::Value(i);
  uint64_t u = b->Uint64Value(&lossless);
  if (lossless) return common::Value(u);
  return common::Value(bigIntToDouble(b));
}

// Containers nested deeper than this are refused (strict) or shown as "<...>" (lenient); the walks
// of converted values recurse, so the bound keeps them well inside any thread's stack.
constexpr int kMaxDepth = 128;

// Takes a script value out of its runtime with a bound on the host memory it may build, on its
// nesting, and on cycles. Strict: the first fault stops the walk and becomes the error (with the
// path where it was met). Lenient (log texts): a cycle becomes "<cycle>", and once the budget is
// spent every further value becomes null or is cut, so the text of the result stays small.
class Converter {
 public:
  enum class Mode { Strict, Lenient };
  Converter(v8::Isolate* iso, v8::Local<v8::Context> ctx, size_t budget, Mode mode)
      : iso_(iso), ctx_(ctx), objectKeys_(objectKeysOf(iso)), budget_(budget), lenient_(mode == Mode::Lenient) {}

  common::Value convert(v8::Local<v8::Value> v) { return toHost(v, 0); }

  bool failed() const { return failed_; }
  bool truncated() const { return truncated_; }
  // The fault, with the path of the member where it was met ("$[0].values.a").
  common::Error error() const {
    std::string where = "$";
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      if ((*it)[0] != '[') where += '.';
      where += *it;
    }
    switch (fault_) {
      case Fault::Cycle:
        return common::Errorf("json: unsupported value: encountered a cycle via {}", where);
      case Fault::Depth:
        return common::Errorf("json: unsupported value: nested more than {} levels deep at {}", kMaxDepth, where);
      default:
        return common::Errorf("json: unsupported value: larger than the conversion limit of {}MB at {}", budget_ >> 20,
                              where);
    }
  }

 private:
  enum class Fault { None, Cycle, Depth, Budget };

  // Charges `n` bytes; false when they do not fit (strict: the walk stops; lenient: the caller
  // drops or cuts what it was about to build).
  bool charge(size_t n) {
    if (n <= budget_ - used_) {
      used_ += n;
      return true;
    }
    if (lenient_) {
      truncated_ = true;
      used_ = budget_;
      return false;
    }
    fail(Fault::Budget);
    return false;
  }
  void fail(Fault f) {
    if (!failed_) {
      failed_ = true;
      fault_ = f;
    }
  }
  // On the way out of a failed walk each level names its member.
  common::Value unwind(std::string segment) {
    path_.push_back(std::move(segment));
    return {};
  }

  // A text, charged by its UTF-8 size; lenient: cut to what is left of the budget.
  common::Value text(v8::Local<v8::String> s) {
    if (s->Length() <= int(kShortString)) {
      std::string out = ToUtf8(iso_, s);
      if (!charge(textCost(out.size())) && !lenient_) return {};
      return common::Value(std::move(out));
    }
    size_t n = size_t(s->Utf8Length(iso_));
    if (!charge(textCost(n))) {
      if (!lenient_) return {};
      n = std::min(n, budget_ > kValueCost ? size_t(256) : size_t(0));  // a readable head of it
    }
    std::string out(n, '\0');
    // WriteUtf8 never writes part of a character: a cut text ends where its last whole one does.
    int w = s->WriteUtf8(iso_, out.data(), int(n), nullptr, v8::String::NO_NULL_TERMINATION);
    out.resize(size_t(w));
    return common::Value(std::move(out));
  }

  // The bytes of a typed array or ArrayBuffer, charged by their size.
  common::Value bytes(const uint8_t* p, size_t n) {
    if (!charge(textCost(n))) {
      if (!lenient_) return {};
      n = std::min<size_t>(n, 64);
    }
    return common::Value(common::Bytes(p, p + n));
  }

  common::Value toHost(v8::Local<v8::Value> v, int depth);
  common::Value array(v8::Local<v8::Array> arr, int depth);
  common::Value object(v8::Local<v8::Object> o, int depth);

  // The runtime's Object.keys; empty in an isolate that is no runtime (the snapshot maker's).
  static v8::Local<v8::Function> objectKeysOf(v8::Isolate* iso) {
    const Runtime* rt = Runtime::From(iso);
    return rt != nullptr ? rt->objectKeys() : v8::Local<v8::Function>();
  }

  v8::Isolate* iso_;
  v8::Local<v8::Context> ctx_;
  const v8::Local<v8::Function> objectKeys_;
  const size_t budget_;
  size_t used_ = 0;
  const bool lenient_;
  bool failed_ = false;
  bool truncated_ = false;
  Fault fault_ = Fault::None;
  std::vector<std::string> path_;
  std::vector<v8::Local<v8::Object>> open_;  // the objects being converted, outermost first
};

common::Value Converter::toHost(v8::Local<v8::Value> v, int depth) {
  if (failed_ || !charge(kValueCost)) return {};
  if (v.IsEmpty() || v->IsNullOrUndefined()) return {};
  if (v->IsBoolean()) return common::Value(v->IsTrue());
  if (v->IsInt32()) return common::Value(int64_t(v.As<v8::Int32>()->Value()));
  if (v->IsNumber()) {
    double d = v.As<v8::Number>()->Value();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18 && !(d == 0 && std::signbit(d)))
      return common::Value(int64_t(d));
    return common::Value(d);
  }
  if (v->IsString()) return text(v.As<v8::String>());
  if (v->IsBigInt()) return bigIntToHost(v.As<v8::BigInt>());
  if (!v->IsObject() || v->IsFunction()) return {};
  if (v->IsArrayBufferView()) {
    auto view = v.As<v8::ArrayBufferView>();
    size_t n = view->ByteLength();
    auto* p = n ? static_cast<const uint8_t*>(view->Buffer()->Data()) : nullptr;
    if (p == nullptr) return common::Value(common::Bytes());
    return bytes(p + view->ByteOffset(), n);
  }
  if (v->IsArrayBuffer()) {
    auto ab = v.As<v8::ArrayBuffer>();
    auto* p = static_cast<const uint8_t*>(ab->Data());
    if (p == nullptr) return common::Value(common::Bytes());
    return bytes(p, ab->ByteLength());
  }
  v8::TryCatch tc(iso_);
  if (v->IsDate()) {
    v8::Local<v8::Value> fn, iso8601;
    if (v.As<v8::Object>()->Get(ctx_, Str(iso_, "toISOString")).ToLocal(&fn) && fn->IsFunction() &&
        fn.As<v8::Function>()->Call(ctx_, v, 0, nullptr).ToLocal(&iso8601) && iso8601->IsString())
      return text(iso8601.As<v8::String>());
    return {};
  }
  if (v->IsNumberObject()) return toHost(v8::Number::New(iso_, v.As<v8::NumberObject>()->ValueOf()), depth);
  if (v->IsStringObject()) return text(v.As<v8::StringObject>()->ValueOf());
  if (v->IsBooleanObject()) return common::Value(v.As<v8::BooleanObject>()->ValueOf());
  if (v->IsBigIntObject()) return bigIntToHost(v.As<v8::BigIntObject>()->ValueOf());

  auto o = v.As<v8::Object>();
  for (const auto& open : open_) {
    if (open == o) {
      if (lenient_) return common::Value("<cycle>");
      fail(Fault::Cycle);
      return {};
    }
  }
  if (depth >= kMaxDepth) {
    if (lenient_) return common::Value("<...>");
    fail(Fault::Depth);
    return {};
  }
  if (!charge(kBoxCost)) return {};
  open_.push_back(o);
  common::Value out = v->IsArray() ? array(v.As<v8::Array>(), depth) : object(o, depth);
  open_.pop_back();
  return out;
}

common::Value Converter::array(v8::Local<v8::Array> arr, int depth) {
  size_t n = arr->Length();
  // Every element costs at least its Value: a length the budget cannot hold (a sparse array with a
  // far index) is refused before any element is read.
  size_t room = (budget_ - used_) / kValueCost;
  if (n > room) {
    if (!lenient_) {
      fail(Fault::Budget);
      return {};
    }
    truncated_ = true;
    n = room;
  }
  common::List list;
  list.reserve(n);
  for (uint32_t i = 0; i < n; i++) {
    v8::HandleScope scope(iso_);  // a large value's handles are let go member by member
    v8::Local<v8::Value> e;
    if (!arr->Get(ctx_, i).ToLocal(&e)) e = v8::Undefined(iso_);
    list.push_back(toHost(e, depth + 1));
    if (failed_) return unwind(fmt::format("[{}]", i));
  }
  return common::Value(std::move(list));
}

common::Value Converter::object(v8::Local<v8::Object> o, int depth) {
  common::Map m;
  v8::Local<v8::Array> keys;
  // Symbol-keyed members have no JSON form and are left out, as JSON.stringify does.
  // Own enumerable string keys, as Object.keys gives them (indices as text, in its order): the
  // built-in reads the object's cached key list, the API collects keys into a hash set per object.
  if (!objectKeys_.IsEmpty()) {
    v8::Local<v8::Value> arg = o, r;
    if (!objectKeys_->Call(ctx_, v8::Undefined(iso_), 1, &arg).ToLocal(&r) || !r->IsArray())
      return common::Value(std::move(m));
    keys = r.As<v8::Array>();
  } else {
    auto filter = static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE | v8::SKIP_SYMBOLS);
    if (!o->GetOwnPropertyNames(ctx_, filter, v8::KeyConversionMode::kConvertToString).ToLocal(&keys))
      return common::Value(std::move(m));
  }
  const uint32_t n = keys->Length();
  for (uint32_t i = 0; i < n; i++) {
    if (lenient_ && used_ >= budget_) break;
    v8::HandleScope scope(iso_);
    v8::Local<v8::Value> k, e;
    if (!keys->Get(ctx_, i).ToLocal(&k) || !o->Get(ctx_, k).ToLocal(&e)) continue;
    std::string key = ToUtf8(iso_, k);
    if (!charge(kMapEntryCost + textCost(key.size()))) {
      if (!lenient_) return unwind(std::move(key));
      break;
    }
    common::Value val = toHost(e, depth + 1);
    if (failed_) return unwind(std::move(key));
    m.insert_or_assign(std::move(key), std::move(val));
  }
  return common::Value(std::move(m));
}

}  // namespace

common::Value ToHostForTest(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  return ToHostChecked(iso, ctx, v, ConversionBudget()).value;
}

common::Result<common::Value> ToHostChecked(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v,
                                            size_t budget) {
  Converter c(iso, ctx, budget, Converter::Mode::Strict);
  common::Result<common::Value> r;
  r.value = c.convert(v);
  if (c.failed()) {
    r.value = {};
    r.err = c.error();
  }
  return r;
}

std::string ToText(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, size_t maxBytes) {
  // A Value costs more than the text it prints as, so this budget holds a text of `maxBytes` and more.
  Converter c(iso, ctx, 4 * maxBytes, Converter::Mode::Lenient);
  std::string out = common::ToString(c.convert(v), maxBytes);
  if (c.truncated() && !out.ends_with("...")) out += "...";
  return out;
}

v8::Local<v8::Value> FromHost(v8::Isolate* iso, v8::Local<v8::Context> ctx, const common::Value& v,
                              const std::function<v8::Local<v8::Value>(std::span<const uint8_t>)>& bytesToBuffer) {
  using K = common::Value::Kind;
  switch (v.kind()) {
    case K::Null:
      return v8::Null(iso);
    case K::Bool:
      return v8::Boolean::New(iso, v.asBool());
    case K::Float32:
    case K::Float64:
      return v8::Number::New(iso, v.asDouble());
    case K::String:
      return Str(iso, v.asString());
    case K::Bytes:
      return bytesToBuffer(v.asBytes());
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
