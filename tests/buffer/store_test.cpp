#include "buffer/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/files.h"

namespace {

using buffer::Drop;
using buffer::Position;
using buffer::Record;
using buffer::Store;
using buffer::StoreOptions;
namespace fs = std::filesystem;

std::vector<std::string> topicOf(uint64_t i) { return {"data", "p", "t", "d" + std::to_string(i % 7)}; }

std::string payloadOf(uint64_t i) {
  return "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(40, 'x') + "\"}";
}

// Appends messages [from, to) one batch of `per` at a time; returns how many were kept.
uint64_t appendRange(Store& s, uint64_t from, uint64_t to, int64_t timeMs = 1000, size_t per = 10,
                     uint64_t* evicted = nullptr, Drop* why = nullptr) {
  uint64_t kept = 0, ev = 0;
  for (uint64_t i = from; i < to; i += per) {
    std::vector<std::vector<std::string>> topics;
    std::vector<std::string> payloads;
    for (uint64_t k = i; k < std::min(to, i + per); ++k) topics.push_back(topicOf(k)), payloads.push_back(payloadOf(k));
    std::vector<buffer::Message> msgs;
    for (size_t k = 0; k < topics.size(); ++k)
      msgs.push_back({topics[k], std::span(reinterpret_cast<const uint8_t*>(payloads[k].data()), payloads[k].size())});
    std::unique_ptr<bool[]> ok(new bool[msgs.size()]);
    Drop w = Drop::Full;
    s.Append(msgs, timeMs, std::span<bool>(ok.get(), msgs.size()), w, ev);
    for (size_t k = 0; k < msgs.size(); ++k) kept += ok[k];
    if (why) *why = w;
  }
  if (evicted) *evicted = ev;
  return kept;
}

// Reads everything from the acknowledged position: the payloads' numbers in order.
std::vector<uint64_t> readAll(Store& s, uint64_t* corrupt = nullptr) {
  std::vector<uint64_t> out;
  std::vector<Record> recs;
  Position p = s.Acked();
  uint64_t c = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    EXPECT_FALSE(s.Read(p, 100, 64 << 10, recs, c));
    if (recs.empty()) break;
    for (const Record& r : recs) {
      std::string body(reinterpret_cast<const char*>(r.payload.data()), r.payload.size());
      out.push_back(std::stoull(body.substr(5)));
      EXPECT_EQ(r.topic, topicOf(out.back()));
    }
    p = recs.back().next;
  }
  if (corrupt) *corrupt = c;
  return out;
}

std::vector<uint64_t> iota(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

StoreOptions small(const std::string& dir) {
  StoreOptions o;
  o.dir = dir;
  o.maxBytes = 64 << 20;
  o.segmentBytes = 16 << 10;  // many segments
  return o;
}

std::vector<fs::path> segments(const std::string& dir) {
  std::vector<fs::path> v;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".log") v.push_back(e.path());
  std::sort(v.begin(), v.end(), [](const fs::path& a, const fs::path& b) {
    return std::stoull(a.filename().string()) < std::stoull(b.filename().string());
  });
  return v;
}

TEST(BufferStore, KeepsOrderAcrossSegmentsAndRestartsWithItsBacklog) {
  testsupport::TempDir dir("wsdriver-store");
  {
    auto s = Store::Open(small(dir.path()));
    ASSERT_FALSE(s.err) << s.err.Text();
    EXPECT_EQ(appendRange(*s.value, 0, 2000), 2000u);
    EXPECT_GT(segments(dir.path()).size(), 5u);
    // The first 500 are acknowledged.
    std::vector<Record> recs;
    Position p = s.value->Acked();
    uint64_t c = 0;
    for (uint64_t n = 0; n < 500;) {
      ASSERT_FALSE(s.value->Read(p, 500 - n, 1 << 20, recs, c));
      ASSERT_FALSE(recs.empty());
      n += recs.size();
      p = recs.back().next;
    }
    s.value->Ack(p);
    s.value->Flush();
    EXPECT_EQ(s.value->GetStats().points, 1500u);
  }
  auto s = Store::Open(small(dir.path()));
  ASSERT_FALSE(s.err) << s.err.Text();
  EXPECT_EQ(s.value->GetStats().points, 1500u);
  EXPECT_EQ(s.value->GetStats().oldestMs, 1000);
  EXPECT_EQ(readAll(*s.value), iota(500, 2000));
  // New records follow the old ones.
  EXPECT_EQ(appendRange(*s.value, 2000, 2100), 100u);
  EXPECT_EQ(readAll(*s.value), iota(500, 2100));
}

