// The driver instance configuration as the manager sends it with a start request: read into the
// instance record, each table checked, and the checked tables merged with their devices.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/json.h"
#include "driver/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  driver::model::DriverInstance inst;
  if (common::json::Unmarshal(text, inst)) return 0;
  for (const driver::model::Model& table : inst.Models) {
    // Merging does not depend on the check: a table that fails it is still read like any other.
    (void)driver::model::checkModelConfig(table.Config);
    std::string before = common::json::Marshal(table).value;
    driver::model::Model merged = driver::model::mergeConfig(table);
    std::string after = common::json::Marshal(table).value;
    if (before != after) {
      std::fprintf(stderr, "merging changed its input\n  before: %s\n  after:  %s\n", before.c_str(), after.c_str());
      std::abort();
    }
    (void)common::json::Marshal(merged);
    for (const auto& dev : merged.Devices) (void)driver::model::TrimSpace(dev.Config.Settings.CustomId);
  }
  return 0;
}
