// The metrics registry, its exposition (checked by promtool) and the health/metrics listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <string>

#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "common/json.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "metrics/readiness.h"
#include "metrics/server.h"
#include "metrics/tap.h"
#include "support/log_capture.h"
#include "support/wait.h"

using namespace std::chrono_literals;

namespace {

// One HTTP request on a fresh connection; the whole answer (status line, headers, body).
std::string get(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // Ends the read after ten seconds if the server neither answers nor closes, instead of hanging
  // the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // MSG_NOSIGNAL keeps a connection already closed by the server from killing the process with
  // SIGPIPE. The result is ignored because the answer, or its absence, tells the caller enough.
  ssize_t w = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  (void)w;
  std::string out;
  char buf[4096];
  // No length is parsed: the loop reads until the server closes the connection. If it stayed open,
  // only the timeout would end the loop.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}
std::string getPath(int port, const std::string& path) {
  return get(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

// promtool's verdict on an exposition: empty when it passes.
std::string promtool(const std::string& text) {
  char path[] = "/tmp/metrics-test-XXXXXX";
  int fd = ::mkstemp(path);
  ::close(fd);
  // The unnamed stream is closed at the end of this statement, so the text is in the file before
  // promtool opens it.
  std::ofstream(path) << text;
  std::string out;
  // The exit code is echoed into the same pipe as the messages, so one read collects both. If the
  // shell cannot find promtool the code is not 0, and the shell's message is returned as the
  // reason.
  FILE* p = ::popen(("promtool check metrics < " + std::string(path) + " 2>&1; echo rc=$?").c_str(), "r");
  if (p == nullptr) return "cannot run promtool";
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  ::unlink(path);
  return out.find("rc=0") != std::string::npos ? "" : out;
}

}  // namespace

TEST(Metrics, ExpositionOfTablesAndProcessPassesPromtool) {
  metrics::Registry r;
  r.Process().version = "v9.9.9";
  r.Process().queueConnected = 1;
  auto t = r.Table("t1");
  EXPECT_EQ(r.Table("t1"), t);  // resolved once, the same record every time
  t->connected.Set(1);
  t->FrameReceived(100);
  t->FrameReceived(20);
  t->Skipped(metrics::Skip::UnknownDevice);
  t->pointsPublished.Inc(3);
  t->commandsFailed.Inc();
  auto& parse = t->ForScript(metrics::Script::Parse);
  parse.calls.Observe(20us);
  parse.calls.Observe(3ms);
  parse.calls.Observe(30s);
  parse.timeouts.Inc();
  r.Table("with \"quote\"\\");  // label values are escaped

  std::string text = metrics::Render(r);
  for (const char* want : {
           "wsdriver_build_info{version=\"v9.9.9\"} 1",
           "wsdriver_queue_connected 1",
           "wsdriver_request_streams_open 0",
           "wsdriver_manager_health_status{status=\"none\"} 1",
           "wsdriver_websocket_connected{table=\"t1\"} 1",
           "wsdriver_frames_received_total{table=\"t1\"} 2",
           "wsdriver_frames_received_bytes_total{table=\"t1\"} 120",
           "wsdriver_records_skipped_total{reason=\"unknown_device\",table=\"t1\"} 1",
           "wsdriver_points_published_total{table=\"t1\"} 3",
           "wsdriver_commands_total{result=\"error\",table=\"t1\"} 1",
           "wsdriver_script_call_duration_seconds_bucket{script=\"parse\",table=\"t1\",le=\"5e-05\"} 1",
           "wsdriver_script_call_duration_seconds_bucket{script=\"parse\",table=\"t1\",le=\"0.005\"} 2",
           "wsdriver_script_call_duration_seconds_bucket{script=\"parse\",table=\"t1\",le=\"10\"} 2",
           "wsdriver_script_call_duration_seconds_bucket{script=\"parse\",table=\"t1\",le=\"+Inf\"} 3",
           "wsdriver_script_call_duration_seconds_count{script=\"parse\",table=\"t1\"} 3",
           "wsdriver_script_timeouts_total{script=\"parse\",table=\"t1\"} 1",
           "table=\"with \\\"quote\\\"\\\\\"",
           "process_resident_memory_bytes ",
           "process_open_fds ",
           "process_start_time_seconds ",
       })
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // The last frame's time is now (coarse clock), in seconds.
  const std::string stamp = "wsdriver_last_frame_received_timestamp_seconds{table=\"t1\"} ";
  ASSERT_NE(text.find(stamp), std::string::npos) << text;
  const double secs = std::strtod(text.c_str() + text.find(stamp) + stamp.size(), nullptr);
  EXPECT_NEAR(secs, double(std::time(nullptr)), 5.0);
  EXPECT_EQ(text.find("wsdriver_last_frame_received_timestamp_seconds{table=\"with"), std::string::npos);
  EXPECT_EQ(promtool(text), "");

  // A start request without the table drops it from the exposition.
  r.RetainTables({"t1"});
  EXPECT_EQ(metrics::Render(r).find("with \\\"quote"), std::string::npos);
  // Without tables and with a backend that does not report its connection, still valid.
  r.RetainTables({});
  r.Process().queueConnected = -1;
  text = metrics::Render(r);
  EXPECT_EQ(text.find("wsdriver_queue_connected"), std::string::npos);
  EXPECT_EQ(promtool(text), "");
}

// Every state of the definition in docs/readiness.md, with its /readyz body and its one-line form.
TEST(Readiness, EachStateAndItsReason) {
  using metrics::QueueState;
  const metrics::ReadinessInput up{
      .stopping = false, .streamsOpen = 7, .streamsExpected = 7, .started = true, .queue = {QueueState::Connected, 0}};
  struct Case {
    const char* name;
    metrics::ReadinessInput in;
    bool ready;
    std::string text, line;
  };
  auto with = [&](auto change) {
    metrics::ReadinessInput in = up;
    change(in);
    return in;
  };
  const Case cases[] = {
      {"running", up, true, "ready\n", "ready"},
      {"queue state not reported (Kafka)", with([](auto& in) {
         in.queue = {QueueState::Unreported, 0};
       }),
       true, "ready\n", "ready"},
      {"no start request yet", with([](auto& in) { in.started = false; }), false, "not ready:\nno start request yet\n",
       "not ready: no start request yet"},
      {"link retrying", with([](auto& in) { in.streamsOpen = 0; }), false, "not ready:\nrequest streams open: 0 of 7\n",
       "not ready: request streams open: 0 of 7"},
      {"broker lost, no buffer", with([](auto& in) {
         in.queue = {QueueState::Lost, 0};
       }),
       false, "not ready:\nqueue backend not connected\n", "not ready: queue backend not connected"},
      {"broker lost, buffering", with([](auto& in) {
         in.queue = {QueueState::Buffering, 40};
       }),
       true, "ready\nqueue backend not connected, buffering: 40 points waiting\n",
       "ready; queue backend not connected, buffering: 40 points waiting"},
      {"broker back, buffer draining", with([](auto& in) {
         in.queue = {QueueState::Connected, 3};
       }),
       true, "ready\nsending buffered points: 3 waiting\n", "ready; sending buffered points: 3 waiting"},
      {"stopping", with([](auto& in) { in.stopping = true; }), false, "not ready:\nstopping\n", "not ready: stopping"},
      {"everything missing, in order",
       {.queue = {QueueState::Buffering, 5}},
       false,
       "not ready:\nrequest streams open: 0 of 7\nno start request yet\n"
       "queue backend not connected, buffering: 5 points waiting\n",
       "not ready: request streams open: 0 of 7; no start request yet; "
       "queue backend not connected, buffering: 5 points waiting"},
  };
  for (const Case& c : cases) {
    metrics::Readiness r = metrics::Evaluate(c.in);
    EXPECT_EQ(r.ready, c.ready) << c.name;
    EXPECT_EQ(r.Text(), c.text) << c.name;
    EXPECT_EQ(r.Line(), c.line) << c.name;
  }
}

TEST(Metrics, ListenerServesMetricsHealthAndReadiness) {
  metrics::Registry r;
  auto s = metrics::Server::Start("127.0.0.1:0", r);
  ASSERT_FALSE(s.err) << s.err.Text();
  const int port = s.value->Port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(s.value->Address(), "127.0.0.1:" + std::to_string(port));

  std::string m = getPath(port, "/metrics");
  EXPECT_EQ(m.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << m;
  EXPECT_NE(m.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << m;
  EXPECT_NE(m.find("wsdriver_build_info"), std::string::npos) << m;

  EXPECT_NE(getPath(port, "/healthz").find("200 OK"), std::string::npos);
  // Not ready: the queue backend is down, no request stream is open and no start came; the body says so.
  r.Process().queueConnected = 0;
  std::string ready = getPath(port, "/readyz");
  EXPECT_NE(ready.find("503 Service Unavailable"), std::string::npos) << ready;
  EXPECT_NE(ready.find("\r\n\r\nnot ready:\nrequest streams open: 0 of 7\nno start request yet\n"
                       "queue backend not connected\n"),
            std::string::npos)
      << ready;
  r.Process().queueConnected = 1;
  r.Process().streamsOpen = 7;
  r.Process().started = true;
  ready = getPath(port, "/readyz");
  EXPECT_NE(ready.find("200 OK"), std::string::npos) << ready;
  EXPECT_NE(ready.find("\r\n\r\nready\n"), std::string::npos) << ready;
  // A queue that keeps points while its broker is away is ready and says how many wait.
  r.SetQueueSource([] { return metrics::QueueStatus{metrics::QueueState::Buffering, 12}; });
  ready = getPath(port, "/readyz");
  EXPECT_NE(ready.find("200 OK"), std::string::npos) << ready;
  EXPECT_NE(ready.find("\r\n\r\nready\nqueue backend not connected, buffering: 12 points waiting\n"), std::string::npos)
      << ready;
  r.SetQueueSource({});
  r.Process().stopping = true;
  EXPECT_NE(getPath(port, "/healthz").find("503 Service Unavailable"), std::string::npos);
  EXPECT_NE(getPath(port, "/readyz").find("\r\n\r\nnot ready:\nstopping\n"), std::string::npos);

  struct Case {
    std::string request, status;
  } cases[] = {
      {"GET /nope HTTP/1.1\r\n\r\n", "404 Not Found"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "405 Method Not Allowed"},
      {"garbage\r\n\r\n", "400 Bad Request"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) EXPECT_NE(get(port, c.request).find(c.status), std::string::npos) << c.status;
  std::string head = get(port, "HEAD /healthz HTTP/1.1\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 9\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("stopping"), std::string::npos) << head;

  // A client that connects and says nothing does not hold the listener: others are served.
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_NE(getPath(port, "/healthz").find("HTTP/1.1 503"), std::string::npos);
  ::close(idle);

  // The address in use: an error naming the address.
  auto again = metrics::Server::Start("127.0.0.1:" + std::to_string(port), r);
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err.Text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
}

// Out of descriptors, the listener neither spins nor goes quiet: it logs once, pauses accepting, and
// serves the waiting connection once descriptors are free again.
TEST(Metrics, ListenerBacksOffWhenDescriptorsRunOut) {
  testsupport::LogCapture logs(testsupport::LogCapture::Json(logger::kInfoLevel));
  metrics::Registry r;
  auto s = metrics::Server::Start("127.0.0.1:0", r);
  ASSERT_FALSE(s.err) << s.err.Text();
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;  // every free descriptor, so that accepting fails with EMFILE
  for (int fd; (fd = ::dup(client)) >= 0;) held.push_back(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.value->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timespec c0{}, c1{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  std::this_thread::sleep_for(1s);
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  const double cpu = double(c1.tv_sec - c0.tv_sec) + double(c1.tv_nsec - c0.tv_nsec) / 1e9;
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_LT(cpu, 0.5) << "the listener spins";  // a spinning listener takes the whole second
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(client, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  timeval tv{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[512];
  ssize_t n = ::recv(client, buf, sizeof buf, 0);
  ::close(client);
  EXPECT_NE(std::string(buf, size_t(std::max<ssize_t>(n, 0))).find("200 OK"), std::string::npos);
  s.value.reset();
  const std::string all = logs.Text();
  size_t once = 0;
  for (size_t at = 0; (at = all.find("接受连接失败, Too many open files, 稍后重试", at)) != std::string::npos; ++at)
    ++once;
  EXPECT_EQ(once, 1u) << all;
}

// A listener of pages (the profiling endpoint's kind): a page that takes its time holds only its own
// connection, bodies arrive whole, connections stay open between requests, and a client beyond the
// connection limit waits for a place instead of being turned away.
TEST(Pages, SlowPagesBodiesKeepAliveAndWaitingClients) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  metrics::Pages pages{.name = "pages", .answer = [&](const metrics::PageRequest& r) {
                         metrics::PageAnswer a;
                         if (r.path == "/hold") {
                           ++held;
                           released.wait();
                         }
                         a.body = r.method + " " + r.path + "?" + r.query + " [" + r.body + "]";
                         a.headers.emplace_back("Content-Disposition", "attachment; filename=\"x\"");
                         return a;
                       }};
  auto s = metrics::Server::StartPages("127.0.0.1", "", pages);
  ASSERT_FALSE(s.err) << s.err.Text();
  const int port = s.value->Port();
  ASSERT_GT(port, 0);

  // Sixteen pages held: every place is taken. The seventeenth client waits, and is answered once
  // the held pages are let go.
  std::vector<std::thread> holders;
  std::vector<std::string> heldAnswers(16);
  for (int i = 0; i < 16; ++i)
    holders.emplace_back([&, i] { heldAnswers[i] = get(port, "GET /hold HTTP/1.1\r\nConnection: close\r\n\r\n"); });
  testsupport::WaitFor([&] { return held >= 16; }, 10s, 10ms);
  const int heldAtOnce = held;
  // Connected (in the listening socket's queue) and sent while every place is taken.
  int late = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(late, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string lateRequest = "GET /late HTTP/1.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(late, lateRequest.data(), lateRequest.size(), MSG_NOSIGNAL), ssize_t(lateRequest.size()));
  release.set_value();
  for (auto& t : holders) t.join();
  EXPECT_EQ(heldAtOnce, 16) << "pages are made one at a time";
  timeval tv{10, 0};
  ::setsockopt(late, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string lateAnswer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(late, buf, sizeof buf, 0)) > 0;) lateAnswer.append(buf, size_t(n));
  ::close(late);
  for (const auto& a : heldAnswers) EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
  EXPECT_NE(lateAnswer.find("\r\n\r\nGET /late? []"), std::string::npos) << lateAnswer;

  // Two requests in one write on one connection: both answered, the first keeping it open; a body
  // by its Content-Length, and the page's own header line.
  std::string two = get(port,
                        "POST /sym?a=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\n0x1+2"
                        "GET /next HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(two.find("Connection: keep-alive\r\n"), std::string::npos) << two;
  EXPECT_NE(two.find("Content-Disposition: attachment; filename=\"x\"\r\n"), std::string::npos) << two;
  EXPECT_NE(two.find("\r\n\r\nPOST /sym?a=1 [0x1+2]HTTP/1.1 200 OK\r\n"), std::string::npos) << two;
  EXPECT_NE(two.find("Connection: close\r\n"), std::string::npos) << two;
  EXPECT_NE(two.find("\r\n\r\nGET /next? []"), std::string::npos) << two;

  struct Case {
    std::string request, status;
  } cases[] = {
      {"POST /p HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", "413 Payload Too Large"},
      {"POST /p HTTP/1.1\r\nContent-Length: x\r\n\r\n", "400 Bad Request"},
      {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "501 Not Implemented"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", "431 Request Header Fields Too Large"},
      {"garbage\r\n\r\n", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get(port, c.request).rfind("HTTP/1.1 " + c.status, 0), 0u) << c.status;
    // After an answer that kept the connection, a refusal still closes it: what follows is not read.
    std::string after = get(port, "GET /first HTTP/1.1\r\n\r\n" + c.request + "GET /after HTTP/1.1\r\n\r\n");
    EXPECT_NE(after.find("HTTP/1.1 " + c.status), std::string::npos) << c.status << after;
    EXPECT_EQ(after.find("/after"), std::string::npos) << c.status << after;
  }

  for (const char* bad : {"70000", "-1"}) {
    auto r = metrics::Server::StartPages("127.0.0.1", bad, pages);
    ASSERT_TRUE(r.err) << bad;
    EXPECT_EQ(r.err.Text(), std::string("listen tcp: address ") + bad + ": invalid port");
  }
  auto again = metrics::Server::StartPages("127.0.0.1", std::to_string(port), pages);
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err.Text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
}

TEST(Metrics, ListenSettings) {
  for (const char* off : {"off", "OFF", "Off", ""}) EXPECT_TRUE(metrics::ListenOff(off)) << off;
  EXPECT_FALSE(metrics::ListenOff("127.0.0.1:9464"));
  metrics::Registry r;
  for (const char* bad : {"9464", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:70000"}) {
    auto s = metrics::Server::Start(bad, r);
    EXPECT_TRUE(s.err) << bad;
  }
  // Every interface, a free port.
  auto any = metrics::Server::Start(":0", r);
  ASSERT_FALSE(any.err) << any.err.Text();
  EXPECT_NE(getPath(any.value->Port(), "/healthz").find("200 OK"), std::string::npos);
}

namespace {

// A tap listener's connection: the answer read as it comes.
struct Listener {
  int fd = -1;
  std::string in;
  explicit Listener(int port, const std::string& path) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = "GET " + path + " HTTP/1.1\r\n\r\n";
    ssize_t w = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    (void)w;
  }
  ~Listener() { ::close(fd); }
  // Reads until `text` has arrived or the connection ends (at most `limit`).
  bool ReadUntil(const std::string& text, std::chrono::seconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[8192];
    while (in.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n > 0) in.append(buf, size_t(n));
    }
    return in.find(text) != std::string::npos;
  }
};

}  // namespace

// The tap: server-sent events of one table, only while someone listens; bounded in listeners,
// in time, in memory (a listener that falls behind is told what it missed) and in frames per second.
TEST(Tap, StreamsATablesEventsToItsListenersWithinBounds) {
  metrics::Registry r;
  auto t = r.Table("t1");
  auto s = metrics::Server::Start("127.0.0.1:0", r);
  ASSERT_FALSE(s.err) << s.err.Text();
  const int port = s.value->Port();

  const std::pair<std::string, std::string> refusals[] = {
      {"/tap", "400 Bad Request"}, {"/tap?table=t9", "404 Not Found"}, {"/tap?table=t1&seconds=x", "400 Bad Request"}};
  for (const auto& [path, status] : refusals) EXPECT_NE(getPath(port, path).find(status), std::string::npos) << path;
  EXPECT_EQ(t->tapListeners.load(), 0);

  {
    Listener l(port, "/tap?table=t%31&seconds=3");
    ASSERT_TRUE(l.ReadUntil(": tap t1\n\n")) << l.in;
    EXPECT_EQ(l.in.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n", 0), 0u) << l.in;
    EXPECT_EQ(t->tapListeners.load(), 1);
    const uint8_t bytes[] = {0x01, 0x03, 'h', 'i'};
    {
      metrics::TapFrame frame(*t, 2, bytes);
      ASSERT_EQ(metrics::TapCurrent(), t.get());
      t->tap->Add("records", "\"records\":[{\"id\":\"a\"}]");
    }
    EXPECT_EQ(metrics::TapCurrent(), nullptr);
    ASSERT_TRUE(l.ReadUntil("\"kind\":\"records\"")) << l.in;
    EXPECT_TRUE(std::regex_search(
        l.in, std::regex(R"(data: \{"seq":0,"time":1\d{12},"table":"t1","kind":"frame","type":2,"size":4,)"
                         R"("hex":"01036869","text":"\\u0001\\u0003hi"\}\n\n)")))
        << l.in;
    EXPECT_NE(l.in.find(R"(,"kind":"records","records":[{"id":"a"}]})"
                        "\n\n"),
              std::string::npos)
        << l.in;

    // More listeners than the cap: refused while these are open.
    std::vector<std::unique_ptr<Listener>> more;
    for (int i = 1; i < metrics::kMaxTapListeners; ++i) {
      more.push_back(std::make_unique<Listener>(port, "/tap?table=t1"));
      ASSERT_TRUE(more.back()->ReadUntil(": tap t1")) << i;
    }
    EXPECT_NE(getPath(port, "/tap?table=t1").find("503 Service Unavailable"), std::string::npos);
    more.clear();

    // The time limit ends the stream with a last event.
    ASSERT_TRUE(l.ReadUntil("data: {\"kind\":\"end\",\"reason\":\"time limit\"}\n\n", 10s)) << l.in;
  }
  testsupport::WaitFor([&] { return t->tapListeners.load() == 0; }, 2s, 20ms);
  EXPECT_EQ(t->tapListeners.load(), 0);
  // Nobody listens: a frame is not tapped.
  const uint8_t one[] = {1};
  const uint64_t end = t->tap->End();
  { metrics::TapFrame frame(*t, 2, one); }
  EXPECT_EQ(t->tap->End(), end);

  // A listener that falls behind the ring is told how many events it missed; with backlog=1 it
  // starts at the oldest event held.
  Listener slow(port, "/tap?table=t1");
  ASSERT_TRUE(slow.ReadUntil(": tap t1\n\n"));
  const size_t burst = 3 * metrics::TapRing::kCapacity;
  for (size_t i = 0; i < burst; ++i) t->tap->Add("log", "\"n\":" + std::to_string(i));
  ASSERT_TRUE(slow.ReadUntil("\"n\":" + std::to_string(burst - 1) + "}")) << slow.in.size();
  size_t received = 0, missed = 0;
  for (size_t at = 0; (at = slow.in.find("\"kind\":\"log\"", at)) != std::string::npos; ++at) ++received;
  static const std::regex missedEvent(R"("kind":"missed","count":(\d+))");
  for (auto it = std::sregex_iterator(slow.in.begin(), slow.in.end(), missedEvent); it != std::sregex_iterator(); ++it)
    missed += std::stoul((*it)[1]);
  EXPECT_GT(missed, 0u);
  EXPECT_EQ(received + missed, burst);
  Listener backlog(port, "/tap?table=t1&backlog=1");
  ASSERT_TRUE(backlog.ReadUntil("\"n\":" + std::to_string(burst - 1) + "}"));
  EXPECT_NE(backlog.in.find("\"n\":" + std::to_string(burst - metrics::TapRing::kCapacity) + "}"), std::string::npos);
  EXPECT_EQ(backlog.in.find("\"kind\":\"missed\""), std::string::npos);
}

TEST(Tap, FramesPerSecondAreCappedAndLongFramesCut) {
  metrics::TapRing ring("t");
  int admitted = 0;
  for (int i = 0; i < 200; ++i) admitted += ring.Admit();
  EXPECT_GE(admitted, metrics::TapRing::kFramesPerSecond);
  EXPECT_LE(admitted, 2 * metrics::TapRing::kFramesPerSecond);  // a second may begin during the loop
  // The next admitted frame says how many were passed over.
  std::this_thread::sleep_for(1100ms);
  uint64_t passed = 0;
  ASSERT_TRUE(ring.Admit(&passed));
  EXPECT_EQ(passed, uint64_t(200 - admitted));
  EXPECT_NE(metrics::TapFrameMembers(2, std::vector<uint8_t>{1}, passed).find(",\"passed\":"), std::string::npos);
  ring.SetFrameRate(0);
  admitted = 0;
  for (int i = 0; i < 200; ++i) admitted += ring.Admit();
  EXPECT_EQ(admitted, 200);

  std::vector<uint8_t> big(metrics::TapRing::kMaxFrameBytes + 10, 'a');
  std::string m = metrics::TapFrameMembers(1, big);
  EXPECT_NE(m.find("\"size\":" + std::to_string(big.size()) + ","), std::string::npos);
  std::string hex;
  for (size_t i = 0; i < metrics::TapRing::kMaxFrameBytes; ++i) hex += "61";
  EXPECT_NE(m.find("\"hex\":\"" + hex + "\","), std::string::npos);
  EXPECT_TRUE(m.ends_with("\",\"truncated\":true")) << m.substr(m.size() - 40);

  // The ring is bounded in bytes as well as in events: large events push out the oldest.
  const std::string large(100 * 1024, 'x');
  for (int i = 0; i < 100; ++i) ring.Add("log", "\"x\":\"" + large + "\"");
  EXPECT_LE((ring.End() - ring.Begin()) * large.size(), metrics::TapRing::kMaxBytes);
  EXPECT_GE(ring.End() - ring.Begin(), 30u);
}

// Warning and error lines reach the recent lines and the tap of the table they name.
TEST(Tap, WarningAndErrorLinesOfATable) {
  auto t = metrics::Global().Table("logged");
  t->tapListeners.store(1);
  logger::Config lc;
  lc.Level = 4;
  lc.Format = "json";
  struct Null : logger::Sink {
    void Write(std::string_view) override {}
  };
  logger::InitLoggerWithSink(lc, std::make_shared<Null>());
  logger::SetRecordObserver(&metrics::ObserveLogRecord);
  const uint64_t before = t->tap->End();
  logger::WithContext(logger::NewTableContext({}, "logged")).Infof("fine");
  logger::WithContext(logger::NewTableContext({}, "logged")).Warnf("存数据点: 表={}. 设备数据点值为空", "logged");
  logger::Errorf("no table");
  logger::SetRecordObserver(nullptr);
  t->tapListeners.store(0);
  logger::ResetForTest();

  std::vector<std::string> events;
  uint64_t next = before, missed = 0;
  t->tap->Read(next, events, 10, missed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::regex_search(events[0], std::regex(R"("kind":"log","level":"WARN","record":\{"time":"[^"]+",)"
                                                      R"("level":"WARN","msg":"存数据点: 表=logged. 设备数据点值为空",)"
                                                      R"(.*"table":"logged".*\}\}$)")))
      << events[0];
  auto recent = metrics::RecentLogLines();
  ASSERT_GE(recent.size(), 2u);
  EXPECT_NE(recent[recent.size() - 2].find("设备数据点值为空"), std::string::npos);
  EXPECT_NE(recent.back().find("\"msg\":\"no table\""), std::string::npos) << recent.back();
}

// The console page and its data calls: one small document that loads nothing from elsewhere, the
// overview of the process and its tables, the recent lines.
TEST(Console, PageOverviewAndRecentLines) {
  metrics::Registry r;
  r.Process().serviceId = "svc";
  r.Process().driverId = "drv";
  r.Process().version = "v1";
  r.Process().queueConnected = 1;
  auto t = r.Table("a<1>");
  t->frames.Inc(5);
  t->pointsPublished.Inc(9);
  t->SetConnected(true);
  t->tap->SetLastError(R"({"time":"x","level":"ERROR","msg":"接收数据失败","table":"a<1>"})");
  r.Table("b2");
  auto s = metrics::Server::Start("127.0.0.1:0", r);
  ASSERT_FALSE(s.err) << s.err.Text();
  const int port = s.value->Port();

  const std::string page = getPath(port, "/");
  ASSERT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page.substr(0, 200);
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'none';"), std::string::npos);
  const std::string body = page.substr(page.find("\r\n\r\n") + 4);
  EXPECT_NE(body.find("<title>wsdriver console</title>"), std::string::npos);
  EXPECT_LT(body.size(), 32u * 1024) << "the page stays small";
  for (const char* external : {"http:", "https:", "src=", "<link", "@import"})
    EXPECT_EQ(body.find(external), std::string::npos) << external;

  auto json = [&](const std::string& path) {
    const std::string a = getPath(port, path);
    EXPECT_NE(a.find("Content-Type: application/json\r\n"), std::string::npos) << a.substr(0, 200);
    auto v = common::json::Parse(a.substr(a.find("\r\n\r\n") + 4));
    EXPECT_FALSE(v.err) << a;
    return v.value;
  };
  const common::Value o = json("/api/overview");
  ASSERT_TRUE(o.IsMap());
  const auto& om = o.AsMap();
  EXPECT_EQ(om.at("service").AsString(), "svc");
  EXPECT_EQ(om.at("driver").AsString(), "drv");
  EXPECT_EQ(om.at("version").AsString(), "v1");
  EXPECT_TRUE(om.at("broker").AsMap().at("connected").AsBool());
  EXPECT_TRUE(om.at("broker").AsMap().at("buffer").IsNull());
  EXPECT_EQ(om.at("link").AsMap().at("streamsExpected").AsInt64(), 7);
  const auto& tables = om.at("tables").AsList();
  ASSERT_EQ(tables.size(), 2u);
  const auto& t1 = tables[0].AsMap();
  EXPECT_EQ(t1.at("id").AsString(), "a<1>");
  EXPECT_TRUE(t1.at("connected").AsBool());
  EXPECT_GT(t1.at("since").AsInt64(), 1700000000000);
  EXPECT_EQ(t1.at("frames").AsInt64(), 5);
  EXPECT_EQ(t1.at("points").AsInt64(), 9);
  EXPECT_EQ(t1.at("lastError").AsMap().at("msg").AsString(), "接收数据失败");
  EXPECT_FALSE(tables[1].AsMap().at("connected").AsBool());
  EXPECT_TRUE(tables[1].AsMap().at("lastError").IsNull());
  // Texts reach the page as data: markup characters are escaped in the JSON.
  EXPECT_NE(getPath(port, "/api/overview").find(R"("id":"a\u003c1\u003e")"), std::string::npos);

  const common::Value e = json("/api/errors");
  ASSERT_TRUE(e.IsMap());
  EXPECT_TRUE(e.AsMap().at("lines").IsList());
  // Read-only: anything but GET and HEAD is refused.
  EXPECT_NE(get(port, "POST /api/overview HTTP/1.1\r\nContent-Length: 0\r\n\r\n").find("405"), std::string::npos);
}
