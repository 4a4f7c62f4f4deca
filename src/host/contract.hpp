#pragma once
// The contract between the framework and a driver.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "host/driver_services.hpp"

namespace tarvex::host {

// A driver result "of any type": no value at all is distinct from JSON null.
using AnyResult = Result<std::optional<nlohmann::json>>;

struct Command {
  std::string node_id;
  std::string serial_no;
  nlohmann::json command;
};

struct BatchCommand {
  std::vector<std::string> node_ids;
  std::string serial_no;
  nlohmann::json command;
};

class App;

class Driver {
 public:
  virtual ~Driver() = default;
  virtual AnyResult BatchRun(App& app, const BatchCommand& cmd) = 0;
  virtual AnyResult Debug(App& app, const std::string& data) = 0;
  virtual Error Reload(App& app, const std::string& config) = 0;
  virtual AnyResult Run(App& app, const Command& cmd) = 0;
  virtual Result<std::string> Schema(App& app) = 0;
  virtual Error Start(App& app, const std::string& config) = 0;
  virtual Error Stop(App& app) = 0;
  virtual AnyResult WriteTag(App& app, const Command& cmd) = 0;
};

// Everything the host offers a driver.
class App : public Publisher, public DeviceLogs, public PlatformApi, public LoggerSource {};

}  // namespace tarvex::host
