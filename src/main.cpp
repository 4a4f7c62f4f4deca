// tarvex: brings CTWing devices into the platform.
#include <algorithm>
#include <chrono>
#include <memory>

#include "common/cancel.hpp"
#include "common/http_transport.hpp"
#include "ctwing/aep_core.hpp"
#include "ctwing/ctwing_mq_client_impl.hpp"
#include "ctwing/driver_tarvex.hpp"
#include "ctwing/registries.hpp"
#include "ctwing/script_client.hpp"
#include "host/app.hpp"
#include "host/memory_trim.hpp"
#include "host/startup.hpp"

int main(int argc, char** argv) {
  using namespace tarvex;
  // Everything here lives for the whole process: Start never returns, and the
  // process ends from inside it.
  static host::ConfigStore config;
  host::LoadConfiguration(argc, argv, config);
  // Before any thread exists: the HTTP library's set-up may not race its first use.
  http::GlobalInit();

  // The gateway clock is probed in the background so an unreachable gateway
  // does not delay start-up.
  ctwing::AepOptions aep_options;
  aep_options.baseUrl = config.GetString("ctwing.apiBaseUrl");
  aep_options.caFile = config.GetString("tls.caFile");
  auto aep = std::make_shared<ctwing::AepClient>(aep_options);
  static ctwing::AepClockProbe probe(aep);

  host::PrintBanner();

  // Bursts (a script service away, a backlog coming back) leave freed memory
  // in the allocator's arenas; it goes back to the system once a minute.
  static host::MemoryTrim memory_trim(std::chrono::minutes(1));

  static ctwing::ScriptClientSlot script_slot;
  ctwing::DriverTarvexDeps deps;
  deps.config = &config;
  deps.startScript =
      ctwing::StartScriptIn(script_slot, std::chrono::seconds(std::max<int64_t>(config.GetInt("script.timeoutSeconds"), 0)));
  deps.newMqClient = ctwing::RealMqClientFactory(config, script_slot, ctwing::GlobalRegistries());
  deps.registries = &ctwing::GlobalRegistries();
  deps.root = Cancel::Root();
  deps.scriptSlot = &script_slot;
  deps.aep = aep;
  static std::unique_ptr<ctwing::DriverTarvex> driver = ctwing::NewDriverTarvex(std::move(deps));

  auto app = host::NewApp(config);
  app->Start(*driver, {});
}
