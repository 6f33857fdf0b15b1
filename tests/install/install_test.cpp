// The installed driver outside the build tree: `cmake --install` into a temporary prefix that is
// then moved, and the Debian package unpacked with dpkg-deb. Each tree's wsdriver runs in a
// private mount namespace in which the source tree, the build tree and the engine library's
// source folder are empty, so a path into any of them would fail; it must start, take a start
// request from the tree's wsdriver-sim, publish a device's point to a real mosquitto and stop
// with status 0.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/mosquitto.h"
#include "support/mqtt_subscriber.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Process;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool inCI() { return env("CI") == "true"; }

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

fs::path makeTempDir(const char* tag) {
  std::string tmpl = std::string("/tmp/wsdriver-") + tag + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

struct Ran {
  int status = -1;
  std::string output;
};

// Runs a program (a bare name is looked up on PATH) to its end.
Ran run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 300s,
        const std::vector<std::string>& extraEnv = {}) {
  if (argv[0].find('/') == std::string::npos) argv.insert(argv.begin(), "/usr/bin/env");
  Process p;
  Ran r;
  if (!p.Start(argv, extraEnv)) {
    r.output = "cannot start " + argv[0];
    return r;
  }
  r.status = p.Wait(timeout);
  if (r.status == -1) p.Signal(SIGKILL);
  p.Wait(10s);
  r.output = p.Output();
  return r;
}

bool onPath(const std::string& tool) { return run({"/bin/sh", "-c", "command -v " + tool}).status == 0; }

// The folders a program must not reach: the source tree, the build tree and where the engine
// library was unpacked (the source tree's .deps may be a link to another checkout's).
std::vector<std::string> buildFolders() {
  std::vector<std::string> dirs;
  std::error_code ec;
  for (const fs::path& p :
       {fs::path(env("WSDRIVER_ROOT")), fs::path(env("WSDRIVER_BUILD")), fs::path(env("WSDRIVER_ROOT")) / ".deps"}) {
    auto real = fs::canonical(p, ec);
    if (!ec) dirs.push_back(real.string());
  }
  // Inner folders first: once an outer one is covered, an inner one cannot be mounted on.
  std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

// LSAN_OPTIONS of the sanitizer builds name a suppressions file in the source tree, which the
// hidden programs cannot read: they get a copy outside it.
std::string lsanOptions() {
  static const std::string options = [] {
    std::string o = env("LSAN_OPTIONS");
    std::smatch m;
    if (!std::regex_search(o, m, std::regex("suppressions=([^:]+)"))) return o;
    static struct Copy {
      fs::path path = fs::temp_directory_path() / ("wsdriver-lsan-" + std::to_string(::getpid()) + ".supp");
      ~Copy() {
        std::error_code ec;
        fs::remove(path, ec);
      }
    } copy;
    std::error_code ec;
    fs::copy_file(m[1].str(), copy.path, fs::copy_options::overwrite_existing, ec);
    return m.prefix().str() + "suppressions=" + copy.path.string() + m.suffix().str();
  }();
  return options;
}

// `argv` run with empty read-only file systems over the build folders, from the root folder, with
// the environment variables `envs` added (passed as arguments: the shell drops variables whose
// names have dots).
std::vector<std::string> hidden(const std::vector<std::string>& argv, const std::vector<std::string>& envs = {}) {
  // Root gets a mount namespace of its own; another user needs a user namespace for it.
  std::vector<std::string> cmd = {
      "/usr/bin/unshare",
      ::geteuid() == 0 ? "-m" : "-rm",
      "--",
      "/bin/sh",
      "-c",
      "while [ \"$1\" != -- ]; do mount -t tmpfs -o ro none \"$1\" || exit 97; shift; done; shift; "
      "cd / && exec \"$@\"",
      "sh"};
  for (const auto& d : buildFolders()) cmd.push_back(d);
  cmd.push_back("--");
  cmd.push_back("/usr/bin/env");
  if (!env("LSAN_OPTIONS").empty()) cmd.push_back("LSAN_OPTIONS=" + lsanOptions());
  cmd.insert(cmd.end(), envs.begin(), envs.end());
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

// Whether this machine can hide the build folders (it needs mount namespaces).
// Also checks that the hiding works: no file of the build and source trees is visible.
testing::AssertionResult canHide() {
  std::string probe = "for d in \"$@\"; do [ -z \"$(ls -A \"$d\")\" ] || exit 1; done";
  std::vector<std::string> argv = {"/bin/sh", "-c", probe, "sh"};
  for (const auto& d : buildFolders()) argv.push_back(d);
  auto r = run(hidden(argv), 30s);
  if (r.status != 0) return testing::AssertionFailure() << "status " << r.status << ": " << r.output;
  return testing::AssertionSuccess();
}

#define REQUIRE_HIDING()                                                     \
  do {                                                                       \
    auto can = canHide();                                                    \
    if (!can) {                                                              \
      if (inCI()) FAIL() << "cannot hide the build tree: " << can.message(); \
      GTEST_SKIP() << "cannot hide the build tree: " << can.message();       \
    }                                                                        \
  } while (0)

// A service manager's notification socket, as systemd gives a Type=notify service: a datagram
// socket whose path goes into NOTIFY_SOCKET.
class FakeNotifySocket {
 public:
  explicit FakeNotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FakeNotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  const fs::path& Path() const { return path_; }
  // Every message that arrived so far, then those arriving within `wait`.
  std::vector<std::string> Drain(std::chrono::milliseconds wait) {
    std::vector<std::string> out;
    timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(wait).count())};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) >= 0;) out.emplace_back(buf, size_t(n));
    return out;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& m : v) s += "[" + m + "]\n";
  return s;
}

