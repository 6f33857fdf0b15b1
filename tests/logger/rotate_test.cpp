/*
 * Drives RotatingFile in temporary directories and judges it by the files it leaves: their names,
 * contents and permissions. Where backup names matter, the time comes from a ManualClock, so they
 * are known beforehand. Tests wait with WaitIdleForTest before they list a directory, since work
 * on backups may go on after a write returns. The last test reaches the same file output through a
 * logger.
 */
#include "logger/rotate.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// gzread hands back data without a gzip header unchanged, so the result speaks for the contents
// only; the .gz names are checked through listDir.
std::string gunzip(const fs::path& p) {
  gzFile g = gzopen(p.c_str(), "rb");
  if (g == nullptr) return "<not gzip>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(g, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(g);
  return out;
}

// A directory iterator has no fixed order. Sorting allows comparison with literal lists and puts
// backups oldest first, because their times have a fixed width; the live file follows, as a hyphen
// sorts before a dot.
std::vector<std::string> listDir(const fs::path& d) {
  std::vector<std::string> v;
  for (auto& e : fs::directory_iterator(d)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/rotXXXXXX";
    path = mkdtemp(t);
  }
  // Tests declare the directory ahead of the writer, so it is destroyed after it and removed last.
  ~TempDir() { fs::remove_all(path); }
};

// A clock the test moves by hand.
struct ManualClock {
  system_clock::time_point t = sys_days{2024y / 1 / 2} + 8h + 30min + 5s + 123ms;
  // The function reads t through this at each call, so moving t acts on a running writer. The
  // clock must outlive that writer.
  logger::RotatingFile::Clock fn() {
    return [this] { return t; };
  }
};

// The time goes between the stem and the extension, in UTC and with hyphens for colons. Without an
// extension the name ends with it: 123 ms plus 7 ms gives .130, zero included.
TEST(Rotate, BackupName) {
  auto t = sys_days{2024y / 1 / 2} + 8h + 30min + 5s + 123ms;
  EXPECT_EQ(logger::RotatingFile::BackupName("/var/log/driver.log", t), "/var/log/driver-2024-01-02T08-30-05.123.log");
  EXPECT_EQ(logger::RotatingFile::BackupName("driver.log", t), "driver-2024-01-02T08-30-05.123.log");
  EXPECT_EQ(logger::RotatingFile::BackupName("logs/driver", t + 7ms), "logs/driver-2024-01-02T08-30-05.130");
}

