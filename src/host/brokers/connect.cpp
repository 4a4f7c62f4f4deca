#include "host/brokers/connect.hpp"

#include "host/brokers/mqtt_broker.hpp"
#include "host/brokers/rabbit_broker.hpp"

namespace tarvex::host {

Result<std::unique_ptr<Mqtt>> ConnectMqtt(const MqttSettings& settings, boost::asio::io_context* io) {
  MqttOptions options;
  options.io = io;
  options.tls = settings.tls;
  auto mqtt = NewMqtt(settings.host, settings.port, settings.username, settings.password, options);
  if (!mqtt) return Error::Of("连接mqtt错误, " + mqtt.error().message());
  return std::move(mqtt).value();
}

Result<std::unique_ptr<Broker>> ConnectBroker(const Settings& settings, Mqtt& mqtt) {
  if (!settings.UsesRabbit()) return std::unique_ptr<Broker>(std::make_unique<MqttBroker>(mqtt, settings.mqtt.qos));
  AmqpOptions options;
  options.tls = settings.rabbit.tls;
  options.confirm = settings.rabbit.confirm;
  // The driver's access key and secret are its RabbitMQ user and password.
  auto amqp = NewAmqp(settings.rabbit.host, settings.rabbit.port, settings.ak, settings.sk, "/", options);
  if (!amqp) return Error::Of("连接rabbit错误, " + amqp.error().message());
  return std::unique_ptr<Broker>(std::make_unique<RabbitBroker>(std::move(amqp).value()));
}

Routes ChosenRoutes(const Settings& settings) {
  return settings.UsesRabbit() ? Routes::Exchanges() : Routes::Topics();
}

}  // namespace tarvex::host
