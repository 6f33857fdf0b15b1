// The host configuration loader: flags, the YAML file, environment, defaults -> Config.
#include "config/config.h"

#include "common/ascii.h"

#include <pwd.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include <fmt/core.h>

namespace config {

using common::Error;

// ---- the record's lock-guarded group id ------------------------------------------------------------

std::string SharedText::Get() const {
  // The returned copy is made before the guard is released, so a caller holds its own text and a
  // later Set cannot change it underneath.
  std::lock_guard lk(mu_);
  return v_;
}
void SharedText::Set(std::string v) {
  std::lock_guard lk(mu_);
  v_ = std::move(v);
}
// The one shared record. A function-local static is initialised once even when several threads
// make the first call, but only SharedText fields carry a lock of their own.
Config& Cfg() {
  static Config* c = new Config();  // never destroyed: read by detached threads until _exit
  return *c;
}

// Joins the three ids with dashes: project "default", service "s1" and driver "d1" give
// "default-s1-d1". The key is only meaningful once those fields have been loaded.
std::string InstanceKey(const Config& c) { return fmt::format("{}-{}-{}", c.Project, c.ServiceID, c.Driver.ID); }

// ---- durations ----------------------------------------------------------------------------------------

common::Result<std::chrono::nanoseconds> ParseDuration(std::string_view in) {
  using R = common::Result<std::chrono::nanoseconds>;
  // Kept whole because s is eaten away from the front while parsing, and the error texts quote the
  // input as it was given.
  const std::string orig(in);
  auto invalid = [&] { return R{{}, Error::New(fmt::format("time: invalid duration \"{}\"", orig))}; };
  std::string_view s = in;
  bool neg = false;
  // One sign at most, and it covers the whole duration: "-1h30m" is minus ninety minutes. A second
  // sign is left in the text and fails below as a missing number.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Empty text and a lone sign are errors here. toDuration accepts empty text as zero, so it has
  // to test for that before calling.
  if (s.empty()) return invalid();
  // A bare (integral) number counts nanoseconds.
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // strtoull reports overflow only through errno and does not clear it on success, so a stale
    // ERANGE would reject a good number.
    errno = 0;
    unsigned long long v = std::strtoull(std::string(s).c_str(), nullptr, 10);
    // The magnitude is checked before the sign is applied, so both casts below fit and the range
    // is the same on both sides of zero.
    if (errno == ERANGE || v > static_cast<unsigned long long>(LLONG_MAX)) return invalid();
    return R{std::chrono::nanoseconds(neg ? -static_cast<long long>(v) : static_cast<long long>(v)), {}};
  }
  // Each round takes one number and its unit and adds them up in nanoseconds: "1h30m" is 3600e9 +
  // 30 * 60e9 = 5400e9.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    std::string num(s.substr(0, i));
    // ".5s" and "5.s" pass; a lone dot, two dots as in "1.2.3s", or a unit with no number before
    // it do not. This also ensures that strtold below reads the whole of num.
    if (num.empty() || num == "." || std::count(num.begin(), num.end(), '.') > 1) return invalid();
    s.remove_prefix(i);
    // The unit runs up to the next digit or dot, so blanks belong to it: "1 h" has the unit " h",
    // which is unknown.
    size_t j = 0;
    while (j < s.size() && !(std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    // Set by one of the branches below or the function returns. The microsecond is accepted in two
    // UTF-8 spellings, the micro sign and the Greek letter mu. An empty unit, as at the end of
    // "1h30", gets its own error.
    long double mul;
    if (unit == "ns")
      mul = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      mul = 1e3L;
    else if (unit == "ms")
      mul = 1e6L;
    else if (unit == "s")
      mul = 1e9L;
    else if (unit == "m")
      mul = 60e9L;
    else if (unit == "h")
      mul = 3600e9L;
    else if (unit.empty())
      return R{{}, Error::New(fmt::format("time: missing unit in duration \"{}\"", orig))};
    else
      return R{{}, Error::New(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit, orig))};
    total += std::strtold(num.c_str(), nullptr) * mul;
  }
  // Must come before the cast, because converting a floating value that does not fit an integer is
  // undefined.
  if (total > static_cast<long double>(LLONG_MAX)) return invalid();
  // The fraction of a nanosecond is cut off, and the sign is applied afterwards, so "1.9ns" gives
  // 1 and "-1.9ns" gives -1.
  auto ns = static_cast<long long>(total);
  return R{std::chrono::nanoseconds(neg ? -ns : ns), {}};
}

// ---- raw values from the sources ----------------------------------------------------------------------

