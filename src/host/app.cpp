#include "host/app.hpp"

#include <cstdio>

#include "common/uuid.hpp"
#include "host/brokers/connect.hpp"
#include "host/exit_now.hpp"
#include "host/host_metrics.hpp"
#include "host/loggers.hpp"
#include "host/publish_topics.hpp"

namespace tarvex::host {

platform::Client& app::ApiClient() { return *api; }
std::shared_ptr<spdlog::logger> app::GetLogger() { return Logger; }

std::unique_ptr<app> NewApp(const ConfigStore& config, boost::asio::io_context& io) {
  const std::string host = config.GetString("host");
  const int64_t port = config.GetInt("port");
  const std::string ak = config.GetString("credentials.ak");
  const std::string sk = config.GetString("credentials.sk");
  const std::string driver_id = config.GetString("driver.id");
  const std::string driver_name = config.GetString("driver.name");
  const std::string distributed = config.GetString("driver.distributed");
  const std::string send_method = config.GetString("driver.sendMethod");
  const std::string level = config.GetString("log.level");
  const std::string project = config.GetString("project");

  if (driver_id.empty() || driver_name.empty()) {
    std::fputs("驱动id或name不能为空\n", stderr);
    ExitNow(2);
  }

  auto a = std::make_unique<app>();
  a->config = &config;
  a->executor = &io;
  auto format = ParseLogFormat(config.GetString("log.format"));  // checked at start-up
  a->Logger = NewLogger(level, format.ok() ? format.value() : LogFormat::kText);
  a->distributed = distributed;
  a->driverId = driver_id;
  a->driverName = driver_name;
  a->sendMethod = send_method;
  // From the secure random source: instances started in the same second must differ.
  a->serviceId = NewUUIDv4();
  a->projectID = project.empty() ? "default" : project;
  // The project id is a level of every topic: one the broker refuses would end
  // the process at the first publish, after every restart again.
  if (Error err = CheckTopicLevel(a->projectID)) Fatal(*StandardLogger(), "项目ID不能用于MQTT主题, " + err.message());
  StandardLogger()->info("项目ID: " + a->projectID);

  auto mqtt = ConnectMqtt(config, &io);
  if (!mqtt.ok()) Fatal(*StandardLogger(), mqtt.error().message());
  a->mqtt = std::move(mqtt).value();
  auto broker = ConnectBroker(config, *a->mqtt);
  if (!broker.ok()) Fatal(*StandardLogger(), broker.error().message());
  a->broker = std::move(broker).value();

  a->host = host;
  a->port = static_cast<int>(port);
  a->api = NewApiClient(host, static_cast<int>(port), a->projectID, ak, sk,
                        platform::MaxResponseBytes(config.GetInt("rest.maxResponseBytes")));
  ServeMetrics(*a, io);
  return a;
}

std::unique_ptr<platform::Client> NewApiClient(const std::string& host, int port, const std::string& project_id,
                                               const std::string& ak, const std::string& sk,
                                               std::size_t max_response_bytes) {
  platform::ClientOptions options;
  options.logger = StandardLogger();
  options.max_response_bytes = max_response_bytes;
  return platform::NewClient("http", host, port, project_id, ak, sk, std::move(options));
}

}  // namespace tarvex::host
