// wsdriver-script: runs a handler script the way the driver does, without a WebSocket connection.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "common/json.h"
#include "config/config.h"
#include "driver/format.h"
#include "driver/model.h"
#include "driver/ws_client.h"
#include "host/app.h"
#include "instance_file.h"
#include "workbench.h"
#include "logger/logger.h"
#include "metrics/tap.h"
#include "scriptlib/script_vm.h"

namespace {

const char* kHelp = R"HELP(wsdriver-script: run a WebSocket driver handler script offline, in the same script runtime
and with the same globals as the driver (Buffer, lodash, moment, crc, bcd, logger, _state, ...).

Usage:
  wsdriver-script parse SCRIPT [--text T | --hex H | --bytes B | --file F | --replay REC]...
                 [--devices CUSTOMID=DEVICEID,... [--tags TAG,...] | --instance FILE [--table T]]
      Calls handler(client, data) once per frame, in the order given; data is a Buffer with the
      frame's bytes (--text: UTF-8 text, --hex: hex digits, blanks allowed, --bytes: decimal byte
      values as the driver's debug line "接收到数据, ... data = [1 3 24 ...]" prints them, --file: a
      file's bytes, --replay: every frame of a recording, see watch --record).
      Prints the returned records as JSON lines, one per record.
      With devices, every frame then takes the driver's own road: the result is read into records
      and turned into points as the receive loop does (--text frames count as text messages, the
      others as binary ones), with the driver's log lines on standard error (records of unknown
      devices, empty values, ...). Each point is printed as "point: {...}" (the record handed to
      point writing), followed by "publish: [data PROJECT TABLE DEVICE] {...}", the payload the
      point writing would publish after the tag rules (scaling, rounding, ranges; range rules see
      the values of earlier frames of the same run). The exit status is 1 when a frame failed as
      a whole (script error, unreadable result, no record turned into a point).
        --devices  devices of the table as customId=deviceId (a bare id is both); their points
                   carry the device id
        --tags     the data points of every device, as plain tags with these ids
        --instance an instance configuration as the driver manager sends it; the devices and data
                   points (merged as the driver merges them) of table --table are used (--table
                   may be left out when the instance has one table). SCRIPT may be left out or
                   given as "-": the table's own parse script is used then.
        --project  the project in the publish topic (default "default", the driver's own when
                   its host configuration names none; the table's project is not used)
  wsdriver-script command SCRIPT --command JSON [--serial S] [--table T] [--device CUSTOMID]
  wsdriver-script command [SCRIPT] --instance FILE [--table T] --command NAME|JSON [--device ID]
      Calls handler(client, serialNo, table, deviceId, command) and prints the message type and the
      bytes (hex and text) that the driver would send, or the error. Then "frame: text (1)",
      "frame: binary (2)" or "frame: error: ...": the WebSocket frame the driver would write the bytes
      in, from the script's message type and the type of the command's first op (ops[0].messageType),
      or the error with which the driver refuses the command (the script still runs here; the exit
      status is 1 then, as for a script error). With --instance, the table's command script (SCRIPT
      instead, when given) and a command of the instance by its name; a device id stands for the
      device's custom id.
  wsdriver-script timer SCRIPT --devices a,b
      Calls handler(client, deviceIds) with the custom ids.
  wsdriver-script connection SCRIPT --state true|false
      Calls handler(client, state).
  wsdriver-script watch [SCRIPT] --instance FILE [--table T] [--address URL] [--frames N] [--debug]
      Connects to the table's device server the way the driver does: its address (or --address),
      URL parameters and request headers, its connection script and timers (whose client.send goes to
      the server), reconnecting after the table's reconnectInterval. Every frame received is printed
      ("frame: N bytes hex=... text=..."), then the records the parse script returns (SCRIPT instead
      of the table's own, when given), then "point: ..." and "publish: ..." as with parse --instance.
      No driver manager and no broker are involved. Ctrl-C (SIGINT) or SIGTERM stops it, exit status
      0; --frames N stops after N frames. The driver's log lines go to standard error (info level;
      --debug: debug level too).
        --record REC  also writes every frame to REC, one JSON line each: {"time": ms, "type": 1|2,
                      "hex": "..."} (a hand-written text frame may give "text" instead of "hex")
  wsdriver-script watch --driver URL --table T [--frames N] [--record REC]
      The same view read from a running driver (its metrics listener, e.g. http://127.0.0.1:9464):
      the frames of table T as the driver received them, the records, points and payloads it made
      of them and its warning and error lines. No device connection is opened and no script runs
      here. The driver taps at most 50 frames a second and ends the stream after 10 minutes.
  wsdriver-script test PATH... [--update]
      Runs golden test cases (files, or folders holding *.case.json): each names an "instance" file
      and a "table", the "frames" (inline, {"text": ...} or {"hex": ...}) or a "recording", and what
      each frame must give ("records", "points", "publish", "errors", "logs", "sends"). Prints "ok"
      or "FAIL" with the differences per case, and "N passed, N failed"; exit status 1 on any
      failure. --update writes what the driver gives as the expectations instead.

Common options:
  --table T        table id for the logger fields and the command's table argument (default "table")
  --group G        group id for the logger fields (default empty)
  --timeout D      time limit of each call, as the driver's script.timeout (10s, 500ms, ...; default 0,
                   no limit): a call running past it is ended and fails with "脚本执行超时, ..."
  --packages DIR   where the preloaded package bundles are (default: beside the installation, or
                   the environment variable WSDRIVER_SCRIPT_PACKAGES)
  -h, --help       this text
  --version        the version, as the driver prints it

