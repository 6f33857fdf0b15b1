// The workbench modes of wsdriver-script: the running driver's tap (watch --driver), recordings of
// frames, and golden test cases run through the driver's own parse road and point writing.
#include "workbench.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stop_token>
#include <thread>

#include "common/json.h"
#include "config/config.h"
#include "host/app.h"
#include "logger/logger.h"
#include "metrics/tap.h"

namespace wst {

namespace fs = std::filesystem;
using common::Error;
using common::Value;

// ---- recordings ------------------------------------------------------------------------------------

std::string RecordingLine(const Frame& f) {
  std::string line = "{\"time\":" + std::to_string(f.time) + ",\"type\":" + std::to_string(f.messageType) +
                     ",\"hex\":\"" + hexOf(f.data) + "\"}\n";
  return line;
}

common::Result<Frame> FrameFromJson(const Value& v) {
  if (!v.IsMap()) return {{}, Error::New("a frame is an object with \"hex\", \"text\" or \"bytes\"")};
  const common::Map& m = v.AsMap();
  Frame f{0, {}, 0};
  auto member = [&m](const char* k) -> const Value* {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  };
  int given = 0;
  if (const Value* h = member("hex")) {
    if (!h->IsString() || !parseHex(h->AsString(), f.data)) return {{}, Error::New("\"hex\" is not hex digits")};
    f.messageType = 2;
    ++given;
  }
  if (const Value* t = member("text")) {
    if (!t->IsString()) return {{}, Error::New("\"text\" is not a text")};
    f.data.assign(t->AsString().begin(), t->AsString().end());
    f.messageType = 1;
    ++given;
  }
  if (const Value* b = member("bytes")) {
    if (!b->IsList()) return {{}, Error::New("\"bytes\" is not a list of byte values")};
    for (const Value& x : b->AsList()) {
      if (!x.IsInteger() || x.AsInt64() < 0 || x.AsInt64() > 255)
        return {{}, Error::New("\"bytes\" holds a value that is not a byte (0-255)")};
      f.data.push_back(static_cast<uint8_t>(x.AsInt64()));
    }
    f.messageType = 2;
    ++given;
  }
  if (given != 1) return {{}, Error::New("a frame has exactly one of \"hex\", \"text\" and \"bytes\"")};
  if (const Value* t = member("type")) {
    if (!t->IsInteger() || (t->AsInt64() != 1 && t->AsInt64() != 2))
      return {{}, Error::New("\"type\" is 1 (text) or 2 (binary)")};
    f.messageType = static_cast<int>(t->AsInt64());
  }
  if (const Value* t = member("time"); t && t->IsInteger()) f.time = t->AsInt64();
  return {std::move(f), {}};
}

common::Result<std::vector<Frame>> ReadRecording(const std::string& path) {
  std::string text;
  if (!readFile(path, text)) return {{}, Error::New("cannot read " + path)};
  std::vector<Frame> frames;
  std::stringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto v = common::json::Parse(line);
    if (v.err) return {{}, Error::New(path + ":" + std::to_string(n) + ": " + v.err.Text())};
    auto f = FrameFromJson(v.value);
    if (f.err) return {{}, Error::New(path + ":" + std::to_string(n) + ": " + f.err.Text())};
    frames.push_back(std::move(f.value));
  }
  return {std::move(frames), {}};
}

// ---- watch --driver ----------------------------------------------------------------------------------

