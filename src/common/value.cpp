#include "common/value.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace common {

int64_t Value::AsInt64() const {
  switch (GetKind()) {
    case Kind::Int8:
      return std::get<int8_t>(v_);
    case Kind::Int16:
      return std::get<int16_t>(v_);
    case Kind::Int32:
      return std::get<int32_t>(v_);
    case Kind::Int64:
      return std::get<int64_t>(v_);
    case Kind::Uint8:
      return std::get<uint8_t>(v_);
    case Kind::Uint16:
      return std::get<uint16_t>(v_);
    case Kind::Uint32:
      return std::get<uint32_t>(v_);
    case Kind::Uint64:
      return static_cast<int64_t>(std::get<uint64_t>(v_));
    default:
      return 0;
  }
}

uint64_t Value::AsUint64() const {
  if (IsSigned()) return static_cast<uint64_t>(AsInt64());
  if (GetKind() == Kind::Uint64) return std::get<uint64_t>(v_);
  return static_cast<uint64_t>(AsInt64());
}

double Value::AsDouble() const {
  switch (GetKind()) {
    case Kind::Float32:
      return std::get<float>(v_);
    case Kind::Float64:
      return std::get<double>(v_);
    case Kind::Uint64:
      return static_cast<double>(std::get<uint64_t>(v_));
    default:
      return IsInteger() ? static_cast<double>(AsInt64()) : 0.0;
  }
}

const Value* Value::Find(std::string_view key) const {
  if (!IsMap()) return nullptr;
  const Map& m = AsMap();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Takes the shortest digits and the decimal exponent from to_chars, then lays them out again:
// 1234.5 gives "1.2345e+03", so digits is "12345" and exp is 3. The value must be finite, because
// the parsing relies on an 'e' being there.
void AppendShortest(std::string& out, double d, ShortestForm form) {
  char buf[64];
  std::to_chars_result r =
      form.width == FloatWidth::Float32
          ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), std::chars_format::scientific)
          : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t epos = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so the plus is skipped.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string_view mant = sci.substr(0, epos);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  if (neg) out += '-';
  if (form.exponent) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    std::string e = std::to_string(exp < 0 ? -exp : exp);
    // With expDigits 2, an exponent of 7 is written as 07.
    for (int i = static_cast<int>(e.size()); i < form.expDigits; ++i) out += '0';
    out += e;
    return;
  }
  int n = static_cast<int>(digits.size());
  if (exp < 0) {
    out += "0.";
    // For 0.00012, exp is -4, so three zeros go between the point and "12".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp >= n - 1) {
    out += digits;
    // For 1500, digits is "15" and exp is 3, so two zeros follow.
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else {
    // The point falls after exp + 1 digits: 4 of "12345" for 1234.5.
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  }
}

std::string FormatFloatV(double d, FloatWidth width) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest digits, exponent form when the exponent is < -4 or >= 21.
  std::string s;
  // Zero has to leave before log10, which would give minus infinity, and that cannot be cast to
  // int.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  int exp = static_cast<int>(std::floor(std::log10(std::fabs(d))));
  // log10 can be off by one near powers of ten; the digits decide, so check with the scientific form.
  char buf[64];
  auto r = width == FloatWidth::Float32
               ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), std::chars_format::scientific)
               : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  size_t epos = sci.find('e');
  // Replaces the estimate with the exact exponent, which decides the notation: 1e20 is written out
  // in full, 1e21 as "1e+21".
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  AppendShortest(s, d, {.width = width, .exponent = exp < -4 || exp >= 21, .expDigits = 2});
  return s;
}

namespace {
// Appends the text of `v`; stops soon after the text passes `limit` bytes.
void append(std::string& out, const Value& v, size_t limit) {
  switch (v.GetKind()) {
    case Value::Kind::Null:
      out += "<nil>";
      break;
    case Value::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::Float32:
      out += FormatFloatV(v.AsDouble(), FloatWidth::Float32);
      break;
    case Value::Kind::Float64:
      out += FormatFloatV(v.AsDouble());
      break;
    case Value::Kind::String: {
      const std::string& s = v.AsString();
      out.append(s, 0, std::min(s.size(), limit - std::min(limit, out.size()) + 1));
      break;
    }
    case Value::Kind::Bytes: {
      out += '[';
      bool first = true;
      for (uint8_t b : v.AsBytes()) {
        if (out.size() > limit) return;
        if (!first) out += ' ';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      break;
    }
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& e : v.AsList()) {
        if (out.size() > limit) return;
        if (!first) out += ' ';
        first = false;
        append(out, e, limit);
      }
      out += ']';
      break;
    }
    case Value::Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (out.size() > limit) return;
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        append(out, e, limit);
      }
      out += ']';
      break;
    }
    default:
      if (v.IsSigned())
        out += std::to_string(v.AsInt64());
      else
        out += std::to_string(v.AsUint64());
  }
}
}  // namespace

bool Identical(const Value& a, const Value& b) {
  if (a.GetKind() != b.GetKind()) return false;
  switch (a.GetKind()) {
    case Value::Kind::List: {
      const List &x = a.AsList(), &y = b.AsList();
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), Identical);
    }
    case Value::Kind::Map: {
      const Map &x = a.AsMap(), &y = b.AsMap();
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& p, const auto& q) {
        return p.first == q.first && Identical(p.second, q.second);
      });
    }
    case Value::Kind::Float32:
    case Value::Kind::Float64:
      return std::bit_cast<uint64_t>(a.AsDouble()) == std::bit_cast<uint64_t>(b.AsDouble());
    default:
      return a == b;
  }
}

std::string ToString(const Value& v) {
  std::string s;
  // One below SIZE_MAX, because append adds 1 to the remaining room and would otherwise overflow
  // to 0.
  append(s, v, SIZE_MAX - 1);
  return s;
}

std::string ToString(const Value& v, size_t maxBytes) {
  std::string s;
  append(s, v, maxBytes);
  if (s.size() > maxBytes) {
    // s[n] is the first byte dropped. While it is a UTF-8 continuation byte, the cut moves back so
    // that no character is split: cutting "aéb" at 2 bytes lands inside the é and gives "a...".
    // The dots come on top of maxBytes.
    size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
    s.resize(n);
    s += "...";
  }
  return s;
}

}  // namespace common
