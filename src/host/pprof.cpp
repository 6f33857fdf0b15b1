// The profiling endpoint: a small synchronous Boost.Beast HTTP server (the only Beast unit of the host).
#include "host/pprof.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gperftools/profiler.h>
#if WSDRIVER_TCMALLOC
#include <gperftools/heap-profiler.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/port.h"
#include "common/trace_ring.h"
#include "logger/logger.h"

namespace host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string PprofAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool HeapProfileAvailable() {
#if WSDRIVER_TCMALLOC
  return true;
#else
  return false;
#endif
}

namespace {

using Response = http::response<http::string_body>;

std::string htmlEscape(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '&':
        o += "&amp;";
        break;
      case '"':
        o += "&quot;";
        break;
      default:
        o += c;
    }
  }
  return o;
}

std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> m;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    size_t eq = kv.find('=');
    m[std::string(kv.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return m;
}

int seconds(const std::map<std::string, std::string>& q, int def) {
  auto it = q.find("seconds");
  if (it == q.end() || it->second.empty()) return def;
  char* end = nullptr;
  long v = std::strtol(it->second.c_str(), &end, 10);
  if (*end != '\0' || v <= 0) return -1;
  return static_cast<int>(std::min<long>(v, 3600));
}

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string timeText(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t s = static_cast<time_t>(ms / 1000);
  struct tm tm;
  localtime_r(&s, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

struct ThreadCpu {
  std::string tid, name;
  long long ticks = 0;
};

std::vector<ThreadCpu> threads() {
  std::vector<ThreadCpu> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ThreadCpu t;
    t.tid = e->d_name;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    t.name = readFile(base + "/comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::string stat = readFile(base + "/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream in(stat.substr(close + 2));
      std::string f;
      long long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && in >> f; ++i) {
        if (i == 14) utime = std::atoll(f.c_str());
        if (i == 15) stime = std::atoll(f.c_str());
      }
      t.ticks = utime + stime;
    }
    out.push_back(std::move(t));
  }
  ::closedir(d);
  return out;
}

Response text(unsigned status, std::string body, const char* type = "text/plain; charset=utf-8") {
  Response r{static_cast<http::status>(status), 11};
  r.set(http::field::content_type, type);
  r.set("X-Content-Type-Options", "nosniff");
  r.body() = std::move(body);
  return r;
}

std::mutex& profileMu() {
  static std::mutex m;
  return m;
}

Response cpuProfile(int secs) {
  if (secs < 0) return text(400, "bad seconds\n");
  std::unique_lock lk(profileMu(), std::try_to_lock);
  if (!lk.owns_lock()) return text(500, "Could not enable CPU profiling: cpu profiling already in use\n");
  char path[] = "/tmp/wsdriver-cpu-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return text(500, "Could not enable CPU profiling: cannot create a temporary file\n");
  ::close(fd);
  if (!ProfilerStart(path)) {
    ::unlink(path);
    return text(500, "Could not enable CPU profiling: ProfilerStart failed\n");
  }
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  ProfilerStop();
  std::string data = readFile(path);
  ::unlink(path);
  Response r = text(200, std::move(data), "application/octet-stream");
  r.set(http::field::content_disposition, "attachment; filename=\"profile\"");
  return r;
}

Response heapProfile() {
#if WSDRIVER_TCMALLOC
  // The heap profiler records allocations from its start; it starts at the first request of this page,
  // so the process pays nothing for it until someone asks. (main sets HEAP_PROFILE_*_INTERVAL to 0 so it
  // writes no dump files of its own.)
  static std::mutex mu;
  std::string s;
  {
    std::lock_guard lk(mu);
    bool first = !IsHeapProfilerRunning();
    if (first) HeapProfilerStart(("/tmp/wsdriver-heap-" + std::to_string(::getpid())).c_str());
    if (char* p = GetHeapProfile()) {
      s = p;
      std::free(p);
    }
  }
  Response r = text(200, std::move(s), "application/octet-stream");
  r.set(http::field::content_disposition, "attachment; filename=\"heap\"");
  return r;
#else
  return text(501, "heap profile unavailable: this build has no tcmalloc (sanitizer builds link without it)\n");
#endif
}

Response trace(int secs) {
  if (secs < 0) return text(400, "bad seconds\n");
  auto before = threads();
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  auto after = threads();
  std::map<std::string, long long> start;
  for (const auto& t : before) start[t.tid] = t.ticks;
  long hz = ::sysconf(_SC_CLK_TCK);
  std::ostringstream o;
  o << "# CPU time per thread over " << secs << "s (tid name cpu_ms)\n";
  for (const auto& t : after) {
    long long d = t.ticks - (start.count(t.tid) ? start[t.tid] : 0);
    o << t.tid << ' ' << t.name << ' ' << (d * 1000 / (hz > 0 ? hz : 100)) << '\n';
  }
  return text(200, o.str());
}

Response threadsPage() {
  long hz = ::sysconf(_SC_CLK_TCK);
  std::ostringstream o;
  auto ts = threads();
  o << "threads: " << ts.size() << "\n";
  for (const auto& t : ts) o << t.tid << ' ' << t.name << " cpu_ms=" << (t.ticks * 1000 / (hz > 0 ? hz : 100)) << '\n';
  return text(200, o.str());
}

Response symbol(const http::request<http::string_body>& req, std::string_view query) {
  std::string in = req.method() == http::verb::post ? req.body() : std::string(query);
  std::ostringstream o;
  o << "num_symbols: 1\n";
  size_t pos = 0;
  while (pos < in.size()) {
    size_t plus = in.find('+', pos);
    std::string word = in.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
    pos = plus == std::string::npos ? in.size() : plus + 1;
    char* end = nullptr;
    unsigned long long addr = std::strtoull(word.c_str(), &end, 0);
    if (word.empty() || *end != '\0') continue;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) continue;
    int status = 0;
    char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    o << "0x" << std::hex << addr << std::dec << ' ' << (status == 0 && dem ? dem : info.dli_sname) << '\n';
    std::free(dem);
  }
  return text(200, o.str());
}