namespace {

// A value as a source gives it: a scalar text, a list of texts, a map (not decodable into a leaf) or null.
struct Raw {
  // Tells which member counts: text for Scalar, items for Seq, neither for Map and Null. A
  // default-made Raw is Null.
  enum class Kind { Scalar, Seq, Map, Null } kind = Kind::Null;
  std::string text;
  std::vector<std::string> items;
};

// YAML merge keys ("<<: *base", or a list of such mappings) expanded into plain mappings: the keys a
// mapping gives itself win over merged ones, and of a list of merged mappings the earlier wins. Keys
// are compared as the loader compares them, without regard to letter case. Errors are thrown as
// YAML::Exception (the file is refused).
bool isMergeKey(const YAML::Node& k) {
  // yaml-cpp gives a plain, untagged scalar the tag "?", so a quoted "<<" is not a merge key and
  // stays an ordinary one.
  return k.IsScalar() && k.Scalar() == "<<" && (k.Tag() == "?" || k.Tag() == "tag:yaml.org,2002:merge");
}

YAML::Node resolveMerges(const YAML::Node& n, int depth) {
  if (depth > 100) throw YAML::Exception(n.Mark(), "nesting too deep (or a merge that refers to itself)");
  if (n.IsSequence()) {
    YAML::Node out(YAML::NodeType::Sequence);
    for (const auto& e : n) out.push_back(resolveMerges(e, depth + 1));
    return out;
  }
  if (!n.IsMap()) return n;
  YAML::Node out(YAML::NodeType::Map);
  std::set<std::string> own;
  std::vector<YAML::Node> merged;
  for (const auto& kv : n) {
    if (isMergeKey(kv.first)) {
      const YAML::Node& v = kv.second;
      if (v.IsMap()) {
        merged.push_back(v);
      } else if (v.IsSequence()) {
        for (const auto& e : v) {
          if (!e.IsMap()) throw YAML::Exception(v.Mark(), "map merge requires map or sequence of maps as the value");
          merged.push_back(e);
        }
      } else {
        throw YAML::Exception(v.Mark(), "map merge requires map or sequence of maps as the value");
      }
      continue;
    }
    if (kv.first.IsScalar()) own.insert(common::AsciiLower(kv.first.Scalar()));
    out.force_insert(kv.first, resolveMerges(kv.second, depth + 1));
  }
  for (const auto& m : merged) {
    YAML::Node r = resolveMerges(m, depth + 1);
    for (const auto& kv : r) {
      if (!kv.first.IsScalar() || !own.insert(common::AsciiLower(kv.first.Scalar())).second) continue;
      out.force_insert(kv.first, kv.second);
    }
  }
  return out;
}

bool documentedSpelling(const std::string& segment);

// Flattens a YAML map into lower-cased dotted keys. Maps are walked; every other node is one entry.
// Keys of one map that differ in letter case only: the documented spelling wins, else the first of
// them in byte order (upper case before lower case), wherever they stand; as the JSON reader does.
void flatten(const YAML::Node& n, const std::string& prefix, std::map<std::string, Raw>& out) {
  std::map<std::string, std::string> chosen;  // lower-cased key -> the spelling that counts
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& k = kv.first.Scalar();
    auto [it, fresh] = chosen.emplace(common::AsciiLower(k), k);
    if (fresh || documentedSpelling(it->second)) continue;
    if (documentedSpelling(k) || k < it->second) it->second = k;
  }
  for (const auto& kv : n) {
    if (!kv.first.IsScalar() || chosen[common::AsciiLower(kv.first.Scalar())] != kv.first.Scalar()) continue;
    std::string key =
        prefix.empty() ? common::AsciiLower(kv.first.Scalar()) : prefix + "." + common::AsciiLower(kv.first.Scalar());
    const YAML::Node& v = kv.second;
    Raw r;
    switch (v.Type()) {
      case YAML::NodeType::Map:
        // The map itself is an entry too (it does not fit a leaf field), then its members.
        r.kind = Raw::Kind::Map;
        out[key] = r;
        flatten(v, key, out);
        continue;
      case YAML::NodeType::Sequence:
        r.kind = Raw::Kind::Seq;
        for (const auto& e : v) {
          if (!e.IsScalar()) {
            r.kind = Raw::Kind::Map;  // nested structures do not fit a list of texts
            break;
          }
          r.items.push_back(e.Scalar());
        }
        break;
      case YAML::NodeType::Scalar:
        r.kind = Raw::Kind::Scalar;
        r.text = v.Scalar();
        // A plain ~ or null scalar is YAML's null.
        if (v.Tag() == "?" && (r.text == "~" || r.text == "null" || r.text == "Null" || r.text == "NULL")) {
          r.kind = Raw::Kind::Null;
          r.text.clear();
        }
        break;
      default:
        r.kind = Raw::Kind::Null;
        break;
    }
    out[key] = r;
  }
}

// Wraps texts from flags, the environment and the defaults. No YAML rules apply to them, so "null"
// or "~" from there stays plain text.
Raw scalar(std::string s) {
  Raw r;
  r.kind = Raw::Kind::Scalar;
  r.text = std::move(s);
  return r;
}

// ---- conversions ----------------------------------------------------------------------------------

const char* kindName(const Raw& r) {
  // Only Seq and Map reach this in practice, as the converters return early for Null and accept
  // Scalar.
  switch (r.kind) {
    case Raw::Kind::Seq:
      return "[]interface {}";
    case Raw::Kind::Map:
      return "map[string]interface {}";
    default:
      return "string";
  }
}

Error unconvertible(const std::string& key, const char* type, const Raw& r) {
  return Error::New(
      fmt::format("'{}' expected type '{}', got unconvertible type '{}', value: '{}'", key, type, kindName(r), r.text));
}

