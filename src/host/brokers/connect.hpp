#pragma once
// The one place that reads the broker settings and chooses the broker for
// points, events and run logs (driver.sendMethod: exactly "rabbit" selects
// RabbitMQ, anything else the MQTT broker). Error texts are whole start-up
// lines ("连接mqtt错误, ...", "连接rabbit错误, ...").
#include <memory>

#include "common/error.hpp"
#include "host/brokers/broker.hpp"
#include "host/brokers/mqtt.hpp"
#include "host/config_store.hpp"

namespace tarvex::host {

// The MQTT connection, made in every mode: mqtt.host, mqtt.port,
// mqtt.username, mqtt.password and mqtt.tls*; on io (the process executor),
// or a runtime of its own without one.
Result<std::unique_ptr<Mqtt>> ConnectMqtt(const ConfigStore& config, boost::asio::io_context* io = nullptr);

// The chosen broker: over mqtt (mqtt.qos), or a RabbitMQ connection of its own
// (rabbit.host, rabbit.port, credentials.ak/sk, rabbit.confirm, rabbit.tls*).
// mqtt must outlive it.
Result<std::unique_ptr<Broker>> ConnectBroker(const ConfigStore& config, Mqtt& mqtt);

// The destinations of the chosen broker, without connecting.
Routes ChosenRoutes(const ConfigStore& config);

// prefix.tls, prefix.tls.caFile, .certFile, .keyFile, .hostnameVerification;
// without a CA file of its own the system roots and tls.caFile are trusted.
Result<BrokerTls> ReadBrokerTls(const ConfigStore& config, const std::string& prefix);

}  // namespace tarvex::host