// `wsdriver --help` of the tree, then the whole road with the tree's wsdriver-sim and wsdriver
// (with the tree's example instance configuration) and the build's device server, until a point
// reaches the broker; then SIGTERM and exit status 0. With `notify`, the driver runs as a Type=notify
// unit does and tells READY, its STATUS lines and STOPPING, in that order.
void runTree(const fs::path& binDir, const fs::path& instanceConfig, bool notify = false) {
  auto help = run(hidden({(binDir / "wsdriver").string(), "--help"}), 60s);
  EXPECT_EQ(help.status, 0) << help.output;
  EXPECT_NE(help.output.find("--config"), std::string::npos) << help.output;

  // The packages folder can be named by the environment.
  auto moved = run(hidden({(binDir / "wsdriver").string(), "--config", instanceConfig.string()},
                          {"WSDRIVER_SCRIPT_PACKAGES=/nonexistent/packages", "METRICS.LISTEN=off", "MQ.BUFFER.DIR="}),
                   60s);
  EXPECT_EQ(moved.status, 1) << moved.output;
  EXPECT_NE(moved.output.find("read /nonexistent/packages/bcd.js err,open /nonexistent/packages/bcd.js"),
            std::string::npos)
      << moved.output;

  const fs::path buildBin = env("WSDRIVER_BIN");
  const fs::path tmp = makeTempDir("installed");
  ASSERT_FALSE(tmp.empty());
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{tmp};

  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Process devices;
  ASSERT_TRUE(devices.Start({(buildBin / "wsdriver-devices").string(), "--devices", "1", "--interval-ms", "200"}));
  auto listening = devices.WaitFor("listening on", 30s);
  ASSERT_TRUE(listening) << devices.Output();
  std::string devicePort = listening->substr(listening->rfind(':') + 1);

  std::string instance = readFile(fs::path(env("WSDRIVER_ROOT")) / "examples/demo/instance.json");
  instance = std::regex_replace(instance, std::regex("DEVICE_PORT"), devicePort);
  std::ofstream(tmp / "instance.json") << instance;

  testsupport::MQTTSubscriber sub("tcp://127.0.0.1:" + std::to_string(broker.Port()));
  ASSERT_TRUE(sub.Subscribe("data/#"));

  Process sim;
  ASSERT_TRUE(sim.Start(hidden(
      {(binDir / "wsdriver-sim").string(), "--listen", "127.0.0.1:0", "--start", (tmp / "instance.json").string()})));
  auto simListening = sim.WaitFor("\"listening\"", 30s);
  ASSERT_TRUE(simListening) << sim.Output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*simListening, m, std::regex(R"(:(\d+)\")")));
  std::string simPort = m[1];

  FakeNotifySocket notifySocket(tmp / "notify");
  std::vector<std::string> driverEnv = {"DRIVERGRPC.HOST=127.0.0.1", "DRIVERGRPC.PORT=" + simPort,
                                        "DRIVERGRPC.WAITTIME=1s", "MQ.MQTT.HOST=127.0.0.1",
                                        "MQ.MQTT.PORT=" + std::to_string(broker.Port()), "METRICS.LISTEN=off",
                                        // The example's buffer, in a folder of the test's own.
                                        "MQ.BUFFER.DIR=" + (tmp / "buffer").string()};
  if (notify) {
    ASSERT_TRUE(notifySocket.Ok()) << std::strerror(errno);
    driverEnv.push_back("NOTIFY_SOCKET=" + notifySocket.Path().string());
  }
  Process driver;
  ASSERT_TRUE(driver.Start(hidden({(binDir / "wsdriver").string(), "--config", instanceConfig.string()}, driverEnv)));
  EXPECT_TRUE(sim.WaitFor("\"code\":200", 60s)) << sim.Output() << driver.Output();
  std::optional<testsupport::MQTTSubscriber::Message> point;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !point && std::chrono::steady_clock::now() < deadline;) {
    point = sub.Next(500ms);
  }
  ASSERT_TRUE(point) << driver.Output() << sim.Output();
  EXPECT_EQ(point->topic, "data/default/sensors/d1");
  EXPECT_NE(point->payload.find(R"("id":"d1")"), std::string::npos) << point->payload;

  std::vector<std::string> told;
  if (notify) {
    // READY first, with the status of a driver that has no start yet; then, as the start request is
    // served and the device connects, a STATUS that says ready with the table.
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      for (auto& m : notifySocket.Drain(200ms)) told.push_back(std::move(m));
      if (!told.empty() && told.back() == "STATUS=ready; tables: 1, connected: 1") break;
    }
    ASSERT_FALSE(told.empty()) << driver.Output();
    EXPECT_EQ(told.front().rfind("READY=1\nSTATUS=", 0), 0u) << joined(told);
    EXPECT_EQ(told.back(), "STATUS=ready; tables: 1, connected: 1") << joined(told);
    for (size_t i = 1; i < told.size(); ++i) EXPECT_EQ(told[i].rfind("STATUS=", 0), 0u) << joined(told);
  }

  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(60s), 0) << driver.Output();
  if (notify) {
    // The stop is told once, last.
    std::vector<std::string> after = notifySocket.Drain(100ms);
    ASSERT_FALSE(after.empty()) << joined(told);
    EXPECT_EQ(after.back(), "STOPPING=1\nSTATUS=stopping") << joined(after);
    for (size_t i = 0; i + 1 < after.size(); ++i) EXPECT_EQ(after[i].rfind("STATUS=", 0), 0u) << joined(after);
  }
  sim.Signal(SIGTERM);
  devices.Signal(SIGTERM);
}

}  // namespace

