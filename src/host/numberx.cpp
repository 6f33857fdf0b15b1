#include "host/numberx.h"

#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace host::numberx {

namespace {

// The value quoted the way the parser's error shows it.
std::string quote(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    // Only quotes and backslashes are escaped; other bytes pass through unchanged.
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  return q;
}

Error syntaxError(const char* fn, std::string_view s) {
  return Error::New(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, quote(s)));
}
Error rangeError(const char* fn, std::string_view s) {
  return Error::New(fmt::format("strconv.{}: parsing {}: value out of range", fn, quote(s)));
}

bool equalFold(std::string_view a, std::string_view b) { return common::json::detail::EqualFold(a, b); }

// A 64-bit decimal floating-point number: optional sign, digits with an optional point and
// exponent, "inf"/"infinity"/"nan" in any letter case, or a hexadecimal float with a p exponent.
Result<double> parseFloat(std::string_view s) {
  Result<double> r;
  std::string_view body = s;
  bool neg = false;
  // The sign is stripped here and applied at the end, because from_chars does not accept a leading
  // plus.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalFold(body, "inf") || equalFold(body, "infinity")) {
    r.value = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return r;
  }
  // The size test refuses a signed "nan": once a sign is stripped, body is shorter than s.
  if (equalFold(body, "nan") && body.size() == s.size()) {
    r.value = std::numeric_limits<double>::quiet_NaN();
    return r;
  }
  bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  // from_chars reads hexadecimal digits without the 0x prefix.
  if (hex) body.remove_prefix(2);
  // from_chars would itself accept a minus here, so "+-1" would pass, and also forms such as
  // "nan(1)". Both must fail.
  if (body.empty() || body[0] == '+' || body[0] == '-' || equalFold(body.substr(0, 3), "inf") ||
      equalFold(body.substr(0, 3), "nan")) {
    r.err = syntaxError("ParseFloat", s);
    return r;
  }
  // "0x1p4" reads as 16, while "0x10" without an exponent is a syntax error.
  if (hex && body.find_first_of("pP") == std::string_view::npos) {
    r.err = syntaxError("ParseFloat", s);
    return r;
  }
  double v = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), v,
                             hex ? std::chars_format::hex : std::chars_format::general);
  // The whole text must be consumed, so "12abc" fails. An out-of-range result passes on to be
  // sorted into overflow or underflow.
  if (res.ptr != body.data() + body.size() || (res.ec != std::errc() && res.ec != std::errc::result_out_of_range)) {
    r.err = syntaxError("ParseFloat", s);
    return r;
  }
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest (possibly zero) value; overflow is an error.
    std::string text(hex ? "0x" : "");
    // strtod needs a terminated string, and the 0x prefix back in place.
    text.append(body);
    v = std::strtod(text.c_str(), nullptr);
    // "1e400" returns infinity together with a range error; "1e-400" returns 0 and no error.
    if (std::isinf(v)) {
      r.value = neg ? -v : v;
      r.err = rangeError("ParseFloat", s);
      return r;
    }
  }
  r.value = neg ? -v : v;
  return r;
}

Result<int64_t> parseInt(std::string_view s) {
  Result<int64_t> r;
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) {
    r.err = syntaxError("ParseInt", s);
    return r;
  }
  // The magnitude is gathered unsigned, since that of the smallest int64, 2^63, does not fit a
  // signed one.
  uint64_t mag = 0;
  bool overflow = false;
  for (char c : body) {
    if (c < '0' || c > '9') {
      r.err = syntaxError("ParseInt", s);
      return r;
    }
    // After an overflow the loop goes on only to check characters, so a bad one later in the text
    // is still reported as a syntax error rather than a range error.
    if (!overflow && (__builtin_mul_overflow(mag, 10u, &mag) || __builtin_add_overflow(mag, uint64_t(c - '0'), &mag)))
      overflow = true;
  }
  constexpr uint64_t limit = uint64_t(1) << 63;
  // "-9223372036854775808" is accepted, the same digits without the minus are out of range. The
  // value is then clamped to the nearer limit and returned beside the error.
  if (overflow || (neg ? mag > limit : mag >= limit)) {
    r.value = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    r.err = rangeError("ParseInt", s);
    return r;
  }
  // Subtracting in unsigned arithmetic avoids negating the smallest int64, which would overflow.
  r.value = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return r;
}

