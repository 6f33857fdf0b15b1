// Value: the any value that crosses the driver contract (point values, command results, record data).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/core.h>

namespace common {

class Value;
using Bytes = std::vector<uint8_t>;
using List = std::vector<Value>;
// Map members are kept sorted by key bytes, which is also the order the JSON writer needs.
using Map = std::map<std::string, Value, std::less<>>;

// Deep-copying box, so that Value can hold lists and maps of itself.
template <typename T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  bool operator==(const Box& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;
};

class Value {
 public:
  enum class Kind {
    Null,
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    Uint8,
    Uint16,
    Uint32,
    Uint64,
    Float32,
    Float64,
    String,
    Bytes,
    List,
    Map
  };
  using Storage = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                               uint64_t, float, double, std::string, Bytes, Box<List>, Box<Map>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int8_t i) : v_(i) {}
  Value(int16_t i) : v_(i) {}
  Value(int32_t i) : v_(i) {}
  Value(int64_t i) : v_(i) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(uint8_t i) : v_(i) {}
  Value(uint16_t i) : v_(i) {}
  Value(uint32_t i) : v_(i) {}
  Value(uint64_t i) : v_(i) {}
  Value(unsigned long long i) : v_(static_cast<uint64_t>(i)) {}
  Value(float f) : v_(f) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(List l) : v_(Box<List>(std::move(l))) {}
  Value(Map m) : v_(Box<Map>(std::move(m))) {}

  Kind GetKind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return GetKind() == Kind::Null; }
  bool IsBool() const { return GetKind() == Kind::Bool; }
  bool IsString() const { return GetKind() == Kind::String; }
  bool IsBytes() const { return GetKind() == Kind::Bytes; }
  bool IsList() const { return GetKind() == Kind::List; }
  bool IsMap() const { return GetKind() == Kind::Map; }
  bool IsInteger() const { return GetKind() >= Kind::Int8 && GetKind() <= Kind::Uint64; }
  bool IsSigned() const { return GetKind() >= Kind::Int8 && GetKind() <= Kind::Int64; }
  bool IsFloat() const { return GetKind() == Kind::Float32 || GetKind() == Kind::Float64; }
  bool IsNumber() const { return IsInteger() || IsFloat(); }

  bool AsBool() const { return std::get<bool>(v_); }
  // Integer kinds widened; only valid for IsSigned() / !IsSigned() integers respectively.
  int64_t AsInt64() const;
  uint64_t AsUint64() const;
  // Any number as a double.
  double AsDouble() const;
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Bytes& AsBytes() const { return std::get<Bytes>(v_); }
  const List& AsList() const { return *std::get<Box<List>>(v_); }
  List& AsList() { return *std::get<Box<List>>(v_); }
  const Map& AsMap() const { return *std::get<Box<Map>>(v_); }
  Map& AsMap() { return *std::get<Box<Map>>(v_); }
  // Member of a map value, or nullptr.
  const Value* Find(std::string_view key) const;

  const Storage& GetStorage() const { return v_; }
  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  Storage v_;
};

// Same kind and value all the way down; unlike ==, NaN is identical to NaN and -0 differs from 0.
bool Identical(const Value& a, const Value& b);
// The default text form of a value (%v): numbers as FormatFloatV and in decimal, lists as [a b], maps as
// map[k:v].
std::string ToString(const Value& v);
// The same text cut to at most `maxBytes` bytes (then ending with "..."), in work bounded by the cut.
std::string ToString(const Value& v, size_t maxBytes);
// The width a floating-point number has: its shortest text is the one that reads back at that width.
enum class FloatWidth { Float64, Float32 };
// The shortest text that reads back as `d` at `width`, in exponent form ("1e+21", "1e-05") when the
// exponent is below -4 or at least 21; "NaN", "+Inf", "-Inf", "-0".
std::string FormatFloatV(double d, FloatWidth width = FloatWidth::Float64);
struct ShortestForm {
  FloatWidth width = FloatWidth::Float64;
  bool exponent = false;  // d.ddde±X instead of plain decimal notation
  int expDigits = 0;      // the least number of exponent digits
};
// Shortest round-trip digits of a finite double at its width, written in plain decimal notation
// ("18446744073709552000", "0.000001") or, with `exponent`, as d.ddde±X with the sign and at least
// `expDigits` exponent digits.
void AppendShortest(std::string& out, double d, ShortestForm form);

}  // namespace common

template <>
struct fmt::formatter<common::Value> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const common::Value& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(common::ToString(v), ctx);
  }
};
