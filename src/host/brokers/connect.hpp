#pragma once
// Connects the brokers the settings choose for points, events and run logs
// (driver.sendMethod: exactly "rabbit" selects RabbitMQ, anything else the MQTT
// broker). Error texts are whole start-up lines ("连接mqtt错误, ...",
// "连接rabbit错误, ...").
#include <memory>

#include "common/error.hpp"
#include "host/brokers/broker.hpp"
#include "host/brokers/mqtt.hpp"
#include "host/config/settings.hpp"

namespace tarvex::host {

// The MQTT connection, made in every mode; on io (the process executor), or a
// runtime of its own without one.
Result<std::unique_ptr<Mqtt>> ConnectMqtt(const MqttSettings& settings, boost::asio::io_context* io = nullptr);

// The chosen broker: over mqtt (at settings.mqtt.qos), or a RabbitMQ connection
// of its own (with the driver's credentials as its user). mqtt must outlive it.
Result<std::unique_ptr<Broker>> ConnectBroker(const Settings& settings, Mqtt& mqtt);

// The destinations of the chosen broker, without connecting.
Routes ChosenRoutes(const Settings& settings);

}  // namespace tarvex::host
