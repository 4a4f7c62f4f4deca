#include <memory>
#include <utility>

#include "common/wall_millis.hpp"
#include "ctwing/command_links.hpp"
#include "ctwing/command_tasks.hpp"
#include "ctwing/ctwing_metrics.hpp"
#include "ctwing/device_outcomes.hpp"
#include "ctwing/driver_tarvex.hpp"
#include "ctwing/outcome_settings.hpp"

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
      return CountCommandRefused(*app.GetLogger(), cmd.node_id,
                                 Error::Coded(ErrorCode::kShuttingDown, "驱动正在停止,指令未执行"));
    }
  }

  CommandTaskEnv env;
  env.deviceLogs = &app;
  env.logger = &app;
  env.aep = aep_;
  env.out = out_;
  env.outMu = &outMu_;
  if (runLogs_) env.runLogs = &ProcessCommandLinks();
  // The signal and the client are read together under the driver's guard,
  // when the task starts: Start and Reload replace them.
  env.current = [this] {
    std::lock_guard<std::mutex> lk(mu_);
    CommandScriptContext c{ctx_ ? *ctx_ : root_, nullptr};
    if (scriptSlot_) c.script = scriptSlot_->Get();
    return c;
  };
  accepted.value()->serialNo = cmd.serial_no;
  commandWorkers_.Post(
      [env = std::move(env), command = std::move(*accepted.value()), ticket = std::move(ticket)]() mutable {
        RunCommandTask(env, command);
        ticket.reset();
      });
  return std::optional<nlohmann::json>();
}

// Answered as written. With run logs on, the command goes to each device as a
// run request of its own under the batch's serial number, and each device's
// command gets its run logs; one the command check refuses gets a "failed"
// run log with the refusal. Without them the batch is not looked at.
host::AnyResult DriverTarvex::BatchRun(host::App& app, const host::BatchCommand& cmd) {
  app.GetLogger()->debug("BatchRun");
  if (!runLogs_) return std::optional<nlohmann::json>();
  for (const std::string& node : cmd.node_ids) {
    auto answer = Run(app, host::Command{node, cmd.serial_no, cmd.command});
    if (answer.ok() || cmd.serial_no.empty()) continue;
    // Published on a worker: this is the link's task, which must not wait for the broker.
    host::Log refused{cmd.serial_no, "failed", WallMillis(), answer.error().message()};
    auto rtu = registries_->Table()->RTUMap.Load(node);
    std::string model = rtu && *rtu ? (*rtu)->ModelId : std::string();
    commandWorkers_.Post([this, &app, refused = std::move(refused), model = std::move(model)] {
      Cancel stop = root_;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (ctx_) stop = *ctx_;
      }
      // Its retries end with the driver's signal, as a command task's do.
      PublishRunLog(app, app, refused, model, std::chrono::seconds(30), kRetrySteps, stop);
    });
  }
  return std::optional<nlohmann::json>();
}

}  // namespace tarvex::ctwing