Response cmdline() {
  std::string s = readFile("/proc/self/cmdline");
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return text(200, s);
}

Response index() {
  std::ostringstream o;
  o << "<html><head><title>/debug/pprof/</title></head><body><h1>/debug/pprof/</h1>\n"
    << "<p>Profiles of the running wsdriver (gperftools formats; read them with <code>google-pprof</code>).</p>\n<ul>\n"
    << "<li><a href=\"cmdline\">cmdline</a>: the command line, arguments separated by NUL bytes</li>\n"
    << "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile over ?seconds=N (default 30)</li>\n";
  if (HeapProfileAvailable())
    o << "<li><a href=\"heap\">heap</a>: heap profile of live objects allocated since the first request of "
         "this page (gperftools heap profiler; the first request starts it)</li>\n";
  else
    o << "<li>heap: not available: this build runs without tcmalloc (sanitizer build)</li>\n";
  o << "<li><a href=\"symbol\">symbol</a>: address to symbol lookups (GET query or POST body, 0x..+0x..)</li>\n"
    << "<li><a href=\"trace?seconds=1\">trace</a>: CPU time per thread, with thread names, over ?seconds=N</li>\n"
    << "<li><a href=\"threads\">threads</a>: threads with their names and CPU time so far</li>\n"
    << "<li><a href=\"/debug/requests\">/debug/requests</a>: recent requests from the driver manager</li>\n"
    << "<li><a href=\"/debug/events\">/debug/events</a>: recent link and driver events</li>\n"
    << "</ul></body></html>\n";
  return text(200, o.str(), "text/html; charset=utf-8");
}