// lo and hi are the inclusive bounds of the target type, and type only names it in errors. Null
// and empty text both count as 0.
common::Result<int64_t> toInt(const std::string& key, const Raw& r, int64_t lo, int64_t hi, const char* type) {
  using R = common::Result<int64_t>;
  if (r.kind == Raw::Kind::Null) return R{0, {}};
  if (r.kind != Raw::Kind::Scalar) return R{0, unconvertible(key, type, r)};
  std::string t = r.text;
  if (t.empty()) return R{0, {}};
  if (t == "true" || t == "True" || t == "TRUE") return R{1, {}};
  if (t == "false" || t == "False" || t == "FALSE") return R{0, {}};
  // strtoll sets errno on overflow but does not clear it on success; the range test at the end
  // relies on this reset.
  errno = 0;
  char* end = nullptr;
  // Base 0 follows the C prefixes: "0x10" is 16 and "010" is 8.
  long long v = std::strtoll(t.c_str(), &end, 0);
  // Text that strtoll did not read to the end gets a second try as a floating number: "1e3" gives
  // 1000 and "2.9" gives 2.
  if (end == t.c_str() || *end != '\0') {
    // A floating number is truncated (weak typing), anything else does not fit.
    char* fend = nullptr;
    // strtod also accepts hexadecimal floats, "inf" and "nan". The letter test below turns these
    // away, and isfinite catches decimal texts too large for a double.
    double d = std::strtod(t.c_str(), &fend);
    if (fend == t.c_str() || *fend != '\0' || !std::isfinite(d) || t.find_first_of("xXnN") != std::string::npos)
      return R{0, Error::New(fmt::format("cannot parse '{}' as {}: strconv.ParseInt: parsing \"{}\": invalid syntax",
                                         key, type, t))};
    // The untruncated number is compared, so "-0.5" is refused for an unsigned field although it
    // would truncate to 0.
    if (d < static_cast<double>(lo) || d > static_cast<double>(hi))
      return R{0, Error::New(fmt::format("cannot parse '{}', {} overflows {}", key, t, type))};
    return R{static_cast<int64_t>(d), {}};
  }
  if (errno == ERANGE || v < lo || v > hi)
    return R{0, Error::New(fmt::format("cannot parse '{}', {} overflows {}", key, t, type))};
  return R{v, {}};
}

// Only the spellings listed in the two sets count. YAML's "yes" or "on" and mixed forms such as
// "tRUE" are errors.
common::Result<bool> toBool(const std::string& key, const Raw& r) {
  using R = common::Result<bool>;
  if (r.kind == Raw::Kind::Null) return R{false, {}};
  if (r.kind != Raw::Kind::Scalar) return R{false, unconvertible(key, "bool", r)};
  const std::string& t = r.text;
  if (t.empty()) return R{false, {}};
  static const std::set<std::string> yes{"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> no{"0", "f", "F", "FALSE", "false", "False"};
  if (yes.count(t)) return R{true, {}};
  if (no.count(t)) return R{false, {}};
  return R{false, Error::New(fmt::format("cannot parse '{}' as bool: strconv.ParseBool: parsing \"{}\": invalid syntax",
                                         key, t))};
}

// A scalar keeps the text as written, without number parsing, so an id like 007 keeps its zeros.
common::Result<std::string> toText(const std::string& key, const Raw& r) {
  using R = common::Result<std::string>;
  if (r.kind == Raw::Kind::Null) return R{"", {}};
  if (r.kind != Raw::Kind::Scalar) return R{"", unconvertible(key, "string", r)};
  return R{r.text, {}};
}

common::Result<std::chrono::nanoseconds> toDuration(const std::string& key, const Raw& r) {
  using R = common::Result<std::chrono::nanoseconds>;
  if (r.kind == Raw::Kind::Null) return R{{}, {}};
  if (r.kind != Raw::Kind::Scalar) return R{{}, unconvertible(key, "time.Duration", r)};
  auto d = ParseDuration(r.text);
  if (d.err) {
    // A bare floating number is truncated to nanoseconds, as a number decoded into a duration would be.
    char* end = nullptr;
    double f = std::strtod(r.text.c_str(), &end);
    // A number beyond the range of a duration does not fit, as the same text with a unit does not.
    if (end != r.text.c_str() && *end == '\0' && std::fabs(f) < 9223372036854775808.0 &&
        r.text.find_first_of("xXnN") == std::string::npos)
      return R{std::chrono::nanoseconds(static_cast<int64_t>(f)), {}};
    return R{{}, Error::New(fmt::format("cannot parse '{}' as duration: {}", key, d.err.Text()))};
  }
  return d;
}

common::Result<std::vector<std::string>> toList(const std::string& key, const Raw& r) {
  using R = common::Result<std::vector<std::string>>;
  if (r.kind == Raw::Kind::Null) return R{{}, {}};
  // A YAML list is taken item by item; commas inside an item do not split it.
  if (r.kind == Raw::Kind::Seq) return R{r.items, {}};
  if (r.kind == Raw::Kind::Map) return R{{}, unconvertible(key, "[]string", r)};
  // Without this test the loop below would turn an empty text into a list holding one empty item.
  if (r.text.empty()) return R{{}, {}};
  std::vector<std::string> out;
  size_t start = 0;
  // Splits at each comma without trimming or dropping anything: "a,,b" gives "a", "" and "b", and
  // a trailing comma adds an empty last item.
  for (;;) {
    size_t i = r.text.find(',', start);
    out.push_back(r.text.substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (i == std::string::npos) break;
    start = i + 1;
  }
  return R{out, {}};
}

// ---- the key table ------------------------------------------------------------------------------------
//
// Every key of the host configuration is declared once, below: its documented name, its built-in
// default, the field it fills and its name in the dump. Decoding, the defaults, the dump and the key
// list all come from this one table, so a new key cannot be read but left out of the dump (or the
// other way round). The field's type picks the decoder and the dump's form.

// The field a member-pointer path leads to: member<&Config::MQ, &mq::Config::MQTT>(c) is c.MQ.MQTT.
template <auto... Path>
auto& member(auto& c) {
  // A left fold over .*, applying the member pointers one after another. The constness of c
  // carries through, so the same path serves the writing setter and the reading dump.
  return (c.*....*Path);
}

// Decoders by field type; `type` names the type in error texts.
Error decode(std::string& out, const std::string& k, const Raw& r, const char*) {
  // As in the other decoders, the field is written only after a successful conversion and keeps
  // its old value on error.
  auto v = toText(k, r);
  if (!v.err) out = std::move(v.value);
  return v.err;
}
// One template for all integer widths. bool is an integral type too, so the constraint keeps it
// out and it has its own overload.
template <typename T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)Error
    decode(T& out, const std::string& k, const Raw& r, const char* type) {
  int64_t lo = std::is_signed_v<T> ? static_cast<int64_t>(std::numeric_limits<T>::min()) : 0;
  // toInt works in int64_t, so the upper bound is capped there: a uint64_t field accepts at most
  // 9223372036854775807. The comparison is made unsigned so that the maximum of uint64_t does not
  // turn negative.
  int64_t hi = static_cast<uint64_t>(std::numeric_limits<T>::max()) > static_cast<uint64_t>(INT64_MAX)
                   ? INT64_MAX
                   : static_cast<int64_t>(std::numeric_limits<T>::max());
  auto v = toInt(k, r, lo, hi, type);
  if (!v.err) out = static_cast<T>(v.value);
  return v.err;
}
Error decode(bool& out, const std::string& k, const Raw& r, const char*) {
  auto v = toBool(k, r);
  if (!v.err) out = v.value;
  return v.err;
}
Error decode(std::chrono::nanoseconds& out, const std::string& k, const Raw& r, const char*) {
  auto v = toDuration(k, r);
  if (!v.err) out = v.value;
  return v.err;
}
Error decode(std::vector<std::string>& out, const std::string& k, const Raw& r, const char*) {
  auto v = toList(k, r);
  if (!v.err) out = std::move(v.value);
  return v.err;
}
// Optional fields: null leaves them absent.
template <typename T>
Error decode(std::optional<T>& out, const std::string& k, const Raw& r, const char* type) {
  // Elsewhere null becomes the zero value; here it means absent. An empty text still makes the
  // field present, with the zero value.
  if (r.kind == Raw::Kind::Null) {
    out.reset();
    return Error();
  }
  T v{};
  if (Error e = decode(v, k, r, type)) return e;
  out = v;
  return Error();
}
// Decodes into a plain string first and goes through Set, because the text may only be touched
// under its lock.
Error decode(SharedText& out, const std::string& k, const Raw& r, const char* type) {
  std::string v;
  if (Error e = decode(v, k, r, type)) return e;
  out.Set(std::move(v));
  return Error();
}

// The dump's form of each field type: texts as they are, booleans as true/false, numbers in decimal.
std::string show(const std::string& v) { return v; }
std::string show(bool v) { return v ? "true" : "false"; }
template <typename T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)std::string show(T v) { return std::to_string(v); }
std::string show(std::chrono::nanoseconds v) { return FormatDuration(v); }
// Items are joined by single spaces in brackets: "a" and "b" give "[a b]", and an empty list gives
// "[]".
std::string show(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}
template <typename T>
std::string show(const std::optional<T>& v) {
  return v ? show(*v) : "<nil>";
}
std::string show(const SharedText& v) { return v.Get(); }

