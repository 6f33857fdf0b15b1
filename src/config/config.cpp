// The host configuration loader: flags, the YAML file, environment, defaults -> Config.
#include "config/config.h"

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
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include <fmt/core.h>

namespace config {

using common::Error;

// ---- the record's lock-guarded group id ------------------------------------------------------------

std::string Config::GroupID() const {
  std::lock_guard lk(groupMu_);
  return groupID_;
}
void Config::SetGroupID(std::string g) {
  std::lock_guard lk(groupMu_);
  groupID_ = std::move(g);
}
Config::Config(const Config& o)
    : ServiceID(o.ServiceID), Project(o.Project), Driver(o.Driver), DriverGrpc(o.DriverGrpc), Log(o.Log), MQ(o.MQ),
      Pprof(o.Pprof), Metrics(o.Metrics), Script(o.Script), groupID_(o.GroupID()) {}
Config& Config::operator=(const Config& o) {
  if (this == &o) return *this;
  ServiceID = o.ServiceID;
  Project = o.Project;
  Driver = o.Driver;
  DriverGrpc = o.DriverGrpc;
  Log = o.Log;
  MQ = o.MQ;
  Pprof = o.Pprof;
  Metrics = o.Metrics;
  Script = o.Script;
  SetGroupID(o.GroupID());
  return *this;
}
Config& Cfg() {
  static Config* c = new Config();  // never destroyed: read by detached threads until _exit
  return *c;
}

std::string InstanceKey(const Config& c) { return fmt::format("{}-{}-{}", c.Project, c.ServiceID, c.Driver.ID); }

// ---- durations ----------------------------------------------------------------------------------------

common::Result<std::chrono::nanoseconds> ParseDuration(std::string_view in) {
  using R = common::Result<std::chrono::nanoseconds>;
  const std::string orig(in);
  auto invalid = [&] { return R{{}, Error::New(fmt::format("time: invalid duration \"{}\"", orig))}; };
  std::string_view s = in;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return invalid();
  // A bare (integral) number counts nanoseconds.
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    errno = 0;
    unsigned long long v = std::strtoull(std::string(s).c_str(), nullptr, 10);
    if (errno == ERANGE || v > static_cast<unsigned long long>(LLONG_MAX)) return invalid();
    return R{std::chrono::nanoseconds(neg ? -static_cast<long long>(v) : static_cast<long long>(v)), {}};
  }
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    std::string num(s.substr(0, i));
    if (num.empty() || num == "." || std::count(num.begin(), num.end(), '.') > 1) return invalid();
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !(std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double mul;
    if (unit == "ns") mul = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mul = 1e3L;
    else if (unit == "ms") mul = 1e6L;
    else if (unit == "s") mul = 1e9L;
    else if (unit == "m") mul = 60e9L;
    else if (unit == "h") mul = 3600e9L;
    else if (unit.empty()) return R{{}, Error::New(fmt::format("time: missing unit in duration \"{}\"", orig))};
    else return R{{}, Error::New(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit, orig))};
    total += std::strtold(num.c_str(), nullptr) * mul;
  }
  if (total > static_cast<long double>(LLONG_MAX)) return invalid();
  auto ns = static_cast<long long>(total);
  return R{std::chrono::nanoseconds(neg ? -ns : ns), {}};
}

