#include <memory>
#include <utility>

#include "ctwing/command_tasks.hpp"
#include "ctwing/ctwing_metrics.hpp"
#include "ctwing/driver_tarvex.hpp"

namespace tarvex::ctwing {

// Validates the command and queues its command task on the driver's workers;
// the driver manager is answered at once, later failures go to the device's
// error log.
host::AnyResult DriverTarvex::Run(host::App& app, const host::Command& cmd) {
  auto accepted = AcceptCommand(*app.GetLogger(), *registries_, cmd);
  if (!accepted.ok()) return CountCommandRefused(*app.GetLogger(), cmd.node_id, accepted.error());
  if (!accepted.value()) return std::optional<nlohmann::json>();

  // The task counts as in-flight work for the shutdown drain; once the drain
  // has begun the command is refused rather than reported as written.
  std::shared_ptr<host::Drain::Ticket> ticket;
  if (host::Drain* drain = app.ShutdownDrain()) {
    ticket = std::make_shared<host::Drain::Ticket>(drain->Enter());
    if (!*ticket) {
      return CountCommandRefused(*app.GetLogger(), cmd.node_id, Error::Of("驱动正在停止,指令未执行"));
    }
  }

  CommandTaskEnv env;
  env.app = &app;
  env.aep = aep_;
  env.out = out_;
  env.outMu = &outMu_;
  // The signal and the client are read together under the driver's guard,
  // when the task starts: Start and Reload replace them.
  env.current = [this] {
    std::lock_guard<std::mutex> lk(mu_);
    CommandScriptContext c{ctx_ ? *ctx_ : root_, nullptr};
    if (scriptSlot_) c.script = scriptSlot_->Get();
    return c;
  };
  commandWorkers_.Post(
      [env = std::move(env), command = std::move(*accepted.value()), ticket = std::move(ticket)]() mutable {
        RunCommandTask(env, command);
        ticket.reset();
      });
  return std::optional<nlohmann::json>();
}

}  // namespace tarvex::ctwing