// The type name an integer field has in error texts ("int", "uint32", "uint", "int32"), unless a key
// names its own.
template <typename T>
struct TypeName {
  // The fallback also applies to texts, bools, durations and lists, but their decoders ignore the
  // name and use fixed wording.
  static constexpr const char* name = "int";
};
template <>
struct TypeName<uint32_t> {
  static constexpr const char* name = "uint32";
};
template <>
struct TypeName<uint64_t> {
  static constexpr const char* name = "uint";
};
template <>
struct TypeName<int32_t> {
  static constexpr const char* name = "int32";
};
template <typename T>
struct TypeName<std::optional<T>> : TypeName<T> {};

struct KeyDef {
  const char* name;  // the documented key (camel case), matched without regard to case; null: dump only
  const char* def;   // the built-in default as text; null: none
  const char* dump;  // the field's path in the dump ("MQ.MQTT.Host")
  bool secret;       // masked in the dump
  const char* type;  // the type's name in error texts
  KeyType kind;
  // Plain function pointers, so the lambdas that fill them must not capture anything. set returns
  // the decoder's error and leaves the field alone when there is one.
  Error (*set)(Config&, const std::string& key, const Raw&, const char* type);
  std::string (*text)(const Config&);
};

// The table fills this with designated initialisers, which must follow the order of declaration:
// def, secret, type.
struct Opt {
  const char* def = nullptr;
  bool secret = false;
  const char* type = nullptr;  // the type's name in error texts, when not the field's own
};

template <typename T>
constexpr KeyType kindOf() {
  // The order of the tests matters: bool counts as unsigned for is_unsigned_v, so it has to be
  // caught before that test. A new field type without a branch here would be reported as Integer.
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SharedText>)
    return KeyType::Text;
  else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>)
    return KeyType::Boolean;
  else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>)
    return KeyType::Duration;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return KeyType::List;
  else if constexpr (std::is_unsigned_v<T>)
    return KeyType::Unsigned;
  else
    return KeyType::Integer;
}

template <auto... Path>
KeyDef key(const char* name, const char* dump, Opt o = {}) {
  using T = std::remove_cvref_t<decltype(member<Path...>(std::declval<Config&>()))>;
  return KeyDef{name,
                o.def,
                dump,
                o.secret,
                o.type ? o.type : TypeName<T>::name,
                kindOf<T>(),
                [](Config& c, const std::string& k, const Raw& r, const char* type) {
                  return decode(member<Path...>(c), k, r, type);
                },
                [](const Config& c) { return show(member<Path...>(c)); }};
}

using logger::Syslog;
using mq::KafkaConfig;
using mq::MQTTConfig;
using mq::RabbitMQConfig;

