// Device-to-table caches of the last start configuration. The link client fills them on every
// start request; point writing and warnings read them. Readers see either the old or the new state.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace contract {

class StartConfigCache {
 public:
  struct State {
    // device id -> table id of the last table (in list order) that lists the device
    std::unordered_map<std::string, std::string> cacheConfig;
    // device id -> ids of every table that lists the device
    std::unordered_map<std::string, std::set<std::string>> cacheConfigNum;
  };

  // Replaces both maps at once.
  void Replace(State s) {
    auto p = std::make_shared<const State>(std::move(s));
    std::lock_guard lk(mu_);
    state_ = std::move(p);
  }
  std::shared_ptr<const State> Snapshot() const {
    std::lock_guard lk(mu_);
    return state_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const State> state_ = std::make_shared<const State>();
};

}  // namespace contract