TEST(Install, MovedPrefixRunsWithoutTheBuildTree) {
  REQUIRE_HIDING();
  const fs::path tmp = makeTempDir("prefix");
  ASSERT_FALSE(tmp.empty());
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{tmp};

  auto inst = run({env("CMAKE"), "--install", env("WSDRIVER_BUILD"), "--prefix", (tmp / "first").string()});
  ASSERT_EQ(inst.status, 0) << inst.output;
  // The unit names the prefix it was installed to.
  std::string unit = readFile(tmp / "first/lib/systemd/system/wsdriver@.service");
  EXPECT_NE(unit.find("ExecStart=" + (tmp / "first/bin/wsdriver").string() + " --config " +
                      (tmp / "first/etc/wsdriver").string() + "/%i/"),
            std::string::npos)
      << unit;

  fs::rename(tmp / "first", tmp / "moved");
  const fs::path prefix = tmp / "moved";
  runTree(prefix / "bin", prefix / "etc/wsdriver/example");

  // A second install keeps an edited configuration.
  std::ofstream(prefix / "etc/wsdriver/config.yaml") << "serviceId: edited\n";
  inst = run({env("CMAKE"), "--install", env("WSDRIVER_BUILD"), "--prefix", prefix.string()});
  ASSERT_EQ(inst.status, 0) << inst.output;
  EXPECT_EQ(readFile(prefix / "etc/wsdriver/config.yaml"), "serviceId: edited\n");
}