const std::vector<KeyDef>& keys() {
  // Host names are the deployment's service names. The MQTT keepAlive, connectTimeout and
  // protocolVersion are read and shown in the dump, but the backend speaks MQTT 3.1.1 with its own
  // fixed keep-alive and connect limits (see src/mq/mqtt.cpp): these three settings change nothing.
  static const std::vector<KeyDef> defs = {
      key<&Config::ServiceID>("serviceId", "ServiceID"),
      key<&Config::Group>("groupId", "GroupID"),
      key<&Config::Project>("project", "Project"),
      key<&Config::Driver, &DriverConfig::ID>("driver.id", "Driver.ID"),
      key<&Config::Driver, &DriverConfig::Name>("driver.name", "Driver.Name"),
      key<&Config::Driver, &DriverConfig::KeepUnchangedTables>("driver.keepUnchangedTables",
                                                               "Driver.KeepUnchangedTables", {.def = "false"}),
      key<&Config::DriverGrpc, &DriverGrpcConfig::Host>("driverGrpc.host", "DriverGrpc.Host",
                                                        {.def = "driver-manager"}),
      key<&Config::DriverGrpc, &DriverGrpcConfig::Port>("driverGrpc.port", "DriverGrpc.Port", {.def = "9224"}),
      key<&Config::DriverGrpc, &DriverGrpcConfig::Health, &HealthConfig::RequestTime>(
          "driverGrpc.health.requestTime", "DriverGrpc.Health.RequestTime", {.def = "10s"}),
      key<&Config::DriverGrpc, &DriverGrpcConfig::Health, &HealthConfig::Retry>(
          "driverGrpc.health.retry", "DriverGrpc.Health.Retry", {.def = "3"}),
      key<&Config::DriverGrpc, &DriverGrpcConfig::WaitTime>("driverGrpc.waitTime", "DriverGrpc.WaitTime",
                                                            {.def = "5s"}),
      key<&Config::DriverGrpc, &DriverGrpcConfig::Timeout>("driverGrpc.timeout", "DriverGrpc.Timeout", {.def = "600s"}),
      key<&Config::DriverGrpc, &DriverGrpcConfig::Limit>("driverGrpc.limit", "DriverGrpc.Limit", {.def = "100"}),
      key<&Config::Log, &logger::Config::Level>("log.level", "Log.Level", {.def = "4"}),
      key<&Config::Log, &logger::Config::Format>("log.format", "Log.Format", {.def = "json"}),
      key<&Config::Log, &logger::Config::Output>("log.output", "Log.Output", {.def = "stdout"}),
      key<&Config::Log, &logger::Config::OutputFile>("log.outputFile", "Log.OutputFile"),
      key<&Config::Log, &logger::Config::MaxAge>("log.maxAge", "Log.MaxAge"),
      key<&Config::Log, &logger::Config::RotationTime>("log.rotationTime", "Log.RotationTime"),
      key<&Config::Log, &logger::Config::RotationSize>("log.rotationSize", "Log.RotationSize", {.type = "int64"}),
      key<&Config::Log, &logger::Config::RotationCount>("log.rotationCount", "Log.RotationCount"),
      // Set by the host, not by configuration: shown in the dump only.
      key<&Config::Log, &logger::Config::Syslog, &Syslog::ServiceName>(nullptr, "Log.Syslog.ServiceName"),
      key<&Config::Log, &logger::Config::Syslog, &Syslog::ProjectId>(nullptr, "Log.Syslog.ProjectId"),
      key<&Config::MQ, &mq::Config::Type>("mq.type", "MQ.Type", {.def = "mqtt"}),
      key<&Config::MQ, &mq::Config::Timeout>("mq.timeout", "MQ.Timeout", {.def = "60s"}),
      // The store-and-forward buffer: an empty folder (the default) turns it off.
      key<&Config::MQ, &mq::Config::Buffer, &mq::BufferConfig::Dir>("mq.buffer.dir", "MQ.Buffer.Dir", {.def = ""}),
      key<&Config::MQ, &mq::Config::Buffer, &mq::BufferConfig::MaxBytes>("mq.buffer.maxBytes", "MQ.Buffer.MaxBytes",
                                                                         {.def = "1073741824"}),
      key<&Config::MQ, &mq::Config::Buffer, &mq::BufferConfig::MaxAge>("mq.buffer.maxAge", "MQ.Buffer.MaxAge",
                                                                       {.def = "168h"}),
      key<&Config::MQ, &mq::Config::Buffer, &mq::BufferConfig::WhenFull>("mq.buffer.whenFull", "MQ.Buffer.WhenFull",
                                                                         {.def = "dropOldest"}),
      key<&Config::MQ, &mq::Config::Buffer, &mq::BufferConfig::Sync>("mq.buffer.sync", "MQ.Buffer.Sync",
                                                                     {.def = "interval"}),
      key<&Config::MQ, &mq::Config::Buffer, &mq::BufferConfig::SyncInterval>("mq.buffer.syncInterval",
                                                                             "MQ.Buffer.SyncInterval", {.def = "1s"}),
      key<&Config::MQ, &mq::Config::Buffer, &mq::BufferConfig::ReplayRate>("mq.buffer.replayRate",
                                                                           "MQ.Buffer.ReplayRate", {.def = "0"}),
      key<&Config::MQ, &mq::Config::MQTT, &MQTTConfig::Host>("mq.mqtt.host", "MQ.MQTT.Host", {.def = "emqx"}),
      key<&Config::MQ, &mq::Config::MQTT, &MQTTConfig::Port>("mq.mqtt.port", "MQ.MQTT.Port", {.def = "1883"}),
      key<&Config::MQ, &mq::Config::MQTT, &MQTTConfig::Username>("mq.mqtt.username", "MQ.MQTT.Username",
                                                                 {.def = "admin"}),
      key<&Config::MQ, &mq::Config::MQTT, &MQTTConfig::Password>("mq.mqtt.password", "MQ.MQTT.Password",
                                                                 {.def = "quodex", .secret = true}),
      key<&Config::MQ, &mq::Config::MQTT, &MQTTConfig::KeepAlive>("mq.mqtt.keepAlive", "MQ.MQTT.KeepAlive",
                                                                  {.def = "60"}),
      key<&Config::MQ, &mq::Config::MQTT, &MQTTConfig::ConnectTimeout>("mq.mqtt.connectTimeout",
                                                                       "MQ.MQTT.ConnectTimeout", {.def = "20"}),
      key<&Config::MQ, &mq::Config::MQTT, &MQTTConfig::ProtocolVersion>("mq.mqtt.protocolVersion",
                                                                        "MQ.MQTT.ProtocolVersion", {.def = "4"}),
      key<&Config::MQ, &mq::Config::Rabbit, &RabbitMQConfig::Host>("mq.rabbit.host", "MQ.Rabbit.Host",
                                                                   {.def = "rabbitmq"}),
      key<&Config::MQ, &mq::Config::Rabbit, &RabbitMQConfig::Port>("mq.rabbit.port", "MQ.Rabbit.Port", {.def = "5672"}),
      key<&Config::MQ, &mq::Config::Rabbit, &RabbitMQConfig::Username>("mq.rabbit.username", "MQ.Rabbit.Username",
                                                                       {.def = "admin"}),
      key<&Config::MQ, &mq::Config::Rabbit, &RabbitMQConfig::Password>("mq.rabbit.password", "MQ.Rabbit.Password",
                                                                       {.def = "quodex", .secret = true}),
      key<&Config::MQ, &mq::Config::Rabbit, &RabbitMQConfig::VHost>("mq.rabbit.vHost", "MQ.Rabbit.VHost"),
      key<&Config::MQ, &mq::Config::Rabbit, &RabbitMQConfig::Exchange>("mq.rabbit.exchange", "MQ.Rabbit.Exchange"),
      key<&Config::MQ, &mq::Config::Rabbit, &RabbitMQConfig::Queue>("mq.rabbit.queue", "MQ.Rabbit.Queue"),
      key<&Config::MQ, &mq::Config::Kafka, &KafkaConfig::Brokers>("mq.kafka.brokers", "MQ.Kafka.Brokers",
                                                                  {.def = "kafka:9092"}),
      key<&Config::MQ, &mq::Config::Kafka, &KafkaConfig::Version>("mq.kafka.version", "MQ.Kafka.Version"),
      key<&Config::MQ, &mq::Config::Kafka, &KafkaConfig::GroupID>("mq.kafka.groupID", "MQ.Kafka.GroupID"),
      key<&Config::MQ, &mq::Config::Kafka, &KafkaConfig::ClientID>("mq.kafka.clientID", "MQ.Kafka.ClientID"),
      key<&Config::MQ, &mq::Config::Kafka, &KafkaConfig::MaxOpenRequests>("mq.kafka.maxOpenRequests",
                                                                          "MQ.Kafka.MaxOpenRequests"),
      key<&Config::MQ, &mq::Config::Kafka, &KafkaConfig::Balancer>("mq.kafka.balancer", "MQ.Kafka.Balancer"),
      key<&Config::MQ, &mq::Config::Kafka, &KafkaConfig::Partition>("mq.kafka.partition", "MQ.Kafka.Partition"),
      key<&Config::MQ, &mq::Config::Kafka, &KafkaConfig::AutoCommit>("mq.kafka.autoCommit", "MQ.Kafka.AutoCommit"),
      key<&Config::Pprof, &PprofConfig::Enable>("pprof.enable", "Pprof.Enable"),
      key<&Config::Pprof, &PprofConfig::Host>("pprof.host", "Pprof.Host"),
      key<&Config::Pprof, &PprofConfig::Port>("pprof.port", "Pprof.Port"),
      key<&Config::Metrics, &MetricsConfig::Listen>("metrics.listen", "Metrics.Listen", {.def = "127.0.0.1:9464"}),
      key<&Config::Script, &ScriptConfig::Timeout>("script.timeout", "Script.Timeout", {.def = "0s"}),
  };
  return defs;
}

