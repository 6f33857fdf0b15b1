// The gRPC link client behind managerlink::Client. Only the link, its tests and the simulator include
// this header (it pulls in gRPC); everything else uses link/client.h.
#pragma once
#ifndef WSDRIVER_LINK_INTERNAL
#error "link/internal/ headers belong to the link library and its tests"
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "driver/driver.grpc.pb.h"
#include "link/client.h"

namespace managerlink {

// Number of request streams a healthy link keeps open.
inline constexpr int32_t kStreamKinds = 7;

// Every byte of `s` as two lower-case hex digits, high nibble first.
std::string HexEncode(std::string_view s);
// A gRPC status as an error text: "rpc error: code = Unavailable desc = ...". With `peer`, a status
// that says the manager could not be reached or did not answer in time (Unavailable,
// DeadlineExceeded) names it first, as network errors do: "desc = driver-manager:9224: ...".
// gRPC's own text may repeat the host as configured: where that differs from the host of `peer`
// (it carried credentials or a query), `configuredHost` is replaced by it.
std::string StatusText(const grpc::Status& s, std::string_view peer = {}, std::string_view configuredHost = {});
// The manager's address as errors name it: host and port only, without a scheme, user
// information, path or query that a configured host may carry ("[::1]:9224" for an IPv6 host).
std::string PeerAddress(std::string_view host, int64_t port);
// The text form of a duration ("5s", "1m30s", "250ms", "0s").
std::string FormatDuration(std::chrono::nanoseconds d);
// "{Host:h Port:9224 Health:{RequestTime:10s Retry:3} WaitTime:5s Timeout:10m0s Limit:100}".
std::string DumpLinkSettings(const config::DriverGrpcConfig& c);

// The envelope in which every stream answer travels back.
struct GrpcResult {
  int64_t Code = 0;
  std::string Error;
  common::Value Result;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("code", s.Code);
    v("error", s.Error);
    v("result", s.Result);
  }
};

// The part of a start configuration the link reads itself.
struct InstanceDevice {
  std::string ID;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("id", s.ID);
  }
};
struct InstanceTable {
  std::string ID;
  std::vector<InstanceDevice> Devices;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("id", s.ID);
    v("devices", s.Devices);
  }
};
struct Instance {
  std::string ID;
  std::optional<bool> Debug;
  std::string GroupId;
  std::vector<InstanceTable> Tables;
  template <class S, class V>
  static void JsonFields(S& s, V& v) {
    v("id", s.ID);
    v("debug", s.Debug);
    v("groupId", s.GroupId);
    v("tables", s.Tables);
  }
};

// Reads the part of a start configuration the link uses itself into `inst`, and the device-to-table
// caches it gives into `state`. The error is the configuration's read error.
common::Error ReadStartConfig(std::string_view config, Instance& inst, contract::StartConfigCache::State& state);

// One dialled connection with the calls currently running on it. gRPC C++ cannot close a channel,
// so closing cancels every tracked call and refuses new ones; the channel goes away with the last
// holder of this object.
class Conn {
 public:
  Conn() = default;  // a closed placeholder
  // `peer`: the manager's address as errors name it (PeerAddress); `host`: the host as configured.
  explicit Conn(std::shared_ptr<grpc::Channel> ch, std::string peer = {}, std::string host = {});

  grpc::Channel* channel() const { return channel_.get(); }
  // A failed call's status as an error text that names the manager (StatusText).
  std::string ErrorText(const grpc::Status& s) const { return StatusText(s, peer_, host_); }
  driver::DriverService::Stub* stub() const { return stub_.get(); }
  // Registers a call's context; false (and the context cancelled) when the connection is closed.
  bool Track(grpc::ClientContext* cc);
  void Untrack(grpc::ClientContext* cc);
  // Cancels every tracked call. A second close reports that the connection is already closing.
  common::Error Close();
  bool closed() const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::string peer_, host_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
  mutable std::mutex mu_;
  std::set<grpc::ClientContext*> live_;
  bool closed_ = true;
};

class LinkClient final : public Client, public std::enable_shared_from_this<LinkClient> {
 public:
  LinkClient(config::Config& cfg, contract::App& app, contract::Driver& driver, contract::StartConfigCache& cache);
  ~LinkClient() override;

  void Start() override;
  void Stop() override;
  Error Event(const Context& ctx, const contract::Event& e) override;
  Error Log(const Context& ctx, const contract::Log& l) override;
  Error FindDevice(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                   common::Value& target) override;
  Error UpdateTableData(const Context& ctx, const contract::TableData& data, common::Value& target) override;

  int32_t StreamCountForTest() const { return streamCount_.load(); }
  // Makes every request-handler thread fail to start, as under a thread limit.
  void FailThreadsForTest(bool fail) { failThreadsForTest_.store(fail); }
  // Waits until no request handler is running; false on timeout.
  bool WaitHandlers(std::chrono::milliseconds timeout);
  // The clock of the link's own pauses and checks (health-check pauses, stream reopening, the
  // stream check), given before Start. Request deadlines stay on the machine's clock.
  void SetClockForTest(std::shared_ptr<common::Clock> clock) { clock_ = std::move(clock); }

  // Stream kinds; each is a small traits struct in streams.cpp.
  template <class K>
  friend struct StreamRunner;

 private:
  friend struct Internals;

  void runLoop(Context base);
  Error lifetime(const Context& ctx);
  Error dial(const Context& ctx);
  void closeConn();
  void healthCheck(const Context& ctx);
  // Starts the seven stream tasks; the caller joins them.
  std::vector<std::thread> openStreams(const Context& ctx);
  std::shared_ptr<Conn> conn() const;
  // Runs `fn` in a detached request-handler thread counted by WaitHandlers; when no thread can be
  // made, runs it on the calling thread (the stream's reader), so every request is answered.
  void spawnHandler(std::function<void()> fn);
  // Queues a start behind those that arrived before it: starts run one at a time, in arrival order.
  // Each is handed a token that is stopped when a later start arrives (it has been superseded).
  void queueStart(std::function<void(std::stop_token)> fn);
  void runStarts();
  // Open streams, each with the operation that ends its sending side (used by Stop).
  uint64_t addOpenStream(std::function<void()> halfClose);
  void removeOpenStream(uint64_t id);
  void halfCloseStreams();
  // Makes one unary call on the current connection with `ctx`'s deadline and cancellation.
  template <class Fn>
  Error unary(const Context& ctx, Fn&& fn);
  Context withGroup(const Context& c) const;

  config::Config& cfg_;
  contract::App& app_;
  contract::Driver& driver_;
  contract::StartConfigCache& cache_;

  mutable std::shared_mutex lock_;
  std::shared_ptr<Conn> cli_;  // absent before the first dial

  std::atomic<int32_t> streamCount_{0};
  std::shared_ptr<common::Clock> clock_;  // null: the machine's
  std::stop_source clean_;
  std::thread loop_;
  std::mutex startMu_;
  bool started_ = false;

  std::mutex hMu_;
  std::condition_variable hCv_;
  int handlers_ = 0;
  std::atomic<bool> failThreadsForTest_{false};

  std::mutex startsMu_;
  std::deque<std::function<void()>> starts_;  // queued starts, oldest first
  bool startsRunning_ = false;                // a handler is running the queue
  std::stop_source latestStart_;              // stopped when a later start arrives

  std::mutex openMu_;
  std::condition_variable openCv_;  // an open stream ended
  std::map<uint64_t, std::function<void()>> open_;
  uint64_t nextOpen_ = 0;
};

}  // namespace managerlink
