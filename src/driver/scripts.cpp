#include "driver/scripts.h"

#include "config/config.h"
#include "metrics/metrics.h"

namespace driver {

namespace {

class VMRunner final : public ScriptRunner {
 public:
  VMRunner(std::unique_ptr<scriptlib::ScriptVM> vm, std::shared_ptr<metrics::TableMetrics> counts)
      : counts_(std::move(counts)), vm_(std::move(vm)) {}
  common::Error SetClient(scriptlib::ScriptClient* client) override { return vm_->SetClient(client); }
  common::Result<common::Value> CallWithClient(const std::vector<common::Value>& args) override {
    return vm_->CallWithClient(args);
  }
  common::Result<scriptlib::SendData> CallCommand(const std::vector<common::Value>& args) override {
    return vm_->CallCommand(args);
  }
  void Terminate() override { vm_->Terminate(); }
  void InterruptCall(std::string reason) override { vm_->InterruptCall(std::move(reason)); }
  size_t LastResultBytes() const override { return vm_->LastResultBytes(); }

 private:
  // Members are destroyed in reverse order of declaration, so this one must stay above vm_.
  std::shared_ptr<metrics::TableMetrics> counts_;  // outlives vm_, which counts into it
  std::unique_ptr<scriptlib::ScriptVM> vm_;
};

}  // namespace

ScriptFactory DefaultScriptFactory() {
  return [](const std::string& tableId, const std::string& label, const std::string& source,
            std::stop_token cancel) -> common::Result<std::unique_ptr<ScriptRunner>> {
    scriptlib::ScriptVM::Options opts;
    opts.groupId = config::Cfg().GroupID();
    opts.cancel = std::move(cancel);
    opts.timeout = config::Cfg().Script.Timeout;
    auto counts = metrics::Global().Table(tableId);
    opts.metrics = &counts->ForScript(metrics::ScriptFromLabel(label));
    auto r = scriptlib::ScriptVM::New(tableId, label, source, opts);
    if (r.err) return {nullptr, r.err};
    return {std::make_unique<VMRunner>(std::move(r.value), std::move(counts)), {}};
  };
}

}  // namespace driver
