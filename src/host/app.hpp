#pragma once
// The framework's application object: built once by NewApp, shared by every task.
#include <atomic>
#include <memory>
#include <string>

#include "common/cancel.hpp"
#include "host/brokers/broker.hpp"
#include "host/brokers/mqtt.hpp"
#include "host/contract.hpp"
#include "host/identity.hpp"
#include "host/observe/metrics_server.hpp"
#include "host/config/settings.hpp"
#include "platform/client.hpp"

namespace tarvex::host {

class app final : public App {
 public:
  platform::Client& ApiClient() override;
  std::shared_ptr<spdlog::logger> GetLogger() override;
  void LogDebug(const std::string& uid, const nlohmann::json& msg) override;
  void LogError(const std::string& uid, const nlohmann::json& msg) override;
  void LogInfo(const std::string& uid, const nlohmann::json& msg) override;
  void LogWarn(const std::string& uid, const nlohmann::json& msg) override;
  // Forwards msg on "logs/" + topic over MQTT.
  void Log(const std::string& topic, const nlohmann::json& msg);
  Error RunLog(const host::Log& log) override;
  Error UpdateNode(const std::string& id, const nlohmann::json& custom) override;
  Error WriteEvent(const Event& event) override;
  Error WritePoints(const Point& point) override;
  void WritePointsAsync(const Point& point, std::function<void(Error)> done,
                        FieldObserver* observer = nullptr) override;
  Drain* ShutdownDrain() override { return &drain; }

  std::shared_ptr<spdlog::logger> Logger;
  Identity identity;
  std::unique_ptr<Mqtt> mqtt;      // always: forwarded logs go over it in every mode
  std::unique_ptr<Broker> broker;  // points, events and run logs: over mqtt, or RabbitMQ ("rabbit")
  std::unique_ptr<platform::Client> api;
  std::string host;  // the platform's gateway: the link and the REST API
  int port = 0;
  Cancel stopped = Cancel::Root();  // cancelled when the framework stops: the link dials no more

  boost::asio::io_context* executor = nullptr;  // the process's executor: link, polling, signals run on it
  Drain drain;                          // in-flight work given time to finish at shutdown
  std::unique_ptr<MetricsServer> metricsServer;  // metrics.listen; stopped at the end of Run
};

// Builds the application object from the host's settings; ends the process on
// failure. The metrics server runs on io, which must outlive the object.
std::unique_ptr<app> NewApp(const Settings& settings, boost::asio::io_context& io);

// The platform REST client of the process (protocol "http"); its token lines go
// to the standard logger, as every framework line outside the application logger.
// Answers larger than max_response_bytes are refused (rest.maxResponseBytes).
std::unique_ptr<platform::Client> NewApiClient(const std::string& host, int port, const std::string& project_id,
                                               const std::string& ak, const std::string& sk,
                                               std::size_t max_response_bytes = platform::kDefaultMaxResponseBytes);
// The same for the gateway, project, credentials and cap the settings name.
std::unique_ptr<platform::Client> NewApiClient(const Settings& settings);

}  // namespace tarvex::host
