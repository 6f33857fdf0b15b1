// The profiling endpoint: an HTTP server on its own thread with the diagnostic pages.
//   /debug/pprof/            index
//   /debug/pprof/cmdline     the command line, arguments separated by NUL bytes
//   /debug/pprof/profile     CPU profile of ?seconds=N (default 30), gperftools format
//   /debug/pprof/heap        heap profile of live objects since the first request (tcmalloc builds only)
//   /debug/pprof/symbol      address -> symbol lookups (GET query or POST body, "0x..+0x..")
//   /debug/pprof/trace       CPU time per thread (with thread names) over ?seconds=N (default 1)
//   /debug/pprof/threads     the process's threads with their names and CPU time so far
//   /debug/requests          recent requests of the link (common::TraceRing)
//   /debug/events            recent events (streams, health, reconnects, start requests)
#pragma once

#include <future>
#include <string>

namespace host {

// host:port, with an IPv6 literal host in brackets ([::1]:6060); empty host and port give ":".
std::string PprofAddress(const std::string& host, const std::string& port);

// Starts the endpoint as a task of its own and returns at once. Logs "pprof启动: 地址=%s" and, when
// listening fails, "pprof启动: 地址=%s. %v" at error level. The future gives the bound port (0 on failure).
std::shared_future<int> StartPprof(const std::string& host, const std::string& port);

// Whether this build can serve heap profiles (tcmalloc linked; not in sanitizer builds).
bool HeapProfileAvailable();

}  // namespace host
