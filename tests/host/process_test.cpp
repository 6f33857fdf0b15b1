// Process-level tests: the built wsdriver binary with temporary configuration directories.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/mosquitto.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that cannot be opened gives an empty string, just as an empty file does, so callers can
// poll for output without a separate existence check.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string binary() {
  const char* d = std::getenv("WSDRIVER_BIN");
  return std::string(d ? d : "bin") + "/wsdriver";
}

// Declare it before the DriverRun that uses it: locals are destroyed in reverse order, so the
// child is killed and reaped before its working folder is removed.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char t[] = "/tmp/wsdproc-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
  // The name may contain folders, as in "etc/config.yaml"; an ofstream does not create them. The
  // temporary stream closes at the end of its statement, so the text is on disk before a run
  // starts.
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories((path / name).parent_path());
    std::ofstream(path / name) << text;
  }
};

// One run of the binary with a clean environment; standard output and error go to files.
class DriverRun {
 public:
  DriverRun(const TempDir& dir, std::vector<std::string> args, std::vector<std::string> env = {}) : dir_(dir) {
    std::vector<std::string> argv{binary()};
    for (auto& a : args) argv.push_back(a);
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("METRICS.LISTEN=off");  // a test's own setting, given earlier, wins
    env.push_back("HOME=" + dir.path.string());
    for (const char* k : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(k)) env.push_back(std::string(k) + "=" + v);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    out_ = dir.path / "stdout.txt";
    err_ = dir.path / "stderr.txt";
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string cwd = fs::current_path();
    fs::current_path(dir.path);  // relative --config directories are taken from here
    rc_ = posix_spawn(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data());
    fs::current_path(cwd);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~DriverRun() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return rc_ == 0; }
  // The exit status, or -1 on time-out, or 128+N for a signal.
  int wait(std::chrono::milliseconds limit = 30s) {
    if (status_ >= 0) return status_;
    auto until = std::chrono::steady_clock::now() + testsupport::Scaled(limit);
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + testsupport::Scaled(limit);
    while (std::chrono::steady_clock::now() < until) {
      if (out().find(text) != std::string::npos || err().find(text) != std::string::npos) return true;
      int st = 0;
      if (status_ < 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (status_ >= 0) return out().find(text) != std::string::npos || err().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }
  std::vector<std::string> errLines() const {
    std::vector<std::string> v;
    std::istringstream in(err());
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }

 private:
  const TempDir& dir_;
  fs::path out_, err_;
  pid_t pid_ = -1;
  int rc_ = -1;
  // Stays -1 until waitpid has collected the child; collected values are 0 or more, so the sign
  // tells the two states apart.
  int status_ = -1;
};

// Has the ids that start-up insists on. It ends with a newline so that tests can append further
// top-level sections directly.
const char* kGood = "serviceId: s1\ndriver:\n  id: d1\n  name: n1\n";

// "2024/01/02 15:04:05 " followed by `rest`.
::testing::AssertionResult plainLine(const std::string& line, const std::string& rest) {
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::smatch m;
  if (!std::regex_search(line, m, prefix)) return ::testing::AssertionFailure() << "no date prefix: " << line;
  // The matched prefix is 20 characters long, including its last space, so the body begins right
  // after it.
  std::string body = line.substr(m.length());
  // rfind with position 0 can match at the start alone, which makes this a prefix test: text after
  // the wanted part is allowed.
  if (body.rfind(rest, 0) != 0) return ::testing::AssertionFailure() << "line: " << line << "\nwant: " << rest;
  return ::testing::AssertionSuccess();
}

TEST(Process, HelpListsTheFourFlags) {
  TempDir d;
  DriverRun r(d, {"--help"});
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.wait(), 0);
  // The test leaves open which stream carries the help, so both are searched together.
  std::string text = r.err() + r.out();
  for (const char* s : {"--project", "项目id", "--serviceId", "服务id", "--groupId", "组id", "--config", "配置文件"})
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
}

// A flag that cannot be parsed: the flag parser's message, then the usage, status 2.
TEST(Process, MalformedFlagsGiveTheParsersMessageAndUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus", "x"}, "unknown flag: --bogus"},
      {{"--serviceId"}, "flag needs an argument: --serviceId"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    TempDir d;
    // The configuration is valid, so the failure has to come from the flags.
    d.write("etc/config.yaml", kGood);
    DriverRun r(d, args);
    ASSERT_TRUE(r.started());
    EXPECT_EQ(r.wait(), 2) << r.err();
    auto lines = r.errLines();
    ASSERT_GE(lines.size(), 2u) << r.err();
    // An exact comparison: unlike the lines checked by plainLine(), the parser's message carries
    // no date.
    EXPECT_EQ(lines[0], message);
    EXPECT_EQ(r.err().find("读取命令行参数错误"), std::string::npos) << r.err();
    EXPECT_NE(r.err().find("--serviceId string"), std::string::npos) << r.err();
    EXPECT_EQ(r.out(), "");
  }
}

// The expected lines show how far start-up got. When reading or decoding fails, the error is the
// first line; when an id or name is missing, the version line comes before it.
TEST(Process, BadInputEndsWithStatusOne) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> firstLines;  // expected plain stderr lines (prefix of each body), in order
  } cases[] = {
      {"no configuration file", {}, {}, {}, {"读取配置错误, Config File \"config\" Not Found"}},
      {"empty --config", {{"etc/config.yaml", kGood}}, {"--config="}, {}, {"读取配置错误, Config File"}},
      {"unparsable file", {{"etc/config.yaml", "serviceId: [oops\n"}}, {}, {}, {"读取配置错误, While parsing config"}},
      {"abc for a port",
       {{"etc/config.yaml", std::string(kGood) + "driverGrpc:\n  port: abc\n"}},
       {},
       {},
       {"配置解析错误:  1 error(s) decoding"}},
      {"abc for a duration",
       {{"conf/config", kGood}},
       {"--config", "conf"},
       {"MQ.TIMEOUT=abc"},
       {"配置解析错误:  1 error(s) decoding"}},
      {"no service id",
       {{"etc/config.yaml", "driver:\n  id: d1\n  name: n1\n"}},
       {},
       {},
       {"INFO 版本: v4.0.6 module=启动驱动", "服务id不能为空"}},
      {"no driver name (env for an unknown key)",
       {{"etc/config.yml", "serviceId: s1\n"}},
       {},
       {"DRIVER.NAME=x"},
       {"INFO 版本: v4.0.6 module=启动驱动", "驱动id或name不能为空"}},
      {"service id from the flag, driver id missing",
       {{"etc/config.yaml", "driver:\n  name: n\n"}},
       {"--serviceId", "s9"},
       {},
       {"INFO 版本: v4.0.6 module=启动驱动", "驱动id或name不能为空"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const auto& [n, t] : c.files) d.write(n, t);
    DriverRun r(d, c.args, c.env);
    ASSERT_TRUE(r.started());
    EXPECT_EQ(r.wait(), 1) << r.err();
    auto lines = r.errLines();
    // Guards the indexing below; further lines after the expected ones are accepted.
    ASSERT_GE(lines.size(), c.firstLines.size()) << r.err();
    for (size_t i = 0; i < c.firstLines.size(); ++i) EXPECT_TRUE(plainLine(lines[i], c.firstLines[i]));
    EXPECT_EQ(r.out(), "");
  }
}

