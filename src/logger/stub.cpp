// Placeholder logger until the real handler lands: plain lines on standard error.
#include <cstdio>
#include <cstdlib>

#include "logger/logger.h"

namespace logger {

// Empty but complete, because Default() below builds one with std::make_shared, which needs the
// full type.
class Handler {};
struct FieldList {};

// Values up to 2 become Error, 3 is Warn and 5 is Debug. Everything else is Info, so 4 gives Info
// and so does a value above 5, such as 6.
Level getLevel(LogLevel l) {
  if (l <= 2) return Level::Error;
  if (l == 3) return Level::Warn;
  if (l == 5) return Level::Debug;
  return Level::Info;
}
// The default branch takes Error and any value outside the enum, so Log never hands a null pointer
// to fprintf.
const char* LevelText(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    default: return "ERROR";
  }
}
common::Error LogError::AsError() const { return ERR; }

Logger::Logger(std::shared_ptr<Handler> h, std::shared_ptr<const FieldList> f, std::shared_ptr<std::atomic<int>> level,
               std::shared_ptr<const Syslog> syslog)
    : handler_(std::move(h)), fields_(std::move(f)), level_(std::move(level)), syslog_(std::move(syslog)) {}
// Const because only the atomic behind level_ changes, not the pointer. Loggers that share that
// atomic see the new threshold at once.
void Logger::SetLevel(LogLevel l) const { level_->store(static_cast<int>(getLevel(l))); }
bool Logger::IsLevelEnabled(LogLevel l) const { return Enabled(getLevel(l)); }
// Compares the enumerators' numbers, so the numeric order of Level decides what passes. A level
// equal to the threshold is enabled.
bool Logger::Enabled(Level l) const { return static_cast<int>(l) >= level_->load(); }
Logger Logger::WithField(std::vector<Field>) const { return *this; }
Logger Logger::NewData(common::Value) const { return *this; }
Logger Logger::WithContext(const Context&) const { return *this; }
// Makes no level test of its own, so a caller that wants filtering has to ask Enabled first. The
// view need not end in a null byte, hence the explicit length in the format.
void Logger::Log(Level l, std::string_view msg) const {
  std::fprintf(stderr, "%s %.*s\n", LevelText(l), static_cast<int>(msg.size()), msg.data());
}
// Ends the process through _Exit, which runs no destructors and no atexit handlers. The line is
// written first, as nothing after the exit call can run.
void Logger::fatal(std::string msg) const {
  Log(Level::Error, msg);
  std::_Exit(1);
}

// The static logger is built once, at the first call, with a threshold of 0. Callers get a copy,
// and the copies hold the same level pointer.
Logger Default() {
  static Logger l(std::make_shared<Handler>(), nullptr, std::make_shared<std::atomic<int>>(0),
                  std::make_shared<const Syslog>());
  return l;
}
void InitLogger(const Config&) {}
// Works on a temporary copy from Default(), yet the change lasts because the level sits behind the
// shared pointer.
void SetLevel(LogLevel l) { Default().SetLevel(l); }
bool IsLevelEnabled(LogLevel l) { return Default().IsLevelEnabled(l); }
Logger WithContext(const Context& c) { return Default().WithContext(c); }
void PlainPrintln(std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); }

Context NewModuleContext(const Context& c, std::string v) { return c.WithValue(moduleKey, std::move(v)); }
Context NewProjectContext(const Context& c, std::string v) { return c.WithValue(projectKey, std::move(v)); }
Context NewTableContext(const Context& c, std::string v) { return c.WithValue(tableKey, std::move(v)); }
Context NewGroupContext(const Context& c, std::string v) { return c.WithValue(groupKey, std::move(v)); }
Context NewSuggestContext(const Context& c, std::string v) { return c.WithValue(suggestKey, std::move(v)); }
Context NewFocusContext(const Context& c, Focus v) { return c.WithValue(focusKey, v); }
Context NewTableDataContext(const Context& c, std::string v) { return c.WithValue(tableDataKey, std::move(v)); }
Context NewDetailContext(const Context& c, std::string v) { return c.WithValue(detailKey, std::move(v)); }
// Wraps from the inside out: project, table, group, then module. The parameters come in a
// different order (project, group, table, module), and all four are strings, so swapped arguments
// would still compile.
Context NewPGTMContext(const Context& c, std::string p, std::string g, std::string t, std::string m) {
  return NewModuleContext(NewGroupContext(NewTableContext(NewProjectContext(c, p), t), g), m);
}
Context NewTDMContext(const Context& c, std::string t, std::string d, std::string m) {
  return NewModuleContext(NewTableDataContext(NewTableContext(c, t), d), m);
}
// Keeps just the error's text, under the detail key, so FromDetailContext is what reads it back.
Context NewErrorContext(const Context& c, const common::Error& e) { return NewDetailContext(c, e.text()); }
// Returns a copy of the string under key k. A missing key and a value of another type both give an
// empty string, so callers cannot tell these from a stored empty one.
static std::string text(const Context& c, int k) {
  const auto* v = c.Value(k);
  if (v == nullptr) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return {};
}
std::string FromServiceContext(const Context& c) { return text(c, serviceKey); }
std::string FromTableContext(const Context& c) { return text(c, tableKey); }
std::string FromFlowContext(const Context& c) { return text(c, flowKey); }
std::string FromModuleContext(const Context& c) { return text(c, moduleKey); }
std::string FromProjectContext(const Context& c) { return text(c, projectKey); }
std::string FromGroupContext(const Context& c) { return text(c, groupKey); }
std::string FromSuggestContext(const Context& c) { return text(c, suggestKey); }
Focus FromFocusContext(const Context&) { return 0; }
std::string FromTableDataContext(const Context& c) { return text(c, tableDataKey); }
std::string FromDetailContext(const Context& c) { return text(c, detailKey); }
std::string FromTraceIDContext(const Context& c) { return text(c, traceIDKey); }
std::string FromUserIDContext(const Context& c) { return text(c, userIDKey); }
std::string FromTagContext(const Context& c) { return text(c, tagKey); }
common::Error FromStackContext(const Context&) { return {}; }
std::vector<Field> getFields(const Context&) { return {}; }

}  // namespace logger
