// Records that cross the contract between the host and the driver.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/value.h"

namespace contract {

using common::Bytes;
using common::Value;

// A command or a tag write for one device.
struct Command {
  std::string Table;
  std::string Id;
  std::string SerialNo;
  Bytes Command;  // the body as the driver manager sent it
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("table", s.Table);
    v("id", s.Id);
    v("serialNo", s.SerialNo);
    v("command", s.Command);
  }
};

// One command for several devices of one table.
struct BatchCommand {
  std::string Table;
  std::vector<std::string> Ids;
  std::string SerialNo;
  Bytes Command;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("table", s.Table);
    v("ids", s.Ids);
    v("serialNo", s.SerialNo);
    v("command", s.Command);
  }
};

// Linear scaling bounds.
struct TagValue {
  std::optional<double> MinValue, MaxValue, MinRaw, MaxRaw;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("minValue", s.MinValue);
    v("maxValue", s.MaxValue);
    v("minRaw", s.MinRaw);
    v("maxRaw", s.MaxRaw);
  }
};

struct RangeCondition {
  std::string Mode;       // "number", "delta", "rate"
  std::string Condition;  // "range", "greater", "less"
  std::optional<double> MinValue, MaxValue, Value;
  bool DefaultCondition = false;
  std::string InvalidType;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("mode", s.Mode);
    v("condition", s.Condition);
    v("minValue", s.MinValue);
    v("maxValue", s.MaxValue);
    v("value", s.Value);
    v("defaultCondition", s.DefaultCondition);
    v("invalidType", s.InvalidType);
  }
};

struct Range {
  std::string Method;  // "valid", "invalid"
  std::optional<double> MinValue, MaxValue;
  std::vector<RangeCondition> Conditions;
  std::string Active;  // "fixed", "latest", "discard", "boundary"
  std::optional<double> FixedValue;
  std::string InvalidAction;  // "save"
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("method", s.Method);
    v("minValue", s.MinValue);
    v("maxValue", s.MaxValue);
    v("conditions", s.Conditions);
    v("active", s.Active);
    v("fixedValue", s.FixedValue);
    v("invalidAction", s.InvalidAction);
  }
};

// A data point definition with its processing rules.
struct Tag {
  std::string ID;
  std::string Name;
  std::optional<contract::TagValue> TagValue;
  // Decimal places to round to. Rounding uses at most kMaxFixed places either way: no value a double
  // can hold, scaled by the tag's bounds, changes beyond that, and the arithmetic stays small.
  std::optional<int32_t> Fixed;
  static constexpr int32_t kMaxFixed = 1000;
  std::optional<double> Mod;
  std::optional<contract::Range> Range;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("tagValue", s.TagValue);
    v("fixed", s.Fixed);
    v("mod", s.Mod);
    v("range", s.Range);
  }
};

// One raw value of a point.
struct Field {
  contract::Tag Tag;
  common::Value Value;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("tag", s.Tag);
    v("value", s.Value);
  }
};

// Values of one device at one time.
struct Point {
  std::string Table;  // may be empty: the host resolves it
  std::string ID;
  std::string CID;
  std::vector<Field> Fields;
  int64_t UnixTime = 0;  // ms since the epoch; 0 means now
  std::optional<std::map<std::string, std::string>> FieldTypes;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("table", s.Table);
    v("id", s.ID);
    v("cid", s.CID);
    v("fields", s.Fields);
    v("time", s.UnixTime);
    v("fieldTypes", s.FieldTypes);
  }
};

struct Event {
  std::string Table;
  std::string ID;
  std::string EventID;
  int64_t UnixTime = 0;
  common::Value Data;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("table", s.Table);
    v("id", s.ID);
    v("eventId", s.EventID);
    v("time", s.UnixTime);
    v("data", s.Data);
  }
};

// The run log of one command.
struct Log {
  std::string SerialNo;
  std::string Status;
  int64_t UnixTime = 0;
  std::string Desc;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("serialNo", s.SerialNo);
    v("status", s.Status);
    v("time", s.UnixTime);
    v("desc", s.Desc);
  }
};

struct TableData {
  std::string TableID;
  std::string ID;
  common::Map Data;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("table", s.TableID);
    v("id", s.ID);
    v("data", s.Data);
  }
};

// The six members of Tag at the same level, then the value.
struct WarnTag : Tag {
  common::Value Value;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    Tag::JsonFields(s, v);
    v("value", s.Value);
  }
};

// Timestamps travel as RFC 3339 text (with nanoseconds), as the platform writes them.
using Timestamp = std::string;

struct Warn {
  std::string ID;
  std::string TableId;
  std::string TableDataId;
  std::string Level;
  std::string Ruleid;
  std::vector<WarnTag> Fields;
  std::vector<std::string> WarningType;
  std::string Processed;
  std::optional<Timestamp> Time;
  bool Alert = false;
  std::string Status;
  bool Handle = false;
  std::string Desc;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("id", s.ID);
    v("tableId", s.TableId);
    v("tableDataId", s.TableDataId);
    v("level", s.Level);
    v("ruleid", s.Ruleid);
    v("fields", s.Fields);
    v("type", s.WarningType);
    v("processed", s.Processed);
    v("time", s.Time);
    v("alert", s.Alert);
    v("status", s.Status);
    v("handle", s.Handle);
    v("desc", s.Desc);
  }
};

struct WarnRecoveryData {
  std::optional<Timestamp> Time;
  std::vector<WarnTag> Fields;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("recoveryTime", s.Time);
    v("recoveryFields", s.Fields);
  }
};

struct WarnRecovery {
  std::vector<std::string> ID;
  WarnRecoveryData Data;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("id", s.ID);
    v("data", s.Data);
  }
};

}  // namespace contract