// The ids are present, so start-up passes those checks and fails at the unknown queue type. The
// error is then expected twice: plain on standard error and as JSON on standard output.
TEST(Process, QueueFailureAfterLoggerInit) {
  TempDir d;
  d.write("etc/config.yaml", std::string(kGood) + "mq:\n  type: nope\nlog:\n  level: 5\n");
  DriverRun r(d, {});
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.wait(), 1);
  auto lines = r.errLines();
  ASSERT_GE(lines.size(), 2u) << r.err();
  EXPECT_TRUE(plainLine(lines[0], "INFO 版本: v4.0.6 module=启动驱动"));
  // Other lines may stand between the version and the error, so the last line is checked and not
  // the second.
  EXPECT_TRUE(plainLine(lines.back(), "初始化消息队列错误,未知mq类型"));
  // The configured logger (JSON on standard output) has the debug dump with masked passwords.
  std::string out = r.out();
  EXPECT_NE(out.find(R"("level":"DEBUG","msg":"配置: {ServiceID:s1 GroupID: Project:default)"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Password:******"), std::string::npos);
  EXPECT_EQ(out.find("quodex"), std::string::npos);
  EXPECT_NE(out.find(R"("level":"ERROR","msg":"初始化消息队列错误,未知mq类型")"), std::string::npos) << out;
}

