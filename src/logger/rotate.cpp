// The rotating log file writer.
#include "logger/rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/core.h>

namespace logger {

namespace {

using SysClock = std::chrono::system_clock;
constexpr char kBackupLayout[] = "%04d-%02d-%02dT%02d-%02d-%02d.%03d";

struct NameParts {
  std::string dir;     // directory ("." when none)
  std::string prefix;  // base name without extension, then "-"
  std::string ext;     // extension including its dot, or empty
};

NameParts split(const std::string& filename) {
  NameParts p;
  size_t slash = filename.rfind('/');
  std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
  p.dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : filename.substr(0, slash));
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) {
    p.prefix = base + "-";
  } else {
    p.prefix = base.substr(0, dot) + "-";
    p.ext = base.substr(dot);
  }
  return p;
}

std::string formatUTC(SysClock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t s = static_cast<time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --s;
  }
  struct tm tm;
  gmtime_r(&s, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, kBackupLayout, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec, frac);
  return buf;
}

bool parseUTC(std::string_view s, SysClock::time_point& out) {
  if (s.size() != 23) return false;
  struct tm tm {};
  int ms = 0;
  std::string str(s);
  if (std::sscanf(str.c_str(), kBackupLayout, &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
                  &ms) != 7)
    return false;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  time_t t = timegm(&tm);
  out = SysClock::from_time_t(t) + std::chrono::milliseconds(ms);
  return true;
}

bool mkdirAll(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return true;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0 && !mkdirAll(dir.substr(0, slash))) return false;
  return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Compresses src into src.gz with src's mode and owner, then removes src.
bool compressFile(const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return false;
  }
  std::string dst = src + ".gz";
  int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return false;
  }
  (void)::fchown(out, st.st_uid, st.st_gid);
  (void)::fchmod(out, st.st_mode & 07777);
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return false;
  }
  bool ok = true;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  if (gzclose(gz) != Z_OK) ok = false;
  ::close(in);
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  ::unlink(src.c_str());
  return true;
}

}  // namespace

RotatingFile::RotatingFile(Options o) : o_(std::move(o)) {
  if (o_.MaxSize <= 0) o_.MaxSize = 100LL * 1024 * 1024;
  mill_ = std::thread([this] { millLoop(); });
}

RotatingFile::~RotatingFile() {
  {
    std::lock_guard lk(millMu_);
    millStop_ = true;
  }
  millCv_.notify_all();
  if (mill_.joinable()) mill_.join();
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
}

SysClock::time_point RotatingFile::now() const { return o_.Now ? o_.Now() : SysClock::now(); }

std::string RotatingFile::BackupName(const std::string& filename, SysClock::time_point t) {
  NameParts p = split(filename);
  std::string dir = filename.rfind('/') == std::string::npos ? std::string() : p.dir + (p.dir == "/" ? "" : "/");
  return dir + p.prefix + formatUTC(t) + p.ext;
}

std::string RotatingFile::LastErrorForTest() const {
  std::lock_guard lk(mu_);
  return err_;
}

void RotatingFile::Write(std::string_view rec) {
  std::lock_guard lk(mu_);
  auto len = static_cast<int64_t>(rec.size());
  if (len > o_.MaxSize) {
    err_ = fmt::format("write length {} exceeds maximum file size {}", len, o_.MaxSize);
    return;
  }
  if (fd_ < 0 && !openExistingOrNew(rec.size())) return;
  if (size_ + len > o_.MaxSize && !rotateLocked()) return;
  const char* p = rec.data();
  size_t n = rec.size();
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err_ = fmt::format("write {}: {}", o_.Filename, std::strerror(errno));
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
    size_ += w;
  }
}

void RotatingFile::Rotate() {
  std::lock_guard lk(mu_);
  rotateLocked();
}

