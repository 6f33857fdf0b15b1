// Placeholder until the script runtime lands.
#include "scriptlib/script_vm.h"

namespace scriptlib {
struct ScriptVM::Impl {
  std::string table;
};
// Reports success without looking at the directory, so the lack of a runtime shows only later, as
// the error from New.
common::Error Init(const std::string&) { return {}; }
// Fails for each script whatever the arguments are. The pointer next to the error is null, so
// callers must look at the error before they use the value.
common::Result<std::unique_ptr<ScriptVM>> ScriptVM::New(const std::string&, const std::string&, const std::string&,
                                                        const Options&) {
  return {nullptr, common::Error::New("script runtime not available")};
}
ScriptVM::ScriptVM(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScriptVM::~ScriptVM() = default;
common::Error ScriptVM::SetClient(ScriptClient*) { return {}; }
common::Result<common::Value> ScriptVM::CallWithClient(const std::vector<common::Value>&) {
  return {{}, common::Error::New("script runtime not available")};
}
common::Result<common::Value> ScriptVM::Call(const std::vector<common::Value>&) {
  return {{}, common::Error::New("script runtime not available")};
}
common::Result<SendData> ScriptVM::CallCommand(const std::vector<common::Value>&) {
  return {{}, common::Error::New("script runtime not available")};
}
// Reads through impl_, so the object needs a non-null Impl.
const std::string& ScriptVM::tableId() const { return impl_->table; }
}  // namespace scriptlib