namespace {

const Value* member(const Value& v, const char* k) {
  if (!v.IsMap()) return nullptr;
  auto it = v.AsMap().find(k);
  return it == v.AsMap().end() ? nullptr : &it->second;
}

std::string text(const Value& v, const char* k) {
  const Value* m = member(v, k);
  return m && m->IsString() ? m->AsString() : std::string();
}

// Compact JSON with texts as they are (no HTML escapes: the tool's output is read by people).
void appendCompact(std::string& out, const Value& v) {
  if (v.IsString()) {
    common::json::AppendString(out, v.AsString(), {.escapeHtml = false});
  } else if (v.IsMap()) {
    out += '{';
    bool first = true;
    for (const auto& [k, x] : v.AsMap()) {
      if (!first) out += ',';
      first = false;
      common::json::AppendString(out, k, {.escapeHtml = false});
      out += ':';
      appendCompact(out, x);
    }
    out += '}';
  } else if (v.IsList()) {
    out += '[';
    for (size_t i = 0; i < v.AsList().size(); ++i) {
      if (i) out += ',';
      appendCompact(out, v.AsList()[i]);
    }
    out += ']';
  } else {
    common::json::Writer w(out);
    common::json::Write(w, v);
  }
}

std::string compact(const Value& v) {
  std::string out;
  appendCompact(out, v);
  return out;
}

// The frame of a tap event.
Frame frameOfEvent(const Value& ev) {
  Frame f{2, {}, 0};
  if (const Value* t = member(ev, "type"); t && t->IsInteger()) f.messageType = static_cast<int>(t->AsInt64());
  if (const Value* t = member(ev, "time"); t && t->IsInteger()) f.time = t->AsInt64();
  parseHex(text(ev, "hex"), f.data);
  return f;
}

// A connected socket to host:port, or -1 with the reason.
int dial(const std::string& host, const std::string& port, std::string& why) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    why = ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    why = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

std::string queryEscape(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += d[c >> 4];
      out += d[c & 15];
    }
  }
  return out;
}

// The text of an event's last member `key` as the driver wrote it (member order kept).
std::string lastMember(std::string_view raw, std::string_view key) {
  const std::string marker = "\"" + std::string(key) + "\":";
  size_t at = raw.rfind(marker);
  if (at == std::string::npos || raw.size() < at + marker.size() + 1) return {};
  return std::string(raw.substr(at + marker.size(), raw.size() - at - marker.size() - 1));
}

// Prints one tap event (`raw`, read as `ev`) as watch prints the device's traffic. False when the
// stream ends.
bool printEvent(std::string_view raw, const Value& ev, std::ofstream* record, long maxFrames, long& frames) {
  const std::string kind = text(ev, "kind");
  if (kind == "frame") {
    if (maxFrames > 0 && frames == maxFrames) return false;
    Frame f = frameOfEvent(ev);
    // Frames the driver did not tap (more than it shows a second) are not in the view or the recording.
    if (const Value* p = member(ev, "passed"); p && p->IsInteger())
      std::printf("passed: %lld frames not tapped before this one (the driver shows at most 50 a second)\n",
                  static_cast<long long>(p->AsInt64()));
    const bool cut = member(ev, "truncated") != nullptr;
    std::printf("frame: %zu bytes hex=%s text=%s%s\n", f.data.size(), hexOf(f.data).c_str(), printable(f.data).c_str(),
                cut ? " (truncated)" : "");
    if (record && cut) {
      std::fprintf(stderr, "a frame longer than 64 KiB is shown cut: it is not recorded\n");
    } else if (record) {
      *record << RecordingLine(f);
      record->flush();
    }
    ++frames;
  } else if (kind == "records") {
    if (const Value* r = member(ev, "records")) printRecords(*r);
  } else if (kind == "point") {
    std::printf("point: %s\n", lastMember(raw, "point").c_str());
  } else if (kind == "publish") {
    std::string topic;
    if (const Value* t = member(ev, "topic"); t && t->IsList())
      for (const Value& seg : t->AsList()) topic += (topic.empty() ? "" : " ") + (seg.IsString() ? seg.AsString() : "");
    std::printf("publish: [%s] %s\n", topic.c_str(), lastMember(raw, "payload").c_str());
    if (std::string e = text(ev, "error"); !e.empty()) std::printf("error: %s\n", e.c_str());
  } else if (kind == "error") {
    std::printf("error: %s\n", text(ev, "error").c_str());
  } else if (kind == "log") {
    if (const Value* r = member(ev, "record")) std::fprintf(stderr, "%s\n", compact(*r).c_str());
  } else if (kind == "missed") {
    const Value* c = member(ev, "count");
    std::printf("missed: %lld events (the listener fell behind)\n",
                c && c->IsInteger() ? (long long)c->AsInt64() : 0LL);
  } else if (kind == "end") {
    std::printf("end: %s\n", text(ev, "reason").c_str());
    std::fflush(stdout);
    return false;
  }
  std::fflush(stdout);
  return true;
}

}  // namespace

