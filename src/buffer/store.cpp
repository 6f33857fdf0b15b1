#include "buffer/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "logger/logger.h"

namespace buffer {

using common::Error;

namespace {

constexpr size_t kHeader = 4 + 4 + 8 + 8 + 2;  // length, crc, seq, time, segment count
constexpr size_t kMaxRecord = 256u << 20;
constexpr size_t kSlot = 64;  // one cursor slot

void put16(std::string& o, uint16_t v) {
  o += char(v & 0xFF);
  o += char(v >> 8);
}
void put32(std::string& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o += char((v >> (8 * i)) & 0xFF);
}
void put64(std::string& o, uint64_t v) {
  for (int i = 0; i < 8; ++i) o += char((v >> (8 * i)) & 0xFF);
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// CRC-32C (Castagnoli): the SSE 4.2 instruction where the processor has it, a table otherwise.
uint32_t crc32cSoft(uint32_t c, const uint8_t* p, size_t n) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t v = i;
      for (int k = 0; k < 8; ++k) v = v & 1 ? (v >> 1) ^ 0x82F63B78u : v >> 1;
      t[i] = v;
    }
    return t;
  }();
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32cHard(uint32_t c, const uint8_t* p, size_t n) {
  uint64_t c64 = c;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c64 = __builtin_ia32_crc32di(c64, v);
  }
  c = uint32_t(c64);
  for (; n; ++p, --n) c = __builtin_ia32_crc32qi(c, *p);
  return c;
}
#endif

uint32_t crcOf(const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  static const bool hard = __builtin_cpu_supports("sse4.2");
  if (hard) return ~crc32cHard(~0u, p, n);
#endif
  return ~crc32cSoft(~0u, p, n);
}

std::string errnoText(int e) { return std::strerror(e); }

// Reads exactly n bytes at off; false at the end of the file or on error.
bool preadAll(int fd, void* buf, size_t n, uint64_t off) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n) {
    ssize_t r = ::pread(fd, p, n, off_t(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
    off += uint64_t(r);
  }
  return true;
}

// Checks a record at p (avail bytes available); returns its length, or 0 when it is torn or corrupt.
size_t validRecord(const uint8_t* p, size_t avail) {
  if (avail < kHeader) return 0;
  uint32_t len = get32(p);
  if (len < kHeader || len > kMaxRecord || len > avail) return 0;
  if (crcOf(p + 8, len - 8) != get32(p + 4)) return 0;
  return len;
}

}  // namespace

const char* DropLabel(Drop d) {
  switch (d) {
    case Drop::Full:
      return "full";
    case Drop::Age:
      return "age";
    case Drop::WriteError:
      return "write_error";
    case Drop::Corrupt:
      return "corrupt";
    case Drop::Refused:
      return "refused";
    default:
      return "unknown";
  }
}

struct Store::Segment {
  uint64_t first = 0;  // seq of its first record
  uint64_t last = 0;   // seq after its last record (first when empty)
  int64_t lastTimeMs = 0;
  uint64_t size = 0;
  int fd = -1;
  std::string path;
  bool sealed = false;
  ~Segment() {
    if (fd >= 0) ::close(fd);
  }
};

Store::Store(StoreOptions opts) : opts_(std::move(opts)) {
  if (opts_.segmentBytes == 0) opts_.segmentBytes = std::clamp<uint64_t>(opts_.maxBytes / 16, 1u << 20, 64u << 20);
}

Store::~Store() {
  Flush();
  if (cursorFd_ >= 0) ::close(cursorFd_);
}

common::Result<std::unique_ptr<Store>> Store::Open(const StoreOptions& opts) {
  using R = common::Result<std::unique_ptr<Store>>;
  if (opts.dir.empty()) return R{nullptr, Error::New("消息缓存: 目录为空")};
  if (::mkdir(opts.dir.c_str(), 0700) != 0 && errno != EEXIST)
    return R{nullptr, common::Errorf("消息缓存: 创建目录 {} 失败, {}", opts.dir, errnoText(errno))};
  std::unique_ptr<Store> s(new Store(opts));
  if (Error e = s->recover()) return R{nullptr, std::move(e)};
  return R{std::move(s), {}};
}

Store::Segment* Store::find(uint64_t first) {
  for (auto& s : segs_)
    if (s->first == first) return s.get();
  return nullptr;
}

