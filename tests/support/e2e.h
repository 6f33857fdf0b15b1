// Test helper: the start of the end-to-end tests that run the real binaries. The example device
// server, the driver-manager simulator with an instance file, and the driver with the demo's
// configuration, each started and waited for until it says where it listens; then /metrics scraped
// until a condition holds. Each start returns what the test needs next (a port), or an empty value
// when the program did not come up: the test asserts on it and shows the program's output.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "files.h"
#include "http.h"
#include "process.h"
#include "wait.h"

namespace testsupport {

// The build's binaries (WSDRIVER_BIN) and the source tree (WSDRIVER_ROOT), as ctest sets them.
inline std::filesystem::path BinDir() { return env("WSDRIVER_BIN"); }
inline std::filesystem::path RootDir() { return env("WSDRIVER_ROOT"); }

// Starts wsdriver-devices with `args`; the port it listens on, or empty.
inline std::string StartDevices(Process& p, const std::vector<std::string>& args) {
  std::vector<std::string> argv{(BinDir() / "wsdriver-devices").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!p.Start(argv)) return "";
  auto listening = p.WaitFor("listening on", std::chrono::seconds(10));
  return listening ? listening->substr(listening->rfind(':') + 1) : "";
}

// examples/demo/instance.json pointed at the device server on `devicePort`.
inline std::string DemoInstance(const std::string& devicePort) {
  return std::regex_replace(readFile(RootDir() / "examples/demo/instance.json"), std::regex("DEVICE_PORT"), devicePort);
}

// Starts wsdriver-sim on a free loopback port with `instanceFile` as its start request; the port, or
// empty.
inline std::string StartSim(Process& p, const std::filesystem::path& instanceFile) {
  if (!p.Start({(BinDir() / "wsdriver-sim").string(), "--listen", "127.0.0.1:0", "--start", instanceFile.string()}))
    return "";
  auto listening = p.WaitFor("\"listening\"", std::chrono::seconds(10));
  std::smatch m;
  if (!listening || !std::regex_search(*listening, m, std::regex(R"(:(\d+)\")"))) return "";
  return m[1];
}

// Writes `dir`/etc/config.yaml: the demo's configuration followed by `extra` (YAML); returns the folder.
inline std::filesystem::path WriteDemoConfig(const std::filesystem::path& dir, const std::string& extra) {
  const std::filesystem::path etc = dir / "etc";
  std::filesystem::create_directories(etc);
  writeFile(etc / "config.yaml", readFile(RootDir() / "examples/demo/etc/config.yaml") + extra);
  return etc;
}

// Starts wsdriver with `--config etc` and `env` (NAME=VALUE) and waits for its metrics listener's line;
// the listener's port, or 0.
inline int StartDriver(Process& p, const std::filesystem::path& etc, const std::vector<std::string>& env) {
  if (!p.Start({(BinDir() / "wsdriver").string(), "--config", etc.string()}, env)) return 0;
  auto line = p.WaitFor("metrics启动: 地址=", std::chrono::seconds(30));
  std::smatch m;
  if (!line || !std::regex_search(*line, m, std::regex(R"(地址=127\.0\.0\.1:(\d+))"))) return 0;
  return std::stoi(m[1]);
}

// The body of GET /metrics on `port`, or empty.
inline std::string Scrape(int port) {
  std::string r = HttpGet(port, "/metrics");
  size_t body = r.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : r.substr(body + 4);
}

// Scrapes `port` until `ok` holds for a scrape or the (scaled) `limit` passes; `last` keeps the last
// scrape for the failure's message.
inline bool ScrapeUntil(int port, const std::function<bool(const std::string&)>& ok, std::chrono::milliseconds limit,
                        std::string& last) {
  return WaitFor(
      [&] {
        last = Scrape(port);
        return ok(last);
      },
      limit, std::chrono::milliseconds(100));
}

// Asks `path` on `port` until the answer contains `text` or the (scaled) `limit` passes; the last
// answer.
inline std::string GetUntil(int port, const std::string& path, const std::string& text,
                            std::chrono::milliseconds limit) {
  std::string answer;
  WaitFor(
      [&] {
        answer = HttpGet(port, path);
        return answer.find(text) != std::string::npos;
      },
      limit, std::chrono::milliseconds(100));
  return answer;
}

}  // namespace testsupport