Response requestsPage() {
  auto reqs = common::TraceRing::Global().Requests();
  std::ostringstream o;
  o << "<html><head><title>/debug/requests</title></head><body><h1>Recent requests</h1>\n"
    << "<table border=1 cellpadding=3><tr><th>start</th><th>kind</th><th>id</th><th>table</th><th>elapsed</th>"
    << "<th>code</th><th>error</th></tr>\n";
  for (const auto& r : reqs) {
    o << "<tr><td>" << timeText(r.start) << "</td><td>" << htmlEscape(r.kind) << "</td><td>" << htmlEscape(r.id)
      << "</td><td>" << htmlEscape(r.table) << "</td><td>" << (r.elapsed.count() / 1000.0) << " ms</td><td>" << r.code
      << "</td><td>" << htmlEscape(r.error) << "</td></tr>\n";
  }
  o << "</table><p>" << reqs.size() << " requests</p></body></html>\n";
  return text(200, o.str(), "text/html; charset=utf-8");
}

Response eventsPage() {
  auto evs = common::TraceRing::Global().Events();
  std::ostringstream o;
  o << "<html><head><title>/debug/events</title></head><body><h1>Recent events</h1>\n"
    << "<table border=1 cellpadding=3><tr><th>time</th><th>family</th><th>event</th></tr>\n";
  for (const auto& e : evs) {
    o << "<tr" << (e.error ? " style=\"color:red\"" : "") << "><td>" << timeText(e.time) << "</td><td>"
      << htmlEscape(e.family) << "</td><td>" << htmlEscape(e.text) << "</td></tr>\n";
  }
  o << "</table><p>" << evs.size() << " events</p></body></html>\n";
  return text(200, o.str(), "text/html; charset=utf-8");
}

Response route(const http::request<http::string_body>& req) {
  std::string_view target(req.target().data(), req.target().size());
  size_t qm = target.find('?');
  std::string_view path = target.substr(0, qm);
  std::string_view query = qm == std::string_view::npos ? std::string_view() : target.substr(qm + 1);
  auto q = parseQuery(query);
  if (path == "/debug/pprof/" || path == "/debug/pprof") return index();
  if (path == "/debug/pprof/cmdline") return cmdline();
  if (path == "/debug/pprof/profile") return cpuProfile(seconds(q, 30));
  if (path == "/debug/pprof/heap") return heapProfile();
  if (path == "/debug/pprof/symbol") return symbol(req, query);
  if (path == "/debug/pprof/trace") return trace(seconds(q, 1));
  if (path == "/debug/pprof/threads") return threadsPage();
  if (path == "/debug/requests") return requestsPage();
  if (path == "/debug/events") return eventsPage();
  return text(404, "404 page not found\n");
}

// Limits of the endpoint: a few people look at these pages at a time.
constexpr int kMaxConnections = 16;
// A request must arrive whole within this time, and an answer be taken within kWriteTimeout.
constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
// Pauses after a failed accept (out of descriptors, memory or threads), doubling up to the longest.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kLongestAcceptPause = std::chrono::seconds(1);

// Connections being served; the accept loop waits for a free place.
struct Slots {
  std::mutex mu;
  std::condition_variable cv;
  int used = 0;
  void acquire() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return used < kMaxConnections; });
    ++used;
  }
  void release() {
    std::lock_guard lk(mu);
    --used;
    cv.notify_one();
  }
};

// Serves one connection on its own thread with an I/O context of its own: nothing it uses belongs
// to the accept loop, which may end while connections are still served.
void serve(tcp::endpoint::protocol_type proto, int fd) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.socket().assign(proto, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    bool failed = false;
    stream.expires_after(kReadTimeout);
    http::async_read(stream, buf, parser, [&](beast::error_code e, size_t) { failed = static_cast<bool>(e); });
    ioc.run();
    ioc.restart();
    if (failed) break;
    const auto& req = parser.get();
    Response res = route(req);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    stream.expires_after(kWriteTimeout);
    http::async_write(stream, res, [&](beast::error_code e, size_t) { failed = static_cast<bool>(e); });
    ioc.run();
    ioc.restart();
    if (failed || !res.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Accept errors after which the listening socket is unusable; every other one passes.
bool fatalAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EOPNOTSUPP:
    case EFAULT:
      return true;
    default:
      return false;
  }
}

