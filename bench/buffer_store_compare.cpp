// The store of the store-and-forward buffer against SQLite in WAL mode, on the same work: append
// points in batches of a frame's size, read them back in order and acknowledge them, the disk bytes
// per point, and the time to open a backlog of a given size (recovery after a restart).
//
//   build/bin/buffer_store_compare [--backlog-mb N] [--points N] [--dir PATH]
//
// Prints name=value lines. The folder defaults to one under /tmp (tmpfs or not, as the machine has
// it: say which when quoting figures).
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "buffer/store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

uint64_t dirBytes(const fs::path& d) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(d))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// A point as the driver publishes it: topic data/project/table/device and a JSON payload of ~160 bytes.
const std::vector<std::string> kTopic = {"data", "bench", "sensors", "device-0001"};
std::string payload(uint64_t i) {
  return "{\"id\":\"device-0001\",\"cid\":\"\",\"source\":\"device\",\"fields\":{\"hum\":41,\"status\":\"ok\","
         "\"temp\":" +
         std::to_string(20 + i % 10) + ".1},\"time\":" + std::to_string(1700000000000 + i) + ",\"fieldTypes\":{}}";
}

constexpr size_t kBatch = 10;  // points per frame

struct Figures {
  double appendRate = 0, appendCpuUs = 0, drainRate = 0, bytesPerPoint = 0, openSeconds = 0;
  uint64_t backlogPoints = 0;
};

Figures segmentLog(const fs::path& dir, uint64_t points, uint64_t backlogBytes) {
  Figures f;
  buffer::StoreOptions o;
  o.dir = dir.string();
  o.maxBytes = std::max<uint64_t>(backlogBytes * 2, 64 << 20);
  std::vector<std::string> payloads(kBatch);
  std::vector<buffer::Message> msgs(kBatch);
  bool ok[kBatch];
  {
    auto s = buffer::Store::Open(o);
    if (s.err) {
      std::fprintf(stderr, "%s\n", s.err.Text().c_str());
      std::exit(1);
    }
    buffer::Drop why{};
    uint64_t ev = 0;
    auto t0 = Clock::now();
    double c0 = cpuSeconds();
    for (uint64_t i = 0; i < points; i += kBatch) {
      for (size_t k = 0; k < kBatch; ++k) {
        payloads[k] = payload(i + k);
        msgs[k] = {kTopic, std::span(reinterpret_cast<const uint8_t*>(payloads[k].data()), payloads[k].size())};
      }
      s.value->Append(msgs, 1700000000000, ok, why, ev);
    }
    s.value->Flush();
    f.appendRate = double(points) / since(t0);
    f.appendCpuUs = (cpuSeconds() - c0) / double(points) * 1e6;
    f.bytesPerPoint = double(dirBytes(dir)) / double(points);
    // Read in order and acknowledge, as the forwarder does.
    auto t1 = Clock::now();
    std::vector<buffer::Record> recs;
    uint64_t corrupt = 0, n = 0;
    buffer::Position p = s.value->Acked();
    while (true) {
      if (s.value->Read(p, 512, 256 << 10, recs, corrupt) || recs.empty()) break;
      n += recs.size();
      p = recs.back().next;
      s.value->Ack(p);
    }
    s.value->Flush();
    f.drainRate = double(n) / since(t1);
  }
  fs::remove_all(dir);
  // A backlog of the given size, then the time to open it.
  {
    auto s = buffer::Store::Open(o);
    buffer::Drop why{};
    uint64_t ev = 0;
    for (uint64_t i = 0; dirBytes(dir) < backlogBytes || i == 0;) {
      for (uint64_t end = i + 100000; i < end; i += kBatch) {
        for (size_t k = 0; k < kBatch; ++k) {
          payloads[k] = payload(i + k);
          msgs[k] = {kTopic, std::span(reinterpret_cast<const uint8_t*>(payloads[k].data()), payloads[k].size())};
        }
        s.value->Append(msgs, 1700000000000, ok, why, ev);
      }
    }
  }
  auto t2 = Clock::now();
  auto s = buffer::Store::Open(o);
  f.backlogPoints = s.value->GetStats().points;
  f.openSeconds = since(t2);
  s.value.reset();
  fs::remove_all(dir);
  return f;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

sqlite3* openSqlite(const fs::path& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr), db,
        "pragma");
  check(
      sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS q (seq INTEGER PRIMARY KEY, time INTEGER, topic TEXT, payload BLOB)",
                   nullptr, nullptr, nullptr),
      db, "create");
  return db;
}