int WatchDriver(const std::string& url, const std::string& table, const std::string& record, long maxFrames,
                long seconds) {
  std::string rest = url;
  if (rest.starts_with("http://")) rest = rest.substr(7);
  if (rest.starts_with("https://")) return fail("--driver: the metrics listener speaks plain HTTP (http://HOST:PORT)");
  rest = rest.substr(0, rest.find('/'));
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon + 1 == rest.size())
    return fail("--driver " + url + ": the metrics listener's address, http://HOST:PORT");
  std::string host = rest.substr(0, colon), port = rest.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string why;
  const int fd = dial(host.empty() ? "127.0.0.1" : host, port, why);
  if (fd < 0) return fail("--driver " + url + ": " + why);
  std::string req = "GET /tap?table=" + queryEscape(table);
  if (seconds > 0) req += "&seconds=" + std::to_string(seconds);
  req += " HTTP/1.1\r\nHost: " + rest + "\r\nAccept: text/event-stream\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return fail("--driver " + url + ": " + std::strerror(errno));
  }
  // SIGINT and SIGTERM (blocked for watch) end the stream: the connection is shut, recv returns.
  std::thread([fd] {
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    int sig = 0;
    if (sigwait(&sigs, &sig) == 0) ::shutdown(fd, SHUT_RDWR);
  }).detach();
  std::unique_ptr<std::ofstream> rec;
  if (!record.empty()) {
    rec = std::make_unique<std::ofstream>(record, std::ios::binary | std::ios::trunc);
    if (!*rec) {
      ::close(fd);
      return fail("cannot write " + record);
    }
  }
  std::string buf;
  bool headers = false;
  long frames = 0;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) break;  // a stop signal
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    if (!headers) {
      size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const std::string status = buf.substr(0, buf.find("\r\n"));
      if (status.find(" 200 ") == std::string::npos) {
        std::string body = buf.substr(end + 4);
        for (; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) body.append(chunk, size_t(n));
        ::close(fd);
        while (!body.empty() && body.back() == '\n') body.pop_back();
        return fail("--driver " + url + ": " + status.substr(std::min(status.size(), size_t(9))) + ": " + body);
      }
      buf.erase(0, end + 4);
      headers = true;
    }
    for (size_t pos; (pos = buf.find("\n\n")) != std::string::npos;) {
      std::string event = buf.substr(0, pos);
      buf.erase(0, pos + 2);
      if (!event.starts_with("data: ")) continue;  // a comment (": ...")
      auto v = common::json::Parse(std::string_view(event).substr(6));
      if (v.err) continue;
      if (!printEvent(std::string_view(event).substr(6), v.value, rec.get(), maxFrames, frames)) {
        ::close(fd);
        return 0;
      }
    }
  }
  ::close(fd);
  if (!headers) return fail("--driver " + url + ": the listener closed the connection");
  return 0;
}

// ---- golden test cases ----------------------------------------------------------------------------------

namespace {

// The queue of a case: publishes nothing (the tap shows the payloads).
class NullMQ final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Error Consume(const common::Context&, const mq::Topic&, int, mq::Handler) override { return {}; }
  Error UnSubscription(const common::Context&, const mq::Topic&) override { return {}; }
  Error Publish(const common::Context&, const mq::Topic&, std::span<const uint8_t>) override { return {}; }
};

// What one frame became, as the tap shows it, and what the parse script sent back.
struct Outcome {
  common::List records, points, publish, errors, logs, sends;
};

const char* const kKinds[] = {"records", "points", "publish", "errors", "logs", "sends"};

// The parse script's client in a case: what it sends goes into the frame's outcome.
struct CaseClient final : scriptlib::ScriptClient {
  common::List sent;
  Error send(const common::Context&, int type, std::span<const uint8_t> data) override {
    common::Map m;
    m.emplace("type", Value(int64_t(type)));
    if (type == scriptlib::TextMessage)
      m.emplace("text", Value(std::string(data.begin(), data.end())));
    else
      m.emplace("hex", Value(hexOf(data)));
    sent.emplace_back(std::move(m));
    return {};
  }
  std::string getRemoteAddr() override { return "127.0.0.1:0"; }
};