void acceptLoop(tcp::acceptor& acc, const std::string& addr) {
  auto slots = std::make_shared<Slots>();
  auto pause = kFirstAcceptPause;
  bool reported = false;
  for (;;) {
    slots->acquire();
    beast::error_code ec;
    tcp::socket s = acc.accept(ec);
    int fd = -1;
    tcp::endpoint::protocol_type proto = tcp::v4();
    if (!ec) {
      proto = acc.local_endpoint().protocol();
      fd = s.release(ec);
    }
    if (ec) {
      slots->release();
      if (fatalAcceptError(ec)) throw boost::system::system_error(ec);
      if (!reported) logger::Warnf("pprof: 地址={}. 接受连接失败, {}, 稍后重试", addr, ec.message());
      reported = true;
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestAcceptPause);
      continue;
    }
    pause = kFirstAcceptPause;
    reported = false;
    try {
      std::thread([slots, proto, fd] {
        try {
          serve(proto, fd);
        } catch (...) {
        }
        slots->release();
      }).detach();
    } catch (const std::exception& e) {
      // No thread to be had: drop this connection and go on.
      ::close(fd);
      slots->release();
      if (!reported) logger::Warnf("pprof: 地址={}. 接受连接失败, {}, 稍后重试", addr, e.what());
      reported = true;
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestAcceptPause);
    }
  }
}

}  // namespace

std::shared_future<int> StartPprof(const std::string& host, const std::string& port) {
  auto done = std::make_shared<std::promise<int>>();
  std::shared_future<int> fut = done->get_future().share();
  std::thread([host, port, done] {
    std::string addr = PprofAddress(host, port);
    logger::Infof("pprof启动: 地址={}", addr);
    try {
      // A number outside the port range is refused, not taken modulo 65536 by the resolver.
      if (common::PortOutOfRange(port))
        throw std::runtime_error(fmt::format("listen tcp: address {}: invalid port", port));
      asio::io_context ioc;
      tcp::acceptor acc(ioc);
      tcp::resolver res(ioc);
      std::string svc = port.empty() ? "0" : port;
      tcp::endpoint ep;
      if (host.empty()) {
        // Every interface: IPv6 any accepting IPv4 as well, or IPv4 any where IPv6 is missing.
        auto r = res.resolve(tcp::v4(), "0.0.0.0", svc, tcp::resolver::passive | tcp::resolver::numeric_host);
        unsigned short p = r.begin()->endpoint().port();
        beast::error_code ec;
        acc.open(tcp::v6(), ec);
        if (!ec) {
          acc.set_option(asio::ip::v6_only(false), ec);
          ep = tcp::endpoint(tcp::v6(), p);
        } else {
          acc.open(tcp::v4());
          ep = tcp::endpoint(tcp::v4(), p);
        }
      } else {
        auto r = res.resolve(host, svc);
        ep = r.begin()->endpoint();
        acc.open(ep.protocol());
      }
      acc.set_option(asio::socket_base::reuse_address(true));
      acc.bind(ep);
      acc.listen();
      done->set_value(acc.local_endpoint().port());
      acceptLoop(acc, addr);
    } catch (const boost::system::system_error& e) {
      logger::Errorf("pprof启动: 地址={}. listen tcp {}: {}", addr, addr, e.code().message());
    } catch (const std::exception& e) {
      logger::Errorf("pprof启动: 地址={}. {}", addr, e.what());
    }
    try {
      done->set_value(0);
    } catch (...) {  // already set: the server ran and failed while accepting
    }
  }).detach();
  return fut;
}

}  // namespace host