bool documentedSpelling(const std::string& segment) {
  static const std::set<std::string> segments = [] {
    std::set<std::string> out;
    for (const KeyDef& k : keys()) {
      if (!k.name) continue;
      std::string_view name = k.name;
      for (size_t at = 0; at <= name.size();) {
        const size_t dot = std::min(name.find('.', at), name.size());
        out.emplace(name.substr(at, dot - at));
        at = dot + 1;
      }
    }
    return out;
  }();
  return segments.count(segment) > 0;
}

// The built-in defaults by lower-cased key.
const std::map<std::string, Raw>& defaults() {
  static const std::map<std::string, Raw> d = [] {
    std::map<std::string, Raw> m;
    for (const KeyDef& k : keys())
      if (k.name && k.def) m[common::AsciiLower(k.name)] = scalar(k.def);
    return m;
  }();
  return d;
}

// ---- flags ----------------------------------------------------------------------------------------

struct FlagDef {
  const char* name;
  const char* def;
  const char* help;
};
constexpr FlagDef kFlags[] = {
    {"config", "./etc/", "配置文件"},
    {"groupId", "", "组id"},
    {"project", kDefaultProject, "项目id"},
    {"serviceId", "", "服务id"},
};

struct Flags {
  // Holds no defaults, so Load can tell a flag that was given from one that was not; the two rank
  // very differently in the merge.
  std::map<std::string, std::string> set;  // flags given on the command line, by name
  std::string value(const std::string& name) const {
    // The given value, else the default from kFlags, else empty text for an unknown name.
    auto it = set.find(name);
    if (it != set.end()) return it->second;
    for (const auto& f : kFlags)
      if (name == f.name) return f.def;
    return {};
  }
};

