// `make demo` as a newcomer runs it: scripts/demo beside a process that holds the metrics listener's
// default port. It must print where /metrics is, serve it there, show no error line before the first
// point reaches the broker, and end by itself with the driver's exit status 0.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/e2e.h"

using namespace std::chrono_literals;
using testsupport::env;

TEST(Demo, StartsCleanBesideAProcessHoldingTheDefaultMetricsPort) {
  // Hold 127.0.0.1:9464 for the run. If another process holds it already, it is held all the same.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9464);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::listen(holder, 1);

  const std::filesystem::path build = std::filesystem::path(env("WSDRIVER_BIN")).parent_path();
  testsupport::Process demo;
  ASSERT_TRUE(demo.Start({"/bin/bash", env("WSDRIVER_ROOT") + "/scripts/demo", build.string()}, {"DEMO_SECONDS=6"}));
  // On a failed assertion, the demo still stops what it started (SIGTERM runs its clean-up).
  struct Stop {
    testsupport::Process& p;
    ~Stop() {
      p.Signal(SIGTERM);
      p.Wait(30s);
    }
  } stop{demo};
  auto where = demo.WaitFor("metrics on http://", 60s);
  ASSERT_TRUE(where) << demo.Output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*where, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/metrics)"))) << *where;
  const int port = std::stoi(m[1]);
  EXPECT_NE(port, 9464);
  // On a busy machine the first answer can be late: ask again for a while.
  const std::string scrape = testsupport::GetUntil(port, "/metrics", "wsdriver_build_info", 10s);
  EXPECT_NE(scrape.find("wsdriver_build_info"), std::string::npos) << scrape;

  ASSERT_TRUE(demo.WaitFor("data/demo/sensors/", 60s)) << demo.Output();
  const std::string out = demo.Output();
  const std::string beforePoint = out.substr(0, out.find("data/demo/sensors/"));
  EXPECT_EQ(beforePoint.find("level=ERROR"), std::string::npos) << beforePoint;
  EXPECT_EQ(beforePoint.find("metrics启动"), std::string::npos) << beforePoint;

  EXPECT_EQ(demo.Wait(60s), 0) << demo.Output();
  EXPECT_NE(demo.Output().find("driver exited with status 0"), std::string::npos) << demo.Output();
  ::close(holder);
}