// The parse script bound to the case's client for good.
class CaseParseRunner final : public driver::ScriptRunner {
 public:
  explicit CaseParseRunner(std::unique_ptr<driver::ScriptRunner> inner) : inner_(std::move(inner)) {}
  Error SetClient(scriptlib::ScriptClient*) override { return {}; }
  common::Result<Value> CallWithClient(const std::vector<Value>& args) override { return inner_->CallWithClient(args); }
  common::Result<scriptlib::SendData> CallCommand(const std::vector<Value>& args) override {
    return inner_->CallCommand(args);
  }
  Error Bind(scriptlib::ScriptClient* c) { return inner_->SetClient(c); }

 private:
  std::unique_ptr<driver::ScriptRunner> inner_;
};

common::List& outcomeList(Outcome& o, std::string_view kind) {
  if (kind == "records") return o.records;
  if (kind == "sends") return o.sends;
  if (kind == "points") return o.points;
  if (kind == "publish") return o.publish;
  if (kind == "errors") return o.errors;
  return o.logs;
}

void addEvent(Outcome& o, const Value& ev) {
  const std::string kind = text(ev, "kind");
  if (kind == "records") {
    if (const Value* r = member(ev, "records")) {
      if (r->IsList())
        for (const Value& x : r->AsList()) o.records.push_back(x);
      else
        o.records.push_back(*r);
    }
  } else if (kind == "point") {
    if (const Value* p = member(ev, "point")) o.points.push_back(*p);
  } else if (kind == "publish") {
    common::Map m;
    std::string topic;
    if (const Value* t = member(ev, "topic"); t && t->IsList())
      for (const Value& seg : t->AsList()) topic += (topic.empty() ? "" : "/") + (seg.IsString() ? seg.AsString() : "");
    m.emplace("topic", Value(topic));
    if (const Value* p = member(ev, "payload")) m.emplace("payload", *p);
    if (std::string e = text(ev, "error"); !e.empty()) m.emplace("error", Value(e));
    o.publish.emplace_back(std::move(m));
  } else if (kind == "error") {
    o.errors.emplace_back(text(ev, "error"));
  } else if (kind == "log") {
    if (const Value* r = member(ev, "record")) o.logs.emplace_back(text(*r, "msg"));
  }
}

// `actual` with the "time" members that `expected` leaves out removed, at every depth: times of the
// current moment differ from run to run.
Value withoutUnnamedTimes(const Value& expected, const Value& actual) {
  if (expected.IsMap() && actual.IsMap()) {
    common::Map out;
    for (const auto& [k, v] : actual.AsMap()) {
      auto e = expected.AsMap().find(k);
      if (e == expected.AsMap().end()) {
        if (k != "time") out.emplace(k, v);
        continue;
      }
      out.emplace(k, withoutUnnamedTimes(e->second, v));
    }
    return Value(std::move(out));
  }
  if (expected.IsList() && actual.IsList()) {
    common::List out;
    const auto& e = expected.AsList();
    const auto& a = actual.AsList();
    for (size_t i = 0; i < a.size(); ++i) out.push_back(i < e.size() ? withoutUnnamedTimes(e[i], a[i]) : a[i]);
    return Value(std::move(out));
  }
  return actual;
}

// The JSON text a value compares by (numbers in one form, members in order).
std::string canonical(const Value& v) {
  auto back = common::json::Parse(compact(v));
  return back.err ? compact(v) : compact(back.value);
}

struct Case {
  fs::path file;
  Value doc;
  std::vector<Frame> frames;
  std::vector<Value> expect;  // per frame: an object with the kinds it names
  bool fromRecording = false;
};

