// The host services that the link client serves: events, run logs, record lookup and update.
#include "link/client.h"
#include "host/app.h"

namespace host {

namespace {
// The common answer of the four methods below when client() yields nothing, given before any call
// is tried.
Error noLink() { return Error::New("grpc: no connection to the driver manager"); }
}  // namespace

Error App::WriteEvent(const Context& ctx, const contract::Event& event) {
  // The client is fetched once into a local, so the null test and the call use the same one.
  auto c = client();
  if (!c) return noLink();
  return c->Event(ctx, event);
}

Error App::RunLog(const Context& ctx, const contract::Log& log) {
  auto c = client();
  if (!c) return noLink();
  return c->Log(ctx, log);
}

Error App::FindDevice(const Context& ctx, const std::string& tableId, const std::string& deviceId,
                      common::Value& target) {
  auto c = client();
  if (!c) return noLink();
  return c->FindDevice(ctx, tableId, deviceId, target);
}

Error App::UpdateTableData(const Context& ctx, const std::string& tableId, const std::string& id,
                           const common::Map& data) {
  auto c = client();
  if (!c) return noLink();
  // The call needs somewhere to put its reply; the reply is dropped and the caller learns only of
  // success or failure.
  common::Value result{common::Map{}};
  return c->UpdateTableData(ctx, contract::TableData{tableId, id, data}, result);
}

}  // namespace host
