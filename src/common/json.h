// JSON reading and writing with the platform's rules.
//
// Records describe their members once, in declaration order, with a static member template:
//
//   struct Log {
//     std::string SerialNo, Status;
//     template <class S, class V> static void JsonFields(S& s, V& v) {
//       v("serialNo", s.SerialNo); v("status", s.Status);
//     }
//   };
//
// Writing: compact, members in declaration order, every member present (an empty optional is null),
// map members sorted by key bytes, doubles in their shortest round-trip form written as ECMAScript
// writes numbers, < > & U+2028 U+2029 escaped, invalid UTF-8 replaced by U+FFFD, bytes as base64.
//
// Reading: keys match members without regard to ASCII letter case (the member's own spelling wins over
// others of the same object, then the first of them in byte order), unknown keys
// are ignored, absent keys leave members as they are, null leaves plain members as they are and clears
// optionals, lists and maps, integer members take only integral literals in range, any type mismatch
// makes the whole document unreadable, numbers read into a Value become doubles.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <algorithm>
#include <vector>

#include "common/error.h"
#include "common/value.h"

namespace common::json {

// A member that holds JSON text as it is (written verbatim, read as the re-encoded value).
struct RawJson {
  std::string text;  // empty means null
  bool operator==(const RawJson&) const = default;
};

// ---- low-level writer ----------------------------------------------------------------------------

struct StringOptions {
  // < > & as \u escapes: the platform writer's default; the logger writes them as they are.
  bool escapeHtml = true;
};
// Appends `s` as a JSON string literal.
void AppendString(std::string& out, std::string_view s, StringOptions opts = {});
// Appends a double as ECMAScript writes it; false for NaN and infinities (nothing appended).
bool AppendNumber(std::string& out, double d, FloatWidth width = FloatWidth::Float64);
void AppendBase64(std::string& out, const uint8_t* p, size_t n);
std::string FormatNumber(double d, FloatWidth width = FloatWidth::Float64);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void WriteNull() {
    sep();
    out_ += "null";
  }
  void WriteBool(bool b) {
    sep();
    out_ += b ? "true" : "false";
  }
  void WriteInt(int64_t i);
  void WriteUint(uint64_t u);
  void WriteNumber(double d, FloatWidth width = FloatWidth::Float64);
  void WriteString(std::string_view s) {
    sep();
    AppendString(out_, s);
  }
  void WriteBytes(const uint8_t* p, size_t n);
  void WriteRaw(std::string_view text) {
    sep();
    out_ += text;
  }
  void BeginObject() {
    sep();
    out_ += '{';
    first_ = true;
  }
  void EndObject() {
    out_ += '}';
    first_ = false;
  }
  void BeginArray() {
    sep();
    out_ += '[';
    first_ = true;
  }
  void EndArray() {
    out_ += ']';
    first_ = false;
  }
  void Key(std::string_view k) {
    sep();
    AppendString(out_, k);
    out_ += ':';
    first_ = true;
  }
  void WriteValue(const Value& v);

  // The first value that could not be written (NaN, infinity).
  const Error& Err() const { return err_; }
  void Fail(Error e) {
    if (!err_) err_ = std::move(e);
  }

 private:
  void sep() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  std::string& out_;
  bool first_ = true;
  Error err_;
};

// ---- reading into Values ------------------------------------------------------------------------

// Nesting deeper than this is refused by the reader: every walk of a parsed tree (reading into
// records, writing, copying, destroying) may then recurse without a care for the stack.
constexpr int kMaxDepth = 500;

// Parses JSON text into a Value tree. Integral literals become Int64 (or Uint64 above its range),
// other numbers Float64, read to the nearest double. Errors carry the parser's text.
Result<Value> Parse(std::string_view text);
// Reads a JSON number literal to the nearest double (a magnitude too small for a double gives zero);
// false when the text is no number or its magnitude is too large.
bool ReadNumber(std::string_view text, double& out);
// Converts every number of a parsed tree into a double, as reading into an any value does.
void NumbersToDouble(Value& v);

// ---- type traits ---------------------------------------------------------------------------------

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

struct Probe {
  template <typename M>
  void operator()(const char*, M&) {}
};
template <typename T>
concept IsRecord = std::is_class_v<T> && requires(T& t, Probe& p) {
  T::JsonFields(t, p);
};

const char* KindName(const Value& v);
Error MismatchError(const Value& raw, std::string_view field, const char* type);

}  // namespace detail