common::Result<Case> loadCase(const fs::path& file) {
  Case c;
  c.file = file;
  std::string textOfFile;
  if (!readFile(file.string(), textOfFile)) return {{}, Error::New("cannot read " + file.string())};
  auto doc = common::json::Parse(textOfFile);
  if (doc.err) return {{}, Error::New(file.string() + ": " + doc.err.Text())};
  if (!doc.value.IsMap()) return {{}, Error::New(file.string() + ": a case is a JSON object")};
  c.doc = doc.value;
  const Value* frames = member(c.doc, "frames");
  const Value* recording = member(c.doc, "recording");
  if ((frames != nullptr) == (recording != nullptr))
    return {{}, Error::New(file.string() + ": a case has \"frames\" or \"recording\" (one of them)")};
  if (frames) {
    if (!frames->IsList()) return {{}, Error::New(file.string() + ": \"frames\" is a list")};
    for (size_t i = 0; i < frames->AsList().size(); ++i) {
      const Value& f = frames->AsList()[i];
      auto fr = FrameFromJson(f);
      if (fr.err) return {{}, Error::New(file.string() + ": frame " + std::to_string(i + 1) + ": " + fr.err.Text())};
      c.frames.push_back(std::move(fr.value));
      c.expect.push_back(f);
    }
  } else {
    if (!recording->IsString()) return {{}, Error::New(file.string() + ": \"recording\" names a file")};
    auto fr = ReadRecording((file.parent_path() / recording->AsString()).string());
    if (fr.err) return {{}, Error::New(file.string() + ": " + fr.err.Text())};
    c.frames = std::move(fr.value);
    c.fromRecording = true;
    const Value* ex = member(c.doc, "expect");
    if (ex && !ex->IsList()) return {{}, Error::New(file.string() + ": \"expect\" is a list, one entry per frame")};
    for (size_t i = 0; i < c.frames.size(); ++i)
      c.expect.push_back(ex && i < ex->AsList().size() ? ex->AsList()[i] : Value(common::Map{}));
  }
  return {std::move(c), {}};
}

// Runs a case's frames through the driver's parse road and point writing; the outcome of each frame.
common::Result<std::vector<Outcome>> runCase(const Case& c) {
  const std::string instance = text(c.doc, "instance");
  if (instance.empty()) return {{}, Error::New(c.file.string() + ": \"instance\" names the instance file")};
  auto setup = tableFromInstance((c.file.parent_path() / instance).string(), text(c.doc, "table"));
  if (setup.err) return {{}, Error::New(c.file.string() + ": " + setup.err.Text())};
  driver::model::Model merged = std::move(setup.value.merged);
  std::string parseSource = merged.Config.Settings.ParseScript;
  if (std::string script = text(c.doc, "script"); !script.empty()) {
    if (!readFile((c.file.parent_path() / script).string(), parseSource))
      return {{}, Error::New(c.file.string() + ": cannot read " + script)};
  }
  if (driver::model::TrimSpace(parseSource).empty())
    return {{}, Error::New(c.file.string() + ": table '" + merged.Id + "' has no parse script")};
  const Value* project = member(c.doc, "project");
  config::Cfg().Project = project && project->IsString() ? project->AsString() : config::kDefaultProject;

  // Every frame of the case is tapped, into a table record of its own.
  metrics::Registry& registry = metrics::Global();
  registry.RetainTables({});
  std::shared_ptr<metrics::TableMetrics> tm = registry.Table(merged.Id);
  tm->tap->SetFrameRate(0);
  tm->tapListeners.store(1);

  driver::ClientOptions opts;
  opts.metrics = &registry;
  auto base = driver::DefaultScriptFactory();
  CaseClient caseClient;
  Error bindErr;
  opts.scripts = [base, parseSource, &caseClient, &bindErr](
                     const std::string& table, const std::string& label, const std::string&,
                     std::stop_token cancel) -> common::Result<std::unique_ptr<driver::ScriptRunner>> {
    if (label != "数据处理脚本") return {std::make_unique<UnusedRunner>(), {}};
    auto r = base(table, label, parseSource, cancel);
    if (r.err) return r;
    auto runner = std::make_unique<CaseParseRunner>(std::move(r.value));
    bindErr = runner->Bind(&caseClient);
    return {std::move(runner), {}};
  };
  host::App hostApp(config::Cfg(), std::make_shared<NullMQ>(), nullptr);
  std::stop_source scope;
  auto client = driver::WsClient::newClient(scope.get_token(), hostApp, std::move(merged), opts);
  if (client.err) return {{}, Error::New(c.file.string() + ": " + client.err.Text())};
  if (bindErr) return {{}, Error::New(c.file.string() + ": " + bindErr.Text())};
  std::vector<Outcome> out;
  uint64_t next = tm->tap->End(), missed = 0;
  for (Frame f : c.frames) {
    client.value->HandleMessage("127.0.0.1:0", f.messageType, f.data);
    logger::Flush();
    std::vector<std::string> events;
    tm->tap->Read(next, events, metrics::TapRing::kCapacity, missed);
    Outcome o;
    o.sends = std::move(caseClient.sent);
    caseClient.sent.clear();
    for (const auto& e : events)
      if (auto v = common::json::Parse(e); !v.err) addEvent(o, v.value);
    out.push_back(std::move(o));
  }
  tm->tapListeners.store(0);
  return {std::move(out), {}};
}