// GoogleTest makes a new fixture object for each test, so no broker is shared between tests.
class WithBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/sbin/mosquitto")) GTEST_SKIP() << "mosquitto not installed";
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
  }
  // The text in extra goes at the end and must begin at the left margin to be a section of its
  // own.
  std::string config(const std::string& extra = "") {
    return std::string(kGood) + "log:\n  level: 5\nmq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " +
           std::to_string(broker_.Port()) +
           "\ndriverGrpc:\n  host: 127.0.0.1\n  port: " + std::to_string(testsupport::FreeLoopbackPort()) +
           "\n  waitTime: 200ms\n  timeout: 1s\n" + extra;
  }
  testsupport::Mosquitto broker_;
};

TEST_F(WithBroker, SignalsStopTheProcessWithStatusZero) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.write("etc/config.yaml", config());
    DriverRun r(d, {"--project", "p1", "--groupId", "g1"});
    ASSERT_TRUE(r.started());
    ASSERT_TRUE(r.waitFor("配置: ")) << r.out() << r.err();
    // The host runs: its link client connects, and retries, from here on.
    ASSERT_TRUE(r.waitFor("连接driver: ")) << r.out() << r.err();
    r.signal(c.sig);
    EXPECT_EQ(r.wait(20s), 0) << r.out() << r.err();
    std::string out = r.out();
    EXPECT_NE(out.find(std::string(R"("level":"DEBUG","msg":"关闭服务: 信号=)") + c.name + "\""), std::string::npos)
        << out;
    // Records of the configured logger carry the instance key through contexts.
    EXPECT_NE(
        out.find(
            R"("msg":"配置: {ServiceID:s1 GroupID:g1 Project:p1 Driver:{ID:d1 Name:n1 KeepUnchangedTables:false})"),
        std::string::npos)
        << out;
    auto lines = r.errLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(plainLine(lines[0], "INFO 版本: v4.0.6 module=启动驱动"));
  }
}

TEST_F(WithBroker, ProfilingEndpointLogsItsAddress) {
  TempDir d;
  int port = testsupport::FreeLoopbackPort();
  d.write("etc/config.yaml",
          config("pprof:\n  enable: true\n  host: 127.0.0.1\n  port: \"" + std::to_string(port) + "\"\n"));
  DriverRun r(d, {});
  ASSERT_TRUE(r.started());
  ASSERT_TRUE(r.waitFor("pprof启动: 地址=127.0.0.1:" + std::to_string(port))) << r.out() << r.err();
  EXPECT_TRUE(testsupport::WaitFor([&] { return testsupport::LoopbackAccepts(port); }, 2s, 20ms));
  // The profiler listens before the host runs; a signal before that ends the process by the signal.
  ASSERT_TRUE(r.waitFor("连接driver: ")) << r.out() << r.err();
  r.signal(SIGTERM);
  EXPECT_EQ(r.wait(20s), 0) << r.out();
}

}  // namespace
