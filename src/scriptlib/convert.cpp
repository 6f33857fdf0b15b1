// Values crossing between scripts and the host: Buffers as bytes, script values as common::Value.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "scriptlib/internal/runtime.h"

namespace scriptlib {

// Texts leave the runtime as valid UTF-8: a lone surrogate becomes one U+FFFD (EF BF BD), as the
// reader of serialized results writes it too.
constexpr int kUtf8Flags = v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8;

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
    int n = s->WriteUtf8(iso, buf, int(sizeof buf), nullptr, kUtf8Flags);
    return std::string(buf, size_t(n));
  }
  std::string out;
  out.resize(size_t(s->Utf8Length(iso)));
  s->WriteUtf8(iso, out.data(), int(out.size()), nullptr, kUtf8Flags);
  return out;
}

std::string FormatException(v8::Isolate* iso, v8::Local<v8::Context> ctx, const v8::TryCatch& tc) {
  if (tc.HasTerminated()) return "script terminated";
  v8::Local<v8::Value> ex = tc.Exception();
  if (ex.IsEmpty()) return "unknown script error";
  std::string text = ToUtf8(iso, ex);
  // The innermost frame of an Error's stack that is the user's: "at handler (handler:3:9)". Frames
  // of the preloaded packages (named by their file's path) are passed over, so an error inside
  // Buffer.readFloatLE names the line of the script that called it; when the stack has no other
  // frame, the innermost one is named by the package file's name, without its folder.
  if (ex->IsNativeError()) {
    v8::TryCatch inner(iso);
    v8::Local<v8::Value> stack;
    if (ex.As<v8::Object>()->Get(ctx, Str(iso, "stack")).ToLocal(&stack) && stack->IsString()) {
      std::string st = ToUtf8(iso, stack);
      std::string first, user;
      for (size_t at = st.find("\n    at "); at != std::string::npos; at = st.find("\n    at ", at + 1)) {
        size_t end = st.find('\n', at + 1);
        std::string frame = st.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
        if (first.empty()) first = frame;
        // A package frame: "at f (/folder/buffer.js:1:2)" or "at /folder/buffer.js:1:2".
        size_t open = frame.rfind('(');
        std::string_view where =
            open == std::string::npos ? std::string_view(frame).substr(3) : std::string_view(frame).substr(open + 1);
        if (where.find('/') == std::string_view::npos) {
          user = frame;
          break;
        }
      }
      if (user.empty() && !first.empty()) {
        // No frame of the user's: the package frame with the file's name only.
        size_t slash = first.rfind('/');
        size_t open = first.rfind('(');
        size_t from = open == std::string::npos ? 3 : open + 1;
        if (slash != std::string::npos && slash >= from) first.erase(from, slash + 1 - from);
        user = first;
      }
      if (!user.empty()) {
        text += ' ';
        text += user;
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

// A number as an integer when it is one (not -0), else as a double.
common::Value numberToHost(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18 && !(d == 0 && std::signbit(d)))
    return common::Value(int64_t(d));
  return common::Value(d);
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
  size_t used() const { return used_; }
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
    int w = s->WriteUtf8(iso_, out.data(), int(n), nullptr, kUtf8Flags);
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
  if (v->IsNumber()) return numberToHost(v.As<v8::Number>()->Value());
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

// The serialiser of structured clone writes a result in one native pass; PlainReader then builds the
// host value from its bytes. Together they take out the plain data most results are (objects, dense
// arrays, texts, numbers, booleans, null, bytes) several times faster than the Converter's walk
// through the API. They build exactly what the Converter builds, and leave everything else to it:
// the reader refuses what the Converter would treat in its own way (a Date, a wrapper, a BigInt, a
// hole, an object met twice, an error, a Map) or refuse (past the budget or the depth bound), and the
// serialiser refuses functions, symbols and proxies.
class PlainSerializer final : public v8::ValueSerializer::Delegate {
 public:
  explicit PlainSerializer(v8::Isolate* iso) : iso_(iso), ser_(iso, this) {
    ser_.SetTreatArrayBufferViewsAsHostObjects(true);
    if (!scratch_.busy) {
      scratch_.busy = true;
      ownsScratch_ = true;
      buf_ = scratch_.buf;
      cap_ = scratch_.cap;
    }
  }
  ~PlainSerializer() override {
    if (!ownsScratch_) {
      std::free(buf_);
      return;
    }
    // A large buffer is given back; a small one serves the thread's next result.
    if (cap_ > kKeptScratch) {
      std::free(buf_);
      buf_ = nullptr;
      cap_ = 0;
    }
    scratch_.buf = buf_;
    scratch_.cap = cap_;
    scratch_.busy = false;
  }
  PlainSerializer(const PlainSerializer&) = delete;
  PlainSerializer& operator=(const PlainSerializer&) = delete;

  // The value's bytes; empty when the serialiser refused it or a getter threw.
  std::span<const uint8_t> write(v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
    if (!ser_.WriteValue(ctx, v).FromMaybe(false)) return {};
    auto [p, n] = ser_.Release();
    return {p, n};
  }

  // A typed array or DataView as its own bytes, not as the whole buffer it views.
  v8::Maybe<bool> WriteHostObject(v8::Isolate* iso, v8::Local<v8::Object> o) override {
    if (!o->IsArrayBufferView()) {
      iso->ThrowException(v8::Undefined(iso));
      return v8::Nothing<bool>();
    }
    auto view = o.As<v8::ArrayBufferView>();
    size_t n = view->ByteLength();
    auto* p = n ? static_cast<const uint8_t*>(view->Buffer()->Data()) : nullptr;
    if (p == nullptr) n = 0;
    ser_.WriteUint64(n);
    if (n) ser_.WriteRawBytes(p + view->ByteOffset(), n);
    return v8::Just(true);
  }
  // Refusals only need to stop the serialiser: a thrown primitive costs no error object.
  void ThrowDataCloneError(v8::Local<v8::String>) override { iso_->ThrowException(v8::Undefined(iso_)); }
  void* ReallocateBufferMemory(void*, size_t size, size_t* actual) override {
    // A larger result goes to the walk, which builds it within its budget; the serialiser would copy
    // every text it meets as often as it is referenced.
    if (size > kMaxBytes) return nullptr;
    if (size > cap_) {
      void* p = std::realloc(buf_, size);  // `old` is this buffer or, at first, null
      if (p == nullptr) return nullptr;
      buf_ = static_cast<uint8_t*>(p);
      cap_ = size;
    }
    *actual = cap_;
    return buf_;
  }
  void FreeBufferMemory(void*) override {}  // the buffer is this object's

 private:
  struct Scratch {
    uint8_t* buf = nullptr;
    size_t cap = 0;
    bool busy = false;
    ~Scratch() { std::free(buf); }  // at the thread's end
  };
  static constexpr size_t kKeptScratch = 64 << 10;
  static constexpr size_t kMaxBytes = 1 << 20;
  static thread_local Scratch scratch_;

  v8::Isolate* iso_;
  uint8_t* buf_ = nullptr;
  size_t cap_ = 0;
  bool ownsScratch_ = false;
  v8::ValueSerializer ser_;  // last: it is gone before the buffer it writes to
};

thread_local PlainSerializer::Scratch PlainSerializer::scratch_;

// The serialiser's tags that plain data is written with.
namespace tag {
constexpr uint8_t kPadding = '\0', kHole = '-', kUndefined = '_', kNull = '0', kTrue = 'T', kFalse = 'F', kInt32 = 'I',
                  kUint32 = 'U', kDouble = 'N', kOneByte = '"', kTwoByte = 'c', kObject = 'o', kEndObject = '{',
                  kDenseArray = 'A', kEndDenseArray = '$', kSparseArray = 'a', kEndSparseArray = '@',
                  kArrayBuffer = 'B', kHostObject = '\\';
}  // namespace tag

class PlainReader {
 public:
  PlainReader(std::span<const uint8_t> in, size_t budget) : p_(in.data()), end_(p_ + in.size()), budget_(budget) {}

  // The value, when the bytes hold one value of plain data that fits the budget.
  bool read(common::Value& out) {
    out = value(0);
    return ok_ && p_ == end_;
  }
  size_t used() const { return used_; }

 private:
  bool fail() { return ok_ = false; }
  bool charge(size_t n) { return (used_ += n) <= budget_ || fail(); }

  // The next tag, past padding; 0 at the end of the bytes.
  uint8_t peek() {
    while (p_ < end_ && *p_ == tag::kPadding) ++p_;
    return p_ < end_ ? *p_ : 0;
  }
  uint8_t next() {
    uint8_t t = peek();
    if (t == 0)
      fail();
    else
      ++p_;
    return t;
  }
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) break;
      uint8_t b = *p_++;
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    fail();
    return 0;
  }
  std::span<const uint8_t> raw(uint64_t n) {
    if (n > uint64_t(end_ - p_)) {
      fail();
      return {};
    }
    std::span<const uint8_t> s(p_, size_t(n));
    p_ += n;
    return s;
  }

  // One code point (or a lone surrogate) in UTF-8.
  static void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xc0 | (c >> 6));
      out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += char(0xe0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3f));
      out += char(0x80 | (c & 0x3f));
    } else {
      out += char(0xf0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3f));
      out += char(0x80 | ((c >> 6) & 0x3f));
      out += char(0x80 | (c & 0x3f));
    }
  }

  // A text's payload (Latin-1 or UTF-16) as UTF-8, as ToUtf8 writes it: a surrogate pair as one code
  // point, a lone surrogate as one U+FFFD.
  bool text(uint8_t t, std::string& out) {
    auto s = raw(varint());
    if (!ok_) return false;
    if (t == tag::kOneByte) {
      out.reserve(s.size());
      for (uint8_t c : s) appendUtf8(out, c);
      return true;
    }
    if (s.size() % 2) return fail();
    size_t n = s.size() / 2;
    out.reserve(n);
    auto unit = [&](size_t i) {
      uint16_t u;
      std::memcpy(&u, s.data() + 2 * i, 2);
      return u;
    };
    for (size_t i = 0; i < n; i++) {
      uint32_t c = unit(i);
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < n) {
        uint32_t lo = unit(i + 1);
        if (lo >= 0xdc00 && lo <= 0xdfff) {
          c = 0x10000 + ((c - 0xd800) << 10) + (lo - 0xdc00);
          i++;
        }
      }
      if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;  // a surrogate without its other half
      appendUtf8(out, c);
    }
    return true;
  }

  // An int32, zigzag-encoded.
  int64_t int32() {
    uint64_t z = varint();
    return int64_t(z >> 1) ^ -int64_t(z & 1);
  }

  // A member's key: a text, or an index written as a number.
  bool key(std::string& out) {
    uint8_t t = next();
    switch (t) {
      case tag::kOneByte:
      case tag::kTwoByte:
        return text(t, out);
      case tag::kInt32: {
        int64_t i = int32();
        if (i < 0) return fail();
        out = std::to_string(i);
        return ok_;
      }
      case tag::kUint32:
        out = std::to_string(varint());
        return ok_;
      case tag::kDouble: {
        double d = number();
        if (!(d >= 0 && d < 9007199254740992.0 && d == std::trunc(d))) return fail();
        out = std::to_string(uint64_t(d));
        return ok_;
      }
      default:
        return fail();
    }
  }
  double number() {
    auto s = raw(sizeof(double));
    double d = 0;
    if (ok_) std::memcpy(&d, s.data(), sizeof d);
    return d;
  }

  common::Value value(int depth) {
    if (!charge(kValueCost)) return {};
    uint8_t t = next();
    switch (t) {
      case tag::kUndefined:
      case tag::kNull:
        return {};
      case tag::kTrue:
        return common::Value(true);
      case tag::kFalse:
        return common::Value(false);
      case tag::kInt32:
        return common::Value(int32());
      case tag::kUint32:
        return common::Value(int64_t(varint()));
      case tag::kDouble:
        return numberToHost(number());
      case tag::kOneByte:
      case tag::kTwoByte: {
        std::string s;
        if (!text(t, s) || !charge(textCost(s.size()))) return {};
        return common::Value(std::move(s));
      }
      case tag::kArrayBuffer:
      case tag::kHostObject: {
        auto b = raw(varint());
        if (!ok_ || !charge(textCost(b.size()))) return {};
        return common::Value(common::Bytes(b.begin(), b.end()));
      }
      case tag::kObject:
        return object(depth);
      case tag::kDenseArray:
        return denseArray(depth);
      case tag::kSparseArray:
        return sparseArray(depth);
      default:
        fail();
        return {};
    }
  }

  bool container(int depth) { return (depth < kMaxDepth || fail()) && charge(kBoxCost); }

  common::Value object(int depth) {
    common::Map m;
    if (!container(depth)) return {};
    while (ok_ && peek() != tag::kEndObject) {
      std::string k;
      if (!key(k) || !charge(kMapEntryCost + textCost(k.size()))) return {};
      common::Value e = value(depth + 1);
      m.insert_or_assign(std::move(k), std::move(e));
    }
    next();
    varint();  // the count of members
    return common::Value(std::move(m));
  }

  // A value the host value leaves out (a member of an array besides its elements): read, not charged.
  void skip() {
    size_t used = std::exchange(used_, 0), budget = std::exchange(budget_, SIZE_MAX);
    value(0);
    used_ = used;
    budget_ = budget;
  }
  void skipMembers(uint8_t end) {
    while (ok_ && peek() != end) {
      std::string k;
      if (key(k)) skip();
    }
  }

  common::Value denseArray(int depth) {
    uint64_t n = varint();
    if (!container(depth) || n > uint64_t(end_ - p_)) return fail(), common::Value();
    common::List list;
    list.reserve(size_t(n));
    for (uint64_t i = 0; i < n && ok_; i++) {
      // An absent element reads through the prototype chain: left to the Converter.
      if (peek() == tag::kHole) return fail(), common::Value();
      list.push_back(value(depth + 1));
    }
    skipMembers(tag::kEndDenseArray);
    next();
    varint();
    varint();
    return common::Value(std::move(list));
  }

  // The form of an array with holey storage: index and element pairs. Taken when no index is absent.
  common::Value sparseArray(int depth) {
    uint64_t n = varint();
    if (!container(depth) || n > uint64_t(end_ - p_) / 2) return fail(), common::Value();
    common::List list(static_cast<size_t>(n));
    uint64_t seen = 0;
    while (ok_ && peek() != tag::kEndSparseArray) {
      std::string k;
      if (!key(k)) break;
      uint64_t i = 0;
      auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), i);
      bool index = ec == std::errc() && end == k.data() + k.size() && i < n && (k.size() == 1 || k[0] != '0');
      if (!index) {
        skip();
        continue;
      }
      list[size_t(i)] = value(depth + 1);
      seen++;
    }
    if (seen != n) fail();
    next();
    varint();
    varint();
    return common::Value(std::move(list));
  }

  const uint8_t* p_;
  const uint8_t* end_;
  size_t budget_;
  size_t used_ = 0;
  bool ok_ = true;
};
}  // namespace

