// A stand-in for the platform's driver manager: serves driver.DriverService, answers health checks,
// accepts the seven request streams, sends requests down them and collects the answers, and answers
// the record calls. Used by the wsdriver-sim tool and by the link tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/value.h"
#include "driver/driver.grpc.pb.h"

namespace sim {

using Status = driver::HealthCheckResponse::ServingStatus;

class Manager final : public driver::DriverService::Service {
 public:
  struct Options {
    Status health = driver::HealthCheckResponse::SERVING;
    // Stream methods ("HttpProxyStream") answered as unimplemented, as by a manager that lacks them.
    std::set<std::string> missing;
    // Record lookups: an object keyed by "table/device" or by device id.
    common::Value records;
    // Streams stay open after the driver ends its sending side, until the driver cancels the call
    // (a manager that never sends the status).
    bool holdStreams = false;
  };

  // An answer received on a stream.
  struct Result {
    std::string method;    // "RunStream"
    std::string request;   // request id
    std::string envelope;  // the envelope's JSON text
  };
  // A unary record call received.
  struct Call {
    std::string method;  // "Event", "CommandLog", "UpdateTableData", "FindTableData"
    std::string project;
    std::string data;  // Request.data, or for FindTableData "tableId/tableDataId"
  };

  Manager();
  explicit Manager(Options o);
  ~Manager() override;

  // Receives one JSON line per stream change, answer and record call.
  void SetObserver(std::function<void(const std::string&)> f);

  void SetHealth(Status s, std::vector<driver::Error> errors = {});
  int HealthCalls() const;
  // Replaces the answer to the unary `method` ("Event", ...).
  void SetReply(const std::string& method, driver::Response r);

  int OpenStreams() const;
  int OpenStreams(const std::string& method) const;
  bool WaitStreams(int n, std::chrono::milliseconds timeout) const;
  bool WaitStream(const std::string& method, std::chrono::milliseconds timeout) const;
  // Ends every open stream of `method` from the server side.
  void CloseStreams(const std::string& method);
  // Metadata of the latest stream opened (keys as received, values as sent).
  std::map<std::string, std::string> LastMetadata() const;

  // Sends `m` on the latest open stream of `method`; false when none is open or the write fails.
  bool Send(const std::string& method, const google::protobuf::Message& m);

  std::optional<Result> WaitResult(const std::string& request, std::chrono::milliseconds timeout) const;
  std::vector<Result> Results() const;
  std::vector<Call> Calls() const;
  bool WaitCalls(size_t n, std::chrono::milliseconds timeout) const;

  // Service methods.
  grpc::Status HealthCheck(grpc::ServerContext*, const driver::HealthCheckRequest*,
                           driver::HealthCheckResponse*) override;
  grpc::Status Event(grpc::ServerContext*, const driver::Request*, driver::Response*) override;
  grpc::Status CommandLog(grpc::ServerContext*, const driver::Request*, driver::Response*) override;
  grpc::Status UpdateTableData(grpc::ServerContext*, const driver::Request*, driver::Response*) override;
  grpc::Status FindTableData(grpc::ServerContext*, const driver::TableDataRequest*, driver::Response*) override;
  grpc::Status SchemaStream(grpc::ServerContext*,
                            grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>*) override;
  grpc::Status StartStream(grpc::ServerContext*,
                           grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>*) override;
  grpc::Status RunStream(grpc::ServerContext*,
                         grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>*) override;
  grpc::Status WriteTagStream(grpc::ServerContext*,
                              grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>*) override;
  grpc::Status BatchRunStream(grpc::ServerContext*,
                              grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>*) override;
  grpc::Status DebugStream(grpc::ServerContext*, grpc::ServerReaderWriter<driver::Debug, driver::Debug>*) override;
  grpc::Status HttpProxyStream(grpc::ServerContext*,
                               grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>*) override;

 private:
  struct Slot;
  template <class W, class R>
  grpc::Status serve(const char* method, grpc::ServerContext* ctx, grpc::ServerReaderWriter<W, R>* rw);
  void recordCall(Call c, std::string line);
  driver::Response reply(const std::string& method, driver::Response def) const;
  void emit(const std::string& line) const;

  Options opts_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::function<void(const std::string&)> observer_;
  Status health_;
  std::vector<driver::Error> healthErrors_;
  int healthCalls_ = 0;
  std::map<std::string, driver::Response> replies_;
  std::vector<std::shared_ptr<Slot>> slots_;
  std::map<std::string, std::string> lastMetadata_;
  std::vector<Result> results_;
  std::vector<Call> calls_;
};

// A gRPC server running a Manager.
class Server {
 public:
  // `address` "127.0.0.1:0" picks a free port. `maxMessageBytes` applies in both directions.
  Server(Manager& m, const std::string& address, int maxMessageBytes = 256 * 1024 * 1024);
  ~Server();
  bool ok() const { return server_ != nullptr; }
  int port() const { return port_; }
  // Cancels every open call and stops serving.
  void Shutdown();

 private:
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// The inverse of the link's metadata encoding; the input itself when it is not hex.
std::string HexDecode(const std::string& s);

}  // namespace sim
