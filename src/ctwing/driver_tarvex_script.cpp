#include "ctwing/driver_tarvex.hpp"

namespace tarvex::ctwing {

ScriptClientStarter StartScriptIn(ScriptClientSlot& slot) {
  return [&slot](const Cancel& ctx, host::App& app, const reqScript& settings) {
    auto handler = newScript(ctx, app.GetLogger(), settings);
    slot.Replace(handler);
    return handler->Start();
  };
}

}  // namespace tarvex::ctwing
