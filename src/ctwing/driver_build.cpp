#include "ctwing/driver_build.hpp"

namespace tarvex::ctwing {

std::unique_ptr<DriverTarvex> BuildDriver(const Settings& settings, DriverTarvexDeps deps) {
  deps.script = settings.script;
  deps.runLogs = settings.outcomes.runLogs;
  if (!deps.startScript && deps.scriptSlot != nullptr) {
    deps.startScript = StartScriptIn(*deps.scriptSlot, settings.script.timeout);
  }
  return NewDriverTarvex(std::move(deps));
}

}  // namespace tarvex::ctwing