std::string frameLabel(const Frame& f) {
  std::string shown(f.data.begin(), f.data.end());
  if (f.messageType == 1) {
    if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
    return "text " + printable(common::Bytes(shown.begin(), shown.end()));
  }
  std::string h = hexOf(f.data);
  if (h.size() > 60) h = h.substr(0, 57) + "...";
  return "hex " + h;
}

// Compares one frame's outcome with its expectation; prints the differences. True when they match.
bool compareFrame(const fs::path& file, size_t index, const Frame& f, const Value& expect, Outcome& actual) {
  bool ok = true;
  bool named = false;
  for (const char* kind : kKinds) {
    const Value* e = member(expect, kind);
    if (!e) continue;
    named = true;
    Value a = Value(outcomeList(actual, kind));
    a = withoutUnnamedTimes(*e, a);
    if (canonical(*e) == canonical(a)) continue;
    if (ok) std::printf("FAIL %s: frame %zu (%s)\n", file.string().c_str(), index + 1, frameLabel(f).c_str());
    ok = false;
    std::printf("  %s:\n", kind);
    const common::List empty;
    const common::List& el = e->IsList() ? e->AsList() : empty;
    const common::List& al = a.AsList();
    for (size_t i = 0; i < std::max(el.size(), al.size()); ++i) {
      std::string es = i < el.size() ? canonical(el[i]) : "(nothing)";
      std::string as = i < al.size() ? canonical(al[i]) : "(nothing)";
      if (es == as) continue;
      std::printf("    [%zu] expected: %s\n", i, es.c_str());
      std::printf("    [%zu] actual:   %s\n", i, as.c_str());
    }
    if (!e->IsList()) std::printf("    expected a list, got %s\n", canonical(*e).c_str());
  }
  if (!named) {
    std::printf(
        "FAIL %s: frame %zu (%s) names nothing to expect (records, points, publish, errors, logs, sends); "
        "--update writes what the driver gives\n",
        file.string().c_str(), index + 1, frameLabel(f).c_str());
    ok = false;
  }
  return ok;
}

// `v` without the "time" members that hold the current moment (within ten minutes of `nowMs`):
// a script's Date.now() differs from run to run, and a left-out time is not compared.
Value withoutCurrentTimes(const Value& v, int64_t nowMs) {
  if (v.IsMap()) {
    common::Map out;
    for (const auto& [k, x] : v.AsMap()) {
      if (k == "time" && x.IsInteger() && std::llabs(x.AsInt64() - nowMs) < 600000) continue;
      out.emplace(k, withoutCurrentTimes(x, nowMs));
    }
    return Value(std::move(out));
  }
  if (v.IsList()) {
    common::List out;
    for (const auto& x : v.AsList()) out.push_back(withoutCurrentTimes(x, nowMs));
    return Value(std::move(out));
  }
  return v;
}

// The case with the driver's outcome as its expectation: records, publish and errors of each frame
// (points and logs where the case already names them).
Value updatedCase(const Case& c, std::vector<Outcome>& outs) {
  common::Map doc = c.doc.AsMap();
  common::List expects;
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t nowMs = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  for (size_t i = 0; i < outs.size(); ++i) {
    common::Map e = c.expect[i].IsMap() ? c.expect[i].AsMap() : common::Map{};
    for (const char* kind : kKinds) {
      const bool always = std::string_view(kind) == "records" || std::string_view(kind) == "publish" ||
                          std::string_view(kind) == "errors";
      if (always || e.count(kind))
        e.insert_or_assign(kind, withoutCurrentTimes(Value(outcomeList(outs[i], kind)), nowMs));
    }
    expects.emplace_back(std::move(e));
  }
  doc.insert_or_assign(c.fromRecording ? "expect" : "frames", Value(std::move(expects)));
  return Value(std::move(doc));
}

