// Test helper: the process logger's records in memory, for the life of the object. With
// WSDRIVER_TEST_LOGS set, each record is also written to standard error as it comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "wait.h"

namespace testsupport {

class LogCapture {
 public:
  // JSON records from `level` on: the form most tests read.
  static logger::Config Json(logger::LogLevel level = logger::kDebugLevel) {
    logger::Config c;
    c.Level = level;
    c.Format = "json";
    return c;
  }

  explicit LogCapture(const logger::Config& cfg = Json()) : sink_(std::make_shared<Sink>()) {
    logger::InitLoggerWithSink(cfg, sink_);
  }
  ~LogCapture() { logger::ResetForTest(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record so far, in order.
  std::vector<std::string> Records() const {
    std::lock_guard l(sink_->mu);
    return sink_->records;
  }
  // Every record so far as one text.
  std::string Text() const {
    std::lock_guard l(sink_->mu);
    return join(sink_->records);
  }
  // The same, and the records are forgotten: the next call shows only what came after.
  std::string TakeText() {
    std::lock_guard l(sink_->mu);
    return join(std::exchange(sink_->records, {}));
  }
  // The records that contain `part`.
  std::vector<std::string> With(const std::string& part) const {
    std::vector<std::string> out;
    std::lock_guard l(sink_->mu);
    for (const auto& r : sink_->records)
      if (r.find(part) != std::string::npos) out.push_back(r);
    return out;
  }
  size_t Count(const std::string& part) const { return With(part).size(); }
  // Waits until `n` records contain `part`; false when the (scaled) time-out passed first.
  bool WaitFor(const std::string& part, size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    return WaitUntil(
        [&](const std::vector<std::string>& records) {
          size_t c = 0;
          for (const auto& r : records) c += r.find(part) != std::string::npos;
          return c >= n;
        },
        timeout);
  }
  // Waits until `pred(records)` holds, asked at each new record; false on the (scaled) time-out.
  template <typename Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock l(sink_->mu);
    return sink_->cv.wait_for(l, Scaled(timeout), [&] { return pred(std::as_const(sink_->records)); });
  }

 private:
  struct Sink : logger::Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> records;
    const bool echo = std::getenv("WSDRIVER_TEST_LOGS") != nullptr;
    void Write(std::string_view record) override {
      if (echo) std::fwrite(record.data(), 1, record.size(), stderr);
      std::lock_guard l(mu);
      records.emplace_back(record);
      cv.notify_all();
    }
  };
  static std::string join(const std::vector<std::string>& records) {
    std::string s;
    for (const auto& r : records) s += r;
    return s;
  }
  std::shared_ptr<Sink> sink_;
};

}  // namespace testsupport