// ---- writing typed values ------------------------------------------------------------------------

template <typename T>
void Write(Writer& w, const T& v);

namespace detail {
struct FieldWriter {
  Writer& w;
  template <typename M>
  void operator()(const char* key, const M& m) {
    w.Key(key);
    Write(w, m);
  }
};
}  // namespace detail

template <typename T>
void Write(Writer& w, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    w.WriteBool(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    w.WriteInt(v);
  } else if constexpr (std::is_integral_v<D>) {
    w.WriteUint(v);
  } else if constexpr (std::is_same_v<D, float>) {
    w.WriteNumber(v, FloatWidth::Float32);
  } else if constexpr (std::is_floating_point_v<D>) {
    w.WriteNumber(v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    w.WriteString(std::string_view(v));
  } else if constexpr (std::is_same_v<D, Value>) {
    w.WriteValue(v);
  } else if constexpr (std::is_same_v<D, RawJson>) {
    if (v.text.empty())
      w.WriteNull();
    else
      w.WriteRaw(v.text);
  } else if constexpr (std::is_same_v<D, Bytes>) {
    w.WriteBytes(v.data(), v.size());
  } else if constexpr (detail::IsOptional<D>::value) {
    if (v)
      Write(w, *v);
    else
      w.WriteNull();
  } else if constexpr (detail::IsVector<D>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (detail::IsMap<D>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Write(w, e);
    }
    w.EndObject();
  } else {
    static_assert(detail::IsRecord<D>, "type cannot be written as JSON");
    w.BeginObject();
    detail::FieldWriter fw{w};
    D::JsonFields(v, fw);
    w.EndObject();
  }
}

// Serialises `v`; a number JSON cannot hold (NaN, an infinity) gives the error
// "json: unsupported value: <the number>"; nothing is returned then.
template <typename T>
Result<std::string> Marshal(const T& v) {
  Result<std::string> r;
  Writer w(r.value);
  Write(w, v);
  if (w.Err()) {
    r.value.clear();
    r.err = w.Err();
  }
  return r;
}
template <typename T>
Error MarshalTo(std::string& out, const T& v) {
  Writer w(out);
  Write(w, v);
  return w.Err();
}

// ---- reading typed values ------------------------------------------------------------------------

template <typename T>
Error Decode(const Value& raw, T& out, std::string_view field = {});

namespace detail {

bool EqualFold(std::string_view a, std::string_view b);
Error DecodeInt(const Value& raw, int64_t lo, uint64_t hi, std::string_view field, const char* type, bool& neg,
                uint64_t& mag);
Error DecodeBase64(const Value& raw, Bytes& out, std::string_view field);

// Finds the member for one key and decodes into it: the exact spelling, or (`exact` false) any
// spelling that differs in ASCII letter case only, for a member no other key of the object has set.
struct FieldReader {
  std::string_view key;
  const Value& raw;
  bool exact;
  std::vector<const char*>& taken;  // members already set from this object
  bool found = false;
  Error err = {};
  template <typename M>
  void operator()(const char* name, M& m) {
    if (found) return;
    if (exact ? key == name : EqualFold(key, name)) {
      found = true;
      if (!exact && std::find(taken.begin(), taken.end(), name) != taken.end()) return;
      taken.push_back(name);
      err = Decode(raw, m, name);
    }
  }
};

}  // namespace detail

template <typename T>
Error Decode(const Value& raw, T& out, std::string_view field) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    out = raw;
    NumbersToDouble(out);
    return {};
  } else if constexpr (std::is_same_v<D, RawJson>) {
    out.text.clear();
    if (raw.IsNull()) return {};
    return MarshalTo(out.text, raw);
  } else if constexpr (detail::IsOptional<D>::value) {
    if (raw.IsNull()) {
      out.reset();
      return {};
    }
    typename D::value_type v{};
    if (Error e = Decode(raw, v, field)) return e;
    out = std::move(v);
    return {};
  } else {
    if (raw.IsNull()) {
      if constexpr (detail::IsVector<D>::value || detail::IsMap<D>::value) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<D, bool>) {
      if (!raw.IsBool()) return detail::MismatchError(raw, field, "bool");
      out = raw.AsBool();
    } else if constexpr (std::is_integral_v<D>) {
      bool neg = false;
      uint64_t mag = 0;
      const char* name = std::is_signed_v<D> ? (sizeof(D) == 8   ? "int64"
                                                : sizeof(D) == 4 ? "int32"
                                                : sizeof(D) == 2 ? "int16"
                                                                 : "int8")
                                             : (sizeof(D) == 8   ? "uint64"
                                                : sizeof(D) == 4 ? "uint32"
                                                : sizeof(D) == 2 ? "uint16"
                                                                 : "uint8");
      int64_t lo = std::is_signed_v<D> ? static_cast<int64_t>(std::numeric_limits<D>::min()) : 0;
      if (Error e =
              detail::DecodeInt(raw, lo, static_cast<uint64_t>(std::numeric_limits<D>::max()), field, name, neg, mag))
        return e;
      out = neg ? static_cast<D>(-static_cast<int64_t>(mag - 1) - 1) : static_cast<D>(mag);
    } else if constexpr (std::is_floating_point_v<D>) {
      if (!raw.IsNumber()) return detail::MismatchError(raw, field, sizeof(D) == 4 ? "float32" : "float64");
      out = static_cast<D>(raw.AsDouble());
    } else if constexpr (std::is_same_v<D, std::string>) {
      if (!raw.IsString()) return detail::MismatchError(raw, field, "string");
      out = raw.AsString();
    } else if constexpr (std::is_same_v<D, Bytes>) {
      return detail::DecodeBase64(raw, out, field);
    } else if constexpr (detail::IsVector<D>::value) {
      if (!raw.IsList()) return detail::MismatchError(raw, field, "array");
      const List& l = raw.AsList();
      D tmp;
      tmp.resize(l.size());
      for (size_t i = 0; i < l.size(); ++i) {
        if (Error e = Decode(l[i], tmp[i], field)) return e;
      }
      out = std::move(tmp);
    } else if constexpr (detail::IsMap<D>::value) {
      if (!raw.IsMap()) return detail::MismatchError(raw, field, "map");
      for (const auto& [k, e] : raw.AsMap()) {
        typename D::mapped_type v{};
        if (Error err = Decode(e, v, field)) return err;
        out.insert_or_assign(k, std::move(v));
      }
    } else {
      static_assert(detail::IsRecord<D>, "type cannot be read from JSON");
      if (!raw.IsMap()) return detail::MismatchError(raw, field, "object");
      // Keys of one object that differ in letter case only: the member's own spelling wins, else
      // the first of them in byte order (upper case before lower case), wherever they stand.
      std::vector<const char*> taken;
      bool unmatched = false;  // a key that is no member's own spelling
      for (const auto& [k, e] : raw.AsMap()) {
        detail::FieldReader exact{k, e, true, taken};
        D::JsonFields(out, exact);
        if (exact.err) return exact.err;
        unmatched = unmatched || !exact.found;
      }
      if (unmatched) {
        for (const auto& [k, e] : raw.AsMap()) {
          detail::FieldReader fold{k, e, false, taken};
          D::JsonFields(out, fold);
          if (fold.err) return fold.err;
        }
      }
    }
    return {};
  }
}

