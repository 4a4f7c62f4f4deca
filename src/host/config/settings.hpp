#pragma once
// The host's settings: who the driver is, the platform's gateway (REST and the
// driver-manager link), the brokers, the metrics listener and the shutdown.
// Declared, defaulted and checked here; read once at start-up.
#include <chrono>
#include <cstddef>
#include <string>

#include "host/brokers/broker_tls.hpp"
#include "host/config/config_store.hpp"
#include "host/observe/loggers.hpp"
#include "host/config/settings_reader.hpp"

namespace tarvex::host {

struct MqttSettings {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
  BrokerTls tls;
  int qos = 0;  // points, events and run logs; read only when the MQTT broker carries them
};

struct RabbitSettings {
  std::string host;
  int port = 0;
  BrokerTls tls;
  bool confirm = false;
};

struct Settings {
  std::string logLevel;  // the application logger's threshold, as written
  LogFormat logFormat = LogFormat::kText;

  // Who the driver is.
  std::string project = "default";
  std::string driverId;
  std::string driverName;
  std::string distributed;
  std::string sendMethod;  // exactly "rabbit" selects RabbitMQ
  bool UsesRabbit() const { return sendMethod == "rabbit"; }

  // The platform's gateway and the driver's credentials (also its RabbitMQ user).
  std::string host;
  int port = 0;
  std::string ak;
  std::string sk;
  std::size_t maxResponseBytes = 0;

  MqttSettings mqtt;
  RabbitSettings rabbit;
  std::string metricsListen;  // empty: no metrics server
  std::chrono::seconds drain{5};
};

// The host's keys with their built-in defaults, and those it reads without one.
void DeclareSettings(ConfigStore& store);

// The settings in force; refusals and warnings go to reader.
Settings ReadSettings(SettingsReader& reader);

// prefix.tls, prefix.tls.caFile, .certFile, .keyFile, .hostnameVerification;
// without a CA file of its own the system roots and tls.caFile are trusted.
Result<BrokerTls> ReadBrokerTls(const SettingsReader& reader, const std::string& prefix);

}  // namespace tarvex::host
