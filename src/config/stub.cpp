// Placeholder configuration until the loader lands.
#include "config/config.h"

namespace config {
// Returns a copy made under the lock, so a later SetGroupID cannot change the text a caller
// already holds.
std::string Config::GroupID() const {
  std::lock_guard lk(groupMu_);
  return groupID_;
}
void Config::SetGroupID(std::string g) {
  std::lock_guard lk(groupMu_);
  groupID_ = std::move(g);
}
Config::Config(const Config& o)
    : ServiceID(o.ServiceID), Project(o.Project), Driver(o.Driver), DriverGrpc(o.DriverGrpc), Log(o.Log), MQ(o.MQ),
      Pprof(o.Pprof), groupID_(o.GroupID()) {}
Config& Config::operator=(const Config& o) {
  if (this == &o) return *this;
  ServiceID = o.ServiceID;
  Project = o.Project;
  Driver = o.Driver;
  DriverGrpc = o.DriverGrpc;
  Log = o.Log;
  MQ = o.MQ;
  Pprof = o.Pprof;
  // o.GroupID() takes and releases the source's lock before SetGroupID takes this one, so two
  // objects assigned to each other at once cannot deadlock.
  SetGroupID(o.GroupID());
  return *this;
}
Config& Cfg() {
  static Config c;
  return c;
}
std::string InstanceKey(const Config& c) { return c.Project + "-" + c.ServiceID + "-" + c.Driver.ID; }
}  // namespace config