Instance files (--instance) may keep the table scripts in files of their own: a script setting
(connectionHandler, parseHandler, commandHandler, a timer's script) written as {"$file": "parse.js"}
stands for that file's text, the path taken relative to the instance file.

Except in watch, every client.send of the script prints the frame it would send ("send: type=1 hex=... text=...");
the connection is reported as "127.0.0.1:0". Errors print their text on standard error and the exit
status is 1. Log lines (script logger, driver) go to standard error.

Examples:
  cat > parse.js <<'JS'
  function handler(client, data) {
    client.send(Buffer.from('ack'));
    return [{id: 'dev1', time: Date.now(), values: {temp: data.readUInt16BE(0) / 10}}];
  }
  JS
  wsdriver-script parse parse.js --hex '00 fa'
  wsdriver-script parse parse.js --hex '00 fa' --devices dev1=d-001,dev2=d-002 --tags temp,hum
  wsdriver-script parse - --instance examples/demo/instance.json --table sensors \
      --text '{"ts": 1700000000000, "readings": [{"id": "dev1", "temp": 2012, "hum": 41.5}]}'
  wsdriver-script command cmd.js --command '{"name": "on", "ops": [{"messageType": 1, "value": "1"}]}'

  The binary example (examples/modbus/README.md walks through it):
  wsdriver-script parse - --instance examples/modbus/instance.json \
      --hex '01 03 18 00 eb 00 12 34 56 00 01 d2 bb ba c5 b1 c3 00 00 00 00 00 00 00 00 00 00 c9 a6'
  wsdriver-script parse examples/modbus/parse.js --hex '01 83 02 c0 f1'
  wsdriver-script timer examples/modbus/timer.js --devices 1,2
  wsdriver-script command examples/modbus/command.js --device 2 \
      --command '{"name": "setTarget", "ops": [{"param": "target", "messageType": 2, "value": "21.5"}]}'
  wsdriver-script watch --instance examples/modbus/instance.json --frames 4
  wsdriver-script test examples/demo examples/modbus

The instance file's fields and the tag rules: docs/instance.md.
The script author's reference: docs/scripts.md. With the package, the documentation and the examples
are installed under /usr/share/doc/wsdriver/ (docs/scripts.md, examples/).
)HELP";

}  // namespace