// The Debian package, made once by cpack from the build tree into a temporary folder.
class Package : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = makeTempDir("package");
    auto made =
        run({env("CPACK"), "-G", "DEB", "--config", env("WSDRIVER_BUILD") + "/CPackConfig.cmake", "-B", dir_.string()},
            540s);
    makeOutput_ = made.output;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".deb") deb_ = e.path();
    }
    if (made.status != 0) deb_.clear();
    if (!deb_.empty()) {
      auto x = run({"dpkg-deb", "-x", deb_.string(), (dir_ / "root").string()});
      auto e = run({"dpkg-deb", "-e", deb_.string(), (dir_ / "DEBIAN").string()});
      if (x.status != 0 || e.status != 0) deb_.clear();
      makeOutput_ += x.output + e.output;
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void SetUp() override { ASSERT_FALSE(deb_.empty()) << makeOutput_; }

  static fs::path dir_, deb_;
  static std::string makeOutput_;
};
fs::path Package::dir_, Package::deb_;
std::string Package::makeOutput_;

TEST_F(Package, NameDependsAndConffiles) {
  EXPECT_EQ(deb_.filename().string(), "wsdriver_" + env("WSDRIVER_VERSION") + "_amd64.deb");
  std::string control = readFile(dir_ / "DEBIAN/control");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(control, m, std::regex("\nDepends: ([^\n]*)"))) << control;
  std::string depends = m[1];
  // Computed from what the binaries and the private engine library link.
  for (const char* lib : {"libgrpc++", "libprotobuf", "librabbitmq", "librdkafka", "libyaml-cpp", "libgmp", "libssl3",
                          "libicu", "libuv1", "adduser"}) {
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " missing from " << depends;
  }
  // The engine library is inside; Debian's engine package conflicts with other Node.js installs.
  EXPECT_EQ(depends.find("libnode"), std::string::npos) << depends;
  EXPECT_EQ(depends.find("nodejs"), std::string::npos) << depends;
  EXPECT_TRUE(fs::exists(dir_ / "root/usr/lib/wsdriver/libnode.so.108"));

  EXPECT_EQ(readFile(dir_ / "DEBIAN/conffiles"), "/etc/wsdriver/config.yaml\n/etc/wsdriver/example/config.yaml\n");
  std::string unit = readFile(dir_ / "root/lib/systemd/system/wsdriver@.service");
  EXPECT_NE(unit.find("ExecStart=/usr/bin/wsdriver --config /etc/wsdriver/%i/\n"), std::string::npos) << unit;
}

