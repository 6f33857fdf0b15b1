// Placeholder until the link's record calls are forwarded.
#include "host/app.h"

namespace host {
// These four App methods are also defined in forward.cpp, so a program can link only one of the
// two.
Error App::WriteEvent(const Context&, const contract::Event&) { return Error::New("not available"); }
Error App::RunLog(const Context&, const contract::Log&) { return Error::New("not available"); }
// `target` is left untouched, so callers must check the error first.
Error App::FindDevice(const Context&, const std::string&, const std::string&, common::Value&) {
  return Error::New("not available");
}
Error App::UpdateTableData(const Context&, const std::string&, const std::string&, const common::Map&) {
  return Error::New("not available");
}
}  // namespace host
