/*
 * Indexes devices in one pass so that lookups work by device id and by custom id; the first device
 * to use a custom id keeps it.
 */
#include "driver/device_mgr.h"

#include "driver/format.h"
#include "logger/logger.h"

namespace driver {

DeviceMgr::DeviceMgr(const std::vector<model::Device>& devices) {
  for (const model::Device& d : devices) {
    const std::string& cid = d.Config.Settings.CustomId;
    if (devices_.count(cid) != 0) {
      // With devices A and B both on "x", B lands here and gets no mapping, so GetCustomId("B")
      // returns nullptr.
      duplicates_[cid].push_back(d.Id);
      continue;
    }
    devices_.emplace(cid, d);
    customMappings_.insert_or_assign(d.Id, cid);
  }
  if (!duplicates_.empty()) {
    logger::Errorf("存在多个资产标识对应自定义标识, {}", FormatStringListMap(duplicates_));
  }
}

const std::string* DeviceMgr::GetCustomId(std::string_view deviceId) const {
  auto it = customMappings_.find(deviceId);
  return it == customMappings_.end() ? nullptr : &it->second;
}

const model::Device* DeviceMgr::GetDevice(std::string_view customId) const {
  auto it = devices_.find(customId);
  return it == devices_.end() ? nullptr : &it->second;
}

}  // namespace driver
