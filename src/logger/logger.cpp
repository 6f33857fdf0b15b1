// Structured logger: handlers, record layout, the default logger and the plain line logger.
#include "logger/logger.h"

#include "common/utf8.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/json.h"
#include "logger/rotate.h"

namespace logger {

namespace {

using SysClock = std::chrono::system_clock;

// build chooses between JSON and Text. Startup serves until a configuration is installed and goes
// through PlainPrintln instead of a sink.
enum class Form { Startup, JSON, Text };

// A write may take fewer bytes than offered, so the loop goes on from where the last one stopped.
// An interrupted call is repeated; after another error the rest is dropped and the caller is not
// told.
void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // the record is lost
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Does not close its descriptor, so whoever passed it keeps owning it. It has no lock either and
// relies on the mutex in Handler.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view r) override { writeAll(fd_, r.data(), r.size()); }

 private:
  int fd_;
};

// ---- time formatting --------------------------------------------------------------------------------

// Local broken-down time of one second, cached per thread (localtime_r is not cheap).
struct SecondCache {
  time_t sec = -1;
  char date[64];   // 2006-01-02T15:04:05
  char zone[32];   // Z or +08:00
  char plain[64];  // 2006/01/02 15:04:05
};

// Gives the strings for second s, rebuilt when s differs from this thread's last one. The
// reference points to thread-local storage that the next call may overwrite, so append from it
// before calling again and do not hand it to another thread.
const SecondCache& second(time_t s) {
  thread_local SecondCache c;
  if (c.sec != s) {
    struct tm tm;
    localtime_r(&s, &tm);
    std::snprintf(c.date, sizeof c.date, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::snprintf(c.plain, sizeof c.plain, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Seconds east of UTC. For -12600 the sign is '-', then 12600 / 3600 = 3 hours and 210 % 60 =
    // 30 minutes give -03:30.
    long off = tm.tm_gmtoff;
    if (off == 0) {
      std::snprintf(c.zone, sizeof c.zone, "Z");
    } else {
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      std::snprintf(c.zone, sizeof c.zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    }
    c.sec = s;
  }
  return c;
}

// RFC 3339 with up to nine fractional digits, trailing zeros dropped.
void appendTimeNano(std::string& out, SysClock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t s = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Integer division rounds towards zero, so times before 1970 leave a negative remainder.
  // -1500000000 ns gives s = -1 and frac = -500000000, which becomes s = -2 and frac = 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --s;
  }
  const SecondCache& c = second(s);
  out += c.date;
  if (frac != 0) {
    char buf[12];
    std::snprintf(buf, sizeof buf, ".%09ld", frac);
    // The dot and nine digits make 10 characters. 120000000 gives .120000000, cut to .12; frac is
    // not zero here, so the loop stops at a digit before it reaches the dot.
    size_t n = 10;
    while (buf[n - 1] == '0') --n;
    out.append(buf, n);
  }
  out += c.zone;
}

// RFC 3339 with exactly three fractional digits.
void appendTimeMilli(std::string& out, SysClock::time_point t) {
  // Keeps trailing zeros and pads in front, so 7 ms is written .007. Negative remainders are
  // handled as in appendTimeNano.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t s = static_cast<time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --s;
  }
  const SecondCache& c = second(s);
  out += c.date;
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03ld", frac);
  out += buf;
  out += c.zone;
}

void appendPlainDate(std::string& out, SysClock::time_point t) {
  time_t s = SysClock::to_time_t(t);
  out += second(s).plain;
}

// ---- values ---------------------------------------------------------------------------------------

// JSON encoding of an any value as the logger writes it (no HTML escapes). False for NaN/Inf.
bool appendJsonValue(std::string& out, const common::Value& v) {
  using K = common::Value::Kind;
  switch (v.GetKind()) {
    case K::Null:
      out += "null";
      return true;
    case K::Bool:
      out += v.AsBool() ? "true" : "false";
      return true;
    case K::Int8:
    case K::Int16:
    case K::Int32:
    case K::Int64:
      out += std::to_string(v.AsInt64());
      return true;
    case K::Uint8:
    case K::Uint16:
    case K::Uint32:
    case K::Uint64:
      out += std::to_string(v.AsUint64());
      return true;
    case K::Float32:
    case K::Float64:
      return common::json::AppendNumber(
          out, v.AsDouble(), v.GetKind() == K::Float32 ? common::FloatWidth::Float32 : common::FloatWidth::Float64);
    case K::String:
      common::json::AppendString(out, v.AsString(), {.escapeHtml = false});
      return true;
    case K::Bytes: {
      out += '"';
      common::json::AppendBase64(out, v.AsBytes().data(), v.AsBytes().size());
      out += '"';
      return true;
    }
    case K::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ',';
        first = false;
        if (!appendJsonValue(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case K::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) out += ',';
        first = false;
        common::json::AppendString(out, k, {.escapeHtml = false});
        out += ':';
        if (!appendJsonValue(out, e)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

bool isUnicodeSpaceOrControl(uint32_t r) {
  if (r >= 0x80 && r <= 0xA0) return true;  // C1 controls, NBSP
  switch (r) {
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return true;  // spaces, zero-width and direction marks
  if (r >= 0xE000 && r <= 0xF8FF) return true;  // private use: not printable
  return false;
}

bool needsQuoting(std::string_view s) {
  // Tells whether s must be quoted in a key=value line. An empty string must, or nothing would
  // follow the equals sign. A space, control character, quote or equals sign would blur where a
  // value ends. Other ASCII passes, and so does 温度, whose runes lie outside the ranges above.
  if (s.empty()) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      if (b <= 0x20 || b == 0x7F || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    uint32_t r;
    size_t len = common::DecodeRune(p + i, n - i, r);
    // A length of 0 has to leave the loop, as i would no longer advance.
    if (len == 0 || isUnicodeSpaceOrControl(r)) return true;
    i += len;
  }
  return false;
}

// Quoted items use JSON string escapes, so a newline inside a message is written as an escape and
// does not split the record into two lines.
void appendTextItem(std::string& out, std::string_view s) {
  if (needsQuoting(s))
    common::json::AppendString(out, s, {.escapeHtml = false});
  else
    out += s;
}

void appendTextValue(std::string& out, const FieldValue& v) {
  struct V {
    std::string& out;
    void operator()(const std::string& s) { appendTextItem(out, s); }
    void operator()(int64_t i) { out += std::to_string(i); }
    void operator()(double d) { out += common::FormatFloatV(d); }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(const common::Value& v) { appendTextItem(out, common::ToString(v)); }
  };
  std::visit(V{out}, v);
}

// Keeps the record valid JSON when a value cannot be encoded: mark remembers where the value
// starts, and on failure the half-written part is cut off and an error string put in its place.
// The list [1, NaN] has left "[1," in out by then, which resize removes.
void appendJsonFieldValue(std::string& out, const FieldValue& v) {
  size_t mark = out.size();
  bool ok = true;
  struct V {
    std::string& out;
    bool& ok;
    void operator()(const std::string& s) { common::json::AppendString(out, s, {.escapeHtml = false}); }
    void operator()(int64_t i) { out += std::to_string(i); }
    void operator()(double d) { ok = common::json::AppendNumber(out, d); }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(const common::Value& v) { ok = appendJsonValue(out, v); }
  };
  std::visit(V{out, ok}, v);
  if (!ok) {
    out.resize(mark);
    common::json::AppendString(out, "!ERROR:json: unsupported value: NaN or infinity", {.escapeHtml = false});
  }
}

}  // namespace

// ---- field lists ---------------------------------------------------------------------------------

// A persistent list: a derived logger adds one node and shares its parent's.
struct FieldList {
  // Null at the root. Nodes are const once shared, so loggers on different threads can read them
  // without a lock.
  std::shared_ptr<const FieldList> parent;
  std::vector<Field> fields;
};

template <typename F>
static void forEachField(const FieldList* l, F&& f) {
  // Visits the parent first, so fields come out in the order they were added. Nothing removes
  // duplicates: a key added twice is written twice. The recursion goes one level deeper per node
  // in the list.
  if (l == nullptr) return;
  forEachField(l->parent.get(), f);
  for (const auto& x : l->fields) f(x);
}

// ---- handler -------------------------------------------------------------------------------------

namespace {
std::atomic<RecordObserver> recordObserver{nullptr};
}  // namespace

void SetRecordObserver(RecordObserver o) { recordObserver.store(o, std::memory_order_release); }

// Whether a record of level `l` is written: the start-up writer writes from info on whatever the
// level cell says; every other writer follows its cell.
static bool LevelPasses(bool startup, const std::atomic<int>& cell, Level l) {
  if (startup) return l >= Level::Info;
  return static_cast<int>(l) >= cell.load(std::memory_order_relaxed);
}

class Handler {
 public:
  // sink may be null for Form::Startup, whose branch in Handle returns before sink_ is used; the
  // other two forms need one.
  Handler(Form form, std::shared_ptr<Sink> sink, std::shared_ptr<std::atomic<int>> level)
      : form_(form), sink_(std::move(sink)), level_(std::move(level)) {}

  bool Enabled(Level l) const { return LevelPasses(form_ == Form::Startup, *level_, l); }

  static void appendJson(std::string& buf, SysClock::time_point now, Level l, std::string_view msg,
                         const FieldList* fields, const std::vector<Field>* extra) {
    buf += "{\"time\":\"";
    appendTimeNano(buf, now);
    buf += "\",\"level\":\"";
    buf += LevelText(l);
    buf += "\",\"msg\":";
    common::json::AppendString(buf, msg, {.escapeHtml = false});
    auto f = [&](const Field& x) {
      buf += ',';
      common::json::AppendString(buf, x.key, {.escapeHtml = false});
      buf += ':';
      appendJsonFieldValue(buf, x.value);
    };
    forEachField(fields, f);
    if (extra)
      for (const auto& x : *extra) f(x);
    buf += '}';
  }

  // Hands a warning or error record to the observer, as JSON with the table it names.
  static void observe(RecordObserver o, SysClock::time_point now, Level l, std::string_view msg,
                      const FieldList* fields, const std::vector<Field>* extra, std::string_view json) {
    std::string own;
    if (json.empty()) {
      appendJson(own, now, l, msg, fields, extra);
      json = own;
    }
    std::string table;
    auto f = [&](const Field& x) {
      if (x.key == "table")
        if (const auto* t = std::get_if<std::string>(&x.value)) table = *t;
    };
    forEachField(fields, f);
    if (extra)
      for (const auto& x : *extra) f(x);
    o(l, json, table);
  }

  void Handle(Level l, std::string_view msg, const FieldList* fields, const std::vector<Field>* extra = nullptr) {
    thread_local std::string buf;
    buf.clear();
    auto now = SysClock::now();
    switch (form_) {
      case Form::JSON: {
        appendJson(buf, now, l, msg, fields, extra);
        buf += '\n';
        break;
      }
      case Form::Text: {
        buf += "time=";
        appendTimeMilli(buf, now);
        buf += " level=";
        buf += LevelText(l);
        buf += " msg=";
        appendTextItem(buf, msg);
        auto f = [&](const Field& x) {
          buf += ' ';
          appendTextItem(buf, x.key);
          buf += '=';
          appendTextValue(buf, x.value);
        };
        forEachField(fields, f);
        if (extra)
          for (const auto& x : *extra) f(x);
        buf += '\n';
        break;
      }
      case Form::Startup: {
        // LEVEL msg k=v ..., handed to the plain line logger (which adds the date prefix, or turns the
        // line into an info record once InitLogger has routed it).
        buf += LevelText(l);
        buf += ' ';
        buf += msg;
        auto f = [&](const Field& x) {
          buf += ' ';
          appendTextItem(buf, x.key);
          buf += '=';
          appendTextValue(buf, x.value);
        };
        forEachField(fields, f);
        if (extra)
          for (const auto& x : *extra) f(x);
        std::string line = std::move(buf);
        buf = std::string();
        PlainPrintln(line);
        return;
      }
    }
    {
      std::lock_guard lk(mu_);
      sink_->Write(buf);
    }
    if (l >= Level::Warn)
      if (RecordObserver o = recordObserver.load(std::memory_order_acquire)) {
        std::string_view json;
        if (form_ == Form::JSON) json = std::string_view(buf).substr(0, buf.size() - 1);
        observe(o, now, l, msg, fields, extra, json);
      }
  }

  const std::shared_ptr<std::atomic<int>>& level() const { return level_; }
  Form form() const { return form_; }

 private:
  Form form_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<std::atomic<int>> level_;
  std::mutex mu_;
};

// ---- levels --------------------------------------------------------------------------------------

Level getLevel(LogLevel l) {
  // Maps the configured number to the four levels: 2 and below become Error, 3 Warn, 5 Debug, and
  // the rest, 4 among them, Info.
  if (l <= 2) return Level::Error;
  if (l == 3) return Level::Warn;
  if (l == 5) return Level::Debug;
  return Level::Info;
}

const char* LevelText(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    default:
      return "ERROR";
  }
}

std::shared_ptr<Sink> NewFdSink(int fd) { return std::make_shared<FdSink>(fd); }

// ---- LogError ------------------------------------------------------------------------------------

namespace {
// A LogError seen as an Error: its text is the wrapped error's text; its cause is a marker error that
// carries focus and suggestion (and has the wrapped error as its own cause).
constexpr std::string_view kLogErrorMark = "\x01logger.LogError\x01";
}  // namespace

common::Error LogError::AsError() const {
  std::string mark(kLogErrorMark);
  mark += std::to_string(Focus);
  mark += '\x01';
  mark += Suggest;
  common::Error marker = common::Error::Wrap(std::move(mark), ERR);
  return common::Error::Wrap(ERR ? ERR.Text() : std::string(), std::move(marker));
}

// ---- Logger ----------------------------------------------------------------------------------------

Logger::Logger(std::shared_ptr<Handler> h, std::shared_ptr<const FieldList> f, std::shared_ptr<std::atomic<int>> level,
               std::shared_ptr<const Syslog> syslog)
    : handler_(std::move(h)), fields_(std::move(f)), level_(std::move(level)), syslog_(std::move(syslog)) {}

// The cell is passed on to loggers derived with WithField, so a change reaches them too. The
// method can be const because the pointer itself stays the same.
void Logger::SetLevel(LogLevel l) const { level_->store(static_cast<int>(getLevel(l))); }
bool Logger::IsLevelEnabled(LogLevel l) const { return Enabled(getLevel(l)); }
bool Logger::Enabled(Level l) const { return handler_->Enabled(l); }

// Puts a node on top of the current list and leaves this logger as it was; handler, level and
// syslog are shared. With no fields a plain copy is returned.
Logger Logger::WithField(std::vector<Field> fields) const {
  if (fields.empty()) return *this;
  auto n = std::make_shared<FieldList>();
  n->parent = fields_;
  n->fields = std::move(fields);
  return Logger(handler_, std::move(n), level_, syslog_);
}

Logger Logger::NewData(common::Value v) const {
  std::vector<Field> f;
  f.push_back(Field{"data", FieldValue(std::move(v))});
  return WithField(std::move(f));
}

Logger Logger::WithContext(const Context& ctx) const { return WithField(getFields(ctx)); }

void Logger::Log(Level l, std::string_view msg) const {
  if (!handler_->Enabled(l)) return;
  handler_->Handle(l, msg, fields_.get());
}

void Logger::fatal(std::string msg) const {
  handler_->Handle(Level::Error, msg, fields_.get());
  // _exit runs no destructors or atexit handlers, so whatever must reach the output has to be
  // written by the end of this call.
  Flush();
  ::_exit(1);
}

// ---- default logger and plain line logger -------------------------------------------------------------

namespace {

std::shared_ptr<Handler> startupHandler() {
  return std::make_shared<Handler>(Form::Startup, nullptr,
                                   std::make_shared<std::atomic<int>>(static_cast<int>(Level::Info)));
}

// What the process-wide level check reads: the default logger's level cell and whether it is the
// start-up writer (which ignores the cell). One per installed default, never freed, so that the check
// takes no lock and no reference count: it runs for every received frame.
struct LevelView {
  std::shared_ptr<std::atomic<int>> cell;
  bool startup = false;
};

struct Slots {
  std::mutex mu;  // guards replacement; readers copy under it (cheap: a few reference counts)
  std::shared_ptr<const Logger> def;
  std::atomic<const LevelView*> view{nullptr};
  std::vector<std::unique_ptr<LevelView>> views;  // every view ever published (guarded by mu)
  std::shared_ptr<Handler> plainRoute;            // null: date-prefixed lines on standard error
  std::mutex plainMu;                             // one write per plain line
  std::shared_ptr<RotatingFile> file;             // the configured rotating file, for Flush
};

// Replaces the default logger (with s.mu held) and publishes its level view.
void setDefault(Slots& s, std::shared_ptr<const Logger> l) {
  const std::shared_ptr<Handler> h = l->HandlerForPlain();
  auto v = std::make_unique<LevelView>(LevelView{h->level(), h->form() == Form::Startup});
  s.view.store(v.get(), std::memory_order_release);
  s.views.push_back(std::move(v));
  s.def = std::move(l);
}

Slots& slots() {
  static Slots* s = [] {
    auto* p = new Slots();  // never destroyed: detached threads may log during exit
    std::lock_guard lk(p->mu);
    setDefault(*p, std::make_shared<const Logger>(startupHandler(), nullptr, startupHandler()->level(),
                                                  std::make_shared<const Syslog>()));
    return p;
  }();
  return *s;
}

std::shared_ptr<const Logger> defaultPtr() {
  Slots& s = slots();
  std::lock_guard lk(s.mu);
  return s.def;
}

std::shared_ptr<Sink> sinkFor(const Config& cfg, std::shared_ptr<RotatingFile>* file) {
  // "file" without a file name falls through to the end and, like an unknown Output, gives
  // standard output.
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
    RotatingFile::Options o;
    o.Filename = cfg.OutputFile;
    // RotationSize counts units of 1024 * 1024 bytes; zero or less means 100, which gives
    // 104857600 bytes.
    o.MaxSize = (cfg.RotationSize > 0 ? cfg.RotationSize : 100) * 1024 * 1024;
    o.MaxBackups = cfg.RotationCount;
    o.MaxAgeDays = cfg.MaxAge;
    o.Compress = true;
    auto f = std::make_shared<RotatingFile>(std::move(o));
    if (file) *file = f;
    return f;
  }
  if (cfg.Output == "stderr") return NewFdSink(2);
  return NewFdSink(1);
}

// Handler and Logger get the same level cell, so SetLevel on the logger takes effect in the
// handler's Enabled. A Format other than "json" means text.
Logger build(const Config& cfg, std::shared_ptr<Sink> sink) {
  auto level = std::make_shared<std::atomic<int>>(static_cast<int>(getLevel(cfg.Level)));
  Form form = cfg.Format == "json" ? Form::JSON : Form::Text;
  auto h = std::make_shared<Handler>(form, std::move(sink), level);
  return Logger(std::move(h), nullptr, std::move(level), std::make_shared<const Syslog>(cfg.Syslog));
}

void install(const Logger& l, std::shared_ptr<RotatingFile> file) {
  Slots& s = slots();
  auto p = std::make_shared<const Logger>(l);
  std::lock_guard lk(s.mu);
  setDefault(s, std::move(p));
  s.plainRoute = l.HandlerForPlain();
  if (file) s.file = std::move(file);
}

}  // namespace

std::shared_ptr<Handler> Logger::HandlerForPlain() const { return handler_; }

Logger Default() { return *defaultPtr(); }

Logger NewLogger(const Config& cfg, std::shared_ptr<Sink> sink) {
  if (!sink) sink = sinkFor(cfg, nullptr);
  return build(cfg, std::move(sink));
}

// Loggers taken from Default before this call keep their old handler. If that was the startup
// handler, their lines still reach the new output, through PlainPrintln and plainRoute.
void InitLogger(const Config& cfg) {
  std::shared_ptr<RotatingFile> file;
  auto sink = sinkFor(cfg, &file);
  install(build(cfg, std::move(sink)), std::move(file));
}

// sink must not be null, since the handler calls it without a check.
void InitLoggerWithSink(const Config& cfg, std::shared_ptr<Sink> sink) {
  install(build(cfg, std::move(sink)), nullptr);
}

void ResetForTest() {
  Slots& s = slots();
  auto h = startupHandler();
  auto p = std::make_shared<const Logger>(h, nullptr, h->level(), std::make_shared<const Syslog>());
  std::lock_guard lk(s.mu);
  setDefault(s, std::move(p));
  s.plainRoute.reset();
}

void Flush() {
  // Records are written with write(2) as they come; the rotating file has no user-space buffer either.
  // Waiting for the background compression is not needed before exit.
}

void SetLevel(LogLevel l) { defaultPtr()->SetLevel(l); }
bool IsLevelEnabled(LogLevel l) {
  const LevelView* v = slots().view.load(std::memory_order_acquire);
  return LevelPasses(v->startup, *v->cell, getLevel(l));
}
Logger WithContext(const Context& c) { return defaultPtr()->WithContext(c); }

void PlainPrintln(std::string_view line) {
  Slots& s = slots();
  std::shared_ptr<Handler> route;
  {
    // The route is copied and the lock released before writing, so a slow sink does not keep other
    // threads from reading the slots.
    std::lock_guard lk(s.mu);
    route = s.plainRoute;
  }
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (route) {
    // Plain lines count as Info, so they are left out when the level is Warn or Error.
    if (route->Enabled(Level::Info)) route->Handle(Level::Info, line, nullptr);
    return;
  }
  StderrPrintln(line);
}

void StderrPrintln(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string out;
  // The date takes 19 characters, the space and the newline two more, so 24 is enough to build the
  // line in one allocation.
  out.reserve(line.size() + 24);
  appendPlainDate(out, SysClock::now());
  out += ' ';
  out += line;
  out += '\n';
  std::lock_guard lk(slots().plainMu);
  writeAll(2, out.data(), out.size());
}

// plainRoute is set by install and cleared by ResetForTest, so it marks that a configuration is in
// force.
bool Initialized() {
  Slots& s = slots();
  std::lock_guard lk(s.mu);
  return s.plainRoute != nullptr;
}

// ---- context builders and readers ---------------------------------------------------------------------

Context NewModuleContext(const Context& c, std::string v) { return c.WithValue(moduleKey, std::move(v)); }
Context NewProjectContext(const Context& c, std::string v) { return c.WithValue(projectKey, std::move(v)); }
Context NewTableContext(const Context& c, std::string v) { return c.WithValue(tableKey, std::move(v)); }
Context NewGroupContext(const Context& c, std::string v) { return c.WithValue(groupKey, std::move(v)); }
Context NewSuggestContext(const Context& c, std::string v) { return c.WithValue(suggestKey, std::move(v)); }
Context NewFocusContext(const Context& c, Focus v) { return c.WithValue(focusKey, static_cast<int64_t>(v)); }
Context NewTableDataContext(const Context& c, std::string v) { return c.WithValue(tableDataKey, std::move(v)); }
Context NewDetailContext(const Context& c, std::string v) { return c.WithValue(detailKey, std::move(v)); }

// p, g, t and m are project, group, table and module, in that order; as all four are strings, a
// swap would compile unnoticed.
Context NewPGTMContext(const Context& c, std::string p, std::string g, std::string t, std::string m) {
  return NewModuleContext(
      NewGroupContext(NewTableContext(NewProjectContext(c, std::move(p)), std::move(t)), std::move(g)), std::move(m));
}

Context NewTDMContext(const Context& c, std::string t, std::string d, std::string m) {
  return NewModuleContext(NewTableDataContext(NewTableContext(c, std::move(t)), std::move(d)), std::move(m));
}

Context NewErrorContext(const Context& c, const LogError& e) {
  Context r = NewDetailContext(c, e.ERR ? e.ERR.Text() : std::string());
  r = NewSuggestContext(r, e.Suggest);
  return NewFocusContext(r, e.Focus);
}

Context NewErrorContext(const Context& c, const common::Error& e) {
  common::Error cause = e.Cause();
  if (cause && cause.Text().size() > kLogErrorMark.size() &&
      std::string_view(cause.Text()).substr(0, kLogErrorMark.size()) == kLogErrorMark) {
    std::string_view rest = std::string_view(cause.Text()).substr(kLogErrorMark.size());
    size_t sep = rest.find('\x01');
    LogError le;
    le.Focus = std::strtoll(std::string(rest.substr(0, sep)).c_str(), nullptr, 10);
    le.Suggest = sep == std::string_view::npos ? std::string() : std::string(rest.substr(sep + 1));
    le.ERR = cause.Cause();
    return NewErrorContext(c, le);
  }
  return NewDetailContext(c, e ? e.Text() : std::string());
}

namespace {
// A missing value and one of another type both give the static empty string. The result may refer
// to storage held by the context, so do not keep it longer than c.
const std::string& textOf(const Context& c, int k) {
  static const std::string empty;
  const auto* v = c.Value(k);
  if (v == nullptr) return empty;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return empty;
}
}  // namespace

std::string FromServiceContext(const Context& c) {
  const std::string& s = textOf(c, serviceKey);
  if (!s.empty()) return s;
  // The name is copied into the return value before the temporary share of the default logger is
  // released.
  return defaultPtr()->syslog().ServiceName;
}
std::string FromTableContext(const Context& c) { return textOf(c, tableKey); }
std::string FromFlowContext(const Context& c) { return textOf(c, flowKey); }
std::string FromModuleContext(const Context& c) { return textOf(c, moduleKey); }
std::string FromProjectContext(const Context& c) {
  const std::string& s = textOf(c, projectKey);
  if (!s.empty()) return s;
  return defaultPtr()->syslog().ProjectId;
}
std::string FromGroupContext(const Context& c) { return textOf(c, groupKey); }
std::string FromSuggestContext(const Context& c) { return textOf(c, suggestKey); }
Focus FromFocusContext(const Context& c) {
  const auto* v = c.Value(focusKey);
  if (v == nullptr) return 0;
  if (const auto* i = std::get_if<int64_t>(v)) return *i;
  return 0;
}
std::string FromTableDataContext(const Context& c) { return textOf(c, tableDataKey); }
std::string FromDetailContext(const Context& c) { return textOf(c, detailKey); }
std::string FromTraceIDContext(const Context& c) { return textOf(c, traceIDKey); }
std::string FromUserIDContext(const Context& c) { return textOf(c, userIDKey); }
std::string FromTagContext(const Context& c) { return textOf(c, tagKey); }
common::Error FromStackContext(const Context& c) {
  const auto* v = c.Value(stackKey);
  if (v == nullptr) return {};
  if (const auto* e = std::get_if<common::Error>(v)) return *e;
  return {};
}

std::vector<Field> getFields(const Context& c) {
  std::vector<Field> out;
  out.reserve(8);
  auto add = [&](const char* k, const std::string& v) {
    if (!v.empty()) out.push_back(Field{k, FieldValue(v)});
  };
  add("trace_id", textOf(c, traceIDKey));
  add("user_id", textOf(c, userIDKey));
  add("tag", textOf(c, tagKey));
  if (common::Error st = FromStackContext(c)) {
    // The verbose form: the message and its chain of causes.
    std::string s = st.Text();
    for (common::Error x = st.Cause(); x; x = x.Cause()) {
      s += "\n";
      s += x.Text();
    }
    add("stack", s);
  }
  // traceId / spanId: no distributed-tracing facility is wired in, so they never appear.
  std::shared_ptr<const Logger> def = defaultPtr();
  const std::string& svcCtx = textOf(c, serviceKey);
  const std::string& svc = svcCtx.empty() ? def->syslog().ServiceName : svcCtx;
  if (!svc.empty()) {
    out.push_back(Field{"logType", FieldValue(std::string("__syslog__"))});
    out.push_back(Field{"service", FieldValue(svc)});
  }
  add("module", textOf(c, moduleKey));
  const std::string& prCtx = textOf(c, projectKey);
  add("projectId", prCtx.empty() ? def->syslog().ProjectId : prCtx);
  add("table", textOf(c, tableKey));
  add("group", textOf(c, groupKey));
  add("suggest", textOf(c, suggestKey));
  if (Focus f = FromFocusContext(c); f > 0) out.push_back(Field{"focus", FieldValue(static_cast<int64_t>(f))});
  add("tableData", textOf(c, tableDataKey));
  add("flow", textOf(c, flowKey));
  add("detail", textOf(c, detailKey));
  return out;
}

}  // namespace logger
