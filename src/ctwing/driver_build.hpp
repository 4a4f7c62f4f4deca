#pragma once
// The one way a driver is made from its settings and the parts it works with;
// the program and the workbench both build theirs here.
#include <memory>

#include "ctwing/driver_tarvex.hpp"
#include "ctwing/settings.hpp"

namespace tarvex::ctwing {

// The driver with the script service's address and deadline and the run-log
// switch taken from settings. Without a startScript of its own, each start
// starts the script client in deps.scriptSlot.
std::unique_ptr<DriverTarvex> BuildDriver(const Settings& settings, DriverTarvexDeps deps);

}  // namespace tarvex::ctwing
