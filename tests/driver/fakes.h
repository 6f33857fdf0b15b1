// Test doubles for the driver: a recording host, a manual clock, scripted handler scripts and a log
// capture.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <set>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "contract/contract.h"
#include "support/manual_clock.h"
#include "driver/scripts.h"
#include "logger/logger.h"
#include "support/wait.h"

namespace drvtest {

using namespace std::chrono_literals;
using common::Error;
using common::Result;
using common::Value;

// ---- host services -------------------------------------------------------------------------------

class RecordingApp : public contract::App {
 public:
  struct RunLogEntry {
    std::string level, table, device, msg;
  };

  [[noreturn]] void Start(contract::Driver&) override { std::abort(); }
  std::string GetProjectId() const override { return "proj"; }
  Error WritePoints(const common::Context&, const contract::Point& p) override {
    std::lock_guard l(mu_);
    points_.push_back(p);
    cv_.notify_all();
    return failPoints_ ? Error::New("broker down") : Error();
  }
  void WritePointsBatch(const common::Context& ctx, std::span<const contract::Point> points,
                        std::span<Error> errs) override {
    {
      std::lock_guard l(mu_);
      batches_.push_back(points.size());
    }
    contract::App::WritePointsBatch(ctx, points, errs);
  }
  // The number of points of each WritePointsBatch call.
  std::vector<size_t> batches() {
    std::lock_guard l(mu_);
    return batches_;
  }
  Error WriteWarning(const common::Context&, const contract::Warn&) override { return {}; }
  Error WriteWarningRecovery(const common::Context&, const std::string&, const std::string&,
                             const contract::WarnRecovery&) override {
    return {};
  }
  Error WriteEvent(const common::Context&, const contract::Event&) override { return {}; }
  Error RunLog(const common::Context&, const contract::Log&) override { return {}; }
  Error FindDevice(const common::Context&, const std::string&, const std::string&, Value&) override { return {}; }
  Error UpdateTableData(const common::Context&, const std::string&, const std::string&, const common::Map&) override {
    return {};
  }
  void LogDebug(const std::string& t, const std::string& d, const Value& m) override { log("debug", t, d, m); }
  void LogInfo(const std::string& t, const std::string& d, const Value& m) override { log("info", t, d, m); }
  void LogWarn(const std::string& t, const std::string& d, const Value& m) override { log("warn", t, d, m); }
  void LogError(const std::string& t, const std::string& d, const Value& m) override { log("error", t, d, m); }

  bool waitPoints(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, testsupport::Scaled(timeout), [&] { return points_.size() >= n; });
  }
  std::vector<contract::Point> points() {
    std::lock_guard l(mu_);
    return points_;
  }
  std::vector<RunLogEntry> runLogs() {
    std::lock_guard l(mu_);
    return logs_;
  }
  void failPoints(bool f) { failPoints_ = f; }

 private:
  void log(const char* level, const std::string& t, const std::string& d, const Value& m) {
    std::lock_guard l(mu_);
    logs_.push_back({level, t, d, m.IsString() ? m.AsString() : common::ToString(m)});
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<contract::Point> points_;
  std::vector<size_t> batches_;
  std::vector<RunLogEntry> logs_;
  std::atomic<bool> failPoints_{false};
};

// ---- clock ---------------------------------------------------------------------------------------

using testsupport::ManualClock;

// ---- scripts -------------------------------------------------------------------------------------

// Behaviour of one fake handler script, chosen by its source text.
struct FakeScript {
  std::function<Result<Value>(scriptlib::ScriptClient*, const std::vector<Value>&)> call;
  std::function<Result<scriptlib::SendData>(scriptlib::ScriptClient*, const std::vector<Value>&)> command;
  std::function<void()> onDestroy;  // runs when a runtime of this script is destroyed
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::vector<Value>> args;  // arguments of every call
  std::vector<std::vector<Value>> seen() {
    std::lock_guard l(mu);
    return args;
  }
};

class FakeScripts {
 public:
  // Registers a behaviour under a source text.
  std::shared_ptr<FakeScript> add(const std::string& source) {
    auto s = std::make_shared<FakeScript>();
    std::lock_guard l(mu_);
    // A second add for the same source replaces the first for later compilations; runners already
    // built keep the script they hold.
    bySource_[source] = s;
    return s;
  }
  void failCompile(const std::string& source, std::string err) {
    std::lock_guard l(mu_);
    compileErrors_[source] = std::move(err);
  }
  // Compilation still succeeds for this source; the error comes later, from SetClient.
  void failBind(const std::string& source) {
    std::lock_guard l(mu_);
    bindErrors_.insert(source);
  }
  // (label, source) of every compilation, in order.
  std::vector<std::pair<std::string, std::string>> compiled() {
    std::lock_guard l(mu_);
    return compiled_;
  }
  driver::ScriptFactory factory() {
    // The lambda holds a bare pointer to this object, which must therefore outlive the drivers
    // that use the factory.
    return [this](const std::string&, const std::string& label, const std::string& source,
                  std::stop_token) -> Result<std::unique_ptr<driver::ScriptRunner>> {
      std::lock_guard l(mu_);
      // Recorded before the failure check, so a source that fails to compile is listed too.
      compiled_.emplace_back(label, source);
      if (auto it = compileErrors_.find(source); it != compileErrors_.end()) return {nullptr, Error::New(it->second)};
      // An unregistered source compiles to a fresh script that accepts calls and does nothing, so
      // tests register only what they care about.
      std::shared_ptr<FakeScript> s = bySource_.count(source) ? bySource_[source] : std::make_shared<FakeScript>();
      return {std::make_unique<Runner>(s, bindErrors_.count(source) != 0), {}};
    };
  }

