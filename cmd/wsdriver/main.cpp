// The driver process entry: configuration, version line, script runtime, NewApp, driver, Start.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "driver/driver.h"
#include "host/app.h"
#include "logger/logger.h"
#include "scriptlib/script_vm.h"

extern char** environ;

namespace {

std::string programName(const char* argv0) {
  std::string p = argv0 ? argv0 : "wsdriver";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

#if WSDRIVER_TCMALLOC
constexpr const char* kNameVar = "WSDRIVER_PROCESS_NAME";

// gperftools reads its heap-profiler settings from the environment before main runs. When the profiling
// endpoint is enabled, run the program again with periodic heap dumps turned off (the endpoint serves the
// profile; no files pile up in /tmp). The new image keeps the process's name (ps, top, pgrep): running
// /proc/self/exe would name it "exe", so the name goes along and is put back first thing.
void prepareHeapProfiler(char** argv) {
  if (std::getenv("HEAP_PROFILE_INUSE_INTERVAL") != nullptr) return;
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name) == 0) ::setenv(kNameVar, name, 1);
  ::setenv("HEAP_PROFILE_ALLOCATION_INTERVAL", "0", 0);
  ::setenv("HEAP_PROFILE_INUSE_INTERVAL", "0", 1);
  ::execv("/proc/self/exe", argv);
  // exec failed: go on with the library's defaults.
  ::unsetenv(kNameVar);
}

// After the run again: the name the process had before it.
void restoreProcessName() {
  if (const char* name = std::getenv(kNameVar)) {
    if (*name) ::prctl(PR_SET_NAME, name);
    ::unsetenv(kNameVar);
  }
}
#endif

// Each table holds a connection: the soft limit on descriptors goes up to the hard one, as the
// service unit's LimitNOFILE sets both. Started from a shell (a soft limit of 1,024) the tables past
// about a thousand could not connect, and the RPC library ends the process when it runs out.
void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

int main(int argc, char** argv) {
#if WSDRIVER_TCMALLOC
  restoreProcessName();
#endif
  // Before any thread exists: SIGTERM and SIGINT are taken with sigwait by App::Start, so every thread
  // inherits them blocked. Until then a thread of their own ends the process on either signal, as their
  // default action would (start-up may wait long on a broker). A write to a closed socket returns EPIPE
  // instead of ending the process, and a write past the file-size limit (the log file, or standard
  // output redirected to a file) returns EFBIG: that record is lost and the process goes on.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  host::CatchEarlySignals();
  raiseOpenFileLimit();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);

  config::LoadResult loaded = config::Load(args, env);
  if (loaded.version) {
    std::printf("wsdriver %s\n", config::VERSION);
    return 0;
  }
  if (loaded.help) {
    std::fputs(config::Usage(programName(argc > 0 ? argv[0] : nullptr)).c_str(), stderr);
    return 0;
  }
  if (loaded.err && loaded.usage) {
    // The flag parser's own report: its message, then the usage text.
    std::fputs((loaded.err.Text() + "\n").c_str(), stderr);
    std::fputs(config::Usage(programName(argc > 0 ? argv[0] : nullptr)).c_str(), stderr);
    return 2;
  }
  if (loaded.err) {
    logger::PlainPrintln(loaded.fatalMsg + " " + loaded.err.Text());
    return 1;
  }
#if WSDRIVER_TCMALLOC
  if (loaded.cfg.Pprof.Enable) prepareHeapProfiler(argv);
#endif
  config::Config& cfg = config::Cfg();
  cfg = loaded.cfg;

  logger::WithContext(logger::NewModuleContext({}, "启动驱动")).Infof("版本: {}", config::VERSION);

  if (common::Error e = scriptlib::Init()) logger::Fatalf("{}", e.Text());

  auto app = host::NewApp(cfg);
  if (app.err) {
    // Before InitLogger the plain line logger writes on standard error; after it, the line also goes
    // to the configured log.
    if (logger::Initialized()) logger::Errorf("{}", app.err.Text());
    logger::StderrPrintln(app.err.Text());
    logger::Flush();
    ::_exit(1);
  }

  std::unique_ptr<contract::Driver> drv = driver::NewTcpClientDriver();
  host::ReleaseLoaderPages();
  app.value->Start(*drv);
}
