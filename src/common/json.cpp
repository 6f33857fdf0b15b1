#include "common/json.h"
#include "common/utf8.h"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>

namespace common::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Copies runs that need no escape in one piece: start marks the first byte not yet written, and
// each escape flushes the run before it, then moves start past the escaped bytes.
void AppendString(std::string& out, std::string_view s, StringOptions opts) {
  const bool html = opts.escapeHtml;
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), start = 0, i = 0;
  auto flush = [&](size_t upto) {
    if (upto > start) out.append(s.data() + start, upto - start);
  };
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && (!html || (c != '<' && c != '>' && c != '&'))) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    uint32_t cp;
    size_t len = DecodeRune(p + i, n - i, cp);
    // One bad byte is replaced at a time and decoding resumes at the next, so a single broken
    // sequence can yield several replacements.
    if (len == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) are line terminators in JavaScript, so they are
    // escaped whatever the options say.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      flush(i);
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      start = i += 3;
      continue;
    }
    i += len;
  }
  flush(n);
  out += '"';
}

bool AppendNumber(std::string& out, double d, FloatWidth width) {
  if (!std::isfinite(d)) return false;
  double a = std::fabs(d);
  bool exp = false;
  if (a != 0) {
    if (width == FloatWidth::Float32) {
      float f = static_cast<float>(a);
      exp = f < 1e-6f || f >= 1e21f;
    } else {
      exp = a < 1e-6 || a >= 1e21;
    }
  }
  if (d == 0) {
    out += '0';  // also for negative zero, as ECMAScript writes it
    return true;
  }
  // Below 2^53 every integer digit is needed, so the shortest fixed form that reads back as `d` has
  // ECMAScript's digits (the fewest, of those the nearest) and its layout, in one conversion.
  if (width == FloatWidth::Float64 && !exp && a < 9007199254740992.0) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (r.ec == std::errc()) {
      out.append(buf, r.ptr);
      return true;
    }
  }
  AppendShortest(out, d, {.width = width, .exponent = exp, .expDigits = 1});
  return true;
}

// Adds names for the values AppendNumber refuses, so the result suits messages but is not always
// valid JSON.
std::string FormatNumber(double d, FloatWidth width) {
  std::string s;
  if (!AppendNumber(s, d, width)) s = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return s;
}

void AppendBase64(std::string& out, const uint8_t* p, size_t n) {
  static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  // Three bytes become four characters of six bits each; one or two bytes left over are padded to
  // four characters below.
  for (; i + 2 < n; i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == n) {
    // A single byte 0x4D gives the indexes 19 and 16, hence TQ==.
    uint32_t v = p[i] << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == n) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
}

void Writer::WriteInt(int64_t i) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::WriteUint(uint64_t u) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::WriteNumber(double d, FloatWidth width) {
  sep();
  if (!AppendNumber(out_, d, width)) {
    out_ += "null";
    Fail(Errorf("json: unsupported value: {}", FormatNumber(d, width)));
  }
}

void Writer::WriteBytes(const uint8_t* p, size_t n) {
  sep();
  out_ += '"';
  AppendBase64(out_, p, n);
  out_ += '"';
}

void Writer::WriteValue(const Value& v) {
  switch (v.GetKind()) {
    case Value::Kind::Null:
      WriteNull();
      break;
    case Value::Kind::Bool:
      WriteBool(v.AsBool());
      break;
    case Value::Kind::Float32:
      WriteNumber(v.AsDouble(), FloatWidth::Float32);
      break;
    case Value::Kind::Float64:
      WriteNumber(v.AsDouble());
      break;
    case Value::Kind::String:
      WriteString(v.AsString());
      break;
    case Value::Kind::Bytes:
      WriteBytes(v.AsBytes().data(), v.AsBytes().size());
      break;
    case Value::Kind::List:
      BeginArray();
      for (const Value& e : v.AsList()) WriteValue(e);
      EndArray();
      break;
    case Value::Kind::Map:
      BeginObject();
      for (const auto& [k, e] : v.AsMap()) {
        Key(k);
        WriteValue(e);
      }
      EndObject();
      break;
    default:
      if (v.IsSigned())
        WriteInt(v.AsInt64());
      else
        WriteUint(v.AsUint64());
  }
}