// JSON with two blanks of indentation per level, lists of scalars on one line.
void pretty(std::string& out, const Value& v, int depth) {
  auto pad = [&out](int d) { out.append(size_t(d) * 2, ' '); };
  auto scalar = [](const Value& x) { return !x.IsMap() && !x.IsList(); };
  if (v.IsMap() && !v.AsMap().empty()) {
    out += "{\n";
    size_t i = 0;
    for (const auto& [k, x] : v.AsMap()) {
      pad(depth + 1);
      common::json::AppendString(out, k, {.escapeHtml = false});
      out += ": ";
      pretty(out, x, depth + 1);
      out += ++i < v.AsMap().size() ? ",\n" : "\n";
    }
    pad(depth);
    out += '}';
  } else if (v.IsString()) {
    common::json::AppendString(out, v.AsString(), {.escapeHtml = false});
  } else if (v.IsList() && !v.AsList().empty() && std::all_of(v.AsList().begin(), v.AsList().end(), scalar)) {
    out += '[';
    for (size_t i = 0; i < v.AsList().size(); ++i) {
      if (i) out += ", ";
      pretty(out, v.AsList()[i], depth + 1);
    }
    out += ']';
  } else if (v.IsList() && !v.AsList().empty()) {
    out += "[\n";
    for (size_t i = 0; i < v.AsList().size(); ++i) {
      pad(depth + 1);
      pretty(out, v.AsList()[i], depth + 1);
      out += i + 1 < v.AsList().size() ? ",\n" : "\n";
    }
    pad(depth);
    out += ']';
  } else {
    std::string s;
    common::json::Writer w(s);
    common::json::Write(w, v);
    out += s;
  }
}

void collect(const fs::path& p, std::vector<fs::path>& out, std::vector<std::string>& missing) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    std::vector<fs::path> found;
    for (auto it = fs::recursive_directory_iterator(p, ec); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file() && it->path().filename().string().ends_with(".case.json")) found.push_back(it->path());
    std::sort(found.begin(), found.end());
    if (found.empty()) missing.push_back(p.string() + ": no *.case.json in it");
    out.insert(out.end(), found.begin(), found.end());
  } else if (fs::exists(p, ec)) {
    out.push_back(p);
  } else {
    missing.push_back(p.string() + ": no such file or folder");
  }
}

}  // namespace

int RunCases(const std::vector<std::string>& paths, bool update) {
  if (paths.empty()) return fail("test needs case files or folders (PATH...)");
  std::vector<fs::path> files;
  std::vector<std::string> missing;
  for (const auto& p : paths) collect(p, files, missing);
  for (const auto& m : missing) std::fprintf(stderr, "%s\n", m.c_str());
  if (!missing.empty()) return 1;
  logger::SetRecordObserver(&metrics::ObserveLogRecord);
  size_t passed = 0, failed = 0;
  for (const auto& file : files) {
    auto c = loadCase(file);
    if (c.err) {
      std::printf("FAIL %s\n", c.err.Text().c_str());
      ++failed;
      continue;
    }
    auto outs = runCase(c.value);
    if (outs.err) {
      std::printf("FAIL %s\n", outs.err.Text().c_str());
      ++failed;
      continue;
    }
    if (update) {
      std::string body;
      pretty(body, updatedCase(c.value, outs.value), 0);
      body += '\n';
      std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
      std::printf("updated %s (%zu frames)\n", file.string().c_str(), c.value.frames.size());
      ++passed;
      continue;
    }
    bool ok = true;
    for (size_t i = 0; i < c.value.frames.size(); ++i)
      ok = compareFrame(file, i, c.value.frames[i], c.value.expect[i], outs.value[i]) && ok;
    if (ok) std::printf("ok   %s (%zu frames)\n", file.string().c_str(), c.value.frames.size());
    (ok ? passed : failed)++;
  }
  std::printf("%zu passed, %zu failed\n", passed, failed);
  std::fflush(stdout);
  return failed ? 1 : 0;
}

}  // namespace wst