common::Value ToHostForTest(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v) {
  return ToHostChecked(iso, ctx, v, ConversionBudget()).value;
}

bool ToHostPlain(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v, size_t budget,
                 common::Value& out, size_t* used) {
  if (v.IsEmpty() || !v->IsObject()) return false;  // a primitive is as quick to take by the walk
  v8::TryCatch tc(iso);
  PlainSerializer ser(iso);
  auto bytes = ser.write(ctx, v);
  if (bytes.empty()) return false;
  PlainReader reader(bytes, budget);
  const bool ok = reader.read(out);
  if (used) *used = reader.used() + bytes.size();
  return ok;
}

common::Result<common::Value> ToHostChecked(v8::Isolate* iso, v8::Local<v8::Context> ctx, v8::Local<v8::Value> v,
                                            size_t budget, size_t* used) {
  Converter c(iso, ctx, budget, Converter::Mode::Strict);
  common::Result<common::Value> r;
  r.value = c.convert(v);
  if (used) *used = c.used();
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
  switch (v.GetKind()) {
    case K::Null:
      return v8::Null(iso);
    case K::Bool:
      return v8::Boolean::New(iso, v.AsBool());
    case K::Float32:
    case K::Float64:
      return v8::Number::New(iso, v.AsDouble());
    case K::String:
      return Str(iso, v.AsString());
    case K::Bytes:
      return bytesToBuffer(v.AsBytes());
    case K::List: {
      const auto& l = v.AsList();
      auto arr = v8::Array::New(iso, int(l.size()));
      for (size_t i = 0; i < l.size(); i++) Ignore(arr->Set(ctx, uint32_t(i), FromHost(iso, ctx, l[i], bytesToBuffer)));
      return arr;
    }
    case K::Map: {
      auto o = v8::Object::New(iso);
      for (const auto& [k, e] : v.AsMap()) Ignore(o->Set(ctx, Str(iso, k), FromHost(iso, ctx, e, bytesToBuffer)));
      return o;
    }
    default:
      if (v.IsSigned()) return v8::Number::New(iso, double(v.AsInt64()));
      return v8::Number::New(iso, double(v.AsUint64()));
  }
}

}  // namespace scriptlib
