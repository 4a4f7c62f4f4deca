#include "ctwing/driver_tarvex.hpp"

namespace tarvex::ctwing {

ScriptClientStarter StartScriptIn(ScriptClientSlot& slot, std::chrono::milliseconds timeout) {
  return [&slot, timeout](const Cancel& ctx, host::LoggerSource& logger, const reqScript& settings) {
    auto handler = newScript(ctx, logger.GetLogger(), settings);
    handler->SetTimeout(timeout);
    slot.Replace(handler);
    return handler->Start();
  };
}

}  // namespace tarvex::ctwing