namespace wst {

// Two lowercase digits for a byte and nothing between them, so the two bytes 00 fa become "00fa".
std::string hexOf(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    // The high four bits come first, then the low four: 0xfa gives 'f' and then 'a'.
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The bytes as a quoted JSON string (control characters escaped).
std::string printable(std::span<const uint8_t> b) {
  std::string out;
  // AppendString supplies the quotes. HTML escaping is off so that <, > and & stay readable in the
  // output.
  common::json::AppendString(out, std::string(b.begin(), b.end()), {.escapeHtml = false});
  return out;
}

// The connection that a script sees in the modes without a server. A send is printed and reported
// as successful, so the script goes on as if the frame had been written.
struct PrintClient : scriptlib::ScriptClient {
  common::Error send(const common::Context&, int type, std::span<const uint8_t> data) override {
    std::printf("send: type=%d hex=%s text=%s\n", type, hexOf(data).c_str(), printable(data).c_str());
    // Standard output is buffered when it goes to a pipe, while log lines go to standard error.
    // Flushing at once keeps the two in order when a caller joins them with 2>&1.
    std::fflush(stdout);
    return {};
  }
  std::string getRemoteAddr() override { return "127.0.0.1:0"; }
};

// Returns the exit status 1, so a caller can print the reason and leave with a single return
// statement.
int fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

// A script's error in the driver's words, then which file "handler" (the name the driver gives
// every configured script) stands for here.
int failScript(const std::string& msg, const std::string& path) {
  fail(msg);
  if (!path.empty() && path != "-" && msg.find("handler:") != std::string::npos)
    std::fprintf(stderr, "  (handler is %s)\n", path.c_str());
  return 1;
}

// Whitespace is dropped before the digits are paired, so "00 fa" and "00fa" give the same two
// bytes. An odd number of digits is refused, and empty input is a valid empty frame. On failure
// the output may already hold the bytes read so far, so callers must discard it.
bool parseHex(const std::string& h, common::Bytes& out) {
  std::string digits;
  // The cast matters because isspace is undefined for negative values, which a plain char can have
  // for non-ASCII input.
  for (char c : h)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  // One 0x prefix is taken off the front of the joined digits, so "0x00fa" is read as 00 fa.
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits = digits.substr(2);
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    unsigned v;
    if (std::sscanf(digits.substr(i, 2).c_str(), "%2x", &v) != 1) return false;
    out.push_back(uint8_t(v));
  }
  return true;
}

// Bytes written as the driver's log lines print them: decimal values in brackets, "[1 3 24 0]"
// (commas allowed too).
bool parseDecimalBytes(const std::string& s, common::Bytes& out) {
  std::string t;
  // Brackets and commas become blanks, so that splitting at whitespace does the rest: "[1 3,24]"
  // yields 1, 3 and 24.
  for (char c : s) t += (c == '[' || c == ']' || c == ',') ? ' ' : c;
  std::stringstream ss(t);
  for (std::string w; ss >> w;) {
    // The length limit comes before stoi, which throws on text without digits or on a number too
    // large for an int. A sign is refused here too; what remains is 0 to 999, and the next check
    // cuts it at 255.
    if (w.size() > 3 || w.find_first_not_of("0123456789") != std::string::npos) return false;
    int v = std::stoi(w);
    if (v > 255) return false;
    out.push_back(uint8_t(v));
  }
  return true;
}

// Reads the file in binary mode, so frames keep their exact bytes. When the file cannot be opened,
// the output string is left as it was and the caller words the error.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

void printJsonLine(const common::Value& v) {
  auto j = common::json::Marshal(v);
  // A value that cannot be written as JSON is still shown, in its plain text form, so a result
  // does not vanish from the output.
  if (j.err)
    std::printf("%s\n", common::ToString(v).c_str());
  else
    std::printf("%s\n", j.value.c_str());
}

// A parse script's result as JSON lines: one per record of a list, else the value itself.
void printRecords(const common::Value& v) {
  if (v.IsList()) {
    for (const auto& rec : v.AsList()) printJsonLine(rec);
  } else {
    printJsonLine(v);
  }
  std::fflush(stdout);
}

// Empty items are skipped, so "a,,b," gives a and b, and an empty string gives an empty list.
// Blanks are kept: "a, b" has the second item " b".
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// The parse script as the driver's client sees it: the tool's runtime, bound to the printing client
// once; every result is printed before the driver reads it.
class PrintingParseRunner final : public driver::ScriptRunner {
 public:
  // Holds a reference, so the VM must outlive the runner. It does, because main owns the VM until
  // parseAsDriver has returned.
  explicit PrintingParseRunner(scriptlib::ScriptVM& vm) : vm_(vm) {}
  // The client offered by the driver is ignored on purpose: main has already bound PrintClient,
  // and replacing it would take the script's sends away from the printed output.
  common::Error SetClient(scriptlib::ScriptClient*) override { return {}; }
  common::Result<common::Value> CallWithClient(const std::vector<common::Value>& args) override {
    auto r = vm_.CallWithClient(args);
    // A failed call prints no record; its error goes back unchanged for the caller to report.
    if (!r.err) printRecords(r.value);
    return r;
  }
  common::Result<scriptlib::SendData> CallCommand(const std::vector<common::Value>& args) override {
    return vm_.CallCommand(args);
  }