void sqliteAppend(sqlite3* db, sqlite3_stmt* ins, uint64_t from, uint64_t to, std::string topic) {
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  for (uint64_t k = from; k < to; ++k) {
    std::string p = payload(k);
    sqlite3_bind_int64(ins, 1, int64_t(k));
    sqlite3_bind_int64(ins, 2, 1700000000000);
    sqlite3_bind_text(ins, 3, topic.data(), int(topic.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 4, p.data(), int(p.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

Figures sqliteWal(const fs::path& dir, uint64_t points, uint64_t backlogBytes) {
  Figures f;
  fs::create_directories(dir);
  std::string topic = "data/bench/sensors/device-0001";
  {
    sqlite3* db = openSqlite(dir / "q.db");
    sqlite3_stmt* ins = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO q VALUES (?, ?, ?, ?)", -1, &ins, nullptr), db, "prepare");
    auto t0 = Clock::now();
    double c0 = cpuSeconds();
    for (uint64_t i = 0; i < points; i += kBatch) sqliteAppend(db, ins, i, i + kBatch, topic);
    f.appendRate = double(points) / since(t0);
    f.appendCpuUs = (cpuSeconds() - c0) / double(points) * 1e6;
    check(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), db, "checkpoint");
    f.bytesPerPoint = double(dirBytes(dir)) / double(points);
    // Read in order, delete what was acknowledged every 512 points.
    auto t1 = Clock::now();
    sqlite3_stmt* sel = nullptr;
    sqlite3_stmt* del = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT seq, topic, payload FROM q WHERE seq >= ? ORDER BY seq LIMIT 512", -1, &sel,
                             nullptr),
          db, "prepare");
    check(sqlite3_prepare_v2(db, "DELETE FROM q WHERE seq < ?", -1, &del, nullptr), db, "prepare");
    int64_t next = 0;
    uint64_t n = 0;
    while (true) {
      sqlite3_bind_int64(sel, 1, next);
      size_t got = 0;
      while (sqlite3_step(sel) == SQLITE_ROW) {
        next = sqlite3_column_int64(sel, 0) + 1;
        volatile const void* p = sqlite3_column_blob(sel, 2);
        (void)p;
        ++got;
      }
      sqlite3_reset(sel);
      if (!got) break;
      n += got;
      sqlite3_bind_int64(del, 1, next);
      check(sqlite3_step(del), db, "delete");
      sqlite3_reset(del);
    }
    f.drainRate = double(n) / since(t1);
    sqlite3_finalize(sel);
    sqlite3_finalize(del);
    sqlite3_finalize(ins);
    sqlite3_close(db);
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    sqlite3* db = openSqlite(dir / "q.db");
    sqlite3_stmt* ins = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO q VALUES (?, ?, ?, ?)", -1, &ins, nullptr), db, "prepare");
    for (uint64_t i = 0; dirBytes(dir) < backlogBytes || i == 0; i += 100000)
      sqliteAppend(db, ins, i, i + 100000, topic);
    sqlite3_finalize(ins);
    sqlite3_close(db);
  }
  // Recovery: open, and find how much waits and where it starts.
  auto t2 = Clock::now();
  sqlite3* db = openSqlite(dir / "q.db");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT count(*), min(seq) FROM q", -1, &st, nullptr), db, "prepare");
  check(sqlite3_step(st), db, "count");
  f.backlogPoints = uint64_t(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  f.openSeconds = since(t2);
  sqlite3_close(db);
  fs::remove_all(dir);
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf(
      "%s_append_points_per_s=%.0f\n%s_append_cpu_us_per_point=%.2f\n%s_read_ack_points_per_s=%.0f\n"
      "%s_disk_bytes_per_point=%.1f\n%s_backlog_points=%llu\n%s_open_backlog_s=%.3f\n",
      name, f.appendRate, name, f.appendCpuUs, name, f.drainRate, name, f.bytesPerPoint, name,
      static_cast<unsigned long long>(f.backlogPoints), name, f.openSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t backlogMb = 256, points = 500000;
  fs::path dir = fs::temp_directory_path() / ("wsdriver-buffer-bench-" + std::to_string(::getpid()));
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--backlog-mb")
      backlogMb = std::stoull(argv[i + 1]);
    else if (a == "--points")
      points = std::stoull(argv[i + 1]);
    else if (a == "--dir")
      dir = argv[i + 1];
  }
  fs::create_directories(dir);
  std::printf("payload_bytes=%zu\nbatch=%zu\n", payload(0).size(), kBatch);
  print("segment_log", segmentLog(dir / "log", points, backlogMb << 20));
  print("sqlite_wal", sqliteWal(dir / "sqlite", points, backlogMb << 20));
  fs::remove_all(dir);
  return 0;
}
