// Build step: makes the script runtimes' startup snapshot from the package bundles.
// Usage: wsdriver-script-snapshot PACKAGES_DIR OUTPUT_FILE
#include <cstdio>

#include "scriptlib/internal/runtime.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PACKAGES_DIR OUTPUT_FILE\n", argv[0]);
    return 2;
  }
  if (auto err = scriptlib::detail::WriteSnapshotFile(argv[1], argv[2])) {
    std::fprintf(stderr, "snapshot: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
