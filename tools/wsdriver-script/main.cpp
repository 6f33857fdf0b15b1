// wsdriver-script: runs a handler script the way the driver does, without a WebSocket connection.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "logger/logger.h"
#include "scriptlib/script_vm.h"

namespace {

const char* kHelp = R"(wsdriver-script: run a WebSocket driver handler script offline, in the same script runtime
and with the same globals as the driver (Buffer, lodash, moment, crc, bcd, logger, _state, ...).

Usage:
  wsdriver-script parse SCRIPT [--text T | --hex H | --file F]...
      Calls handler(client, data) once per frame, in the order given; data is a Buffer with the
      frame's bytes (--text: UTF-8 text, --hex: hex digits, blanks allowed, --file: a file's bytes).
      Prints the returned records as JSON lines, one per record.
  wsdriver-script command SCRIPT --command JSON [--serial S] [--table T] [--device CUSTOMID]
      Calls handler(client, serialNo, table, deviceId, command) and prints the message type and the
      bytes (hex and text) that the driver would send, or the error.
  wsdriver-script timer SCRIPT --devices a,b
      Calls handler(client, deviceIds) with the custom ids.
  wsdriver-script connection SCRIPT --state true|false
      Calls handler(client, state).

Common options:
  --table T        table id for the logger fields and the command's table argument (default "table")
  --group G        group id for the logger fields (default empty)
  --packages DIR   where the preloaded package bundles are (default: beside the installation, or
                   the environment variable WSDRIVER_SCRIPT_PACKAGES)
  -h, --help       this text

Every client.send of the script prints the frame it would send ("send: type=1 hex=... text=...");
the connection is reported as "127.0.0.1:0". Errors print their text on standard error and the exit
status is 1.

Example:
  cat > parse.js <<'JS'
  function handler(client, data) {
    client.send(Buffer.from('ack'));
    return [{id: 'dev1', time: Date.now(), values: {temp: data.readUInt16BE(0) / 10}}];
  }
  JS
  wsdriver-script parse parse.js --hex '00 fa'
)";

std::string hexOf(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The bytes as a quoted JSON string (control characters escaped).
std::string printable(std::span<const uint8_t> b) {
  std::string out;
  common::json::AppendString(out, std::string(b.begin(), b.end()), false);
  return out;
}

struct PrintClient : scriptlib::ScriptClient {
  common::Error send(const common::Context&, int type, std::span<const uint8_t> data) override {
    std::printf("send: type=%d hex=%s text=%s\n", type, hexOf(data).c_str(), printable(data).c_str());
    std::fflush(stdout);
    return {};
  }
  std::string getRemoteAddr() override { return "127.0.0.1:0"; }
};

int fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

bool parseHex(const std::string& h, common::Bytes& out) {
  std::string digits;
  for (char c : h)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits = digits.substr(2);
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    unsigned v;
    if (std::sscanf(digits.substr(i, 2).c_str(), "%2x", &v) != 1) return false;
    out.push_back(uint8_t(v));
  }
  return true;
}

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
  if (j.err) std::printf("%s\n", common::ToString(v).c_str());
  else std::printf("%s\n", j.value.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (auto& a : args)
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
  if (args.size() < 2) {
    std::fputs(kHelp, stderr);
    return 1;
  }
  const std::string mode = args[0], scriptPath = args[1];
  std::string table = "table", group, packages, command, serial = "1", device = "device", devices, state;
  std::vector<common::Bytes> frames;
  for (size_t i = 2; i < args.size(); i++) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) return fail("missing value after " + a);
    const std::string& v = args[++i];
    if (a == "--table") table = v;
    else if (a == "--group") group = v;
    else if (a == "--packages") packages = v;
    else if (a == "--command") command = v;
    else if (a == "--serial") serial = v;
    else if (a == "--device") device = v;
    else if (a == "--devices") devices = v;
    else if (a == "--state") state = v;
    else if (a == "--text") frames.emplace_back(v.begin(), v.end());
    else if (a == "--hex") {
      common::Bytes b;
      if (!parseHex(v, b)) return fail("invalid hex: " + v);
      frames.push_back(std::move(b));
    } else if (a == "--file") {
      std::string s;
      if (!readFile(v, s)) return fail("cannot read " + v);
      frames.emplace_back(s.begin(), s.end());
    } else {
      return fail("unknown option " + a);
    }
  }

  logger::Config lc;
  lc.Level = 5;
  lc.Format = "text";
  lc.Output = "stderr";
  logger::InitLogger(lc);

  std::string source;
  if (!readFile(scriptPath, source)) return fail("cannot read " + scriptPath);
  if (auto err = scriptlib::Init(packages)) return fail(err.text());

  static const std::pair<const char*, const char*> labels[] = {
      {"parse", "数据处理脚本"}, {"command", "指令处理脚本"}, {"timer", "定时器脚本"}, {"connection", "连接处理脚本"}};
  const char* label = nullptr;
  for (auto& [m, l] : labels)
    if (mode == m) label = l;
  if (!label) return fail("unknown mode " + mode + " (parse, command, timer, connection)");

  auto vm = scriptlib::ScriptVM::New(table, label, source, {group});
  if (vm.err) return fail(vm.err.text());
  PrintClient client;
  if (auto err = vm.value->SetClient(&client)) return fail(err.text());

  if (mode == "parse") {
    if (frames.empty()) return fail("parse needs at least one --text, --hex or --file frame");
    for (auto& f : frames) {
      auto r = vm.value->CallWithClient({common::Value(std::move(f))});
      if (r.err) return fail(r.err.text());
      if (r.value.isList()) {
        for (const auto& rec : r.value.asList()) printJsonLine(rec);
      } else {
        printJsonLine(r.value);
      }
    }
    return 0;
  }
  if (mode == "command") {
    if (command.empty()) return fail("command needs --command JSON");
    auto cmd = common::json::Parse(command);
    if (cmd.err) return fail("invalid --command JSON: " + cmd.err.text());
    auto r = vm.value->CallCommand({common::Value(serial), common::Value(table), common::Value(device), cmd.value});
    if (r.err) return fail(r.err.text());
    std::printf("messageType: %d\nhex: %s\ntext: %s\n", r.value.messageType, hexOf(r.value.data).c_str(),
                printable(r.value.data).c_str());
    return 0;
  }
  if (mode == "timer") {
    common::List ids;
    std::stringstream ss(devices);
    for (std::string id; std::getline(ss, id, ',');)
      if (!id.empty()) ids.emplace_back(id);
    auto r = vm.value->CallWithClient({common::Value(std::move(ids))});
    if (r.err) return fail(r.err.text());
    return 0;
  }
  if (state != "true" && state != "false") return fail("connection needs --state true|false");
  auto r = vm.value->CallWithClient({common::Value(state == "true")});
  if (r.err) return fail(r.err.text());
  return 0;
}