TEST(BufferStore, ATornOrCorruptTailIsCutOffAndNothingBeforeItIsLost) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  std::vector<Case> cases = {
      {"torn last record", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 7); }},
      {"flipped byte in the last record",
       [](const fs::path& f) {
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(std::streamoff(fs::file_size(f) - 3));
         io.put('#');
       }},
      {"garbage after the last record",
       [](const fs::path& f) {
         std::ofstream o(f, std::ios::app | std::ios::binary);
         o << std::string(100, '\xff');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("wsdriver-store");
    {
      auto s = Store::Open(small(dir.path()));
      ASSERT_FALSE(s.err);
      appendRange(*s.value, 0, 50);
    }
    c.damage(segments(dir.path()).back());
    auto s = Store::Open(small(dir.path()));
    ASSERT_FALSE(s.err) << s.err.Text();
    bool garbage = std::string(c.name).find("garbage") != std::string::npos;
    EXPECT_EQ(readAll(*s.value), iota(0, garbage ? 50 : 49));
    // Appending goes on after the last good record, and a further restart keeps it all.
    appendRange(*s.value, 100, 110);
    s.value.reset();
    auto again = Store::Open(small(dir.path()));
    auto want = iota(0, garbage ? 50 : 49);
    for (uint64_t i = 100; i < 110; ++i) want.push_back(i);
    EXPECT_EQ(readAll(*again.value), want);
  }
}

TEST(BufferStore, ACorruptRecordInAnOlderSegmentSkipsTheRestOfThatSegmentOnly) {
  testsupport::TempDir dir("wsdriver-store");
  {
    auto s = Store::Open(small(dir.path()));
    appendRange(*s.value, 0, 1000);
  }
  auto segs = segments(dir.path());
  ASSERT_GT(segs.size(), 3u);
  uint64_t secondFirst = std::stoull(segs[1].filename().string());
  uint64_t thirdFirst = std::stoull(segs[2].filename().string());
  {
    std::fstream io(segs[1], std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(std::streamoff(fs::file_size(segs[1]) / 2));
    io.put('\x01').put('\x02');
  }
  auto s = Store::Open(small(dir.path()));
  uint64_t corrupt = 0;
  auto got = readAll(*s.value, &corrupt);
  // Everything but a tail of the second segment.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), 999u);
  EXPECT_GT(corrupt, 0u);
  EXPECT_EQ(got.size() + corrupt, 1000u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_NE(std::find(got.begin(), got.end(), secondFirst), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), thirdFirst), got.end());
}

TEST(BufferStore, TheSizeCapDropsTheOldestOrRefusesTheNewest) {
  for (bool newest : {false, true}) {
    SCOPED_TRACE(newest ? "dropNewest" : "dropOldest");
    testsupport::TempDir dir("wsdriver-store");
    StoreOptions o = small(dir.path());
    o.maxBytes = 200 << 10;
    o.dropNewest = newest;
    auto s = Store::Open(o);
    uint64_t evicted = 0;
    Drop why = Drop::Age;
    uint64_t kept = appendRange(*s.value, 0, 10000, 1000, 10, &evicted, &why);
    uint64_t bytes = 0;
    for (const auto& f : segments(dir.path())) bytes += fs::file_size(f);
    EXPECT_LE(bytes, o.maxBytes);
    auto got = readAll(*s.value);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    if (newest) {
      EXPECT_EQ(why, Drop::Full);
      EXPECT_EQ(got.front(), 0u);
      EXPECT_EQ(got.size(), kept);
      EXPECT_LT(kept, 10000u);
    } else {
      EXPECT_EQ(kept, 10000u);
      EXPECT_EQ(got.back(), 9999u);
      EXPECT_EQ(got.size() + evicted, 10000u);
      EXPECT_EQ(got, iota(got.front(), 10000));
    }
  }
}

