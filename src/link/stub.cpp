// Placeholder until the gRPC link lands: a client that never connects.
#include "link/client.h"

namespace platform {
namespace {
// Start succeeds without doing anything, so a caller learns that there is no link when one of the
// four calls returns its error; the Value outputs are left untouched.
class NullClient final : public Client {
 public:
  void Start() override {}
  void Stop() override {}
  Error Event(const Context&, const contract::Event&) override { return Error::New("link not available"); }
  Error Log(const Context&, const contract::Log&) override { return Error::New("link not available"); }
  Error FindDevice(const Context&, const std::string&, const std::string&, common::Value&) override {
    return Error::New("link not available");
  }
  Error UpdateTableData(const Context&, const contract::TableData&, common::Value&) override {
    return Error::New("link not available");
  }
};
}  // namespace

// The arguments are unused, hence unnamed; the caller gets a client object, not null.
std::shared_ptr<Client> NewClient(config::Config&, contract::App&, contract::Driver&, contract::StartConfigCache&) {
  return std::make_shared<NullClient>();
}
}  // namespace platform