Error Store::recover() {
  const std::string& dir = opts_.dir;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return common::Errorf("消息缓存: 打开目录 {} 失败, {}", dir, errnoText(errno));
  while (dirent* e = ::readdir(d)) {
    unsigned long long first = 0, last = 0;
    long long t = 0;
    int n = 0;
    std::string name = e->d_name;
    auto seg = std::make_unique<Segment>();
    if (std::sscanf(name.c_str(), "%llu-%llu-%lld.log%n", &first, &last, &t, &n) == 3 && size_t(n) == name.size()) {
      seg->sealed = true;
      seg->last = last;
      seg->lastTimeMs = t;
    } else if (std::sscanf(name.c_str(), "%llu.log%n", &first, &n) == 1 && size_t(n) == name.size()) {
      seg->sealed = false;
    } else {
      continue;
    }
    seg->first = first;
    seg->path = dir + "/" + name;
    segs_.push_back(std::move(seg));
  }
  ::closedir(d);
  std::sort(segs_.begin(), segs_.end(), [](const auto& a, const auto& b) { return a->first < b->first; });

  for (size_t i = 0; i < segs_.size(); ++i) {
    Segment& s = *segs_[i];
    s.fd = ::open(s.path.c_str(), O_RDWR | O_CLOEXEC);
    if (s.fd < 0) return common::Errorf("消息缓存: 打开 {} 失败, {}", s.path, errnoText(errno));
    struct stat st {};
    ::fstat(s.fd, &st);
    s.size = uint64_t(st.st_size);
    if (s.sealed && i + 1 < segs_.size()) continue;
    // The newest segment (sealed or not, an open one that is not the newest too) is scanned for its
    // end: a record torn by a crash or a power loss ends it.
    uint64_t off = 0, seq = s.first;
    int64_t lastTime = 0;
    std::vector<uint8_t> buf;
    uint64_t bufAt = 0;
    while (off < s.size) {
      size_t need = kHeader;
      if (off < bufAt || off + need > bufAt + buf.size()) {
        buf.resize(size_t(std::min<uint64_t>(s.size - off, 4u << 20)));
        bufAt = off;
        if (!preadAll(s.fd, buf.data(), buf.size(), off)) break;
      }
      const uint8_t* p = buf.data() + (off - bufAt);
      uint32_t len = get32(p);
      if (len >= kHeader && len <= kMaxRecord && off + len <= s.size && off + len > bufAt + buf.size()) {
        buf.resize(len);
        bufAt = off;
        if (!preadAll(s.fd, buf.data(), len, off)) break;
        p = buf.data();
      }
      size_t got = validRecord(p, size_t(bufAt + buf.size() - off));
      if (!got || get64(p + 8) != seq) break;
      lastTime = int64_t(get64(p + 16));
      off += got;
      ++seq;
    }
    if (off < s.size) {
      logger::Warnf("消息缓存: 文件={}. 末尾{}字节不完整或校验失败, 已跳过(其前{}条记录完好)", s.path, s.size - off,
                    seq - s.first);
      if (::ftruncate(s.fd, off_t(off)) != 0) logger::Warnf("消息缓存: 截断 {} 失败, {}", s.path, errnoText(errno));
      s.size = off;
    }
    s.last = seq;
    if (lastTime) s.lastTimeMs = lastTime;
  }
  // Open segments before the newest are sealed now (a crash between opening one and sealing the
  // one before it); their end was found above only for the newest.
  for (size_t i = 0; i + 1 < segs_.size(); ++i) {
    Segment& s = *segs_[i];
    s.last = segs_[i + 1]->first;
    s.sealed = true;
  }

  // The cursor: the slot with the highest generation whose checksum holds.
  std::string cpath = opts_.dir + "/cursor";
  cursorFd_ = ::open(cpath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (cursorFd_ < 0) return common::Errorf("消息缓存: 打开 {} 失败, {}", cpath, errnoText(errno));
  Position cur;
  bool haveCursor = false;
  uint8_t slot[kSlot];
  for (int i = 0; i < 2; ++i) {
    if (!preadAll(cursorFd_, slot, kSlot, uint64_t(i) * kSlot)) continue;
    if (crcOf(slot, 32) != get32(slot + 32)) continue;
    uint64_t gen = get64(slot);
    if (haveCursor && gen <= cursorGen_) continue;
    cursorGen_ = gen;
    cur = Position{get64(slot + 8), get64(slot + 16), get64(slot + 24)};
    haveCursor = true;
  }

  if (segs_.empty()) {
    uint64_t next = haveCursor ? cur.seq : 0;
    if (Error e = openSegment(next)) return e;
    acked_ = end_ = Position{next, next, 0};
    return {};
  }
  Segment& last = *segs_.back();
  end_ = Position{last.last, last.first, last.size};
  Segment* cs = haveCursor ? find(cur.segment) : nullptr;
  if (cs && cur.seq >= cs->first && cur.seq <= cs->last && cur.offset <= cs->size) {
    acked_ = cur;
  } else if (haveCursor && cur.seq >= end_.seq) {
    acked_ = end_;
  } else {
    // The cursor's segment is gone (its records were all acknowledged) or there is no cursor: the
    // first segment that still holds unacknowledged records.
    const Segment* from = segs_.front().get();
    for (const auto& s : segs_)
      if (haveCursor && s->last <= cur.seq)
        from = nullptr;
      else if (!from)
        from = s.get();
    if (!from) from = segs_.back().get();
    acked_ = Position{from->first, from->first, 0};
  }
  if (last.sealed) {
    if (Error e = openSegment(end_.seq)) return e;
    end_ = Position{end_.seq, end_.seq, 0};
  }
  deleteAcked();
  return {};
}

Error Store::openSegment(uint64_t firstSeq) {
  auto s = std::make_unique<Segment>();
  s->first = s->last = firstSeq;
  s->path = fmt::format("{}/{}.log", opts_.dir, firstSeq);
  s->fd = ::open(s->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (s->fd < 0) return common::Errorf("消息缓存: 创建 {} 失败, {}", s->path, errnoText(errno));
  struct stat st {};
  ::fstat(s->fd, &st);
  s->size = uint64_t(st.st_size);
  if (s->size) {
    // A file of that name from a crash that left it empty of whole records.
    if (::ftruncate(s->fd, 0) != 0) return common::Errorf("消息缓存: 截断 {} 失败, {}", s->path, errnoText(errno));
    s->size = 0;
  }
  segs_.push_back(std::move(s));
  return {};
}

Error Store::seal() {
  Segment& s = *segs_.back();
  std::string to = fmt::format("{}/{}-{}-{}.log", opts_.dir, s.first, s.last, s.lastTimeMs);
  if (::rename(s.path.c_str(), to.c_str()) != 0)
    return common::Errorf("消息缓存: 重命名 {} 失败, {}", s.path, errnoText(errno));
  // The data of a sealed segment goes to disk before the next one takes writes.
  if (opts_.sync != Sync::None) ::fdatasync(s.fd);
  s.path = to;
  s.sealed = true;
  return openSegment(s.last);
}

uint64_t Store::dropOldestSegment() {
  if (segs_.size() < 2) return 0;
  Segment& s = *segs_.front();
  uint64_t lost = s.last > acked_.seq ? s.last - std::max(acked_.seq, s.first) : 0;
  Segment& next = *segs_[1];
  if (acked_.seq < next.first) acked_ = Position{next.first, next.first, 0};
  ::unlink(s.path.c_str());
  segs_.erase(segs_.begin());
  cursorDirty_ = true;
  return lost;
}

void Store::Append(std::span<const Message> msgs, int64_t nowMs, std::span<bool> ok, Drop& why, uint64_t& evicted) {
  scratch_.clear();
  uint64_t seq = end_.seq;
  for (size_t i = 0; i < msgs.size(); ++i) {
    ok[i] = false;
    const Message& m = msgs[i];
    size_t len = kHeader + m.payload.size();
    for (const auto& t : m.topic) len += 2 + t.size();
    if (len > kMaxRecord || m.topic.size() > 0xFFFF) {
      why = Drop::Refused;
      continue;
    }
    size_t at = scratch_.size();
    put32(scratch_, uint32_t(len));
    put32(scratch_, 0);
    put64(scratch_, seq);
    put64(scratch_, uint64_t(nowMs));
    put16(scratch_, uint16_t(m.topic.size()));
    bool bad = false;
    for (const auto& t : m.topic) {
      if (t.size() > 0xFFFF) bad = true;
      put16(scratch_, uint16_t(std::min<size_t>(t.size(), 0xFFFF)));
      scratch_.append(t.data(), std::min<size_t>(t.size(), 0xFFFF));
    }
    if (bad) {
      scratch_.resize(at);
      why = Drop::Refused;
      continue;
    }
    scratch_.append(reinterpret_cast<const char*>(m.payload.data()), m.payload.size());
    auto* p = reinterpret_cast<uint8_t*>(scratch_.data() + at);
    uint32_t c = crcOf(p + 8, len - 8);
    std::memcpy(p + 4, &c, 4);  // little-endian hosts only (x86-64, arm64)
    ok[i] = true;
    ++seq;
  }
  if (scratch_.empty()) return;
  auto unkeep = [&](Drop d) {
    for (size_t i = 0; i < msgs.size(); ++i) ok[i] = false;
    why = d;
  };
  // Room: the oldest segments go (dropOldest), or the new messages are refused (dropNewest).
  auto used = [&] {
    uint64_t b = 0;
    for (const auto& s : segs_) b += s->size;
    return b;
  };
  while (used() + scratch_.size() > opts_.maxBytes) {
    if (opts_.dropNewest || segs_.size() < 2) {
      // dropOldest with only the open segment left: that segment goes (sealed first).
      if (!opts_.dropNewest && segs_.back()->size > 0 && !seal()) continue;
      unkeep(Drop::Full);
      return;
    }
    evicted += dropOldestSegment();
  }
  Segment* s = segs_.back().get();
  if (s->size > 0 && s->size + scratch_.size() > opts_.segmentBytes) {
    if (Error e = seal()) {
      logger::Warnf("{}", e.Text());
    }
    s = segs_.back().get();
  }
  // One positioned write at the segment's end; a short or failed write leaves a torn tail that the
  // next append overwrites (and recovery would cut off).
  const char* p = scratch_.data();
  size_t left = scratch_.size();
  uint64_t off = s->size;
  while (left) {
    ssize_t w = ::pwrite(s->fd, p, left, off_t(off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      unkeep(Drop::WriteError);
      return;
    }
    p += w;
    left -= size_t(w);
    off += uint64_t(w);
  }
  if (opts_.sync == Sync::Always && ::fdatasync(s->fd) != 0) {
    unkeep(Drop::WriteError);
    return;
  }
  s->size = off;
  s->last = seq;
  s->lastTimeMs = nowMs;
  end_ = Position{seq, s->first, off};
  dataDirty_ = opts_.sync == Sync::Interval;
}

Error Store::Read(Position from, size_t maxRecords, size_t maxBytes, std::vector<Record>& out, uint64_t& corrupt) {
  out.clear();
  while (from.seq < end_.seq) {
    // The segment of `from`; past the end of one (or in one that was dropped), the next.
    Segment* s = find(from.segment);
    if (!s || from.offset >= s->size || from.seq >= s->last) {
      Segment* next = nullptr;
      for (auto& x : segs_) {
        if (s ? x->first > s->first : x->last > from.seq) {
          next = x.get();
          break;
        }
      }
      if (!next) return {};
      from = Position{next->first, next->first, 0};
      continue;
    }
    // One read: the records that fit in about maxBytes (a larger record is read whole).
    size_t want = size_t(std::min<uint64_t>(std::max<size_t>(maxBytes, 4096), s->size - from.offset));
    readBuf_.resize(want);
    if (!preadAll(s->fd, readBuf_.data(), want, from.offset))
      return common::Errorf("消息缓存: 读取 {} 失败, {}", s->path, errnoText(errno));
    if (want >= 4 && get32(readBuf_.data()) > want && get32(readBuf_.data()) <= kMaxRecord &&
        from.offset + get32(readBuf_.data()) <= s->size) {
      want = get32(readBuf_.data());
      readBuf_.resize(want);
      if (!preadAll(s->fd, readBuf_.data(), want, from.offset))
        return common::Errorf("消息缓存: 读取 {} 失败, {}", s->path, errnoText(errno));
    }
    size_t at = 0;
    bool bad = false;
    while (out.size() < maxRecords && from.seq < s->last && want - at >= kHeader) {
      const uint8_t* p = readBuf_.data() + at;
      if (get32(p) > want - at && at > 0) break;  // the next read takes it
      size_t got = validRecord(p, want - at);
      if (!got || get64(p + 8) != from.seq) {
        bad = true;
        break;
      }
      Record r;
      r.seq = from.seq;
      r.timeMs = int64_t(get64(p + 16));
      size_t nt = get16(p + 24), q = kHeader;
      r.topic.reserve(nt);
      for (size_t k = 0; k < nt; ++k) {
        size_t tl = q + 2 <= got ? get16(p + q) : got;
        if (q + 2 + tl > got) {
          bad = true;
          break;
        }
        r.topic.emplace_back(reinterpret_cast<const char*>(p + q + 2), tl);
        q += 2 + tl;
      }
      if (bad) break;
      r.payload = std::span<const uint8_t>(p + q, got - q);
      at += got;
      from = Position{from.seq + 1, s->first, from.offset + got};
      r.next = from;
      out.push_back(std::move(r));
    }
    if (!bad) {
      if (!out.empty()) return {};
      if (want - at < kHeader && from.offset + at >= s->size) continue;  // nothing more here
      bad = true;
    }
    // A record that fails its checksum: the rest of its segment cannot be trusted.
    uint64_t lost = s->last > from.seq ? s->last - from.seq : 0;
    logger::Warnf("消息缓存: 文件={},偏移={}. 记录校验失败, 跳过该文件其余{}条记录", s->path, from.offset, lost);
    corrupt += lost;
    if (s == segs_.back().get()) {
      // The open segment: cut it there; new records follow the last good one.
      if (::ftruncate(s->fd, off_t(from.offset)) == 0) {
        s->size = from.offset;
        s->last = from.seq;
        end_ = from;
      }
      return {};
    }
    Position skip{s->last, s->first, s->size};
    if (!out.empty()) {
      out.back().next = skip;
      return {};
    }
    from = skip;
  }
  return {};
}

void Store::Ack(Position p) {
  if (p.seq <= acked_.seq) return;
  acked_ = p;
  cursorDirty_ = true;
}

uint64_t Store::DropOlderThan(int64_t cutoffMs) {
  uint64_t lost = 0;
  while (segs_.size() >= 2 && segs_.front()->sealed && segs_.front()->lastTimeMs < cutoffMs)
    lost += dropOldestSegment();
  return lost;
}

void Store::deleteAcked() {
  while (segs_.size() >= 2 && segs_.front()->last <= acked_.seq) {
    ::unlink(segs_.front()->path.c_str());
    segs_.erase(segs_.begin());
  }
}

void Store::writeCursor() {
  std::string slot;
  ++cursorGen_;
  put64(slot, cursorGen_);
  put64(slot, acked_.seq);
  put64(slot, acked_.segment);
  put64(slot, acked_.offset);
  put32(slot, crcOf(reinterpret_cast<const uint8_t*>(slot.data()), 32));
  slot.resize(kSlot, '\0');
  ssize_t w = ::pwrite(cursorFd_, slot.data(), slot.size(), off_t((cursorGen_ % 2) * kSlot));
  (void)w;  // a lost cursor write costs duplicates after a restart, nothing else
}

void Store::Flush(std::unique_lock<std::mutex>* lk, bool syncData) {
  int data = -1, cursor = -1;
  if (syncData && dataDirty_ && !segs_.empty()) {
    data = ::dup(segs_.back()->fd);
    dataDirty_ = false;
  }
  if (cursorDirty_) {
    writeCursor();
    cursorDirty_ = false;
    cursorSynced_ = false;
    deleteAcked();
  }
  if (syncData && !cursorSynced_ && opts_.sync != Sync::None) {
    cursor = ::dup(cursorFd_);
    cursorSynced_ = true;
  }
  if (data < 0 && cursor < 0) return;
  if (lk) lk->unlock();
  if (data >= 0) ::fdatasync(data), ::close(data);
  if (cursor >= 0) ::fdatasync(cursor), ::close(cursor);
  if (lk) lk->lock();
}

Stats Store::GetStats() {
  Stats st;
  st.points = end_.seq > acked_.seq ? end_.seq - acked_.seq : 0;
  for (const auto& s : segs_) {
    if (s->last <= acked_.seq) continue;
    st.bytes += s->size - (s->first == acked_.segment ? std::min(acked_.offset, s->size) : 0);
  }
  if (st.points) {
    if (Segment* s = find(acked_.segment)) {
      uint8_t h[kHeader];
      if (preadAll(s->fd, h, kHeader, acked_.offset)) st.oldestMs = int64_t(get64(h + 16));
    }
  }
  return st;
}

}  // namespace buffer