 private:
  class Runner : public driver::ScriptRunner {
   public:
    Runner(std::shared_ptr<FakeScript> s, bool failBind) : s_(std::move(s)), failBind_(failBind) {}
    ~Runner() override {
      if (s_->onDestroy) s_->onDestroy();
    }
    Error SetClient(scriptlib::ScriptClient* c) override {
      client_ = c;
      return failBind_ ? Error::New("bind failed") : Error();
    }
    Result<Value> CallWithClient(const std::vector<Value>& args) override {
      record(args);
      if (s_->call) return s_->call(client_, args);
      return {};
    }
    Result<scriptlib::SendData> CallCommand(const std::vector<Value>& args) override {
      record(args);
      if (s_->command) return s_->command(client_, args);
      return {};
    }

   private:
    void record(const std::vector<Value>& args) {
      {
        std::lock_guard l(s_->mu);
        s_->args.push_back(args);
      }
      ++s_->calls;
    }
    std::shared_ptr<FakeScript> s_;
    bool failBind_;
    scriptlib::ScriptClient* client_ = nullptr;
  };

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeScript>> bySource_;
  std::map<std::string, std::string> compileErrors_;
  std::set<std::string> bindErrors_;
  std::vector<std::pair<std::string, std::string>> compiled_;
};

// ---- logs ----------------------------------------------------------------------------------------

struct LogLine {
  // The level and message of a JSON record are split out; its other members go into fields as
  // text.
  std::string level, msg;
  std::map<std::string, std::string> fields;
};

// Routes the process logger (JSON, debug level) into memory for the life of the object, each record
// read into a line as it comes (WSDRIVER_TEST_LOGS also prints them). Not tests/support's capture:
// with raw records kept instead, the largest-message test's memory did not come back on a loaded
// machine (3 runs of 6 failed, none with this one).
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    logger::Config cfg;
    cfg.Level = logger::kDebugLevel;
    cfg.Format = "json";
    logger::InitLoggerWithSink(cfg, sink_);
  }
  // The logger belongs to the whole process, so two captures must not overlap: the end of one
  // resets logging for the other.
  ~LogCapture() { logger::ResetForTest(); }

  std::vector<LogLine> lines() {
    std::lock_guard l(sink_->mu);
    return sink_->lines;
  }
  // Lines whose message contains `part`.
  std::vector<LogLine> find(const std::string& part) {
    std::vector<LogLine> out;
    for (auto& l : lines()) {
      if (l.msg.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t count(const std::string& part) { return find(part).size(); }
  bool waitFor(const std::string& part, size_t n = 1, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock l(sink_->mu);
    return sink_->cv.wait_for(l, testsupport::Scaled(timeout), [&] {
      size_t c = 0;
      for (const auto& x : sink_->lines) c += x.msg.find(part) != std::string::npos;
      return c >= n;
    });
  }

 private:
  struct Sink : logger::Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<LogLine> lines;
    void Write(std::string_view record) override {
      if (std::getenv("WSDRIVER_TEST_LOGS")) std::fwrite(record.data(), 1, record.size(), stderr);
      LogLine line;
      boost::system::error_code ec;
      auto v = boost::json::parse(record, ec);
      if (ec || !v.is_object()) {
        line.msg = std::string(record);
      } else {
        for (const auto& kv : v.as_object()) {
          std::string val =
              kv.value().is_string() ? std::string(kv.value().as_string()) : boost::json::serialize(kv.value());
          if (kv.key() == "msg")
            line.msg = val;
          else if (kv.key() == "level")
            line.level = val;
          else
            line.fields[std::string(kv.key())] = val;
        }
      }
      std::lock_guard l(mu);
      lines.push_back(std::move(line));
      cv.notify_all();
    }
  };
  // Shared with the logger, which was given the same sink in the constructor.
  std::shared_ptr<Sink> sink_;
};

}  // namespace drvtest
