// The host configuration file (YAML) and environment.
//
// Input: the file's text, then (after the first NUL byte, if any) NAME=VALUE lines of environment.
// The loader either gives a configuration or an error with its fatal message; nothing else.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"

namespace {

std::string dir;

void removeDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wsdriver-fuzz-config-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  dir = tmpl;
  std::atexit(removeDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string yaml = in.substr(0, nul);
  std::vector<std::string> env;
  if (nul != std::string::npos) {
    std::string rest = in.substr(nul + 1);
    size_t pos = 0;
    while (pos <= rest.size()) {
      size_t nl = rest.find('\n', pos);
      if (nl == std::string::npos) nl = rest.size();
      env.push_back(rest.substr(pos, nl - pos));
      pos = nl + 1;
    }
  }
  {
    std::ofstream f(dir + "/config.yaml", std::ios::binary | std::ios::trunc);
    f << yaml;
  }
  config::LoadResult r = config::Load({"--config", dir}, env);
  if (r.err) {
    if (r.fatalMsg.empty()) {
      std::fprintf(stderr, "an error without its fatal message: %s\n", r.err.Text().c_str());
      std::abort();
    }
    return 0;
  }
  (void)config::Dump(r.cfg);
  (void)config::InstanceKey(r.cfg);
  (void)config::FormatDuration(r.cfg.DriverGrpc.Timeout);
  return 0;
}
