// Structured logger: levels, JSON and key=value forms, fields carried by the request context.
//
// Formatting uses fmt ("{}") with the system's exact message texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>  // formatters of common::Error and common::Value (string_view based) link only with it

#include "common/context.h"
#include "common/error.h"
#include "common/value.h"

namespace logger {

using common::Context;

// Record levels with their order values.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
// The configured level count: 0-2 error, 3 warning, 4 info, 5 debug, anything else info.
using LogLevel = uint32_t;
inline constexpr LogLevel kErrorLevel = 2;
inline constexpr LogLevel kWarnLevel = 3;
inline constexpr LogLevel kInfoLevel = 4;
inline constexpr LogLevel kDebugLevel = 5;
Level getLevel(LogLevel l);
const char* LevelText(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

// The logger's settings (the `log` section of the host configuration).
struct Config {
  LogLevel Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int64_t MaxAge = 0;
  int64_t RotationTime = 0;
  int64_t RotationSize = 0;
  uint64_t RotationCount = 0;
  logger::Syslog Syslog;
};

using Focus = int64_t;

// An error carrying advice for the reader of the log.
struct LogError {
  std::string Suggest;
  logger::Focus Focus = 0;
  common::Error ERR;
  // As an Error value: its text is the wrapped error's text; NewErrorContext recognises it.
  common::Error AsError() const;
};

// A field value: text, integer, double, bool or any value (written as its JSON encoding).
using FieldValue = std::variant<std::string, int64_t, double, bool, common::Value>;
struct Field {
  std::string key;
  FieldValue value;
};

class Handler;  // output handler: form, destination, level cell
struct FieldList;

// Where a handler's records go: one Write per complete record (record text including its line end).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view record) = 0;
};
// Standard output (fd 1) or standard error (fd 2), written with write(2).
std::shared_ptr<Sink> NewFdSink(int fd);

class Logger {
 public:
  // Methods: the f-forms format with fmt; records below the level are neither formatted nor written.
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    logf(Level::Debug, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    logf(Level::Info, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    logf(Level::Warn, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    logf(Level::Error, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    logf(Level::Info, f, std::forward<A>(a)...);
  }
  template <typename... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    fatal(fmt::format(f, std::forward<A>(a)...));
  }
  // ln-forms: operands in their default text form separated by single blanks.
  template <typename... A>
  void Debugln(const A&... a) const {
    logln(Level::Debug, a...);
  }
  template <typename... A>
  void Infoln(const A&... a) const {
    logln(Level::Info, a...);
  }
  template <typename... A>
  void Warnln(const A&... a) const {
    logln(Level::Warn, a...);
  }
  template <typename... A>
  void Errorln(const A&... a) const {
    logln(Level::Error, a...);
  }
  template <typename... A>
  void Println(const A&... a) const {
    logln(Level::Info, a...);
  }
  template <typename... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    fatal(joinln(a...));
  }
  // Context forms: the context's fields attached to this one record.
  template <typename... A>
  void DebugContext(const Context& c, fmt::format_string<A...> f, A&&... a) const {
    WithContext(c).Debugf(f, std::forward<A>(a)...);
  }
  template <typename... A>
  void InfoContext(const Context& c, fmt::format_string<A...> f, A&&... a) const {
    WithContext(c).Infof(f, std::forward<A>(a)...);
  }
  template <typename... A>
  void WarnContext(const Context& c, fmt::format_string<A...> f, A&&... a) const {
    WithContext(c).Warnf(f, std::forward<A>(a)...);
  }
  template <typename... A>
  void ErrorContext(const Context& c, fmt::format_string<A...> f, A&&... a) const {
    WithContext(c).Errorf(f, std::forward<A>(a)...);
  }

  void SetLevel(LogLevel l) const;
  bool IsLevelEnabled(LogLevel l) const;
  bool Enabled(Level l) const;

  // Derived loggers share the handler and level cell; deriving adds a small list of fields.
  Logger WithField(std::vector<Field> fields) const;
  Logger NewData(common::Value v) const;
  Logger WithContext(const Context& ctx) const;

  // Writes one record with this logger's fields (already formatted message).
  void Log(Level l, std::string_view msg) const;

  // Internal: constructed by the library.
  Logger(std::shared_ptr<Handler> h, std::shared_ptr<const FieldList> f, std::shared_ptr<std::atomic<int>> level,
         std::shared_ptr<const Syslog> syslog);
  const Syslog& syslog() const { return *syslog_; }
  std::shared_ptr<Handler> HandlerForPlain() const;

 private:
  template <typename... A>
  void logf(Level l, fmt::format_string<A...> f, A&&... a) const {
    if (!Enabled(l)) return;
    Log(l, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void logln(Level l, const A&... a) const {
    if (!Enabled(l)) return;
    Log(l, joinln(a...));
  }
  template <typename... A>
  static std::string joinln(const A&... a) {
    std::string s;
    bool first = true;
    ((s += first ? "" : " ", first = false, s += fmt::format("{}", a)), ...);
    return s;
  }
  [[noreturn]] void fatal(std::string msg) const;

  std::shared_ptr<Handler> handler_;
  std::shared_ptr<const FieldList> fields_;
  std::shared_ptr<std::atomic<int>> level_;
  std::shared_ptr<const Syslog> syslog_;
};

// Warning and error records of every handler, once written, go to the observer when one is set (the
// metrics listener's recent errors and its tap): the level, the record as one JSON object, and the
// value of its "table" field (empty when it has none). The observer runs on the logging thread.
using RecordObserver = void (*)(Level, std::string_view record, std::string_view table);
void SetRecordObserver(RecordObserver o);

// ---- process-wide default logger ----

Logger Default();
void InitLogger(const Config& cfg);
// The output handler of `cfg` (destination and form chosen by the configuration, or `sink` when given)
// with a fresh level cell, wrapped in a Logger that carries a copy of cfg.Syslog. Not installed.
Logger NewLogger(const Config& cfg, std::shared_ptr<Sink> sink = nullptr);
// InitLogger with a given sink instead of the configured destination (tests, tools).
void InitLoggerWithSink(const Config& cfg, std::shared_ptr<Sink> sink);
// Tests only: puts the start-up logger back and un-routes the plain line logger.
void ResetForTest();
// Writes all buffered output of the default logger's destination (the host calls it before _exit).
void Flush();
void SetLevel(LogLevel l);
bool IsLevelEnabled(LogLevel l);
Logger WithContext(const Context& ctx);

template <typename... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  Default().Debugf(f, std::forward<A>(a)...);
}
template <typename... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  Default().Infof(f, std::forward<A>(a)...);
}
template <typename... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  Default().Warnf(f, std::forward<A>(a)...);
}
template <typename... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  Default().Errorf(f, std::forward<A>(a)...);
}
template <typename... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  Default().Fatalf(f, std::forward<A>(a)...);
}

