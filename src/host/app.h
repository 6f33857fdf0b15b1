// The host services object: implements App for the driver and runs the host's lifecycle.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/context.h"
#include "config/config.h"
#include "contract/contract.h"
#include "contract/start_cache.h"
#include "mq/mq.h"

namespace managerlink {
class Client;
}

namespace host {

class Notifier;
using common::Context;
using common::Error;

// cacheValue: last saved value per "%s__%s__%s" of table, device and tag.
class ValueCache {
 public:
  std::optional<double> Load(const std::string& key) const;
  void Store(const std::string& key, double v);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, double> m_;
};

class App final : public contract::App {
 public:
  // Used by NewApp and by tests (which hand in their own queue).
  App(const config::Config& cfg, std::shared_ptr<mq::MQ> q, mq::Cleanup cleanup);
  ~App() override;

  [[noreturn]] void Start(contract::Driver& driver) override;
  std::string GetProjectId() const override;
  Error WritePoints(const Context& ctx, const contract::Point& point) override;
  // The points' messages go to the queue as one batch.
  void WritePointsBatch(const Context& ctx, std::span<const contract::Point> points, std::span<Error> errs) override;
  Error WriteWarning(const Context& ctx, const contract::Warn& warn) override;
  Error WriteWarningRecovery(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                             const contract::WarnRecovery& recovery) override;
  Error WriteEvent(const Context& ctx, const contract::Event& event) override;
  Error RunLog(const Context& ctx, const contract::Log& log) override;
  Error FindDevice(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                   common::Value& target) override;
  Error UpdateTableData(const Context& ctx, const std::string& tableId, const std::string& id,
                        const common::Map& data) override;
  void LogDebug(const std::string& tableId, const std::string& deviceId, const common::Value& msg) override;
  void LogInfo(const std::string& tableId, const std::string& deviceId, const common::Value& msg) override;
  void LogWarn(const std::string& tableId, const std::string& deviceId, const common::Value& msg) override;
  void LogError(const std::string& tableId, const std::string& deviceId, const common::Value& msg) override;
  // A log message under the topic segments "logs", topic; failures are dropped.
  void Log(const std::string& topic, const common::Value& msg);

  // The start-configuration caches: filled by the link client, read by the writers.
  contract::StartConfigCache& StartCacheForTest() { return startCache_; }
  ValueCache& CacheValueForTest() { return cacheValue_; }
  const config::Config& Cfg() const { return cfg_; }

  // The stop sequence after a signal (driver Stop, link stop, queue clean-up, debug line); exposed
  // for tests. Returns the exit status.
  int StopSequence(contract::Driver& driver, int signal);

 private:
  // A point's topic and payload, ready for the queue.
  struct PreparedPoint {
    mq::Topic topic;
    std::string payload;
  };
  // Runs the point's values through the tag rules and writes its payload (nothing is published).
  Error preparePoint(const Context& ctx, const contract::Point& point, PreparedPoint& prepared);

  const config::Config& cfg_;
  std::shared_ptr<mq::MQ> mq_;
  mq::Cleanup cleanup_;
  ValueCache cacheValue_;
  contract::StartConfigCache startCache_;
  std::shared_ptr<managerlink::Client> cli_;  // set by Start
  std::unique_ptr<Notifier> notifier_;        // set by Start
  std::mutex cliMu_;
  std::shared_ptr<managerlink::Client> client() {
    std::lock_guard lk(cliMu_);
    return cli_;
  }
};

// Until the host starts (App::Start), SIGTERM and SIGINT end the process at once by their default
// action, whatever the main thread is doing (reading the configuration, waiting for a broker):
// nothing that a stop would have to end has started yet. Call first thing in main, with both signals
// blocked; App::Start takes them over (a signal caught at that moment is handed on, not lost).
void CatchEarlySignals();

// Lets go of the pages that only the dynamic loader read, at start-up, in the libraries linked to
// resolve every symbol at load (a few MB for the script engine's library). They come back from the
// page cache if something looks a symbol up later. Call once the process has started.
void ReleaseLoaderPages();

// Runs the start-up checks and initialisations (service id, driver id/name, instance key, logger,
// queue, profiling endpoint). On failure returns the error whose text is printed before exiting.
common::Result<std::unique_ptr<App>> NewApp(config::Config& cfg);

}  // namespace host