bool RotatingFile::openExistingOrNew(size_t writeLen) {
  {
    std::lock_guard lk(millMu_);
    millPending_ = true;
  }
  millCv_.notify_all();
  struct stat st;
  if (::stat(o_.Filename.c_str(), &st) != 0) return openNew();
  if (st.st_size + static_cast<int64_t>(writeLen) > o_.MaxSize) return rotateLocked();
  int fd = ::open(o_.Filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();  // cannot append: start a fresh file
  fd_ = fd;
  size_ = st.st_size;
  return true;
}

bool RotatingFile::openNew() {
  NameParts p = split(o_.Filename);
  if (!mkdirAll(p.dir)) {
    err_ = fmt::format("can't make directories for new logfile: {}", std::strerror(errno));
    return false;
  }
  mode_t mode = 0600;
  struct stat st;
  bool had = ::stat(o_.Filename.c_str(), &st) == 0;
  if (had) {
    mode = st.st_mode & 07777;
    auto t = now();
    std::string backup = BackupName(o_.Filename, t);
    // Two rotations within one millisecond must not overwrite each other's backup.
    for (int i = 0; i < 1000 && (exists(backup) || exists(backup + ".gz")); ++i) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(o_.Filename, t);
    }
    if (::rename(o_.Filename.c_str(), backup.c_str()) != 0) {
      err_ = fmt::format("can't rename log file: {}", std::strerror(errno));
      return false;
    }
  }
  int fd = ::open(o_.Filename.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    err_ = fmt::format("can't open new logfile: {}", std::strerror(errno));
    return false;
  }
  (void)::fchmod(fd, mode);
  if (had) (void)::fchown(fd, st.st_uid, st.st_gid);
  fd_ = fd;
  size_ = 0;
  return true;
}

bool RotatingFile::rotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  bool ok = openNew();
  {
    std::lock_guard lk(millMu_);
    millPending_ = true;
  }
  millCv_.notify_all();
  return ok;
}

void RotatingFile::WaitIdleForTest() {
  std::unique_lock lk(millMu_);
  millCv_.wait(lk, [&] { return !millPending_ && !millBusy_; });
}

void RotatingFile::millLoop() {
  std::unique_lock lk(millMu_);
  for (;;) {
    millCv_.wait(lk, [&] { return millPending_ || millStop_; });
    if (millStop_ && !millPending_) return;
    millPending_ = false;
    millBusy_ = true;
    lk.unlock();
    try {
      millOnce();
    } catch (...) {
    }
    lk.lock();
    millBusy_ = false;
    millCv_.notify_all();
  }
}

void RotatingFile::millOnce() {
  NameParts p = split(o_.Filename);
  struct Backup {
    std::string name;
    SysClock::time_point t;
  };
  std::vector<Backup> files;
  DIR* d = ::opendir(p.dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() <= p.prefix.size() || n.substr(0, p.prefix.size()) != p.prefix) continue;
    std::string_view rest = n.substr(p.prefix.size());
    std::string gzExt = p.ext + ".gz";
    std::string_view stamp;
    if (rest.size() >= gzExt.size() && rest.substr(rest.size() - gzExt.size()) == gzExt) {
      stamp = rest.substr(0, rest.size() - gzExt.size());
    } else if (rest.size() >= p.ext.size() && rest.substr(rest.size() - p.ext.size()) == p.ext) {
      stamp = rest.substr(0, rest.size() - p.ext.size());
    } else {
      continue;
    }
    SysClock::time_point t;
    if (!parseUTC(stamp, t)) continue;
    files.push_back(Backup{std::string(n), t});
  }
  ::closedir(d);
  std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });

  auto path = [&](const std::string& n) { return p.dir + "/" + n; };
  auto stripGz = [](const std::string& n) {
    return n.size() > 3 && n.compare(n.size() - 3, 3, ".gz") == 0 ? n.substr(0, n.size() - 3) : n;
  };
  std::vector<Backup> keep;
  if (o_.MaxBackups > 0 && o_.MaxBackups < files.size()) {
    std::vector<std::string> preserved;
    for (const auto& f : files) {
      std::string base = stripGz(f.name);
      if (std::find(preserved.begin(), preserved.end(), base) == preserved.end()) preserved.push_back(base);
      if (preserved.size() > o_.MaxBackups)
        ::unlink(path(f.name).c_str());
      else
        keep.push_back(f);
    }
    files.swap(keep);
    keep.clear();
  }
  if (o_.MaxAgeDays > 0) {
    auto cutoff = now() - std::chrono::hours(24 * o_.MaxAgeDays);
    for (const auto& f : files) {
      if (f.t < cutoff)
        ::unlink(path(f.name).c_str());
      else
        keep.push_back(f);
    }
    files.swap(keep);
  }
  if (o_.Compress) {
    for (const auto& f : files) {
      if (f.name.size() > 3 && f.name.compare(f.name.size() - 3, 3, ".gz") == 0) continue;
      // A backup whose compressed twin exists already was half done: finish by removing it.
      if (exists(path(f.name) + ".gz")) {
        ::unlink(path(f.name).c_str());
        continue;
      }
      compressFile(path(f.name));
    }
  }
}

}  // namespace logger