namespace {

// Builds Values straight from the parser's events. Containers under construction wait on a stack of
// their own, so nothing here recurses with the depth of the document.
class ValueBuilder {
 public:
  // The parser reads these limits from its handler; the largest size_t in effect switches them
  // off.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    frames_.push_back(values_.size());
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    frames_.pop_back();
    List l;
    l.reserve(n);
    auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
    for (auto it = first; it != values_.end(); ++it) l.push_back(std::move(*it));
    values_.erase(first, values_.end());
    values_.emplace_back(std::move(l));
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    frames_.push_back(values_.size());
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    frames_.pop_back();
    Map m;
    auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
    auto key = keys_.end() - static_cast<std::ptrdiff_t>(n);
    // In document order, so that of two equal keys the later one wins.
    for (auto it = first; it != values_.end(); ++it, ++key) m.insert_or_assign(std::move(*key), std::move(*it));
    values_.erase(first, values_.end());
    keys_.erase(keys_.end() - static_cast<std::ptrdiff_t>(n), keys_.end());
    values_.emplace_back(std::move(m));
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    if (part_.empty()) {
      values_.emplace_back(std::string(s));
    } else {
      part_.append(s);
      values_.emplace_back(std::move(part_));
      part_.clear();
    }
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    if (part_.empty()) {
      keys_.emplace_back(s);
    } else {
      part_.append(s);
      keys_.push_back(std::move(part_));
      part_.clear();
    }
    return true;
  }
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    part_.append(s);
    return true;
  }
  bool on_int64(int64_t i, std::string_view, boost::system::error_code&) {
    part_.clear();
    values_.emplace_back(i);
    return true;
  }
  bool on_uint64(uint64_t u, std::string_view, boost::system::error_code&) {
    part_.clear();
    values_.emplace_back(u);
    return true;
  }
  // The parser's own conversion is not always correctly rounded: the number is read again from its
  // text, to the nearest double.
  bool on_double(double, std::string_view s, boost::system::error_code& ec) {
    std::string_view text = s;
    if (!part_.empty()) {
      part_.append(s);
      text = part_;
    }
    double d;
    if (!ReadNumber(text, d)) {
      err_ = Error::New("json: cannot unmarshal number into Go value of type float64");
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    part_.clear();
    values_.emplace_back(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    values_.emplace_back(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    values_.emplace_back();
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

  // Hands over the root, the one value left after a complete document.
  Value take() { return values_.empty() ? Value() : std::move(values_.back()); }
  Error& err() { return err_; }

 private:
  std::vector<Value> values_;      // finished values, innermost container's members last
  std::vector<std::string> keys_;  // keys of the members of open objects
  std::vector<size_t> frames_;     // open containers
  std::string part_;               // a string, key or number split over several events
  Error err_;
};

}  // namespace

// Reads the nearest double and requires the whole text to be used. Numbers too small for a double
// succeed as zero with their sign kept; too large ones fail.
bool ReadNumber(std::string_view text, double& out) {
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, out);
  if (r.ec == std::errc() && r.ptr == end) return true;
  if (r.ec != std::errc::result_out_of_range || r.ptr != end) return false;
  // Out of range: too small numbers become zero, too large ones cannot be read. The decimal order of
  // the number tells which.
  std::string_view s = text;
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  int64_t order = 0;  // position of the first significant digit relative to the point
  size_t i = 0;
  bool seen = false;
  // Counts integer digits from the first nonzero one; after the point, each zero before the first
  // nonzero digit takes one off. So 123 gives 3, 0.5 gives 0 and 0.001 gives -2.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (s[i] != '0') seen = true;
    if (seen) ++order;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (seen) continue;
      if (s[i] != '0')
        seen = true;
      else
        --order;
    }
  }
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Digits are ignored once exp has reached a billion, so a long exponent cannot overflow it.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
    }
    if (eneg) exp = -exp;
  }
  // from_chars has already ruled out the representable range, so the sign is enough: 1e400 gives 1
  // + 400 and fails, 1e-400 gives 1 - 400 and becomes zero.
  if (order + exp > 0) return false;
  out = neg ? -0.0 : 0.0;
  return true;
}