namespace {
// Go's fmtFrac: fraction digits of v / 10^prec without trailing zeros.
std::string fracDigits(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  return print ? "." + digits : std::string();
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: ns, µs or ms with fraction.
    const char* unit;
    int prec;
    if (u < 1000ULL) {
      unit = "ns";
      prec = 0;
    } else if (u < 1000000ULL) {
      unit = "\xc2\xb5s";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    std::string frac = fracDigits(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = fracDigits(u, 9);
    uint64_t secs = u;  // whole seconds now
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// ---- raw values from the sources ----------------------------------------------------------------------

namespace {

// A value as a source gives it: a scalar text, a list of texts, a map (not decodable into a leaf) or null.
struct Raw {
  enum Kind { Scalar, Seq, Map, Null } kind = Null;
  std::string text;
  std::vector<std::string> items;
};

std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}
std::string upper(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::toupper(c); });
  return r;
}

// YAML merge keys ("<<: *base", or a list of such mappings) expanded into plain mappings: the keys a
// mapping gives itself win over merged ones, and of a list of merged mappings the earlier wins. Keys
// are compared as the loader compares them, without regard to letter case. Errors are thrown as
// YAML::Exception (the file is refused).
bool isMergeKey(const YAML::Node& k) {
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
    if (kv.first.IsScalar()) own.insert(lower(kv.first.Scalar()));
    out.force_insert(kv.first, resolveMerges(kv.second, depth + 1));
  }
  for (const auto& m : merged) {
    YAML::Node r = resolveMerges(m, depth + 1);
    for (const auto& kv : r) {
      if (!kv.first.IsScalar() || !own.insert(lower(kv.first.Scalar())).second) continue;
      out.force_insert(kv.first, kv.second);
    }
  }
  return out;
}

// Flattens a YAML map into lower-cased dotted keys. Maps are walked; every other node is one entry.
void flatten(const YAML::Node& n, const std::string& prefix, std::map<std::string, Raw>& out) {
  for (const auto& kv : n) {
    std::string key = prefix.empty() ? lower(kv.first.Scalar()) : prefix + "." + lower(kv.first.Scalar());
    const YAML::Node& v = kv.second;
    Raw r;
    switch (v.Type()) {
      case YAML::NodeType::Map:
        // The map itself is an entry too (it does not fit a leaf field), then its members.
        r.kind = Raw::Map;
        out[key] = r;
        flatten(v, key, out);
        continue;
      case YAML::NodeType::Sequence:
        r.kind = Raw::Seq;
        for (const auto& e : v) {
          if (!e.IsScalar()) {
            r.kind = Raw::Map;  // nested structures do not fit a list of texts
            break;
          }
          r.items.push_back(e.Scalar());
        }
        break;
      case YAML::NodeType::Scalar:
        r.kind = Raw::Scalar;
        r.text = v.Scalar();
        // A plain ~ or null scalar is YAML's null.
        if (v.Tag() == "?" && (r.text == "~" || r.text == "null" || r.text == "Null" || r.text == "NULL")) {
          r.kind = Raw::Null;
          r.text.clear();
        }
        break;
      default:
        r.kind = Raw::Null;
        break;
    }
    out[key] = r;
  }
}

Raw scalar(std::string s) {
  Raw r;
  r.kind = Raw::Scalar;
  r.text = std::move(s);
  return r;
}

// ---- conversions ----------------------------------------------------------------------------------

const char* kindName(const Raw& r) {
  switch (r.kind) {
    case Raw::Seq: return "[]interface {}";
    case Raw::Map: return "map[string]interface {}";
    default: return "string";
  }
}

Error unconvertible(const std::string& key, const char* type, const Raw& r) {
  return Error::New(fmt::format("'{}' expected type '{}', got unconvertible type '{}', value: '{}'", key, type,
                                kindName(r), r.text));
}

common::Result<int64_t> toInt(const std::string& key, const Raw& r, int64_t lo, int64_t hi, const char* type) {
  using R = common::Result<int64_t>;
  if (r.kind == Raw::Null) return R{0, {}};
  if (r.kind != Raw::Scalar) return R{0, unconvertible(key, type, r)};
  std::string t = r.text;
  if (t.empty()) return R{0, {}};
  if (t == "true" || t == "True" || t == "TRUE") return R{1, {}};
  if (t == "false" || t == "False" || t == "FALSE") return R{0, {}};
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 0);
  if (end == t.c_str() || *end != '\0') {
    // A floating number is truncated (weak typing), anything else does not fit.
    char* fend = nullptr;
    double d = std::strtod(t.c_str(), &fend);
    if (fend == t.c_str() || *fend != '\0' || !std::isfinite(d) || t.find_first_of("xXnN") != std::string::npos)
      return R{0, Error::New(fmt::format("cannot parse '{}' as {}: strconv.ParseInt: parsing \"{}\": invalid syntax",
                                         key, type, t))};
    if (d < static_cast<double>(lo) || d > static_cast<double>(hi))
      return R{0, Error::New(fmt::format("cannot parse '{}', {} overflows {}", key, t, type))};
    return R{static_cast<int64_t>(d), {}};
  }
  if (errno == ERANGE || v < lo || v > hi)
    return R{0, Error::New(fmt::format("cannot parse '{}', {} overflows {}", key, t, type))};
  return R{v, {}};
}

