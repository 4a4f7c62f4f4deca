// Placeholder: point, event, run-log and log publishing are being built.
#include "host/app.hpp"

namespace tarvex::host {
void app::LogDebug(const std::string&, const nlohmann::json&) {}
void app::LogError(const std::string&, const nlohmann::json&) {}
void app::LogInfo(const std::string&, const nlohmann::json&) {}
void app::LogWarn(const std::string&, const nlohmann::json&) {}
void app::Log(const std::string&, const nlohmann::json&) {}
Error app::RunLog(const host::Log&) { return Error::Of("not available yet"); }
Error app::UpdateNode(const std::string&, const nlohmann::json&) { return Error::Of("not available yet"); }
Error app::WriteEvent(const Event&) { return Error::Of("not available yet"); }
Error app::WritePoints(const Point&) { return Error::Of("not available yet"); }
}  // namespace tarvex::host
