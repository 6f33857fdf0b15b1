// wsdriver-sim: plays the platform's driver manager for one driver process, so the driver can be run
// and tried without the platform.
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "common/json.h"
#include "config/config.h"
#include "instance_file.h"
#include "manager.h"

namespace {

const char* kUsage = R"(wsdriver-sim: a driver-manager simulator for the WebSocket driver.

It serves driver.DriverService, answers health checks, accepts the driver's seven request streams,
sends it requests and prints, as one JSON line each, every stream change, result envelope, event,
run log and record call it receives.

Usage: wsdriver-sim [flags] [START-CONFIG]

Flags:
  --listen ADDR     address to serve on (default 127.0.0.1:9224; port 0 picks a free one)
  --health STATUS   health answer: SERVING (default), NOT_SERVING, UNKNOWN or SERVICE_UNKNOWN
  --start FILE      instance configuration sent in a start request as soon as the start stream
                    is open (also accepted as the only positional argument)
  --records FILE    JSON object answering record lookups, keyed by "table/device" or device id
  --script FILE     read commands from FILE instead of standard input
  --limit MIB       largest message in either direction (default 100)
  --help            this text
  --version         the version, as the driver prints it

Instance files (--start, start FILE) may keep the table scripts in files of their own: a script
setting (connectionHandler, parseHandler, commandHandler, a timer's script) written as
{"$file": "parse.js"} is replaced by that file's text, the path taken relative to the instance
file, before the start request is sent; a file that cannot be read is reported and nothing is sent.

Commands, one a line (SERIAL "-" means a generated one; JSON|@FILE is the rest of the line or the
contents of FILE):
  schema
  start FILE
  run TABLE DEVICE SERIAL JSON|@FILE
  write TABLE DEVICE SERIAL JSON|@FILE
  batch TABLE DEV1,DEV2 SERIAL JSON|@FILE
  debug TEXT|@FILE
  proxy TYPE HEADERS-JSON BODY|@FILE      (HEADERS-JSON without blanks, or - for none)
  wait streams N                          (waits up to 60 s until N streams are open)
  sleep MS
  quit
Lines that are empty or start with # are skipped. At the end of the input the simulator keeps
serving until SIGINT or SIGTERM; "quit" ends it at once.

Examples: run the simulator, then the driver pointed at it (driverGrpc.host 127.0.0.1, port 9224):
  wsdriver-sim --start examples/demo/instance.json <<'EOF'
  wait streams 7
  schema
  run sensors d1 - {"name":"setInterval","ops":[{"param":"interval","messageType":1,"value":"5"}]}
  sleep 2000
  quit
  EOF
  wsdriver-sim --start examples/modbus/instance.json      (scripts in examples/modbus/*.js)
  see examples/modbus/README.md for a whole walk-through
The examples are installed under /usr/share/doc/wsdriver/examples/ with the package.
)";

// Shared by the command loop, the detached start thread and the manager's observer, which all
// print through printLine.
std::mutex outMu;
// Text and newline go out under one lock, so lines from different threads cannot interleave. The
// flush lets a program reading through a pipe see each line at once.
void printLine(const std::string& line) {
  std::lock_guard lk(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void printError(const std::string& text) {
  std::string line;
  common::json::Writer w(line);
  w.BeginObject();
  w.Key("type");
  w.WriteString("error");
  w.Key("error");
  w.WriteString(text);
  w.EndObject();
  printLine(line);
}

// Returns false when the file cannot be opened, leaving out untouched. An empty file counts as
// success and yields an empty string.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Splits off `n` blank-separated words; the remainder (trimmed at its start) goes to `rest`.
bool splitWords(const std::string& line, size_t n, std::vector<std::string>& words, std::string& rest) {
  // With n = 4, the line `run t d1 - {"a": 1}` gives the words run, t, d1 and -, and rest becomes
  // `{"a": 1}` with its inner blanks kept. If the line has too few words the result is false and
  // rest keeps its old value.
  size_t pos = 0;
  words.clear();
  while (words.size() < n) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string::npos) return false;
    size_t end = line.find_first_of(" \t", pos);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  pos = line.find_first_not_of(" \t", pos);
  // Having nothing after the words is not a failure, so a command without a body passes with an
  // empty rest.
  rest = pos == std::string::npos ? "" : line.substr(pos);
  return true;
}

class Sim {
 public:
  explicit Sim(sim::Manager& m) : m_(m) {}

  // One counter serves every kind of request, so an id such as sim-3 occurs once per process,
  // whichever stream carries it.
  std::string nextId() { return fmt::format("sim-{}", ++seq_); }
  std::string serial(const std::string& s) { return s == "-" ? fmt::format("sn-{}", ++sn_) : s; }

  // `@req.json` yields the contents of req.json; other text, including an empty argument, is taken
  // literally. A read failure is printed here, before false is returned.
  bool body(const std::string& arg, std::string& out) {
    if (!arg.empty() && arg[0] == '@') {
      if (!readFile(arg.substr(1), out)) {
        printError("cannot read " + arg.substr(1));
        return false;
      }
      return true;
    }
    out = arg;
    return true;
  }

  void send(const char* method, const google::protobuf::Message& m, const std::string& id) {
    if (!m_.Send(method, m)) {
      printError(fmt::format("{} is not open; request {} not sent", method, id));
      return;
    }
    std::string line;
    common::json::Writer w(line);
    w.BeginObject();
    w.Key("type");
    w.WriteString("sent");
    w.Key("stream");
    w.WriteString(method);
    w.Key("request");
    w.WriteString(id);
    w.EndObject();
    printLine(line);
  }

  // Sends the instance file, its script files inlined ({"$file": "parse.js"}).
  void start(const std::string& path) {
    auto cfg = tools::ReadInstanceFile(path);
    if (cfg.err) {
      printError(cfg.err.Text());
      return;
    }
    driver::StartRequest r;
    r.set_request(nextId());
    r.set_config(cfg.value);
    send("StartStream", r, r.request());
  }

  // Runs one command line; false for quit.
  bool command(const std::string& raw) {
    // Works on a copy so the line end can be trimmed: in a script with CRLF endings, "quit\r"
    // would otherwise not match "quit".
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    std::vector<std::string> w;
    std::string rest;
    // A blank line makes splitWords fail, and the short circuit then keeps w[0] from being read.
    // Words are never empty, so w[0][0] exists.
    if (!splitWords(line, 1, w, rest) || w[0][0] == '#') return true;
    // A copy is needed because later splitWords calls clear and refill w.
    const std::string cmd = w[0];
    if (cmd == "quit") return false;
    if (cmd == "schema") {
      driver::SchemaRequest r;
      r.set_request(nextId());
      send("SchemaStream", r, r.request());
    } else if (cmd == "start") {
      // The whole remainder is the path, so file names may contain blanks.
      if (rest.empty()) return usage(cmd);
      start(rest);
    } else if (cmd == "run" || cmd == "write") {
      std::string b;
      // Splits again from the start of the line, so the count of 4 includes the command word and
      // the arguments begin at w[1].
      if (!splitWords(line, 4, w, rest) || !body(rest, b)) return usage(cmd);
      driver::RunRequest r;
      r.set_request(nextId());
      r.set_tableid(w[1]);
      r.set_id(w[2]);
      r.set_serialno(serial(w[3]));
      r.set_command(b);
      // Both commands fill the same message type; only the stream differs.
      send(cmd == "run" ? "RunStream" : "WriteTagStream", r, r.request());
    } else if (cmd == "batch") {
      std::string b;
      if (!splitWords(line, 4, w, rest) || !body(rest, b)) return usage(cmd);
      driver::BatchRunRequest r;
      r.set_request(nextId());
      r.set_tableid(w[1]);
      std::stringstream ids(w[2]);
      // Empty items are dropped, so "d1,,d2" adds d1 and d2. The list is a single word and cannot
      // contain blanks.
      for (std::string id; std::getline(ids, id, ',');) {
        if (!id.empty()) r.add_id(id);
      }
      r.set_serialno(serial(w[3]));
      r.set_command(b);
      send("BatchRunStream", r, r.request());
    } else if (cmd == "debug") {
      std::string b;
      // body() has already reported the failure, so no usage error is added.
      if (!body(rest, b)) return true;
      driver::Debug r;
      r.set_request(nextId());
      r.set_data(b);
      send("DebugStream", r, r.request());
    } else if (cmd == "proxy") {
      std::string b;
      if (!splitWords(line, 3, w, rest) || !body(rest, b)) return usage(cmd);
      driver::HttpProxyRequest r;
      r.set_request(nextId());
      r.set_type(w[1]);
      // With "-" the headers field stays unset.
      if (w[2] != "-") r.set_headers(w[2]);
      r.set_data(b);
      send("HttpProxyStream", r, r.request());
    } else if (cmd == "wait") {
      if (!splitWords(line, 3, w, rest) || w[1] != "streams") return usage(cmd);
      int n = std::atoi(w[2].c_str());
      // A timeout is reported, but the commands after it still run.
      if (!m_.WaitStreams(n, std::chrono::seconds(60))) printError(fmt::format("wait streams {}: timed out", n));
    } else if (cmd == "sleep") {
      if (!splitWords(line, 2, w, rest)) return usage(cmd);
      // Blocks only the thread reading commands; the start thread keeps running.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(w[1].c_str())));
    } else {
      printError("unknown command: " + cmd);
    }
    return true;
  }

 private:
  // Returns true so that callers can write `return usage(cmd)` and the command loop goes on after
  // a bad line.
  bool usage(const std::string& cmd) {
    printError("bad arguments for " + cmd + " (see --help)");
    return true;
  }
  sim::Manager& m_;
  // Atomic because start() may draw an id on its own thread while the command loop draws another.
  std::atomic<int> seq_{0};
  std::atomic<int> sn_{0};
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:9224", startFile, recordsFile, scriptFile;
  long limit = 100;
  sim::Status health = driver::HealthCheckResponse::SERVING;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string val;
    auto eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      val = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (a.rfind("--", 0) == 0 && a != "--help" && a != "--version" && i + 1 < argc) {
      val = argv[++i];
    }
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("wsdriver-sim %s\n", config::VERSION);
      return 0;
    } else if (a == "--listen") {
      listen = val;
    } else if (a == "--health") {
      if (!driver::HealthCheckResponse::ServingStatus_Parse(val, &health)) {
        std::fprintf(stderr, "unknown health status %s\n", val.c_str());
        return 2;
      }
    } else if (a == "--start") {
      startFile = val;
    } else if (a == "--records") {
      recordsFile = val;
    } else if (a == "--script") {
      scriptFile = val;
    } else if (a == "--limit") {
      limit = std::atol(val.c_str());
    } else if (a.rfind("--", 0) != 0 && startFile.empty()) {
      startFile = a;
    } else {
      std::fprintf(stderr, "unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }

  // Signals are taken by one thread; block them before any library starts threads.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  sim::Manager::Options opts;
  opts.health = health;
  if (!recordsFile.empty()) {
    std::string text;
    if (!readFile(recordsFile, text)) {
      std::fprintf(stderr, "cannot read %s\n", recordsFile.c_str());
      return 2;
    }
    auto v = common::json::Parse(text);
    if (v.err || !v.value.IsMap()) {
      std::fprintf(stderr, "%s: not a JSON object\n", recordsFile.c_str());
      return 2;
    }
    opts.records = std::move(v.value);
  }
  sim::Manager m(opts);
  m.SetObserver(printLine);
  int bytes = limit <= 0 ? 0 : (limit > 2047 ? INT32_MAX : static_cast<int>(limit * 1048576));
  sim::Server server(m, listen, bytes);
  if (!server.ok()) {
    std::fprintf(stderr, "cannot listen on %s\n", listen.c_str());
    return 1;
  }
  auto host = listen.substr(0, listen.rfind(':'));
  printLine(fmt::format(R"({{"type":"listening","address":"{}:{}"}})", host, server.port()));

  Sim s(m);
  std::thread([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    server.Shutdown();
    std::fflush(stdout);
    _exit(0);
  }).detach();
  if (!startFile.empty()) {
    std::thread([&m, &s, startFile] {
      while (!m.WaitStream("StartStream", std::chrono::seconds(1))) {
      }
      s.start(startFile);
    }).detach();
  }

  std::ifstream script;
  if (!scriptFile.empty()) {
    script.open(scriptFile);
    if (!script) {
      std::fprintf(stderr, "cannot read %s\n", scriptFile.c_str());
      return 2;
    }
  }
  std::istream& in = scriptFile.empty() ? std::cin : script;
  for (std::string line; std::getline(in, line);) {
    if (!s.command(line)) {
      server.Shutdown();
      std::fflush(stdout);
      _exit(0);
    }
  }
  // End of input: keep serving until a signal.
  for (;;) pause();
}
