#include "ctwing/driver_build.hpp"

namespace tarvex::ctwing {

std::unique_ptr<DriverTarvex> BuildDriver(const Settings& settings, DriverParts parts) {
  DriverTarvexDeps deps;
  deps.script = settings.script;
  deps.runLogs = settings.outcomes.runLogs;
  if (parts.startScript) {
    deps.startScript = std::move(parts.startScript);
  } else if (parts.scriptSlot != nullptr) {
    deps.startScript = StartScriptIn(*parts.scriptSlot, settings.script.timeout);
  }
  deps.newMqClient = std::move(parts.newMqClient);
  deps.registries = parts.registries;
  deps.root = std::move(parts.root);
  deps.out = parts.out;
  deps.scriptSlot = parts.scriptSlot;
  deps.aep = std::move(parts.aep);
  deps.subscribedModels = parts.subscribedModels;
  return NewDriverTarvex(std::move(deps));
}

}  // namespace tarvex::ctwing
