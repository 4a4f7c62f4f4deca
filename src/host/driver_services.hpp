#pragma once
// What the host offers a driver, one small interface per concern, so that code
// needing only one of them can say so. App (host/contract.hpp) is their union.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "common/error.hpp"
#include "host/records.hpp"
#include "host/lifecycle/shutdown_drain.hpp"

namespace tarvex::platform {
class Client;
}

namespace tarvex::host {

class FieldObserver;  // host/publish/point_publisher.hpp

// Points and events to the brokers, and the drain that in-flight publishing
// work registers with.
class Publisher {
 public:
  virtual ~Publisher() = default;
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

// A device's log lines, forwarded by its id, and the run log.
class DeviceLogs {
 public:
  virtual ~DeviceLogs() = default;
  virtual void LogDebug(const std::string& uid, const nlohmann::json& msg) = 0;
  virtual void LogError(const std::string& uid, const nlohmann::json& msg) = 0;
  virtual void LogInfo(const std::string& uid, const nlohmann::json& msg) = 0;
  virtual void LogWarn(const std::string& uid, const nlohmann::json& msg) = 0;
  virtual Error RunLog(const Log& log) = 0;
};

// The platform's REST API.
class PlatformApi {
 public:
  virtual ~PlatformApi() = default;
  virtual platform::Client& ApiClient() = 0;
  virtual Error UpdateNode(const std::string& id, const nlohmann::json& custom) = 0;
};

// The application logger.
class LoggerSource {
 public:
  virtual ~LoggerSource() = default;
  virtual std::shared_ptr<spdlog::logger> GetLogger() = 0;
};

}  // namespace tarvex::host
