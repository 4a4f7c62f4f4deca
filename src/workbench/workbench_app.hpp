#pragma once
// The host the workbench runs the driver's code in: a logger on standard error
// and the platform REST client; nothing is ever published or sent from here.
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "host/contract.hpp"
#include "platform/client.hpp"

namespace tarvex::workbench {

class WorkbenchApp final : public host::App {
 public:
  WorkbenchApp(std::shared_ptr<spdlog::logger> logger, std::unique_ptr<platform::Client> api);

  platform::Client& ApiClient() override { return *api_; }
  std::shared_ptr<spdlog::logger> GetLogger() override { return logger_; }
  void LogDebug(const std::string&, const nlohmann::json&) override {}
  void LogError(const std::string&, const nlohmann::json&) override {}
  void LogInfo(const std::string&, const nlohmann::json&) override {}
  void LogWarn(const std::string&, const nlohmann::json&) override {}
  Error RunLog(const host::Log&) override { return Refused(); }
  Error UpdateNode(const std::string&, const nlohmann::json&) override { return Refused(); }
  Error WriteEvent(const host::Event&) override { return Refused(); }
  Error WritePoints(const host::Point&) override { return Refused(); }

 private:
  static Error Refused() { return Error::Of("tarvex-script publishes nothing"); }

  std::shared_ptr<spdlog::logger> logger_;
  std::unique_ptr<platform::Client> api_;
};

// A logger on standard error in the framework's line layout.
std::shared_ptr<spdlog::logger> StderrLogger(spdlog::level::level_enum level);

}  // namespace tarvex::workbench
