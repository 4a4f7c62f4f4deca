#pragma once
// The contract between the framework and a driver.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "common/error.hpp"
#include "host/records.hpp"
#include "host/shutdown_drain.hpp"

namespace tarvex::platform {
class Client;
}

namespace tarvex::host {

class FieldObserver;  // host/point_publisher.hpp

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

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class App {
 public:
  virtual ~App() = default;
  virtual platform::Client& ApiClient() = 0;
  virtual std::shared_ptr<spdlog::logger> GetLogger() = 0;
  virtual void LogDebug(const std::string& uid, const nlohmann::json& msg) = 0;
  virtual void LogError(const std::string& uid, const nlohmann::json& msg) = 0;
  virtual void LogInfo(const std::string& uid, const nlohmann::json& msg) = 0;
  virtual void LogWarn(const std::string& uid, const nlohmann::json& msg) = 0;
  virtual Error RunLog(const Log& log) = 0;
  [[noreturn]] virtual void Start(Driver& driver, std::vector<Handler*> handlers) = 0;
  virtual Error UpdateNode(const std::string& id, const nlohmann::json& custom) = 0;
  virtual Error WriteEvent(const Event& event) = 0;
  virtual Error WritePoints(const Point& point) = 0;
  // Publishes point as WritePoints does, without waiting for the broker
  // client: done runs once with the outcome, possibly on another thread (keep
  // it short). A refused publish is a transient error; a point that cannot be
  // encoded is not. observer (may be null) hears what became of each field.
  virtual void WritePointsAsync(const Point& point, std::function<void(Error)> done,
                                FieldObserver* observer = nullptr) {
    (void)observer;
    done(WritePoints(point));
  }
  // The shutdown drain: register in-flight work with Enter() and stop taking
  // work when Stopping() is cancelled. nullptr when the host offers none.
  virtual Drain* ShutdownDrain() { return nullptr; }
};

}  // namespace tarvex::host