 private:
  scriptlib::ScriptVM& vm_;
};

// The queue behind point writing: prints what would be published.
class PrintMQ final : public mq::MQ {
 public:
  // Subscribing and unsubscribing succeed without effect, as there is no broker behind this queue;
  // Publish is the one method with an output.
  void Callback(std::shared_ptr<mq::Callback>) override {}
  common::Error Consume(const common::Context&, const mq::Topic&, int, mq::Handler) override { return {}; }
  common::Error UnSubscription(const common::Context&, const mq::Topic&) override { return {}; }
  common::Error Publish(const common::Context&, const mq::Topic& topic, std::span<const uint8_t> payload) override {
    std::string t;
    // Joins the topic segments with blanks, so data, demo, pumps and pump-1 print as [data demo
    // pumps pump-1]. An empty segment in the middle, such as a project that was not given, leaves
    // two blanks in a row.
    for (const auto& seg : topic) t += (t.empty() ? "" : " ") + seg;
    // The length is passed explicitly because a span of bytes has no terminating zero for %s to
    // stop at.
    std::printf("publish: [%s] %.*s\n", t.c_str(), static_cast<int>(payload.size()),
                reinterpret_cast<const char*>(payload.data()));
    std::fflush(stdout);
    return {};
  }
};

common::Result<TableSetup> tableFromOptions(const std::string& table, const std::string& devices,
                                            const std::string& tags) {
  driver::model::Model m;
  m.Id = table;
  // The tags are put on the table, not on the devices; the merge at the end combines table and
  // device settings.
  for (const std::string& id : splitList(tags)) {
    contract::Tag t;
    t.ID = id;
    m.Config.Tags.push_back(std::move(t));
  }
  for (const std::string& entry : splitList(devices)) {
    driver::model::Device d;
    auto eq = entry.find('=');
    // Splits at the first equals sign. "dev1=d-001" gives custom id dev1 and device id d-001.
    // Without a sign, find returns npos, so substr takes the whole entry and a bare "dev1" serves
    // as both ids.
    d.Config.Settings.CustomId = entry.substr(0, eq);
    d.Id = eq == std::string::npos ? entry : entry.substr(eq + 1);
    // Refuses a half that is missing, as in "=d-001" or "dev1=".
    if (d.Config.Settings.CustomId.empty() || d.Id.empty())
      return {{}, common::Error::New("invalid --devices entry '" + entry + "' (customId=deviceId)")};
    m.Devices.push_back(std::move(d));
  }
  return {TableSetup{driver::model::mergeConfig(m), true}, {}};
}

// Table `table` of an instance configuration (the last of that id wins, as in the driver); an empty
// `table` picks the only table. The table's checks and an empty device list are reported with the
// driver's start lines, but the table is used all the same.
common::Result<TableSetup> tableFromInstance(const std::string& path, std::string table) {
  auto text = tools::ReadInstanceFile(path);
  if (text.err) return {{}, text.err};
  driver::model::DriverInstance inst;
  if (auto e = common::json::Unmarshal(text.value, inst)) return {{}, common::Wrapf(e, "解析驱动配置失败, {}")};
  std::string ids;
  for (const auto& t : inst.Models) ids += (ids.empty() ? "" : ", ") + t.Id;
  if (table.empty()) {
    if (inst.Models.size() != 1)
      return {{},
              common::Error::New(path + " has " + std::to_string(inst.Models.size()) +
                                 " tables; choose one with --table (" + ids + ")")};
    table = inst.Models[0].Id;
  }
  const driver::model::Model* chosen = nullptr;
  for (const auto& t : inst.Models)
    if (t.Id == table) chosen = &t;
  if (!chosen) return {{}, common::Error::New("no table '" + table + "' in " + path + " (tables: " + ids + ")")};
  auto log = logger::WithContext(logger::NewTableContext(common::Context(), table));
  if (auto e = driver::model::checkModelConfig(chosen->Config)) {
    // The driver's own line, then what it means: the driver does not start such a table.
    log.Errorf("启动驱动: 表 '{}' 配置不正确, {}", table, e);
    logger::Flush();
    static const std::pair<const char*, const char*> settings[] = {{"未定义服务器地址", "address"},
                                                                   {"未定义接收数据处理脚本", "parseHandler"},
                                                                   {"未定义连接处理处理脚本", "connectionHandler"},
                                                                   {"未定义指令处理脚本", "commandHandler"}};
    std::string setting = "settings";
    for (auto& [text, name] : settings)
      if (e.Text() == text) setting = name;
    return {{},
            common::Error::New(e.Text() + " (hint: table '" + table + "' has no " + setting + " in " + path +
                               "; the driver does not start a table without it)")};
  }
  if (chosen->Devices.empty()) log.Infof("启动驱动: 表 '{}' 内没有设备", table);
  return {TableSetup{driver::model::mergeConfig(*chosen), true}, {}};
}

// Point writing as the host does it, each point printed first.
class PrintingApp final : public contract::App {
 public:
  explicit PrintingApp(contract::App& host) : host_(host) {}
  [[noreturn]] void Start(contract::Driver& d) override {
    host_.Start(d);
    std::abort();  // Start never returns
  }
  std::string GetProjectId() const override { return host_.GetProjectId(); }
  common::Error WritePoints(const common::Context& ctx, const contract::Point& p) override {
    // Printed before the host gets the point, so "point:" stands above the "publish:" line it
    // leads to, and also appears when the host then returns an error.
    std::printf("point: %s\n", driver::FormatRecord(p).c_str());
    std::fflush(stdout);
    return host_.WritePoints(ctx, p);
  }
  common::Error WriteWarning(const common::Context& ctx, const contract::Warn& w) override {
    return host_.WriteWarning(ctx, w);
  }
  common::Error WriteWarningRecovery(const common::Context& ctx, const std::string& t, const std::string& d,
                                     const contract::WarnRecovery& r) override {
    return host_.WriteWarningRecovery(ctx, t, d, r);
  }
  common::Error WriteEvent(const common::Context& ctx, const contract::Event& e) override {
    return host_.WriteEvent(ctx, e);
  }
  common::Error RunLog(const common::Context& ctx, const contract::Log& l) override { return host_.RunLog(ctx, l); }
  common::Error FindDevice(const common::Context& ctx, const std::string& t, const std::string& d,
                           common::Value& target) override {
    return host_.FindDevice(ctx, t, d, target);
  }
  common::Error UpdateTableData(const common::Context& ctx, const std::string& t, const std::string& id,
                                const common::Map& data) override {
    return host_.UpdateTableData(ctx, t, id, data);
  }
  void LogDebug(const std::string& t, const std::string& d, const common::Value& m) override {
    host_.LogDebug(t, d, m);
  }
  void LogInfo(const std::string& t, const std::string& d, const common::Value& m) override { host_.LogInfo(t, d, m); }
  void LogWarn(const std::string& t, const std::string& d, const common::Value& m) override { host_.LogWarn(t, d, m); }
  void LogError(const std::string& t, const std::string& d, const common::Value& m) override {
    host_.LogError(t, d, m);
  }

 private:
  contract::App& host_;
};

}  // namespace wst

