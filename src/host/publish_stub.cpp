// Placeholder until point writing and the broker messages land.
#include "host/app.h"

namespace host {
// Defines App's write and log methods without sending anything: the three write methods answer
// every call with a "not available" error, so callers learn that nothing was published, while the
// four log methods drop their message silently.
Error App::WritePoints(const Context&, const contract::Point&) { return Error::New("not available"); }
Error App::WriteWarning(const Context&, const contract::Warn&) { return Error::New("not available"); }
Error App::WriteWarningRecovery(const Context&, const std::string&, const std::string&, const contract::WarnRecovery&) {
  return Error::New("not available");
}
void App::LogDebug(const std::string&, const std::string&, const common::Value&) {}
void App::LogInfo(const std::string&, const std::string&, const common::Value&) {}
void App::LogWarn(const std::string&, const std::string&, const common::Value&) {}
void App::LogError(const std::string&, const std::string&, const common::Value&) {}
}  // namespace host