TEST(BufferStore, SegmentsOlderThanTheAgeCapAreDropped) {
  testsupport::TempDir dir("wsdriver-store");
  auto s = Store::Open(small(dir.path()));
  appendRange(*s.value, 0, 1000, /*timeMs=*/1000);
  appendRange(*s.value, 1000, 2000, /*timeMs=*/5000);
  uint64_t lost = s.value->DropOlderThan(3000);
  auto got = readAll(*s.value);
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(got.size() + lost, 2000u);
  // Only whole segments of old records go; the new ones stay.
  EXPECT_LE(got.front(), 1000u);
  EXPECT_EQ(got.back(), 1999u);
  EXPECT_EQ(s.value->DropOlderThan(3000), 0u);
}

TEST(BufferStore, AcknowledgedSegmentsAreDeleted) {
  testsupport::TempDir dir("wsdriver-store");
  auto s = Store::Open(small(dir.path()));
  appendRange(*s.value, 0, 2000);
  size_t before = segments(dir.path()).size();
  s.value->Ack(s.value->End());
  s.value->Flush();
  EXPECT_LT(segments(dir.path()).size(), before);
  EXPECT_LE(segments(dir.path()).size(), 2u);
  EXPECT_EQ(s.value->GetStats().points, 0u);
  EXPECT_EQ(s.value->GetStats().bytes, 0u);
}

// A file-size limit stands in for a full disk: the append fails, the process goes on, what was
// kept before stays, and appending works again once there is room.
TEST(BufferStore, AWriteThatTheDiskRefusesDropsThatBatchOnly) {
  testsupport::TempDir dir("wsdriver-store");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{40 << 10, 40 << 10};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    StoreOptions o = small(dir.path());
    o.segmentBytes = 1 << 20;  // one segment runs into the limit
    auto s = Store::Open(o);
    if (s.err) ::_exit(10);
    Drop why = Drop::Full;
    uint64_t kept = appendRange(*s.value, 0, 2000, 1000, 10, nullptr, &why);
    if (kept == 0 || kept >= 2000) ::_exit(11);
    if (why != Drop::WriteError) ::_exit(12);
    auto got = readAll(*s.value);
    if (got != iota(0, kept)) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// kill -9 while appending: every append that returned is there after the restart, in order.
TEST(BufferStore, EveryAppendThatReturnedSurvivesKillNine) {
  testsupport::TempDir dir("wsdriver-store");
  int pipeFd[2];
  ASSERT_EQ(::pipe(pipeFd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipeFd[0]);
    auto s = Store::Open(small(dir.path()));
    for (uint64_t i = 0;; i += 10) {
      appendRange(*s.value, i, i + 10);
      uint64_t done = i + 10;
      if (::write(pipeFd[1], &done, sizeof done) != sizeof done) ::_exit(1);
    }
  }
  ::close(pipeFd[1]);
  uint64_t done = 0, v = 0;
  while (done < 3000 && ::read(pipeFd[0], &v, sizeof v) == sizeof v) done = v;
  ::kill(pid, SIGKILL);
  while (::read(pipeFd[0], &v, sizeof v) == sizeof v) done = v;
  ::waitpid(pid, nullptr, 0);
  ::close(pipeFd[0]);
  auto s = Store::Open(small(dir.path()));
  ASSERT_FALSE(s.err);
  auto got = readAll(*s.value);
  ASSERT_GE(got.size(), done);
  EXPECT_EQ(got, iota(0, got.size()));
}

}  // namespace

namespace {
// The record checksum is CRC-32C: its check value, on both the instruction and the table path, is
// the standard one (a record written on one machine reads on another).
TEST(BufferStore, RecordsCarryACrc32cThatAnotherMachineReads) {
  testsupport::TempDir dir("wsdriver-store");
  {
    auto s = Store::Open(small(dir.path()));
    appendRange(*s.value, 0, 1);
  }
  std::ifstream in(segments(dir.path()).front(), std::ios::binary);
  std::string rec((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(rec.size(), 8u);
  // A reference CRC-32C, bit by bit.
  uint32_t c = ~0u;
  for (size_t i = 8; i < rec.size(); ++i) {
    c ^= uint8_t(rec[i]);
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  uint32_t stored;
  std::memcpy(&stored, rec.data() + 4, 4);
  EXPECT_EQ(stored, ~c);
  // "123456789" gives 0xE3069283 (the check value of CRC-32C).
  c = ~0u;
  for (char ch : std::string("123456789")) {
    c ^= uint8_t(ch);
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  EXPECT_EQ(~c, 0xE3069283u);
}
}  // namespace