// The plain line logger: date-prefixed lines on standard error until InitLogger, then info records
// of the configured handler (message = the line without prefix and final line end, no fields).
void PlainPrintln(std::string_view line);
template <typename... A>
void PlainPrintf(fmt::format_string<A...> f, A&&... a) {
  PlainPrintln(fmt::format(f, std::forward<A>(a)...));
}
// A date-prefixed line on standard error whatever the routing (start-up failures after InitLogger).
void StderrPrintln(std::string_view line);
// Whether InitLogger has run.
bool Initialized();

// ---- context keys, builders, readers ----

enum Key : int {
  serviceKey = 100,
  tableKey,
  flowKey,
  moduleKey,
  projectKey,
  groupKey,
  suggestKey,
  focusKey,
  tableDataKey,
  detailKey,
  traceIDKey,
  userIDKey,
  tagKey,
  stackKey
};

Context NewModuleContext(const Context& c, std::string module);
Context NewProjectContext(const Context& c, std::string project);
Context NewTableContext(const Context& c, std::string table);
Context NewGroupContext(const Context& c, std::string group);
Context NewSuggestContext(const Context& c, std::string suggest);
Context NewFocusContext(const Context& c, Focus focus);
Context NewTableDataContext(const Context& c, std::string device);
Context NewDetailContext(const Context& c, std::string detail);
Context NewPGTMContext(const Context& c, std::string project, std::string group, std::string table, std::string module);
Context NewTDMContext(const Context& c, std::string table, std::string device, std::string module);
Context NewErrorContext(const Context& c, const common::Error& err);
Context NewErrorContext(const Context& c, const LogError& err);
// The keys service, flow, traceID, userID, tag and stack have no builder: nothing places them.

std::string FromServiceContext(const Context& c);
std::string FromTableContext(const Context& c);
std::string FromFlowContext(const Context& c);
std::string FromModuleContext(const Context& c);
std::string FromProjectContext(const Context& c);
std::string FromGroupContext(const Context& c);
std::string FromSuggestContext(const Context& c);
Focus FromFocusContext(const Context& c);
std::string FromTableDataContext(const Context& c);
std::string FromDetailContext(const Context& c);
std::string FromTraceIDContext(const Context& c);
std::string FromUserIDContext(const Context& c);
std::string FromTagContext(const Context& c);
common::Error FromStackContext(const Context& c);

// The fields of a context in record order (getFields).
std::vector<Field> getFields(const Context& c);

}  // namespace logger