// Reads JSON text into `out`; on error `out` may be partly filled and must not be used.
template <typename T>
Error Unmarshal(std::string_view text, T& out) {
  Result<Value> v = Parse(text);
  if (v.err) return v.err;
  return Decode(v.value, out);
}

}  // namespace common::json

namespace common {

namespace json {
// Whether writing `v` as JSON and reading the text back gives a value that reads into any record
// exactly as `v` itself does: no bytes, 32-bit floats, integral or non-finite doubles, or text that
// is not valid UTF-8 anywhere inside.
bool ReadsAsItsJson(const Value& v);
}  // namespace json

// Turns a plain value into a typed record by writing it as JSON and reading that back. Values that
// read the same as their JSON (the usual script result) are read directly, without the text.
template <typename T>
Error CopyByJson(T* dst, const Value* src) {
  if (dst == nullptr) return Error::New("dst cannot be nil");
  if (src == nullptr) return Error::New("src cannot be nil");
  if (json::ReadsAsItsJson(*src)) {
    if (Error e = json::Decode(*src, *dst)) return Errorf("unable to unmarshal into dst: {}", e.Text());
    return {};
  }
  std::string text;
  if (Error e = json::MarshalTo(text, *src)) return Errorf("unable to marshal src: {}", e.Text());
  if (Error e = json::Unmarshal(text, *dst)) return Errorf("unable to unmarshal into dst: {}", e.Text());
  return {};
}

}  // namespace common
