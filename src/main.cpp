// tarvex: brings CTWing devices into the platform.
#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "common/cancel.hpp"
#include "common/http_transport.hpp"
#include "common/io_runtime.hpp"
#include "ctwing/aep_core.hpp"
#include "ctwing/ctwing_mq_client_impl.hpp"
#include "ctwing/driver_build.hpp"
#include "ctwing/process_settings.hpp"
#include "ctwing/registries.hpp"
#include "ctwing/script_client.hpp"
#include "host/app.hpp"
#include "host/lifecycle/exit_now.hpp"
#include "host/link/link.hpp"
#include "host/observe/loggers.hpp"
#include "host/lifecycle/memory_trim.hpp"
#include "host/config/startup.hpp"

namespace tarvex {
namespace {

// The process's parts, built in dependency order by the constructor; members
// are declared in that order, so destruction runs in reverse: the framework
// (link, polling task, signals), the driver (its command workers), the
// subscriptions, the script client, the app (brokers, metrics server), the
// executor last. A failure while building ends the process (status 1 or 2)
// before any link exists.
class Process {
 public:
  Process(int argc, char** argv) {
    host::LoadConfiguration(argc, argv, config_, ctwing::DeclareProcessSettings);
    // Every setting is read here, once; a value one of them cannot take is a
    // configuration error, which a restart does not mend.
    host::SettingsReader reader(config_);
    settings_ = ctwing::ReadProcessSettings(reader);
    if (reader.failure()) {
      for (const Error& refused : reader.refusals()) host::StandardLogger()->error(refused.message());
      host::ExitNow(2);
    }
    for (const auto& line : reader.warnings()) host::StandardLogger()->warn(line);
    // Before any thread exists: the HTTP library's set-up may not race its first use.
    http::GlobalInit();
    // One thread: everything on it is short, and a second one made the uplink
    // cost more CPU per report (handlers hopping between threads) for nothing.
    io_ = std::make_unique<IoRuntime>(1);

    // The gateway clock is probed in the background so an unreachable gateway
    // does not delay start-up.
    ctwing::AepOptions aep_options;
    aep_options.baseUrl = settings_.driver.apiBaseUrl;
    aep_options.caFile = settings_.driver.caFile;
    aep_ = std::make_shared<ctwing::AepClient>(aep_options);
    probe_ = std::make_unique<ctwing::AepClockProbe>(aep_);

    host::PrintBanner(settings_.host.logFormat);

    // Bursts (a script service away, a backlog coming back) leave freed memory
    // in the allocator's arenas; it goes back to the system once a minute.
    memory_trim_ = std::make_unique<host::MemoryTrim>(io_->context(), std::chrono::minutes(1));

    // The app before everything that keeps it: the script client, the
    // subscriptions and the driver's command workers use it until they are gone.
    app_ = host::NewApp(settings_.host, io_->context());
    script_slot_ = std::make_unique<ctwing::ScriptClientSlot>();
    registries_ = std::make_unique<ctwing::Registries>();

    ctwing::DriverTarvexDeps parts;
    parts.scriptSlot = script_slot_.get();
    parts.registries = registries_.get();
    parts.newMqClient = ctwing::RealMqClientFactory(settings_.driver, *script_slot_, *registries_, io_->context());
    parts.aep = aep_;
    parts.subscribedModels = &ctwing::ProcessSubscribedModels();
    parts.root = Cancel::Root();
    driver_ = ctwing::BuildDriver(settings_.driver, std::move(parts));

    host::FrameworkOptions framework;
    framework.drain_limit = settings_.host.drain;
    framework.acked_on_receipt = settings_.driver.uplink.ackOnReceipt;
    framework_ = std::make_unique<host::Framework>(*app_, *driver_, std::move(framework));
  }

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Runs until a termination signal and the shutdown after it; the exit status.
  int Run() { return framework_->Run(); }

  // Commands still queued when the shutdown drain ended, dropped unsent.
  std::size_t DroppedCommands() const { return driver_->DroppedCommands(); }

 private:
  host::ConfigStore config_;  // read once, into settings_
  ctwing::ProcessSettings settings_;
  // The process's executor: the Pulsar clients, the uplink's retries, the
  // link, the signals, the metrics server and the memory trim run on it.
  std::unique_ptr<IoRuntime> io_;
  std::shared_ptr<ctwing::AepClient> aep_;
  std::unique_ptr<ctwing::AepClockProbe> probe_;
  std::unique_ptr<host::MemoryTrim> memory_trim_;
  std::unique_ptr<host::app> app_;
  std::unique_ptr<ctwing::ScriptClientSlot> script_slot_;
  std::unique_ptr<ctwing::Registries> registries_;
  std::unique_ptr<ctwing::DriverTarvex> driver_;
  std::unique_ptr<host::Framework> framework_;
};

}  // namespace
}  // namespace tarvex

int main(int argc, char** argv) {
  int status = 0;
  std::size_t dropped = 0;
  {
    tarvex::Process process(argc, argv);
    status = process.Run();
    dropped = process.DroppedCommands();
  }  // the parts end here, in reverse order of construction
  // The last line: how the process ended.
  auto line = fmt::format("退出, 状态 {}, 未发送而丢弃的指令 {} 条", status, dropped);
  auto log = tarvex::host::StandardLogger();
  if (dropped > 0) {
    log->warn(line);
  } else {
    log->info(line);
  }
  log->flush();
  return status;
}