// The user's documentation is installed, and every place below /usr/share/doc that the man pages
// and the tools' help name is in the package.
TEST_F(Package, DocumentationIsWhereTheManPagesPoint) {
  const fs::path doc = dir_ / "root/usr/share/doc/wsdriver";
  for (const char* f : {"README.md", "docs/operations.md", "docs/readiness.md", "docs/scripts.md",
                        "docs/performance.md", "docs/reliability.md", "examples/modbus/README.md",
                        "examples/modbus/instance.json", "examples/demo/instance.json", "copyright"}) {
    EXPECT_TRUE(fs::is_regular_file(doc / f)) << f;
  }
  // The README's links between the installed files hold.
  const std::string readme = readFile(doc / "README.md");
  const std::regex link(R"(\]\(([^)#:]+)(#[^)]*)?\))");
  int links = 0;
  for (std::sregex_iterator it(readme.begin(), readme.end(), link), end; it != end; ++it, ++links) {
    EXPECT_TRUE(fs::exists(doc / (*it)[1].str())) << "README links to " << (*it)[1];
  }
  EXPECT_GE(links, 5);

  std::string texts;
  for (const char* m : {"wsdriver", "wsdriver-script", "wsdriver-sim"}) {
    auto page = run(
        {"/bin/sh", "-c", std::string("gzip -dc ") + (dir_ / "root/usr/share/man/man1").string() + "/" + m + ".1.gz"});
    ASSERT_EQ(page.status, 0) << page.output;
    EXPECT_NE(page.output.find("/usr/share/doc/wsdriver/"), std::string::npos) << m;
    EXPECT_EQ(page.output.find("README's"), std::string::npos) << m;
    texts += page.output;
  }
  for (const char* tool : {"wsdriver-script", "wsdriver-sim"}) {
    texts += run({(dir_ / "root/usr/bin" / tool).string(), "--help"}, 60s).output;
  }
  const std::regex named(R"(/usr/share/doc/wsdriver/[A-Za-z0-9_./-]*[A-Za-z0-9_/])");
  int names = 0;
  for (std::sregex_iterator it(texts.begin(), texts.end(), named), end; it != end; ++it, ++names) {
    EXPECT_TRUE(fs::exists(dir_ / ("root" + it->str()))) << it->str() << " is named but not installed";
  }
  EXPECT_GE(names, 6);
}

TEST_F(Package, UnpackedRunsWithoutTheBuildTree) {
  REQUIRE_HIDING();
  runTree(dir_ / "root/usr/bin", dir_ / "root/etc/wsdriver/example", /*notify=*/true);
}

TEST_F(Package, LintianFindsNoErrors) {
  if (!onPath("lintian")) {
    if (inCI()) FAIL() << "lintian is not installed (scripts/setup installs it)";
    GTEST_SKIP() << "lintian is not installed";
  }
  auto r = run({"lintian", "--fail-on", "error", deb_.string()}, 540s);
  EXPECT_EQ(r.status, 0) << r.output;
  std::cout << r.output;
}

TEST_F(Package, UnitVerifies) {
  if (!onPath("systemd-analyze")) {
    if (inCI()) FAIL() << "systemd-analyze is not installed (scripts/setup installs systemd)";
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  // An instance of the template, run from where the package was unpacked (the man page it names is
  // not installed here).
  std::string unit = readFile(dir_ / "root/lib/systemd/system/wsdriver@.service");
  unit = std::regex_replace(unit, std::regex("/usr/bin/wsdriver"), (dir_ / "root/usr/bin/wsdriver").string());
  fs::create_directories(dir_ / "units");
  std::ofstream(dir_ / "units/wsdriver@example.service") << unit;
  auto r = run({"systemd-analyze", "verify", "--man=no", (dir_ / "units/wsdriver@example.service").string()}, 120s);
  EXPECT_EQ(r.status, 0) << r.output;
  // Unknown or misspelt settings are only warned about.
  EXPECT_EQ(r.output.find("wsdriver@"), std::string::npos) << r.output;
}
