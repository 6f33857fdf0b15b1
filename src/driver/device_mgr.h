// The device registry of one table: platform device id <-> custom id (the name the server uses).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "driver/model.h"

namespace driver {

class DeviceMgr {
 public:
  // Builds the registry from the merged devices. A custom id taken by an earlier device is not
  // registered again; such losers are logged once, at error.
  explicit DeviceMgr(const std::vector<model::Device>& devices);

  // The custom id of a device, or nullptr.
  const std::string* GetCustomId(std::string_view deviceId) const;
  // The device known by `customId`, or nullptr.
  const model::Device* GetDevice(std::string_view customId) const;

 private:
  std::map<std::string, std::string, std::less<>> customMappings_;
  std::map<std::string, model::Device, std::less<>> devices_;
  std::map<std::string, std::vector<std::string>> duplicates_;  // custom id -> the device ids that lost it
};

inline DeviceMgr NewDeviceMgr(const std::vector<model::Device>& devices) { return DeviceMgr(devices); }

}  // namespace driver
