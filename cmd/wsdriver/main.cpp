// The driver process entry: configuration, version line, script runtime, NewApp, driver, Start.
#include <signal.h>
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
// gperftools reads its heap-profiler settings from the environment before main runs. When the profiling
// endpoint is enabled, run the program again with periodic heap dumps turned off (the endpoint serves the
// profile; no files pile up in /tmp).
void prepareHeapProfiler(char** argv) {
  if (std::getenv("HEAP_PROFILE_INUSE_INTERVAL") != nullptr) return;
  ::setenv("HEAP_PROFILE_ALLOCATION_INTERVAL", "0", 0);
  ::setenv("HEAP_PROFILE_INUSE_INTERVAL", "0", 1);
  ::execv("/proc/self/exe", argv);
  // exec failed: go on with the library's defaults.
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: SIGTERM and SIGINT are taken with sigwait by App::Start, so every thread
  // inherits them blocked. A write to a closed socket returns EPIPE instead of ending the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);

  config::LoadResult loaded = config::Load(args, env);
  if (loaded.help) {
    std::fputs(config::Usage(programName(argc > 0 ? argv[0] : nullptr)).c_str(), stderr);
    return 0;
  }
  if (loaded.err) {
    logger::PlainPrintln(loaded.fatalMsg + " " + loaded.err.text());
    if (loaded.usage) std::fputs(config::Usage(programName(argc > 0 ? argv[0] : nullptr)).c_str(), stderr);
    return 1;
  }
#if WSDRIVER_TCMALLOC
  if (loaded.cfg.Pprof.Enable) prepareHeapProfiler(argv);
#endif
  config::Config& cfg = config::Cfg();
  cfg = loaded.cfg;

  logger::WithContext(logger::NewModuleContext({}, "启动驱动")).Infof("版本: {}", config::VERSION);

  if (common::Error e = scriptlib::Init()) logger::Fatalf("{}", e.text());

  auto app = host::NewApp(cfg);
  if (app.err) {
    // Before InitLogger the plain line logger writes on standard error; after it, the line also goes
    // to the configured log.
    if (logger::Initialized()) logger::Errorf("{}", app.err.text());
    logger::StderrPrintln(app.err.text());
    logger::Flush();
    ::_exit(1);
  }

  std::unique_ptr<contract::Driver> drv = driver::NewTcpClientDriver();
  app.value->Start(*drv);
}
