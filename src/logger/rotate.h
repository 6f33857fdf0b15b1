// The size-based rotating log file writer.
//
// Rotation: when a write would make the file exceed MaxSize bytes, the file is closed, renamed to
// <base>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext> and a new file is opened under the configured name. Backups
// are gzip-compressed and pruned (count, age) by a background thread of the writer. At the first write
// the writer appends to an existing file when the write still fits, else rotates it first. Missing
// directories are created; new files get mode 0600, a file replacing a rotated one gets its mode/owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logger/logger.h"

namespace logger {

class RotatingFile final : public Sink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  struct Options {
    std::string Filename;
    int64_t MaxSize = 100 * 1024 * 1024;  // bytes; 0 means 100 MB
    uint64_t MaxBackups = 0;              // 0: keep all
    int64_t MaxAgeDays = 0;               // 0: no age limit
    bool Compress = true;
    Clock Now;  // empty: system clock
  };
  explicit RotatingFile(Options o);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes one record; failures lose the record (errors are kept for tests in LastErrorForTest()).
  void Write(std::string_view record) override;
  // Closes the current file and rotates it now.
  void Rotate();
  // Waits until the background compression and pruning have caught up (tests).
  void WaitIdleForTest();
  std::string LastErrorForTest() const;

  // The backup name for `t` (exposed for tests).
  static std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point t);

 private:
  bool openExistingOrNew(size_t writeLen);
  bool openNew();
  bool rotateLocked();
  void millLoop();
  void millOnce();
  std::chrono::system_clock::time_point now() const;

  Options o_;
  mutable std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  std::string err_;

  std::mutex millMu_;
  std::condition_variable millCv_;
  bool millPending_ = false;
  bool millBusy_ = false;
  bool millStop_ = false;
  std::thread mill_;
};

}  // namespace logger
