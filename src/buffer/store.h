// The store of the store-and-forward buffer: an append-only log of messages in segment files, each
// record with its own checksum, and a cursor that says how far the broker has acknowledged.
//
// Files in the folder: `<first seq>.log` is the open segment (at most one); a segment is sealed by
// renaming it to `<first seq>-<last seq>-<time of its last record>.log` before the next one opens;
// `cursor` holds the acknowledged position in two checksummed slots written in turn. A segment whose
// records are all acknowledged is deleted.
//
// Record: u32 length of the whole record, u32 CRC-32C of what follows it, u64 seq, i64 time (Unix ms),
// u16 number of topic segments, per segment u16 length and its bytes, then the payload.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace buffer {

enum class Sync {
  Interval,  // fdatasync every `syncInterval` (a power loss costs at most that much)
  Always,    // fdatasync before an append returns
  None,      // the kernel writes back when it sees fit
};

struct StoreOptions {
  std::string dir;
  uint64_t maxBytes = uint64_t(1) << 30;
  std::chrono::milliseconds maxAge{0};  // 0: no limit
  bool dropNewest = false;              // when full: refuse new messages instead of dropping the oldest
  Sync sync = Sync::Interval;
  uint64_t segmentBytes = 0;  // 0: maxBytes / 16, between 1 MiB and 64 MiB
};

// A position in the log: the seq of a record and where it starts.
struct Position {
  uint64_t seq = 0;
  uint64_t segment = 0;  // first seq of its segment
  uint64_t offset = 0;
};

// One message to append.
struct Message {
  std::span<const std::string> topic;
  std::span<const uint8_t> payload;
};

// One record read back; the views point into the reader's buffer.
struct Record {
  uint64_t seq = 0;
  int64_t timeMs = 0;
  std::vector<std::string> topic;
  std::span<const uint8_t> payload;
  Position next;  // where the following record starts
};

// Why messages were dropped.
enum class Drop : int { Full = 0, Age, WriteError, Corrupt, Refused, Count };
const char* DropLabel(Drop d);

struct Stats {
  uint64_t points = 0;   // records not yet acknowledged
  uint64_t bytes = 0;    // bytes of the segment files not yet acknowledged
  int64_t oldestMs = 0;  // time of the oldest record not acknowledged; 0: none
};

class Store {
 public:
  // Opens (creating the folder) and recovers what an earlier process left. A torn or corrupt tail of
  // the open segment is cut off with one log line; nothing before it is lost.
  static common::Result<std::unique_ptr<Store>> Open(const StoreOptions& opts);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Appends the messages in order with one write. `ok[i]` says whether message i was kept; those not
  // kept were dropped by the full policy or a write error (`why`). Messages of the oldest segments
  // dropped to make room are added to `evicted`. Not thread-safe: the caller serialises.
  void Append(std::span<const Message> msgs, int64_t nowMs, std::span<bool> ok, Drop& why, uint64_t& evicted);

  // Reads records from `from` on, at most `maxRecords` and about `maxBytes`. A record that fails its
  // checksum ends its segment: the rest of that segment is skipped (`corrupt` counts the records lost)
  // and reading goes on at the next one.
  common::Error Read(Position from, size_t maxRecords, size_t maxBytes, std::vector<Record>& out, uint64_t& corrupt);

  // Everything before `p` is acknowledged; fully acknowledged segments are deleted (now or at Flush).
  void Ack(Position p);
  // Drops whole segments whose newest record is older than `cutoffMs`; returns the records dropped.
  // The acknowledged position moves past them.
  uint64_t DropOlderThan(int64_t cutoffMs);

  // Writes the cursor when it moved and deletes acknowledged segments; with `syncData`, fdatasync of
  // what was appended (Sync::Interval) and of the cursor. `lk`, when given, holds the owner's lock
  // over the store: it is released during the fdatasync calls.
  void Flush(std::unique_lock<std::mutex>* lk = nullptr, bool syncData = true);

  Position Acked() const { return acked_; }
  Position End() const { return end_; }  // where the next record goes
  Stats GetStats();
  const StoreOptions& Options() const { return opts_; }

 private:
  struct Segment;
  explicit Store(StoreOptions opts);
  common::Error recover();
  common::Error openSegment(uint64_t firstSeq);
  common::Error seal();
  void deleteAcked();
  void writeCursor();
  uint64_t dropOldestSegment();
  Segment* find(uint64_t first);

  StoreOptions opts_;
  std::vector<std::unique_ptr<Segment>> segs_;  // in seq order; the last is the open one
  Position acked_, end_;
  int cursorFd_ = -1;
  uint64_t cursorGen_ = 0;
  bool cursorDirty_ = false;
  bool cursorSynced_ = true;
  bool dataDirty_ = false;
  std::string scratch_;         // encoding buffer
  std::vector<uint32_t> lens_;  // of the records in scratch_
  std::vector<uint8_t> readBuf_;
};

}  // namespace buffer