// Long flags (--x v or --x=v); non-flag arguments are ignored; "--" ends the flags.
Error parseFlags(const std::vector<std::string>& args, Flags& out, bool& help, bool& version) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    // Plain words and a lone "-" are skipped, unless they follow a flag that still needs its
    // value.
    if (a.size() < 2 || a[0] != '-') continue;  // not a flag
    if (a[1] != '-') {
      // -h is the only short flag. "-config" is therefore refused as the unknown shorthand 'c',
      // and "-hx" is an error too.
      std::string sh = a.substr(1);
      if (sh == "h" || sh.rfind("h=", 0) == 0) {
        help = true;
        return {};
      }
      return Error::New(fmt::format("unknown shorthand flag: '{}' in {}", sh.substr(0, 1), a));
    }
    std::string body = a.substr(2);
    // Rejects forms such as "---x" and "--=v", which have no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') return Error::New(fmt::format("bad flag syntax: {}", a));
    std::string name = body, value;
    // Separates "--project=", which gives an empty value, from "--project", which takes the next
    // argument.
    bool hasValue = false;
    // Only the first '=' splits, so "--project=a=b" sets the value "a=b".
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "help") {
      // Parsing ends here, so mistakes further along the command line go unreported, while earlier
      // ones have already returned an error.
      help = true;
      return {};
    }
    if (name == "version") {
      version = true;
      return {};
    }
    bool known = false;
    for (const auto& f : kFlags) known = known || name == f.name;
    if (!known) return Error::New(fmt::format("unknown flag: --{}", name));
    if (!hasValue) {
      if (i + 1 >= args.size()) return Error::New(fmt::format("flag needs an argument: --{}", name));
      // The next argument is used whatever it looks like: "--project --help" sets the project to
      // "--help". Advancing i keeps it from being read as a flag again.
      value = args[++i];
    }
    // A repeated flag overwrites the earlier value, so the last one counts.
    out.set[name] = value;
  }
  return {};
}

// ---- the --config directory ---------------------------------------------------------------------------

std::string envLookup(const std::map<std::string, std::string>& env, const std::string& name) {
  // Unset and empty look the same to the callers, and each of them treats an empty result as not
  // set.
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

std::string homeDir(const std::map<std::string, std::string>& env) {
  std::string h = envLookup(env, "HOME");
  if (!h.empty()) return h;
  // Falls back to the password entry of the real user id. pw_dir points into storage owned by the
  // C library, so it is copied into the returned string.
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
  return {};
}

// Replaces $NAME and ${NAME} by the variable's value (empty when unset); a "${" without its "}" ends the
// text there.
std::string expandEnv(const std::string& s, const std::map<std::string, std::string>& env) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    size_t j = i + 1;
    std::string name;
    if (s[j] == '{') {
      size_t close = s.find('}', j);
      if (close == std::string::npos) {  // bad syntax: the rest is dropped
        return out;
      }
      name = s.substr(j + 1, close - j - 1);
      i = close;
    } else if (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_') {
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      name = s.substr(i + 1, j - i - 1);
      i = j - 1;
    } else {
      out += s[i];
      continue;
    }
    out += envLookup(env, name);
  }
  return out;
}

std::string absPathify(const std::string& in, const std::map<std::string, std::string>& env) {
  std::string p = in;
  // Done before the general expansion so that homeDir's fallback applies when HOME is unset;
  // expandEnv would put nothing there. The 5 is the length of "$HOME", and the slash test keeps
  // "$HOMEX" out.
  if (p == "$HOME" || p.rfind("$HOME/", 0) == 0) p = homeDir(env) + p.substr(5);
  p = expandEnv(p, env);
  std::filesystem::path fp(p);
  if (!fp.is_absolute()) fp = std::filesystem::current_path() / fp;
  // Works on the text alone, without resolving links: "./etc/" under "/app" becomes "/app/etc/",
  // trailing slash included.
  return fp.lexically_normal().string();
}

