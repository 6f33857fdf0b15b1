// The profiling endpoint: its pages, served by a listener of pages (metrics/server.h) on a thread of
// its own.
#include "host/pprof.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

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

#include "common/trace_ring.h"
#include "logger/logger.h"
#include "metrics/server.h"

namespace host {

// Serves diagnostic pages over HTTP and reports the bound port through a future. StartPprof runs a
// detached thread that opens, binds and listens, fulfils the future, then stays in acceptLoop,
// which hands each accepted descriptor to a detached thread running serve. There route picks a
// page builder by path, and the builder returns a complete response that serve writes back. A
// shared Slots object bounds the connections served at once and outlives the accept loop if
// needed. Page builders run on the connection's thread, so the timed ones simply sleep;
// process-wide profilers are guarded by mutexes.
std::string PprofAddress(const std::string& host, const std::string& port) {
  // Any colon marks the host as an IPv6 literal; without brackets the port would read as one more
  // address group. StartPprof uses the result for its log lines, while binding works from the
  // separate host and port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Decided at compile time by the same macro as the body of heapProfile(), so index() links the
// heap page exactly where that handler can serve it.
bool HeapProfileAvailable() {
#if WSDRIVER_TCMALLOC
  return true;
#else
  return false;
#endif
}

namespace {

using Response = metrics::PageAnswer;

// Works in one pass over the input, so the ampersand that starts an inserted entity is not escaped
// a second time.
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

// Splits on '&', then on the first '=' of each piece: "seconds=5&x" gives seconds -> "5" and x ->
// "". A repeated key keeps its last value, and nothing is percent-decoded.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> m;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    size_t eq = kv.find('=');
    // When there is no '=', eq is npos and substr(0, eq) takes the whole piece as the key.
    m[std::string(kv.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return m;
}

// Returns def when the parameter is absent or empty, and -1 for text that is not a positive whole
// number, which callers turn into a 400. "10s" and "0" give -1; "7200" gives 3600.
int seconds(const std::map<std::string, std::string>& q, int def) {
  auto it = q.find("seconds");
  if (it == q.end() || it->second.empty()) return def;
  char* end = nullptr;
  long v = std::strtol(it->second.c_str(), &end, 10);
  if (*end != '\0' || v <= 0) return -1;
  // The cap matters because the handler sleeps this long on the connection's thread and holds one
  // of the connection places meanwhile.
  return static_cast<int>(std::min<long>(v, 3600));
}

// Reads to end of stream instead of asking for the size, since files under /proc report a size of
// 0. A file that cannot be opened gives an empty string, which threads() relies on when a thread
// exits during the scan.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string timeText(std::chrono::system_clock::time_point t) {
  // Milliseconds are split into whole seconds for localtime_r and a remainder for the last field:
  // 1500 becomes second 1 and ".500".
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

// Takes one snapshot of the process's threads from /proc. A thread that ends between readdir and
// the reads is still listed, with whatever could be read and otherwise an empty name and 0 ticks.
std::vector<ThreadCpu> threads() {
  std::vector<ThreadCpu> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    // Skips the "." and ".." entries; the remaining names are thread ids.
    if (e->d_name[0] == '.') continue;
    ThreadCpu t;
    t.tid = e->d_name;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    t.name = readFile(base + "/comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::string stat = readFile(base + "/stat");
    // The thread name sits in parentheses and may itself contain spaces or ')', so fields are
    // counted from the last ')'. In "42 (a) b) S 1 ..." the text after it starts at "S".
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream in(stat.substr(close + 2));
      std::string f;
      long long utime = 0, stime = 0;
      // Numbering follows the stat layout, where the state after the name is field 3; user time is
      // field 14 and system time field 15, both in clock ticks.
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

Response text(int status, std::string body, const char* type = "text/plain; charset=utf-8") {
  Response r;
  r.status = status;
  r.type = type;
  r.body = std::move(body);
  return r;
}

// The CPU profiler is one per process, so all connection threads must share this lock.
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
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"profile\"");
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
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"heap\"");
  return r;
#else
  return text(501, "heap profile unavailable: this build has no tcmalloc (sanitizer builds link without it)\n");
#endif
}

// Takes two snapshots secs apart and reports the difference per thread id. Threads that ended in
// between are missing from the output, since only the second snapshot is listed.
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
    // A thread absent from the first snapshot started during the window, so its whole time counts.
    // With 100 ticks per second, going from 200 to 250 ticks gives 50 * 1000 / 100 = 500 ms.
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

Response symbol(const metrics::PageRequest& req) {
  std::string in = req.method == "POST" ? req.body : req.query;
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
  // Drops only the terminator of the last argument; the NUL bytes between arguments stay as
  // separators.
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
    // The text fields are escaped because they are placed inside markup. The elapsed count is
    // divided by 1000.0 to keep fractions: 1500 prints as 1.5 ms.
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

Response route(const metrics::PageRequest& req) {
  const std::string& path = req.path;
  auto q = parseQuery(req.query);
  if (path == "/debug/pprof/" || path == "/debug/pprof") return index();
  if (path == "/debug/pprof/cmdline") return cmdline();
  if (path == "/debug/pprof/profile") return cpuProfile(seconds(q, 30));
  if (path == "/debug/pprof/heap") return heapProfile();
  if (path == "/debug/pprof/symbol") return symbol(req);
  if (path == "/debug/pprof/trace") return trace(seconds(q, 1));
  if (path == "/debug/pprof/threads") return threadsPage();
  if (path == "/debug/requests") return requestsPage();
  if (path == "/debug/events") return eventsPage();
  return text(404, "404 page not found\n");
}

}  // namespace

std::shared_future<int> StartPprof(const std::string& host, const std::string& port) {
  auto done = std::make_shared<std::promise<int>>();
  std::shared_future<int> fut = done->get_future().share();
  std::thread([host, port, done] {
    std::string addr = PprofAddress(host, port);
    logger::Infof("pprof启动: 地址={}", addr);
    auto s = metrics::Server::StartPages(host, port, {.name = "pprof", .answer = route});
    if (s.err) {
      logger::Errorf("pprof启动: 地址={}. {}", addr, s.err.Text());
      done->set_value(0);
      return;
    }
    done->set_value(s.value->Port());
    // Serves until the process ends.
    static std::mutex mu;
    static auto* kept = new std::vector<std::unique_ptr<metrics::Server>>();
    std::lock_guard lk(mu);
    kept->push_back(std::move(s.value));
  }).detach();
  return fut;
}

}  // namespace host
