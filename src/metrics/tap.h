// The tap: the running driver's own view of one table's traffic for whoever listens on the metrics
// listener (GET /tap?table=T): each frame received, the records its parse script returned, the points
// handed to point writing, the payloads published, and the table's warning and error lines.
//
// Nothing is recorded while nobody listens: the receive loop reads the table's listener count (one
// relaxed atomic load per frame) and goes on. While someone listens, at most kFramesPerSecond frames
// a second are tapped (the others pass untouched), each event is one JSON object in a ring of the
// last kCapacity events (at most kMaxBytes), and listeners read the ring at their own pace (a listener that falls
// behind is told how many events it missed).
//
// A tapped frame is followed on its worker thread: `TapFrame` marks the thread for the frame, and
// point writing adds the payloads of that frame through `TapCurrent()`.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "metrics/metrics.h"

namespace metrics {

class TapRing {
 public:
  static constexpr size_t kCapacity = 512;
  // The ring also holds at most this many bytes of events: the oldest go first.
  static constexpr size_t kMaxBytes = 4 << 20;
  static constexpr int kFramesPerSecond = 50;
  // A frame's bytes beyond this are left out of its event ("truncated": true).
  static constexpr size_t kMaxFrameBytes = 64 * 1024;

  explicit TapRing(std::string table) : table_(std::move(table)) {}

  // Adds one event: `members` is the JSON text of its members after "kind" (may be empty), as
  // `"records":[...]`. Numbers the event and stamps its time.
  void Add(std::string_view kind, std::string_view members);
  // Whether one more frame may be tapped this second. A frame passed over is counted; `passed`
  // (when admitted) is how many were since the last admitted one.
  bool Admit(uint64_t* passed = nullptr);
  // Frames tapped per second at most (0: all); kFramesPerSecond unless set (the offline tools tap
  // every frame of their own runs).
  void SetFrameRate(int perSecond);

  // Copies the events from number `next` on (at most `max`) into `out` and moves `next` past them.
  // Events that left the ring before they were read are counted in `missed`.
  void Read(uint64_t& next, std::vector<std::string>& out, size_t max, uint64_t& missed) const;
  // The number the next event will get.
  uint64_t End() const;
  // The number of the oldest event still held.
  uint64_t Begin() const;
  // The table's last error line (its message), with its time; empty when none.
  void SetLastError(std::string message);
  std::string LastError() const;

 private:
  const std::string table_;
  mutable std::mutex mu_;
  std::deque<std::string> ring_;  // the events from number next_ - ring_.size() on
  size_t bytes_ = 0;
  uint64_t next_ = 0;
  int64_t second_ = 0;  // the second whose frames `admitted_` counts
  int admitted_ = 0;
  uint64_t passed_ = 0;
  int rate_ = kFramesPerSecond;
  std::string lastError_;
};

// The table whose frame this thread is handling while that frame is tapped, else null.
inline thread_local TableMetrics* tapCurrent = nullptr;
inline TableMetrics* TapCurrent() { return tapCurrent; }

// Taps one received frame when someone listens to the table and the rate allows it: adds the
// frame's event and marks the thread until the end of the scope.
class TapFrame {
 public:
  TapFrame(TableMetrics& t, int messageType, std::span<const uint8_t> data) {
    if (t.tapListeners.load(std::memory_order_relaxed) != 0) [[unlikely]]
      begin(t, messageType, data);
  }
  ~TapFrame() {
    if (on_) tapCurrent = nullptr;
  }
  TapFrame(const TapFrame&) = delete;
  TapFrame& operator=(const TapFrame&) = delete;

 private:
  void begin(TableMetrics& t, int messageType, std::span<const uint8_t> data);
  bool on_ = false;
};

// The members of a frame's event: "type", "size", "hex", "text" (the bytes as text, invalid UTF-8
// replaced), "truncated" when the frame is longer than kMaxFrameBytes, "passed" when that many
// frames before it were not tapped (the rate cap).
std::string TapFrameMembers(int messageType, std::span<const uint8_t> data, uint64_t passed = 0);

// A published payload of the tapped frame: the topic's segments, the error when the publish failed,
// and the payload (as JSON when it is JSON). In every event the member that carries the data
// ("records", "point", "payload") comes last.
void TapPublished(TableMetrics& t, std::span<const std::string> topic, std::string_view payload,
                  const std::string& error);

// The last warning and error lines of the process (kRecentLines at most), oldest first, each the
// record as JSON; and the observer that feeds them and the taps of the tables the lines name, which
// the metrics listener installs (logger::SetRecordObserver).
inline constexpr size_t kRecentLines = 100;
std::vector<std::string> RecentLogLines();
void ObserveLogRecord(logger::Level level, std::string_view record, std::string_view table);

// How many taps listen, in all: the metrics listener holds at most this many at once.
inline constexpr int kMaxTapListeners = 4;

}  // namespace metrics