bool isFile(const std::string& p) {
  struct stat st;
  // stat follows links, so a link to a file counts. A path that cannot be examined is treated as
  // not there.
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// ---- Load -----------------------------------------------------------------------------------------

LoadResult Load(const std::vector<std::string>& args, const std::vector<std::string>& environ) {
  LoadResult res;
  // 2. Flags.
  Flags flags;
  if (Error e = parseFlags(args, flags, res.help, res.version)) {
    res.err = e;
    res.usage = true;
    return res;
  }
  if (res.help || res.version) return res;

  std::map<std::string, std::string> env;
  for (const auto& kv : environ) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(kv.substr(0, eq), kv.substr(eq + 1));  // the first definition wins, as getenv does
  }

  // 4 + 6. Find and read the configuration file.
  std::vector<std::string> dirs;
  std::string dirFlag = flags.value("config");
  if (!dirFlag.empty()) dirs.push_back(absPathify(dirFlag, env));
  static const char* kExts[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};
  std::string file;
  for (const auto& d : dirs) {
    for (const char* ext : kExts) {
      std::string p = d + "/config." + ext;
      if (isFile(p)) {
        file = p;
        break;
      }
    }
    if (file.empty() && isFile(d + "/config")) file = d + "/config";
    if (!file.empty()) break;
  }
  if (file.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < dirs.size(); ++i) list += (i ? " " : "") + dirs[i];
    list += "]";
    res.err = Error::New(fmt::format("Config File \"config\" Not Found in \"{}\"", list));
    res.fatalMsg = "读取配置错误,";
    return res;
  }
  std::map<std::string, Raw> fileVals;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      res.err = Error::New(fmt::format("open {}: {}", file, std::strerror(errno)));
      res.fatalMsg = "读取配置错误,";
      return res;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
      res.err = Error::New(fmt::format("read {}: {}", file, std::strerror(errno)));
      res.fatalMsg = "读取配置错误,";
      return res;
    }
    try {
      YAML::Node root = resolveMerges(YAML::Load(ss.str()), 0);
      if (root.IsMap()) {
        flatten(root, "", fileVals);
      } else if (!root.IsNull()) {
        res.err = Error::New("While parsing config: yaml: the document is not a map of keys");
        res.fatalMsg = "读取配置错误,";
        return res;
      }
    } catch (const std::exception& e) {
      res.err = Error::New(fmt::format("While parsing config: yaml: {}", e.what()));
      res.fatalMsg = "读取配置错误,";
      return res;
    }
  }

  // 7. Merge per key (flag > env > file > default > flag default) and decode.
  Config& c = res.cfg;
  for (const KeyDef& f : keys()) {
    if (!f.name) continue;
    std::string key = common::AsciiLower(f.name);
    bool isFlagKey = key == "serviceid" || key == "project" || key == "groupid";
    auto fileIt = fileVals.find(key);
    auto defIt = defaults().find(key);
    bool known = isFlagKey || fileIt != fileVals.end() || defIt != defaults().end();
    std::optional<Raw> v;
    if (isFlagKey) {
      std::string flagName = key == "serviceid" ? "serviceId" : key == "groupid" ? "groupId" : "project";
      if (flags.set.count(flagName)) v = scalar(flags.set[flagName]);
    }
    if (!v && known) {
      std::string e = envLookup(env, common::AsciiUpper(key));
      if (!e.empty()) v = scalar(e);
    }
    // A key written with no value (blank or ~) leaves the default in place.
    if (!v && fileIt != fileVals.end() && fileIt->second.kind != Raw::Kind::Null) v = fileIt->second;
    if (!v && defIt != defaults().end()) v = defIt->second;
    if (!v && key == "project") v = scalar(flags.value("project"));
    if (!v) continue;
    if (Error e = f.set(c, f.name, *v, f.type)) {
      res.err = Error::New(fmt::format("1 error(s) decoding:\n\n* {}", e.Text()));
      res.fatalMsg = "配置解析错误: ";
      res.cfg = Config();
      return res;
    }
  }
  return res;
}

std::string Usage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) {
    std::string left = fmt::format("      --{} string", f.name);
    // Pads the left part to 27 columns to line up the help texts. "      --config string" has 21
    // characters and gets six blanks.
    out += fmt::format("{:<27}{}", left, f.help);
    if (f.def[0] != '\0') out += fmt::format(" (default \"{}\")", f.def);
    out += "\n";
  }
  // Written by hand because version takes no value and has no row in kFlags.
  out += fmt::format("{:<27}{}\n", "      --version", "打印版本并退出");
  return out;
}

std::string Dump(const Config& c) {
  // The nested record with its field names: "{ServiceID:s GroupID:g ... Driver:{ID:d Name:n} ...}". Each key's
  // dump path names the groups it sits in; a group opens with the first key inside it.
  std::string out = "{";
  // The views point into the dump paths of the table, which are string literals, so they stay
  // valid while the list is in use.
  std::vector<std::string_view> open;  // the groups entered, outermost first
  for (const KeyDef& k : keys()) {
    // Splits the dump path at its dots: "MQ.MQTT.Host" gives the groups MQ and MQTT and the field
    // Host.
    std::vector<std::string_view> path;
    for (std::string_view rest = k.dump;;) {
      size_t dot = rest.find('.');
      path.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    // Counts the leading groups shared with the previous key. The bound common + 1 leaves out the
    // last part, which is the field and not a group.
    size_t common = 0;
    while (common < open.size() && common + 1 < path.size() && open[common] == path[common]) ++common;
    // Closes the groups that the new path is not in. Going from MQ.MQTT.ProtocolVersion to
    // MQ.Rabbit.Host, common is 1, so one brace is closed and MQ stays open.
    for (; open.size() > common; open.pop_back()) out += '}';
    // A space separates neighbours, but none follows an opening brace.
    if (out.back() != '{') out += ' ';
    // open.size() is also the index of the next group to enter. The push happens after the body,
    // so the text and the list take the same part.
    for (; open.size() + 1 < path.size(); open.push_back(path[open.size()])) {
      out += path[open.size()];
      out += ":{";
    }
    out += path.back();
    out += ':';
    // The mask has a fixed length and is shown for an empty secret as well, so the dump does not
    // tell whether one is set.
    out += k.secret ? "******" : k.text(c);
  }
  for (; !open.empty(); open.pop_back()) out += '}';
  return out + "}";
}

std::vector<KeyInfo> Keys() {
  std::vector<KeyInfo> out;
  for (const KeyDef& k : keys()) {
    // Dump-only rows cannot be configured and are left out of the list.
    if (!k.name) continue;
    // The flag after the default tells "no default" from an empty one. The last argument is the
    // field's name: "Driver.ID" gives "ID", and for "ServiceID", which has no dot, npos + 1 wraps
    // to 0 and the whole text is taken.
    out.push_back(KeyInfo{k.name, k.kind, k.def ? k.def : "", k.def != nullptr, k.secret,
                          std::string_view(k.dump).substr(std::string_view(k.dump).rfind('.') + 1)});
  }
  return out;
}

}  // namespace config
