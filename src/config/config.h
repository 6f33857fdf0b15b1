// The host configuration: flags, configuration file (YAML), environment and built-in defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "logger/logger.h"
#include "mq/config.h"

namespace config {

inline constexpr const char* VERSION = "v4.0.6";
// The project of a host whose configuration names none (the -project flag's default).
inline constexpr const char* kDefaultProject = "default";

struct HealthConfig {
  std::chrono::nanoseconds RequestTime{0};
  int64_t Retry = 0;
};

// How to reach the driver manager.
struct DriverGrpcConfig {
  std::string Host;
  int64_t Port = 0;
  HealthConfig Health;
  std::chrono::nanoseconds WaitTime{0};
  std::chrono::nanoseconds Timeout{0};
  int64_t Limit = 0;  // MiB
};

struct DriverConfig {
  std::string ID;
  std::string Name;
  // A start keeps the clients of tables whose configuration did not change (off: every start
  // closes every client and builds them all anew).
  bool KeepUnchangedTables = false;
};

struct PprofConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;
};

// The metrics and health listener: "host:port", or "off".
struct MetricsConfig {
  std::string Listen;
};

// Handler scripts: the time limit of one call (0: none).
struct ScriptConfig {
  std::chrono::nanoseconds Timeout{0};
};

// A text that one task may replace while others read it. Copies take the value.
class SharedText {
 public:
  SharedText() = default;
  SharedText(const SharedText& o) : v_(o.Get()) {}
  SharedText& operator=(const SharedText& o) {
    if (this != &o) Set(o.Get());
    return *this;
  }
  std::string Get() const;
  void Set(std::string v);

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// The record the keys of the host configuration fill; each key is declared once, in config.cpp's key
// table, which also gives its default and its place in the dump.
struct Config {
  std::string ServiceID;
  SharedText Group;  // the group id: a start request may replace it while other tasks read it
  std::string Project;
  DriverConfig Driver;
  DriverGrpcConfig DriverGrpc;
  logger::Config Log;
  mq::Config MQ;
  PprofConfig Pprof;
  MetricsConfig Metrics;
  ScriptConfig Script;

  std::string GroupID() const { return Group.Get(); }
  void SetGroupID(std::string g) { Group.Set(std::move(g)); }
};

// The process-wide host configuration; filled once at start, read-only afterwards (but the group id).
Config& Cfg();

// The outcome of loading: on failure, the fatal message prefix ("读取配置错误," and so on) and the
// loader's error text, to be printed on standard error before exiting with status 1. A flag that
// cannot be parsed is reported by the flag parser itself: its message, then the usage text, status 2.
struct LoadResult {
  Config cfg;
  common::Error err;     // empty on success
  std::string fatalMsg;  // e.g. "读取配置错误,"; empty for a flag error
  bool usage = false;    // a flag error: print the parser's message and the usage text
  bool help = false;     // --help / -h: print the usage text and exit 0
  bool version = false;  // --version: print the version and exit 0
};

// Loads from arguments (without the program name), the environment and the file found in the
// --config directory. `environ` is a list of NAME=VALUE texts.
LoadResult Load(const std::vector<std::string>& args, const std::vector<std::string>& environ);

// The usage text of the four flags.
std::string Usage(const std::string& program);

// The instance key "%s-%s-%s" of project, service id and driver id.
std::string InstanceKey(const Config& c);

// The dump of every field by name with both broker passwords masked (for "配置: %+v").
std::string Dump(const Config& c);

// The keys of the configuration file and environment, in the dump's order.
enum class KeyType { Text, Integer, Unsigned, Boolean, Duration, List };
struct KeyInfo {
  std::string_view Name;  // as documented: "mq.mqtt.keepAlive"
  KeyType Type;
  std::string_view Default;  // the built-in default as text
  bool HasDefault;
  bool Secret;                // masked in the dump
  std::string_view DumpName;  // the field's name in the dump: "KeepAlive"
};
std::vector<KeyInfo> Keys();

// Durations as a sequence of numbers with units (ns, us, µs, ms, s, m, h): "1h2m3.5s", "250ms", "10m0s";
// a bare number counts nanoseconds.
common::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
using common::FormatDuration;

}  // namespace config
