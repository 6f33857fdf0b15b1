// The driver object: one WebSocket client per table of the latest start.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "contract/contract.h"
#include "driver/model.h"
#include "driver/ws_client.h"

namespace driver {

class TcpClientDriver final : public contract::Driver {
 public:
  explicit TcpClientDriver(ClientOptions opts = {});
  ~TcpClientDriver() override;

  common::Result<std::string> Schema(const common::Context& ctx, contract::App& app) override;
  common::Error Start(const common::Context& ctx, contract::App& app, std::string_view config) override;
  common::Result<common::Value> Run(const common::Context& ctx, contract::App& app,
                                    const contract::Command& cmd) override;
  common::Result<common::Value> WriteTag(const common::Context& ctx, contract::App& app,
                                         const contract::Command& cmd) override;
  common::Result<common::Value> BatchRun(const common::Context& ctx, contract::App& app,
                                         const contract::BatchCommand& cmd) override;
  common::Result<common::Value> Debug(const common::Context& ctx, contract::App& app, std::string_view data) override;
  common::Result<common::Value> HttpProxy(const common::Context& ctx, contract::App& app, const std::string& type,
                                          const contract::HeaderMap& headers, std::string_view body) override;
  common::Error Stop(const common::Context& ctx, contract::App& app) override;

  // The running client of a table, or nullptr.
  std::shared_ptr<WsClient> ClientForTest(const std::string& table);
  size_t ClientCountForTest();

 private:
  common::Result<std::shared_ptr<WsClient>> createClient(std::stop_token scope, contract::App& app,
                                                         model::Model merged);
  // Closes the registered clients but those in `keep` (all of them when null, with the stop lines).
  // Their tasks get `wait` in all to end; a start's wait is cut short when the start is superseded or
  // a Stop is waiting for it (`cut`), so that neither waits on a task held outside the driver (a
  // broker that stopped reading).
  void stopClients(const common::Context& ctx, std::chrono::milliseconds wait,
                   const std::set<std::string>* keep = nullptr, const std::function<bool()>& cut = nullptr);
  // Whether a start should stop waiting for the tasks of the clients it closed.
  bool startCut(const common::Context& ctx);

  // What a client is built from besides its table.
  struct Basis {
    std::string groupId;
    const contract::App* app = nullptr;
  };
  // Closes the running clients whose table is not among `wanted` or differs from it; gives the ids
  // kept and the ids closed.
  std::pair<std::set<std::string>, std::set<std::string>> keepUnchanged(const common::Context& ctx, const Basis& basis,
                                                                        const std::vector<const model::Model*>& wanted);
  // The start's one line of what it kept, rebuilt, closed and started.
  void logKept(const common::Context& ctx, const std::set<std::string>& kept, const std::set<std::string>& dropped);

  ClientOptions opts_;
  std::mutex lifecycleMu_;  // serialises Start and Stop
  std::mutex clientsMu_;    // guards clients_
  std::map<std::string, std::shared_ptr<WsClient>> clients_;
  std::mutex scopeMu_;    // guards ctx_ and stopsWaiting_
  std::stop_source ctx_;  // parent scope of the clients of the latest start
  int stopsWaiting_ = 0;  // Stop calls that have not finished: a start made meanwhile builds nothing
  // How long a start waits for the tasks of the clients it replaces (a task stuck outside script code
  // must not hold the next start forever).
  std::chrono::milliseconds stopWait_{10000};
  std::optional<Basis> basis_;  // what the registered clients were built with; none: unknown
  // Stop's grace for the closed clients' tasks: their scripts are terminated and their waits ended,
  // so they end at once; a task stuck elsewhere (a slow broker) does not hold the process.
  std::chrono::milliseconds stopGrace_{1000};
  // Destroys the clients a stop closed, on a thread of its own (see tcp_client_driver.cpp).
  class Reaper;
  std::shared_ptr<Reaper> reaper_;
};

}  // namespace driver