namespace {

using namespace wst;

// Runs the frames through the driver's own message handling (parse road, point writing and the
// receive loop's lines). Returns the exit status.
int parseAsDriver(scriptlib::ScriptVM& vm, driver::model::Model merged, std::vector<Frame>& frames) {
  driver::ClientOptions opts;
  opts.scripts = [&vm](const std::string&, const std::string& label, const std::string&,
                       std::stop_token) -> common::Result<std::unique_ptr<driver::ScriptRunner>> {
    if (label == "数据处理脚本") return {std::make_unique<PrintingParseRunner>(vm), {}};
    return {std::make_unique<UnusedRunner>(), {}};
  };
  host::App hostApp(config::Cfg(), std::make_shared<PrintMQ>(), nullptr);
  PrintingApp app(hostApp);
  // No parent scope: nothing here stops the client early.
  auto client = driver::WsClient::newClient(std::stop_token(), app, std::move(merged), opts);
  if (client.err) return fail(client.err.Text());
  int status = 0;
  for (Frame& f : frames) {
    if (!client.value->HandleMessage("127.0.0.1:0", f.messageType, f.data)) status = 1;
  }
  return status;
}

// The parse script of `watch`: prints every frame and the records the script returns; after
// `maxFrames` frames (0: no limit) it asks the process to stop.
class WatchParseRunner final : public driver::ScriptRunner {
 public:
  WatchParseRunner(std::unique_ptr<driver::ScriptRunner> inner, long maxFrames, std::shared_ptr<std::ofstream> record)
      : inner_(std::move(inner)), maxFrames_(maxFrames), record_(std::move(record)) {}
  common::Error SetClient(scriptlib::ScriptClient* c) override { return inner_->SetClient(c); }
  common::Result<common::Value> CallWithClient(const std::vector<common::Value>& args) override {
    if (!args.empty() && args[0].IsBytes()) {
      const auto& b = args[0].AsBytes();
      std::printf("frame: %zu bytes hex=%s text=%s\n", b.size(), hexOf(b).c_str(), printable(b).c_str());
      std::fflush(stdout);
      if (record_) recordFrame(b);
    }
    auto r = inner_->CallWithClient(args);
    if (r.err) {
      std::printf("error: %s\n", r.err.Text().c_str());
      std::fflush(stdout);
    } else {
      printRecords(r.value);
    }
    if (maxFrames_ > 0 && ++frames_ == maxFrames_) ::kill(::getpid(), SIGINT);
    return r;
  }
  common::Result<scriptlib::SendData> CallCommand(const std::vector<common::Value>& args) override {
    return inner_->CallCommand(args);
  }

 private:
  // The frame being handled, with its type and time from the tap's event of it.
  void recordFrame(const common::Bytes& b) {
    Frame f{scriptlib::BinaryMessage, b, 0};
    if (metrics::TableMetrics* t = metrics::TapCurrent()) {
      uint64_t next = t->tap->End() - 1, missed = 0;
      std::vector<std::string> events;
      t->tap->Read(next, events, 1, missed);
      if (!events.empty())
        if (auto v = common::json::Parse(events[0]); !v.err && v.value.IsMap()) {
          const auto& m = v.value.AsMap();
          if (auto it = m.find("type"); it != m.end() && it->second.IsInteger())
            f.messageType = static_cast<int>(it->second.AsInt64());
          if (auto it = m.find("time"); it != m.end() && it->second.IsInteger()) f.time = it->second.AsInt64();
        }
    }
    *record_ << RecordingLine(f);
    record_->flush();
  }