common::Result<bool> toBool(const std::string& key, const Raw& r) {
  using R = common::Result<bool>;
  if (r.kind == Raw::Null) return R{false, {}};
  if (r.kind != Raw::Scalar) return R{false, unconvertible(key, "bool", r)};
  const std::string& t = r.text;
  if (t.empty()) return R{false, {}};
  static const std::set<std::string> yes{"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> no{"0", "f", "F", "FALSE", "false", "False"};
  if (yes.count(t)) return R{true, {}};
  if (no.count(t)) return R{false, {}};
  return R{false, Error::New(fmt::format("cannot parse '{}' as bool: strconv.ParseBool: parsing \"{}\": invalid syntax",
                                         key, t))};
}

common::Result<std::string> toText(const std::string& key, const Raw& r) {
  using R = common::Result<std::string>;
  if (r.kind == Raw::Null) return R{"", {}};
  if (r.kind != Raw::Scalar) return R{"", unconvertible(key, "string", r)};
  return R{r.text, {}};
}

common::Result<std::chrono::nanoseconds> toDuration(const std::string& key, const Raw& r) {
  using R = common::Result<std::chrono::nanoseconds>;
  if (r.kind == Raw::Null) return R{{}, {}};
  if (r.kind != Raw::Scalar) return R{{}, unconvertible(key, "time.Duration", r)};
  if (r.text.empty()) return R{{}, {}};
  auto d = ParseDuration(r.text);
  if (d.err) {
    // A bare floating number is truncated to nanoseconds, as a number decoded into a duration would be.
    char* end = nullptr;
    double f = std::strtod(r.text.c_str(), &end);
    // A number beyond the range of a duration does not fit, as the same text with a unit does not.
    if (end != r.text.c_str() && *end == '\0' && std::fabs(f) < 9223372036854775808.0 &&
        r.text.find_first_of("xXnN") == std::string::npos)
      return R{std::chrono::nanoseconds(static_cast<int64_t>(f)), {}};
    return R{{}, Error::New(fmt::format("cannot parse '{}' as duration: {}", key, d.err.text()))};
  }
  return d;
}

common::Result<std::vector<std::string>> toList(const std::string& key, const Raw& r) {
  using R = common::Result<std::vector<std::string>>;
  if (r.kind == Raw::Null) return R{{}, {}};
  if (r.kind == Raw::Seq) return R{r.items, {}};
  if (r.kind == Raw::Map) return R{{}, unconvertible(key, "[]string", r)};
  if (r.text.empty()) return R{{}, {}};
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = r.text.find(',', start);
    out.push_back(r.text.substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (i == std::string::npos) break;
    start = i + 1;
  }
  return R{out, {}};
}

// ---- the field table ----------------------------------------------------------------------------------

using Setter = std::function<Error(Config&, const std::string& key, const Raw&)>;
struct FieldDef {
  const char* key;  // the documented key (camel case); matched lower-cased
  Setter set;
};

Setter text(std::function<std::string&(Config&)> f) {
  return [f](Config& c, const std::string& k, const Raw& r) {
    auto v = toText(k, r);
    if (v.err) return v.err;
    f(c) = v.value;
    return Error();
  };
}
template <typename T>
Setter integer(std::function<T&(Config&)> f, const char* type) {
  return [f, type](Config& c, const std::string& k, const Raw& r) {
    int64_t lo = std::is_signed_v<T> ? static_cast<int64_t>(std::numeric_limits<T>::min()) : 0;
    int64_t hi = static_cast<uint64_t>(std::numeric_limits<T>::max()) > static_cast<uint64_t>(INT64_MAX)
                     ? INT64_MAX
                     : static_cast<int64_t>(std::numeric_limits<T>::max());
    auto v = toInt(k, r, lo, hi, type);
    if (v.err) return v.err;
    f(c) = static_cast<T>(v.value);
    return Error();
  };
}
Setter duration(std::function<std::chrono::nanoseconds&(Config&)> f) {
  return [f](Config& c, const std::string& k, const Raw& r) {
    auto v = toDuration(k, r);
    if (v.err) return v.err;
    f(c) = v.value;
    return Error();
  };
}
Setter boolean(std::function<bool&(Config&)> f) {
  return [f](Config& c, const std::string& k, const Raw& r) {
    auto v = toBool(k, r);
    if (v.err) return v.err;
    f(c) = v.value;
    return Error();
  };
}

const std::vector<FieldDef>& fields() {
  static const std::vector<FieldDef> defs = {
      {"serviceId", text([](Config& c) -> std::string& { return c.ServiceID; })},
      {"groupId", [](Config& c, const std::string& k, const Raw& r) {
         auto v = toText(k, r);
         if (v.err) return v.err;
         c.SetGroupID(v.value);
         return Error();
       }},
      {"project", text([](Config& c) -> std::string& { return c.Project; })},
      {"driver.id", text([](Config& c) -> std::string& { return c.Driver.ID; })},
      {"driver.name", text([](Config& c) -> std::string& { return c.Driver.Name; })},
      {"driverGrpc.host", text([](Config& c) -> std::string& { return c.DriverGrpc.Host; })},
      {"driverGrpc.port", integer<int64_t>([](Config& c) -> int64_t& { return c.DriverGrpc.Port; }, "int")},
      {"driverGrpc.health.requestTime",
       duration([](Config& c) -> std::chrono::nanoseconds& { return c.DriverGrpc.Health.RequestTime; })},
      {"driverGrpc.health.retry", integer<int64_t>([](Config& c) -> int64_t& { return c.DriverGrpc.Health.Retry; }, "int")},
      {"driverGrpc.waitTime", duration([](Config& c) -> std::chrono::nanoseconds& { return c.DriverGrpc.WaitTime; })},
      {"driverGrpc.timeout", duration([](Config& c) -> std::chrono::nanoseconds& { return c.DriverGrpc.Timeout; })},
      {"driverGrpc.limit", integer<int64_t>([](Config& c) -> int64_t& { return c.DriverGrpc.Limit; }, "int")},
      {"log.level", integer<uint32_t>([](Config& c) -> uint32_t& { return c.Log.Level; }, "uint32")},
      {"log.format", text([](Config& c) -> std::string& { return c.Log.Format; })},
      {"log.output", text([](Config& c) -> std::string& { return c.Log.Output; })},
      {"log.outputFile", text([](Config& c) -> std::string& { return c.Log.OutputFile; })},
      {"log.maxAge", integer<int64_t>([](Config& c) -> int64_t& { return c.Log.MaxAge; }, "int")},
      {"log.rotationTime", integer<int64_t>([](Config& c) -> int64_t& { return c.Log.RotationTime; }, "int")},
      {"log.rotationSize", integer<int64_t>([](Config& c) -> int64_t& { return c.Log.RotationSize; }, "int64")},
      {"log.rotationCount", integer<uint64_t>([](Config& c) -> uint64_t& { return c.Log.RotationCount; }, "uint")},
      {"mq.type", text([](Config& c) -> std::string& { return c.MQ.Type; })},
      {"mq.timeout", duration([](Config& c) -> std::chrono::nanoseconds& { return c.MQ.Timeout; })},
      {"mq.mqtt.host", text([](Config& c) -> std::string& { return c.MQ.MQTT.Host; })},
      {"mq.mqtt.port", integer<int64_t>([](Config& c) -> int64_t& { return c.MQ.MQTT.Port; }, "int")},
      {"mq.mqtt.username", text([](Config& c) -> std::string& { return c.MQ.MQTT.Username; })},
      {"mq.mqtt.password", text([](Config& c) -> std::string& { return c.MQ.MQTT.Password; })},
      {"mq.mqtt.keepAlive", integer<uint64_t>([](Config& c) -> uint64_t& { return c.MQ.MQTT.KeepAlive; }, "uint")},
      {"mq.mqtt.connectTimeout",
       integer<uint64_t>([](Config& c) -> uint64_t& { return c.MQ.MQTT.ConnectTimeout; }, "uint")},
      {"mq.mqtt.protocolVersion",
       integer<uint64_t>([](Config& c) -> uint64_t& { return c.MQ.MQTT.ProtocolVersion; }, "uint")},
      {"mq.rabbit.host", text([](Config& c) -> std::string& { return c.MQ.Rabbit.Host; })},
      {"mq.rabbit.port", integer<int64_t>([](Config& c) -> int64_t& { return c.MQ.Rabbit.Port; }, "int")},
      {"mq.rabbit.username", text([](Config& c) -> std::string& { return c.MQ.Rabbit.Username; })},
      {"mq.rabbit.password", text([](Config& c) -> std::string& { return c.MQ.Rabbit.Password; })},
      {"mq.rabbit.vHost", text([](Config& c) -> std::string& { return c.MQ.Rabbit.VHost; })},
      {"mq.rabbit.exchange", text([](Config& c) -> std::string& { return c.MQ.Rabbit.Exchange; })},
      {"mq.rabbit.queue", text([](Config& c) -> std::string& { return c.MQ.Rabbit.Queue; })},
      {"mq.kafka.brokers", [](Config& c, const std::string& k, const Raw& r) {
         auto v = toList(k, r);
         if (v.err) return v.err;
         c.MQ.Kafka.Brokers = v.value;
         return Error();
       }},
      {"mq.kafka.version", text([](Config& c) -> std::string& { return c.MQ.Kafka.Version; })},
      {"mq.kafka.groupID", text([](Config& c) -> std::string& { return c.MQ.Kafka.GroupID; })},
      {"mq.kafka.clientID", text([](Config& c) -> std::string& { return c.MQ.Kafka.ClientID; })},
      {"mq.kafka.maxOpenRequests",
       integer<int64_t>([](Config& c) -> int64_t& { return c.MQ.Kafka.MaxOpenRequests; }, "int")},
      {"mq.kafka.balancer", text([](Config& c) -> std::string& { return c.MQ.Kafka.Balancer; })},
      {"mq.kafka.partition", [](Config& c, const std::string& k, const Raw& r) {
         if (r.kind == Raw::Null) {
           c.MQ.Kafka.Partition.reset();
           return Error();
         }
         auto v = toInt(k, r, INT32_MIN, INT32_MAX, "int32");
         if (v.err) return v.err;
         c.MQ.Kafka.Partition = static_cast<int32_t>(v.value);
         return Error();
       }},
      {"mq.kafka.autoCommit", [](Config& c, const std::string& k, const Raw& r) {
         if (r.kind == Raw::Null) {
           c.MQ.Kafka.AutoCommit.reset();
           return Error();
         }
         auto v = toBool(k, r);
         if (v.err) return v.err;
         c.MQ.Kafka.AutoCommit = v.value;
         return Error();
       }},
      {"pprof.enable", boolean([](Config& c) -> bool& { return c.Pprof.Enable; })},
      {"pprof.host", text([](Config& c) -> std::string& { return c.Pprof.Host; })},
      {"pprof.port", text([](Config& c) -> std::string& { return c.Pprof.Port; })},
      {"metrics.listen", text([](Config& c) -> std::string& { return c.Metrics.Listen; })},
      {"script.timeout", duration([](Config& c) -> std::chrono::nanoseconds& { return c.Script.Timeout; })},
  };
  return defs;
}

// The built-in defaults (lower-cased keys). Host names are the deployment's service names.
const std::map<std::string, Raw>& defaults() {
  static const std::map<std::string, Raw> d = [] {
    std::map<std::string, Raw> m;
    auto put = [&](const char* k, std::string v) { m[lower(k)] = scalar(std::move(v)); };
    put("log.level", "4");
    put("log.format", "json");
    put("log.output", "stdout");
    put("mq.type", "mqtt");
    put("mq.timeout", "60s");
    put("mq.mqtt.host", "emqx");
    put("mq.mqtt.port", "1883");
    put("mq.mqtt.username", "admin");
    put("mq.mqtt.password", "quodex");
    put("mq.mqtt.keepAlive", "60");
    put("mq.mqtt.connectTimeout", "20");
    put("mq.mqtt.protocolVersion", "4");
    put("mq.rabbit.host", "rabbitmq");
    put("mq.rabbit.port", "5672");
    put("mq.rabbit.username", "admin");
    put("mq.rabbit.password", "quodex");
    Raw brokers;
    brokers.kind = Raw::Seq;
    brokers.items = {"kafka:9092"};
    m["mq.kafka.brokers"] = brokers;
    put("driverGrpc.host", "driver-manager");
    put("driverGrpc.port", "9224");
    put("driverGrpc.health.requestTime", "10s");
    put("driverGrpc.health.retry", "3");
    put("driverGrpc.waitTime", "5s");
    put("driverGrpc.timeout", "600s");
    put("driverGrpc.limit", "100");
    put("metrics.listen", "127.0.0.1:9464");
    put("script.timeout", "0s");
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
    {"project", "default", "项目id"},
    {"serviceId", "", "服务id"},
};

struct Flags {
  std::map<std::string, std::string> set;  // flags given on the command line, by name
  std::string value(const std::string& name) const {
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
    if (a.size() < 2 || a[0] != '-') continue;  // not a flag
    if (a[1] != '-') {
      std::string sh = a.substr(1);
      if (sh == "h" || sh.rfind("h=", 0) == 0) {
        help = true;
        return {};
      }
      return Error::New(fmt::format("unknown shorthand flag: '{}' in {}", sh.substr(0, 1), a));
    }
    std::string body = a.substr(2);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return Error::New(fmt::format("bad flag syntax: {}", a));
    std::string name = body, value;
    bool hasValue = false;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "help") {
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
      value = args[++i];
    }
    out.set[name] = value;
  }
  return {};
}

// ---- the --config directory ---------------------------------------------------------------------------

std::string envLookup(const std::map<std::string, std::string>& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

std::string homeDir(const std::map<std::string, std::string>& env) {
  std::string h = envLookup(env, "HOME");
  if (!h.empty()) return h;
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
  return {};
}

// Go's os.Expand with the shell forms $NAME and ${NAME}.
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
      if (close == std::string::npos) {  // bad syntax: Go drops the rest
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
  if (p == "$HOME" || p.rfind("$HOME/", 0) == 0) p = homeDir(env) + p.substr(5);
  p = expandEnv(p, env);
  std::filesystem::path fp(p);
  if (!fp.is_absolute()) fp = std::filesystem::current_path() / fp;
  return fp.lexically_normal().string();
}

bool isFile(const std::string& p) {
  struct stat st;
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
  static const char* kExts[] = {"json", "toml", "yaml", "yml", "properties", "props", "prop",
                                "hcl",  "tfvars", "dotenv", "env", "ini"};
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
  for (const auto& f : fields()) {
    std::string key = lower(f.key);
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
      std::string e = envLookup(env, upper(key));
      if (!e.empty()) v = scalar(e);
    }
    if (!v && fileIt != fileVals.end()) v = fileIt->second;
    if (!v && defIt != defaults().end()) v = defIt->second;
    if (!v && key == "project") v = scalar(flags.value("project"));
    if (!v) continue;
    if (Error e = f.set(c, f.key, *v)) {
      res.err = Error::New(fmt::format("1 error(s) decoding:\n\n* {}", e.text()));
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
    out += fmt::format("{:<27}{}", left, f.help);
    if (f.def[0] != '\0') out += fmt::format(" (default \"{}\")", f.def);
    out += "\n";
  }
  out += fmt::format("{:<27}{}\n", "      --version", "打印版本并退出");
  return out;
}

std::string Dump(const Config& c) {
  auto d = [](std::chrono::nanoseconds n) { return FormatDuration(n); };
  std::string brokers;
  for (size_t i = 0; i < c.MQ.Kafka.Brokers.size(); ++i) brokers += (i ? " " : "") + c.MQ.Kafka.Brokers[i];
  const char* mask = "******";
  const auto& k = c.MQ.Kafka;
  return fmt::format(
      "{{ServiceID:{} GroupID:{} Project:{} Driver:{{ID:{} Name:{}}} "
      "DriverGrpc:{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} Limit:{}}} "
      "Log:{{Level:{} Format:{} Output:{} OutputFile:{} MaxAge:{} RotationTime:{} RotationSize:{} RotationCount:{} "
      "Syslog:{{ServiceName:{} ProjectId:{}}}}} "
      "MQ:{{Type:{} Timeout:{} MQTT:{{Host:{} Port:{} Username:{} Password:{} KeepAlive:{} ConnectTimeout:{} "
      "ProtocolVersion:{}}} Rabbit:{{Host:{} Port:{} Username:{} Password:{} VHost:{} Exchange:{} Queue:{}}} "
      "Kafka:{{Brokers:[{}] Version:{} GroupID:{} ClientID:{} MaxOpenRequests:{} Balancer:{} Partition:{} "
      "AutoCommit:{}}}}} "
      "Pprof:{{Enable:{} Host:{} Port:{}}} Metrics:{{Listen:{}}} Script:{{Timeout:{}}}}}",
      c.ServiceID, c.GroupID(), c.Project, c.Driver.ID, c.Driver.Name, c.DriverGrpc.Host, c.DriverGrpc.Port,
      d(c.DriverGrpc.Health.RequestTime), c.DriverGrpc.Health.Retry, d(c.DriverGrpc.WaitTime),
      d(c.DriverGrpc.Timeout), c.DriverGrpc.Limit, c.Log.Level, c.Log.Format, c.Log.Output, c.Log.OutputFile,
      c.Log.MaxAge, c.Log.RotationTime, c.Log.RotationSize, c.Log.RotationCount, c.Log.Syslog.ServiceName,
      c.Log.Syslog.ProjectId, c.MQ.Type, d(c.MQ.Timeout), c.MQ.MQTT.Host, c.MQ.MQTT.Port, c.MQ.MQTT.Username,
      mask, c.MQ.MQTT.KeepAlive, c.MQ.MQTT.ConnectTimeout,
      c.MQ.MQTT.ProtocolVersion, c.MQ.Rabbit.Host, c.MQ.Rabbit.Port, c.MQ.Rabbit.Username,
      mask, c.MQ.Rabbit.VHost, c.MQ.Rabbit.Exchange, c.MQ.Rabbit.Queue, brokers,
      k.Version, k.GroupID, k.ClientID, k.MaxOpenRequests, k.Balancer,
      k.Partition ? std::to_string(*k.Partition) : std::string("<nil>"),
      k.AutoCommit ? (*k.AutoCommit ? "true" : "false") : "<nil>", c.Pprof.Enable, c.Pprof.Host, c.Pprof.Port,
      c.Metrics.Listen, d(c.Script.Timeout));
}

}  // namespace config
