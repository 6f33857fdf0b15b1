// Placeholder until the WebSocket driver lands: refuses everything.
#include "driver/driver.h"

namespace driver {
namespace {
using common::Error;
using common::Result;
using common::Value;
// Answers requests with the error "not available" instead of throwing, so a host can create it and
// gets an ordinary failure from Start. The empty value beside the error carries no result; callers
// must look at the error first.
class NullDriver final : public contract::Driver {
 public:
  Result<std::string> Schema(const common::Context&, contract::App&) override { return {"", Error::New("not available")}; }
  Error Start(const common::Context&, contract::App&, std::string_view) override { return Error::New("not available"); }
  Result<Value> Run(const common::Context&, contract::App&, const contract::Command&) override { return {{}, Error::New("not available")}; }
  Result<Value> WriteTag(const common::Context&, contract::App&, const contract::Command&) override { return {{}, Error::New("not available")}; }
  Result<Value> BatchRun(const common::Context&, contract::App&, const contract::BatchCommand&) override { return {{}, Error::New("not available")}; }
  Result<Value> Debug(const common::Context&, contract::App&, std::string_view) override { return {{}, Error::New("not available")}; }
  Result<Value> HttpProxy(const common::Context&, contract::App&, const std::string&, const contract::HeaderMap&, std::string_view) override {
    return {{}, Error::New("not available")};
  }
  // An empty Error means success: nothing was started, so there is nothing to end and a shutdown
  // after the refused Start goes through.
  Error Stop(const common::Context&, contract::App&) override { return {}; }
};
}  // namespace
// tcp_client_driver.cpp defines this same function, so a program can link only one of the two.
std::unique_ptr<contract::Driver> NewTcpClientDriver() { return std::make_unique<NullDriver>(); }
}  // namespace driver