  std::unique_ptr<driver::ScriptRunner> inner_;
  long maxFrames_;
  std::shared_ptr<std::ofstream> record_;
  long frames_ = 0;
};

// Connects to the table's device server as the driver does (address, parameters, headers,
// connection script, timers, reconnects) and prints what every frame becomes, until SIGINT or
// SIGTERM (or `maxFrames` frames). No manager and no broker are involved.
// SIGINT and SIGTERM, blocked in every thread of `watch` (before any thread is started) and taken
// by sigwait.
sigset_t stopSignals() {
  sigset_t sigs;
  // A sigset_t has no defined content until it is emptied, so this must come before the additions.
  // Main blocks this set and watchLive waits on it; the two must stay the same.
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  return sigs;
}

int watchLive(driver::model::Model merged, const std::string& parseSource, long maxFrames, const std::string& record) {
  const sigset_t sigs = stopSignals();
  std::shared_ptr<std::ofstream> rec;
  if (!record.empty()) {
    rec = std::make_shared<std::ofstream>(record, std::ios::binary | std::ios::trunc);
    if (!*rec) return fail("cannot write " + record);
    // The frames reach the recording through the table's tap, which sees their types.
    auto tm = metrics::Global().Table(merged.Id);
    tm->tap->SetFrameRate(0);
    tm->tapListeners.store(1);
  }

  driver::ClientOptions opts;
  auto base = driver::DefaultScriptFactory();
  opts.scripts = [base, parseSource, maxFrames, rec](
                     const std::string& table, const std::string& label, const std::string& source,
                     std::stop_token cancel) -> common::Result<std::unique_ptr<driver::ScriptRunner>> {
    if (label != "数据处理脚本") return base(table, label, source, cancel);
    auto r = base(table, label, parseSource.empty() ? source : parseSource, cancel);
    if (r.err) return r;
    return {std::make_unique<WatchParseRunner>(std::move(r.value), maxFrames, rec), {}};
  };
  host::App hostApp(config::Cfg(), std::make_shared<PrintMQ>(), nullptr);
  PrintingApp app(hostApp);
  std::stop_source scope;
  auto client = driver::WsClient::newClient(scope.get_token(), app, std::move(merged), opts);
  if (client.err) return fail(client.err.Text());
  if (auto e = client.value->start()) return fail(e.Text());
  int sig = 0;
  sigwait(&sigs, &sig);
  client.value->close();
  client.value->Join(std::chrono::seconds(10));
  logger::Flush();
  std::fflush(stdout);
  return 0;
}

// The frame the driver writes a command's bytes in, or its refusal of the command.
std::string commandFrame(const std::string& commandJson, int scriptType) {
  driver::model::Command cmd;
  if (auto e = common::json::Unmarshal(commandJson, cmd)) return "error: 解析命令失败, " + e.Text();
  if (cmd.Ops.empty()) return "error: 执行指令失败, index out of range [0] with length 0";
  const int64_t opType = cmd.Ops[0].MessageType;
  if (auto e = driver::CheckCommandMessageType(opType)) return "error: " + e.Text();
  return driver::CommandFrameType(scriptType, opType) == scriptlib::TextMessage ? "text (1)" : "binary (2)";
}

// The options of the script modes (parse, command, timer, connection, watch).
struct Options {
  std::string scriptPath;  // empty or "-": the table's own script (with --instance)
  std::chrono::nanoseconds timeout{0};
  std::string table, group, packages, command, serial = "1", device = "device", devices, state, tags, instance, project,
                                               address, driverUrl, record;
  bool deviceGiven = false;
  bool projectGiven = false, debug = false;
  long maxFrames = 0;
  std::vector<Frame> frames;
};

// Reads the options after the mode; the error is the line to print.
common::Error parseOptions(const std::vector<std::string>& args, Options& o) {
  // The parse script may be left out (or given as "-") when an instance names the table's own.
  size_t first = 1;
  if (args.size() > 1 && !args[1].starts_with("--")) {
    o.scriptPath = args[1];
    first = 2;
  }
  for (size_t i = first; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--debug") {
      o.debug = true;
      continue;
    }
    if (i + 1 >= args.size()) return common::Error::New("missing value after " + a);
    const std::string& v = args[++i];
    if (a == "--table")
      o.table = v;
    else if (a == "--group")
      o.group = v;
    else if (a == "--timeout") {
      auto d = config::ParseDuration(v);
      if (d.err) return common::Error::New("invalid --timeout: " + d.err.Text());
      o.timeout = d.value;
    } else if (a == "--packages")
      o.packages = v;
    else if (a == "--command")
      o.command = v;
    else if (a == "--serial")
      o.serial = v;
    else if (a == "--device") {
      o.device = v;
      o.deviceGiven = true;
    } else if (a == "--driver")
      o.driverUrl = v;
    else if (a == "--record")
      o.record = v;
    else if (a == "--replay") {
      auto r = ReadRecording(v);
      if (r.err) return r.err;
      for (auto& f : r.value) o.frames.push_back(std::move(f));
    } else if (a == "--devices")
      o.devices = v;
    else if (a == "--tags")
      o.tags = v;
    else if (a == "--instance")
      o.instance = v;
    else if (a == "--project") {
      o.project = v;
      o.projectGiven = true;
    } else if (a == "--state")
      o.state = v;
    else if (a == "--address")
      o.address = v;
    else if (a == "--frames") {
      char* end = nullptr;
      o.maxFrames = std::strtol(v.c_str(), &end, 10);
      if (*end || o.maxFrames < 0) return common::Error::New("invalid --frames " + v);
    } else if (a == "--text")
      o.frames.push_back({scriptlib::TextMessage, common::Bytes(v.begin(), v.end())});
    else if (a == "--hex") {
      common::Bytes b;
      if (!parseHex(v, b)) return common::Error::New("invalid hex: " + v);
      o.frames.push_back({scriptlib::BinaryMessage, std::move(b)});
    } else if (a == "--bytes") {
      common::Bytes b;
      if (!parseDecimalBytes(v, b)) return common::Error::New("invalid --bytes (decimal byte values 0-255): " + v);
      o.frames.push_back({scriptlib::BinaryMessage, std::move(b)});
    } else if (a == "--file") {
      std::string s;
      if (!readFile(v, s)) return common::Error::New("cannot read " + v);
      o.frames.push_back({scriptlib::BinaryMessage, common::Bytes(s.begin(), s.end())});
    } else {
      return common::Error::New("unknown option " + a);
    }
  }
  return {};
}