TEST(Rotate, SizeRotationWithGzipAndNewFileMode) {
  TempDir d;
  ManualClock clk;
  fs::path file = d.path / "a" / "b" / "driver.log";  // missing directories are created
  // After the path come the size limit in bytes, the number of backups to keep and their age in
  // days, where 0 sets no limit for the last two, then compression and the clock.
  logger::RotatingFile w({file.string(), 20, 0, 0, true, clk.fn()});
  w.Write("0123456789\n");  // 11
  w.Write("abcdefgh\n");    // 20: still fits
  EXPECT_EQ(readFile(file), "0123456789\nabcdefgh\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  w.Write("next\n");  // would exceed: rotate first
  w.WaitIdleForTest();
  EXPECT_EQ(readFile(file), "next\n");
  auto names = listDir(file.parent_path());
  EXPECT_EQ(names, (std::vector<std::string>{"driver-2024-01-02T08-30-05.123.log.gz", "driver.log"}));
  EXPECT_EQ(gunzip(file.parent_path() / names[0]), "0123456789\nabcdefgh\n");
  ASSERT_EQ(stat((file.parent_path() / names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(w.LastErrorForTest(), "");
}

TEST(Rotate, NoCompressionKeepsPlainBackups) {
  TempDir d;
  ManualClock clk;
  fs::path file = d.path / "x.log";
  logger::RotatingFile w({file.string(), 10, 0, 0, false, clk.fn()});
  w.Write("aaaaaaaa\n");
  // A backup is named for the moment of rotation. The second write pushes the first record out one
  // second later, hence 06 in the name.
  clk.t += 1s;
  w.Write("bbbbbbbb\n");
  w.WaitIdleForTest();
  EXPECT_EQ(listDir(d.path), (std::vector<std::string>{"x-2024-01-02T08-30-06.123.log", "x.log"}));
}

TEST(Rotate, CountRetention) {
  TempDir d;
  ManualClock clk;
  fs::path file = d.path / "driver.log";
  logger::RotatingFile w({file.string(), 10, 2, 0, true, clk.fn()});
  // Each 10-byte record fills the file, so the second to fifth writes rotate, at seconds 06 to 09.
  // Of those four backups the newest two stay, holding c and d, while e is in the live file.
  for (int i = 0; i < 5; ++i) {
    w.Write(std::string(9, char('a' + i)) + "\n");
    clk.t += 1s;
    w.WaitIdleForTest();
  }
  w.WaitIdleForTest();
  auto names = listDir(d.path);
  EXPECT_EQ(names, (std::vector<std::string>{"driver-2024-01-02T08-30-08.123.log.gz",
                                             "driver-2024-01-02T08-30-09.123.log.gz", "driver.log"}));
  EXPECT_EQ(gunzip(d.path / names[0]), "ccccccccc\n");
  EXPECT_EQ(gunzip(d.path / names[1]), "ddddddddd\n");
  EXPECT_EQ(readFile(file), "eeeeeeeee\n");
}

TEST(Rotate, AgeRetention) {
  TempDir d;
  ManualClock clk;
  fs::path file = d.path / "driver.log";
  // An old backup from ten days ago and one from yesterday.
  std::ofstream(logger::RotatingFile::BackupName(file.string(), clk.t - 240h)) << "old\n";
  std::ofstream(logger::RotatingFile::BackupName(file.string(), clk.t - 24h)) << "recent\n";
  std::ofstream(d.path / "unrelated.txt") << "keep\n";
  // Three days and no count limit: the ten-day-old backup goes, and yesterday's stays and is
  // compressed although this writer did not make it. unrelated.txt does not fit the naming and is
  // left alone.
  logger::RotatingFile w({file.string(), 100, 0, 3, true, clk.fn()});
  w.Write("x\n");
  // Forces a rotation although 2 bytes are far below the limit of 100.
  w.Rotate();
  w.WaitIdleForTest();
  auto names = listDir(d.path);
  EXPECT_EQ(names, (std::vector<std::string>{"driver-2024-01-01T08-30-05.123.log.gz",
                                             "driver-2024-01-02T08-30-05.123.log.gz", "driver.log", "unrelated.txt"}));
  EXPECT_EQ(gunzip(d.path / names[0]), "recent\n");
}

TEST(Rotate, FirstWriteAppendsOrRotates) {
  TempDir d;
  ManualClock clk;
  fs::path file = d.path / "driver.log";
  std::ofstream(file) << "existing\n";  // 9 bytes
  // Group read makes this mode differ from the 0600 of a brand-new file, so the check below can
  // tell the two apart.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  {
    logger::RotatingFile w({file.string(), 20, 0, 0, true, clk.fn()});
    w.Write("fits\n");  // 14 <= 20: append
  }
  EXPECT_EQ(readFile(file), "existing\nfits\n");
  {
    // A second writer counts the 14 bytes it finds on disk instead of starting from zero.
    logger::RotatingFile w({file.string(), 20, 0, 0, true, clk.fn()});
    w.Write("does not fit\n");  // 14 + 13 > 20: rotate that file first
    w.WaitIdleForTest();
  }
  EXPECT_EQ(readFile(file), "does not fit\n");
  // The new file replaces a rotated one: it keeps that file's permissions.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto names = listDir(d.path);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(gunzip(d.path / names[0]), "existing\nfits\n");
}

// The clock stands still, so three rotations ask for the same backup name. Four files, three
// backups and the live one, show that none replaced another.
TEST(Rotate, SameMillisecondRotationsKeepEveryBackup) {
  TempDir d;
  ManualClock clk;
  fs::path file = d.path / "driver.log";
  logger::RotatingFile w({file.string(), 4, 0, 0, false, clk.fn()});
  for (int i = 0; i < 4; ++i) w.Write("abc\n");
  w.WaitIdleForTest();
  EXPECT_EQ(listDir(d.path).size(), 4u);
}

// 9 bytes cannot fit a limit of 4 even in an empty file. The record is dropped, an error is kept,
// and the next write works as usual.
TEST(Rotate, OversizedRecordIsLost) {
  TempDir d;
  fs::path file = d.path / "driver.log";
  logger::RotatingFile w({file.string(), 4, 0, 0, true, {}});
  w.Write("too long\n");
  EXPECT_NE(w.LastErrorForTest(), "");
  w.Write("ok\n");
  EXPECT_EQ(readFile(file), "ok\n");
}

TEST(Rotate, LoggerWritesToRotatingFile) {
  TempDir d;
  logger::Config c;
  c.Level = logger::kInfoLevel;
  c.Format = "json";
  c.Output = "file";
  c.OutputFile = (d.path / "logs" / "driver.log").string();
  auto l = logger::NewLogger(c);
  // The file is read while the logger is still open, so the record must be there once this call
  // returns.
  l.Infof("to file");
  auto text = readFile(c.OutputFile);
  EXPECT_NE(text.find(R"("msg":"to file")"), std::string::npos) << text;
}

}  // namespace