Result<Value> Parse(std::string_view text) {
  if (text.empty()) return {Value(), Error::New("unexpected end of JSON input")};
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<ValueBuilder> p(opt);
  boost::system::error_code ec;
  // The false says that no more input follows, so a truncated document is an error here. The
  // parser stops after one document, and other text behind it leaves used short of the size.
  size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    // The builder's own message names the number, which the code it had to set cannot do, so it
    // takes precedence.
    if (Error& e = p.handler().err()) return {Value(), std::move(e)};
    if (ec == boost::json::error::too_deep) {
      return {Value(), Errorf("invalid JSON: nesting deeper than {} levels", kMaxDepth)};
    }
    return {Value(), Errorf("invalid JSON: {}", ec.message())};
  }
  return {p.handler().take(), {}};
}

void NumbersToDouble(Value& v) {
  if (v.IsInteger()) {
    v = Value(v.AsDouble());
  } else if (v.IsList()) {
    for (Value& e : v.AsList()) NumbersToDouble(e);
  } else if (v.IsMap()) {
    for (auto& [k, e] : v.AsMap()) NumbersToDouble(e);
  }
}

bool ReadsAsItsJson(const Value& v) {
  using K = Value::Kind;
  switch (v.GetKind()) {
    case K::Float64: {
      // Integral doubles come back as integers, and NaN or infinities cannot be written at all.
      double d = v.AsDouble();
      return std::isfinite(d) && d != std::trunc(d);
    }
    case K::Float32:  // written with 32-bit precision, read back as a different double
    case K::Bytes:    // written as base64 text
      return false;
    case K::String:
      return ValidUtf8(v.AsString());
    case K::List:
      for (const Value& e : v.AsList()) {
        if (!ReadsAsItsJson(e)) return false;
      }
      return true;
    case K::Map:
      for (const auto& [k, e] : v.AsMap()) {
        if (!ValidUtf8(k) || !ReadsAsItsJson(e)) return false;
      }
      return true;
    default:
      return true;  // null, booleans and integers
  }
}

namespace detail {

const char* KindName(const Value& v) {
  switch (v.GetKind()) {
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::String:
      return "string";
    case Value::Kind::List:
      return "array";
    case Value::Kind::Map:
      return "object";
    case Value::Kind::Null:
      return "null";
    default:
      return "number";
  }
}

Error MismatchError(const Value& raw, std::string_view field, const char* type) {
  // The kind of the value, its place and the expected type; never the value itself (it may be a
  // secret: a header value, a token given as a number).
  std::string what = KindName(raw);
  if (field.empty()) return Errorf("json: cannot unmarshal {} into Go value of type {}", what, type);
  return Errorf("json: cannot unmarshal {} into Go struct field .{} of type {}", what, field, type);
}

// Folds ASCII letters only; all other bytes must match exactly, and the locale plays no part.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error DecodeInt(const Value& raw, int64_t lo, uint64_t hi, std::string_view field, const char* type, bool& neg,
                uint64_t& mag) {
  if (!raw.IsInteger()) return MismatchError(raw, field, type);
  if (raw.IsSigned() && raw.AsInt64() < 0) {
    int64_t i = raw.AsInt64();
    if (i < lo) return MismatchError(raw, field, type);
    neg = true;
    mag = static_cast<uint64_t>(-(i + 1)) + 1;
    return {};
  }
  uint64_t u = raw.AsUint64();
  if (u > hi) return MismatchError(raw, field, type);
  neg = false;
  mag = u;
  return {};
}

Error DecodeBase64(const Value& raw, Bytes& out, std::string_view field) {
  if (!raw.IsString()) return MismatchError(raw, field, "[]uint8");
  const std::string& s = raw.AsString();
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Bytes b;
  b.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] != '='; ++i) {
    if (s[i] == '\r' || s[i] == '\n') continue;
    int v = val(s[i]);
    if (v < 0) return Errorf("illegal base64 data at input byte {}", i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      b.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  for (; i < s.size(); ++i) {
    if (s[i] != '=') return Errorf("illegal base64 data at input byte {}", i);
  }
  out = std::move(b);
  return {};
}

}  // namespace detail

}  // namespace common::json