// wsdriver-script test PATH... [--update] [--packages DIR]
int runTests(const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  bool update = false;
  std::string packages;
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--update")
      update = true;
    else if (args[i] == "--packages" && i + 1 < args.size())
      packages = args[++i];
    else if (args[i].starts_with("--"))
      return fail("unknown option " + args[i] + " (test takes PATH... [--update] [--packages DIR])");
    else
      paths.push_back(args[i]);
  }
  // The lines of the driver go only into the cases' outcomes (their "logs").
  struct NullSink : logger::Sink {
    void Write(std::string_view) override {}
  };
  logger::Config lc;
  lc.Level = 3;
  lc.Format = "json";
  logger::InitLoggerWithSink(lc, std::make_shared<NullSink>());
  if (auto err = scriptlib::Init(packages)) return fail(err.Text());
  return RunCases(paths, update);
}

// The script label of a mode (the driver's name for that kind of script), or nullptr.
const char* modeLabel(const std::string& mode) {
  static const std::pair<const char*, const char*> labels[] = {{"parse", "数据处理脚本"},
                                                               {"command", "指令处理脚本"},
                                                               {"timer", "定时器脚本"},
                                                               {"connection", "连接处理脚本"},
                                                               {"watch", "数据处理脚本"}};
  for (auto& [m, l] : labels)
    if (mode == m) return l;
  return nullptr;
}

// The table the mode runs against: from --instance (parse, command, watch) or from --devices and
// --tags (parse), or none.
common::Result<std::optional<TableSetup>> tableSetup(const std::string& mode, const Options& o) {
  using R = common::Result<std::optional<TableSetup>>;
  auto fromInstance = [&]() -> R {
    auto t = tableFromInstance(o.instance, o.table);
    if (t.err) return {std::nullopt, t.err};
    return {std::move(t.value), {}};
  };
  const common::Error noDeviceOptions =
      common::Error::New("--instance takes the devices and tags from the table: no --devices or --tags");
  if (mode == "watch") {
    if (o.instance.empty())
      return {std::nullopt,
              common::Error::New("watch needs --instance FILE (the table's address, scripts and devices)")};
    if (!o.devices.empty() || !o.tags.empty()) return {std::nullopt, noDeviceOptions};
    auto r = fromInstance();
    if (!r.err && !o.address.empty()) r.value->merged.Config.Settings.Address = o.address;
    return r;
  }
  if (mode == "parse") {
    if (!o.instance.empty()) {
      if (!o.devices.empty() || !o.tags.empty()) return {std::nullopt, noDeviceOptions};
      return fromInstance();
    }
    if (!o.devices.empty()) {
      auto t = tableFromOptions(o.table.empty() ? "table" : o.table, o.devices, o.tags);
      if (t.err) return {std::nullopt, t.err};
      return {std::move(t.value), {}};
    }
    if (!o.tags.empty()) return {std::nullopt, common::Error::New("--tags needs --devices")};
    return {std::nullopt, {}};
  }
  if (mode == "command" && !o.instance.empty()) return fromInstance();
  if (!o.instance.empty() || !o.tags.empty())
    return {std::nullopt, common::Error::New("--instance belongs to parse, command and watch; --tags to parse")};
  return {std::nullopt, {}};
}

// wsdriver-script parse: each frame through the script (and, with a table, through the driver's own
// message handling).
int runParse(scriptlib::ScriptVM& vm, std::optional<TableSetup>& setup, Options& o) {
  if (o.frames.empty()) return fail("parse needs at least one --text, --hex or --file frame");
  if (setup) {
    int status = parseAsDriver(vm, std::move(setup->merged), o.frames);
    logger::Flush();
    return status;
  }
  for (auto& f : o.frames) {
    auto r = vm.CallWithClient({common::Value(std::move(f.data))});
    if (r.err) return failScript(r.err.Text(), o.scriptPath);
    printRecords(r.value);
  }
  return 0;
}

// wsdriver-script command: the command script's frame for --command (JSON, or with --instance a
// command's name), as the driver would write it.
int runCommand(scriptlib::ScriptVM& vm, const std::optional<TableSetup>& setup, Options& o) {
  if (o.command.empty()) return fail("command needs --command JSON (or, with --instance, a command's name)");
  if (setup && !o.command.starts_with("{")) {
    // A command of the instance, by name: the table's, else a device's.
    std::optional<driver::model::Command> def;
    for (const auto& c : setup->merged.Config.Commands)
      if (c.Name == o.command) def = c;
    for (const auto& d : setup->merged.Devices)
      for (const auto& c : d.Config.Commands)
        if (!def && c.Name == o.command) def = c;
    if (!def) {
      std::string names;
      for (const auto& c : setup->merged.Config.Commands) names += (names.empty() ? "" : ", ") + c.Name;
      return fail("table '" + o.table + "' has no command '" + o.command + "' (commands: " + names + ")");
    }
    auto j = common::json::Marshal(*def);
    if (j.err) return fail(j.err.Text());
    o.command = j.value;
  }
  if (setup && o.deviceGiven) {
    // A device id of the table stands for its custom id, which the driver hands to the script.
    for (const auto& d : setup->merged.Devices)
      if (d.Id == o.device) o.device = d.Config.Settings.CustomId;
  }
  auto cmd = common::json::Parse(o.command);
  if (cmd.err) return fail("invalid --command JSON: " + cmd.err.Text());
  auto r = vm.CallCommand({common::Value(o.serial), common::Value(o.table), common::Value(o.device), cmd.value});
  if (r.err) return failScript(r.err.Text(), o.scriptPath);
  const std::string frame = commandFrame(o.command, r.value.messageType);
  std::printf("messageType: %d\nhex: %s\ntext: %s\nframe: %s\n", r.value.messageType, hexOf(r.value.data).c_str(),
              printable(r.value.data).c_str(), frame.c_str());
  // The driver would refuse the command: no frame is written.
  return frame.starts_with("error:") ? 1 : 0;
}

