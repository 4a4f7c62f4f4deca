#include "ctwing/driver_tarvex.hpp"

namespace tarvex::ctwing {

// The command path is not built yet.
host::AnyResult DriverTarvex::Run(host::App&, const host::Command&) {
  return Error::Of("not available yet");
}

}  // namespace tarvex::ctwing