// Truncation toward zero; out-of-range values and NaN give the smallest int64, as the hardware does.
int64_t truncInt(double d) {
  // Written as a negated test so that NaN, which fails every comparison, also takes this branch.
  // The lower literal rounds to -2^63 as a double, so -2^63 itself lands here too and gets the
  // same answer.
  if (!(d > -9223372036854775809.0 && d < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

std::string_view FieldTypeString(FieldType t) {
  if (t == kString || t == kBoolean || t == kInteger || t == kFloat) return t;
  return "UNKNOWN";
}

std::string FormatPlain(double d, common::FloatWidth width) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Zero is handled apart from the shortest-digits call, and its sign is kept.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string s;
  common::AppendShortest(s, d, {.width = width});
  return s;
}

Result<std::string> GetString(const Value& v) {
  Result<std::string> r;
  switch (v.GetKind()) {
    case Value::Kind::String:
      r.value = v.AsString();
      break;
    case Value::Kind::Bool:
      r.value.assign(1, v.AsBool() ? '1' : '0');
      break;
    case Value::Kind::Float32:
      r.value = FormatPlain(v.AsDouble(), common::FloatWidth::Float32);
      break;
    case Value::Kind::Float64:
      r.value = FormatPlain(v.AsDouble(), common::FloatWidth::Float64);
      break;
    default:
      if (v.IsSigned())
        r.value = std::to_string(v.AsInt64());
      else if (v.IsInteger())
        r.value = std::to_string(v.AsUint64());
      else
        r.err = Error::New("不能转字符串,数据类型未知或错误");
  }
  return r;
}

Result<double> GetFloat(const Value& v) {
  Result<double> r;
  switch (v.GetKind()) {
    case Value::Kind::String: {
      Result<double> p = parseFloat(v.AsString());
      if (p.err)
        r.err = common::Errorf("转换值 {} 到 {} 错误,{}", v.AsString(), kFloat, p.err.Text());
      else
        r.value = p.value;
      break;
    }
    case Value::Kind::Bool:
      r.value = v.AsBool() ? 1 : 0;
      break;
    default:
      if (v.IsNumber())
        r.value = v.AsDouble();
      else
        r.err = Error::New("不能转浮点数,数据类型未知或错误");
  }
  return r;
}

Result<int64_t> GetInt(const Value& v) {
  Result<int64_t> r;
  switch (v.GetKind()) {
    case Value::Kind::String: {
      Result<int64_t> p = parseInt(v.AsString());
      if (p.err)
        r.err = common::Errorf("转换值 {} 到 {} 错误,{}", v.AsString(), kInteger, p.err.Text());
      else
        r.value = p.value;
      break;
    }
    case Value::Kind::Bool:
      r.value = v.AsBool() ? 1 : 0;
      break;
    case Value::Kind::Float32:
    case Value::Kind::Float64:
      r.value = truncInt(v.AsDouble());
      break;
    default:
      if (v.IsSigned())
        r.value = v.AsInt64();
      else if (v.IsInteger())
        r.value = static_cast<int64_t>(v.AsUint64());
      else
        r.err = Error::New("不能转整型,数据类型未知或错误");
  }
  return r;
}

Result<bool> GetBool(const Value& v) {
  Result<bool> r;
  switch (v.GetKind()) {
    case Value::Kind::String: {
      const std::string& s = v.AsString();
      if (s == "true")
        r.value = true;
      else if (s == "false")
        r.value = false;
      else {
        Result<double> p = parseFloat(s);
        if (p.err)
          r.err = common::Errorf("转换值 {} 解析浮点到 {} 错误,{}", s, kBoolean, p.err.Text());
        else
          r.value = p.value != 0;
      }
      break;
    }
    case Value::Kind::Bool:
      r.value = v.AsBool();
      break;
    case Value::Kind::Float32:
    case Value::Kind::Float64:
      r.value = v.AsDouble() != 0;
      break;
    default:
      if (v.IsSigned())
        r.value = v.AsInt64() != 0;
      else if (v.IsInteger())
        r.value = v.AsUint64() != 0;
      else
        r.err = Error::New("不能转布尔类型,数据类型未知或错误");
  }
  return r;
}

Result<Value> GetValueByType(FieldType t, const Value& v) {
  Result<Value> r;
  auto take = [&r](auto&& res, auto&& wrap) {
    if (res.err)
      r.err = std::move(res.err);
    else
      r.value = wrap(res.value);
  };
  if (t == kString) {
    take(GetString(v), [](std::string& s) { return Value(std::move(s)); });
  } else if (t == kBoolean) {
    take(GetBool(v), [](bool b) { return Value(int64_t(b ? 1 : 0)); });
  } else if (t == kInteger) {
    take(GetInt(v), [](int64_t i) { return Value(i); });
  } else if (t == kFloat) {
    take(GetFloat(v), [](double d) { return Value(d); });
  } else if (v.IsString()) {
    r.value = v;
  } else if (v.IsNumber() || v.IsBool()) {
    take(GetFloat(v), [](double d) { return Value(d); });
  } else {
    r.err = Error::New(
        "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, "
        "bool");
  }
  return r;
}

}  // namespace host::numberx