// wsdriver-script timer: one run with the --devices list.
int runTimer(scriptlib::ScriptVM& vm, const Options& o) {
  common::List ids;
  for (auto& id : splitList(o.devices)) ids.emplace_back(id);
  auto r = vm.CallWithClient({common::Value(std::move(ids))});
  if (r.err) return failScript(r.err.Text(), o.scriptPath);
  return 0;
}

// wsdriver-script connection: one run with --state.
int runConnection(scriptlib::ScriptVM& vm, const Options& o) {
  if (o.state != "true" && o.state != "false") return fail("connection needs --state true|false");
  auto r = vm.CallWithClient({common::Value(o.state == "true")});
  if (r.err) return failScript(r.err.Text(), o.scriptPath);
  return 0;
}

// The script modes: options, logger, the table, then the mode's run.
int runScriptMode(const std::string& mode, const std::vector<std::string>& args) {
  if (mode == "watch") {
    const sigset_t sigs = stopSignals();
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  }
  Options o;
  if (auto err = parseOptions(args, o)) return fail(err.Text());

  logger::Config lc;
  lc.Level = mode == "watch" && !o.debug ? 4 : 5;
  lc.Format = "text";
  lc.Output = "stderr";
  logger::InitLogger(lc);

  const char* label = modeLabel(mode);
  if (!label) return fail("unknown mode " + mode + " (parse, command, timer, connection, watch)");
  if (mode != "watch" && (!o.address.empty() || o.maxFrames || !o.driverUrl.empty() || !o.record.empty()))
    return fail("--address, --frames, --driver and --record belong to watch");
  if (mode == "watch" && !o.driverUrl.empty()) {
    // The running driver's own view: no device connection, no scripts run here.
    if (!o.instance.empty() || !o.address.empty() || !o.scriptPath.empty())
      return fail("watch --driver reads the running driver's tap: no SCRIPT, --instance or --address");
    if (o.table.empty()) return fail("watch --driver needs --table T (the table to watch)");
    return WatchDriver(o.driverUrl, o.table, o.record, o.maxFrames, 0);
  }

  auto found = tableSetup(mode, o);
  if (found.err) return fail(found.err.Text());
  std::optional<TableSetup>& setup = found.value;
  if (setup) {
    o.table = setup->merged.Id;
    // The topic is the one the driver publishes under: the host's project, not the table's.
    if (!o.projectGiven) o.project = config::kDefaultProject;
  }
  if (o.table.empty()) o.table = "table";
  // The driver's parts read the group and the project from the host configuration.
  config::Cfg().SetGroupID(o.group);
  config::Cfg().Project = o.project;

  if (mode == "watch") {
    std::string parseSource;
    if (!o.scriptPath.empty() && o.scriptPath != "-" && !readFile(o.scriptPath, parseSource))
      return fail("cannot read " + o.scriptPath);
    if (auto err = scriptlib::Init(o.packages)) return fail(err.Text());
    return watchLive(std::move(setup->merged), parseSource, o.maxFrames, o.record);
  }

  std::string source;
  if (o.scriptPath.empty() || o.scriptPath == "-") {
    if ((mode != "parse" && mode != "command") || !setup || o.instance.empty())
      return fail("wsdriver-script " + mode + " needs a SCRIPT");
    source = mode == "parse" ? setup->merged.Config.Settings.ParseScript : setup->merged.Config.Settings.CommandScript;
    if (driver::model::TrimSpace(source).empty())
      return fail("table '" + o.table + "' has no " + (mode == "parse" ? "parse" : "command") + " script");
  } else if (!readFile(o.scriptPath, source)) {
    return fail("cannot read " + o.scriptPath);
  }
  if (auto err = scriptlib::Init(o.packages)) return fail(err.Text());

  scriptlib::ScriptVM::Options vmOpts;
  vmOpts.groupId = o.group;
  vmOpts.timeout = o.timeout;
  auto vm = scriptlib::ScriptVM::New(o.table, label, source, vmOpts);
  if (vm.err) return failScript(vm.err.Text(), o.scriptPath);
  PrintClient client;
  if (auto err = vm.value->SetClient(&client)) return fail(err.Text());

  if (mode == "parse") return runParse(*vm.value, setup, o);
  if (mode == "command") return runCommand(*vm.value, setup, o);
  if (mode == "timer") return runTimer(*vm.value, o);
  return runConnection(*vm.value, o);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (auto& a : args) {
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("wsdriver-script %s\n", config::VERSION);
      return 0;
    }
  }
  if (args.empty()) {
    std::fputs(kHelp, stderr);
    return 1;
  }
  if (args[0] == "test") return runTests(args);
  return runScriptMode(args[0], args);
}
