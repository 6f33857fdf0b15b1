// The driver instance configuration as the platform sends it, the per-table merge and validation,
// and the configuration schema with its default handler scripts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/value.h"
#include "contract/records.h"

namespace driver::model {

struct RequestParam {
  std::string Key;
  std::string Value;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("key", s.Key);
    v("value", s.Value);
  }
};

struct RequestHeader {
  std::string Key;
  std::string Value;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("key", s.Key);
    v("value", s.Value);
  }
};

struct TimerConfig {
  bool Enabled = false;
  int64_t DelayMs = 0;   // milliseconds before the first period starts
  int64_t Interval = 0;  // seconds between runs
  int64_t Times = 0;     // number of runs; 0 or less: without limit
  std::string Script;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("enabled", s.Enabled);
    v("delay", s.DelayMs);
    v("interval", s.Interval);
    v("times", s.Times);
    v("script", s.Script);
  }
};

struct Settings {
  std::string Address;
  std::vector<RequestParam> Params;
  std::vector<RequestHeader> Headers;
  int64_t ReconnectInterval = 0;  // seconds
  std::string ConnectionScript;
  std::string ParseScript;
  std::string CommandScript;
  std::vector<TimerConfig> Timers;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("address", s.Address);
    v("params", s.Params);
    v("headers", s.Headers);
    v("reconnectInterval", s.ReconnectInterval);
    v("connectionHandler", s.ConnectionScript);
    v("parseHandler", s.ParseScript);
    v("commandHandler", s.CommandScript);
    v("timers", s.Timers);
  }
};

struct Op {
  std::string Param;
  int64_t MessageType = 0;  // 1 text frame, 2 binary frame
  std::string Value;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("param", s.Param);
    v("messageType", s.MessageType);
    v("value", s.Value);
  }
};

// A command definition; the same record is the body of a command request.
struct Command {
  std::string Name;
  std::string ShowName;
  std::vector<Op> Ops;
  std::optional<std::map<std::string, common::Value>> Params;  // absent: null
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("name", s.Name);
    v("showName", s.ShowName);
    v("ops", s.Ops);
    v("params", s.Params);
  }
};

// Table-level configuration (under the key "device", as for devices).
struct Config {
  std::vector<contract::Tag> Tags;
  std::vector<Command> Commands;
  model::Settings Settings;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("tags", s.Tags);
    v("commands", s.Commands);
    v("settings", s.Settings);
  }
};

struct DeviceSettings {
  std::string CustomId;  // the name by which the WebSocket server knows the device
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("customID", s.CustomId);
  }
};

struct DeviceConfig {
  std::vector<contract::Tag> Tags;
  std::vector<Command> Commands;
  DeviceSettings Settings;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("tags", s.Tags);
    v("commands", s.Commands);
    v("settings", s.Settings);
  }
};

struct Device {
  std::string Id;
  std::string ProjectId;
  std::string ModelId;
  DeviceConfig Config;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("id", s.Id);
    v("project", s.ProjectId);
    v("modelId", s.ModelId);
    v("device", s.Config);
  }
};

// One table (device model) with its devices.
struct Model {
  std::string Id;
  std::string ProjectId;
  model::Config Config;
  std::vector<Device> Devices;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("id", s.Id);
    v("project", s.ProjectId);
    v("device", s.Config);
    v("devices", s.Devices);
  }
};

struct DriverInstance {
  std::string ID;
  std::string Name;
  std::string DriverType;
  std::vector<Model> Models;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("driverType", s.DriverType);
    v("tables", s.Models);
  }
};

// The configuration schema handed to the platform (a JavaScript object expression, not strict JSON).
const std::string& Schema();

// The default handler scripts, each as a JSON string literal ready to be placed into the schema.
const std::string& parseScript();
const std::string& connectionScript();
const std::string& commandScript();
const std::string& timerScript();
// The same scripts as plain source text.
const std::string& DefaultParseSource();
const std::string& DefaultConnectionSource();
const std::string& DefaultCommandSource();
const std::string& DefaultTimerSource();

// Merges table-level data points into the devices of the table; the input stays unchanged.
Model mergeConfig(const Model& m);

// The first reason why the table cannot be used, or no error.
common::Error checkModelConfig(const Config& c);

// White space trimmed from both ends (Unicode white space of the ASCII and Latin-1 ranges and the
// common wide blanks).
std::string TrimSpace(std::string_view s);

}  // namespace driver::model
