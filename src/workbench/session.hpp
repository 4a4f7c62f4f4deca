#pragma once
// What every sub-command starts from: the driver's configuration (flags,
// environment, ./etc/config.*), the configuration document (fetched from the
// platform as the driver fetches it, or read from a saved file), and the
// driver's own configuration pass over it, which builds the device table and
// starts the script client. No subscription is made.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "common/error.hpp"
#include "ctwing/config_model.hpp"
#include "ctwing/driver_tarvex.hpp"
#include "ctwing/registries.hpp"
#include "ctwing/script_client.hpp"
#include "ctwing/process_settings.hpp"
#include "host/config/config_store.hpp"
#include "workbench/workbench_app.hpp"

namespace tarvex::workbench {

// Stands in for a model's subscription: the workbench never consumes on the
// driver's subscription.
class NoSubscription final : public ctwing::CtWingMqClient {
 public:
  void Close() override {}
};

struct SessionOptions {
  std::optional<std::string> project;  // --project
  std::string documentFile;            // a saved configuration document; empty: fetch it
  std::string etcDir = "./etc/";
  spdlog::level::level_enum logLevel = spdlog::level::off;
};

// Fills store as the driver's start does: every module's keys, the flag
// --project when given, ./etc/config.* below etc_dir. The file's error, if any.
Error LoadConfigStore(host::ConfigStore& store, const std::optional<std::string>& project, const std::string& etc_dir);

// The whole content of a file.
Result<std::string> ReadFileText(const std::string& path);

class Session {
 public:
  static Result<std::unique_ptr<Session>> Open(const SessionOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The settings in force, read from the configuration as the driver reads them.
  const ctwing::ProcessSettings& settings() const { return settings_; }
  // The project id as the driver uses it in topics ("default" when unset).
  const std::string& project() const { return project_; }
  // The device table the configuration pass built.
  std::shared_ptr<const ctwing::DeviceTable> table() const { return registries_.Table(); }
  // The settings of a model the configuration pass accepted, as it trimmed them.
  Result<ctwing::ModelDriverSettings> Model(const std::string& modelId) const;
  std::vector<std::string> ModelIds() const;
  // The script client the pass started; null when it could not be made.
  std::shared_ptr<ctwing::RpcScriptHandler> Script() const { return scriptSlot_.Get(); }
  // One script call on that client, waiting for its answer.
  Result<std::string> RunScript(const ctwing::scriptConfig& call) const;
  spdlog::logger& log() const { return *logger_; }
  std::shared_ptr<spdlog::logger> logger() const { return logger_; }

 private:
  Session() = default;

  host::ConfigStore config_;
  ctwing::ProcessSettings settings_;
  std::string project_;
  std::shared_ptr<spdlog::logger> logger_;
  std::unique_ptr<WorkbenchApp> app_;
  ctwing::Registries registries_;
  ctwing::ScriptClientSlot scriptSlot_;
  std::map<std::string, ctwing::ModelDriverSettings> models_;
  std::unique_ptr<ctwing::DriverTarvex> driver_;
};

}  // namespace tarvex::workbench
