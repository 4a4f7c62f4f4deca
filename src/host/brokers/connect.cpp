#include "host/brokers/connect.hpp"

#include <algorithm>
#include <cctype>

#include "host/brokers/mqtt_broker.hpp"
#include "host/brokers/rabbit_broker.hpp"
#include "common/encoding.hpp"

namespace tarvex::host {
namespace {

bool UsesRabbit(const ConfigStore& config) { return config.GetString("driver.sendMethod") == "rabbit"; }

std::string Trimmed(std::string s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
  return s;
}

Result<int> ReadQos(const ConfigStore& config) {
  const std::string v = Trimmed(config.GetString("mqtt.qos"));
  if (v.empty() || v == "0") return 0;
  if (v == "1") return 1;
  return Error::Of("mqtt.qos \"" + v + "\": must be 0 or 1");
}

}  // namespace

Result<BrokerTls> ReadBrokerTls(const ConfigStore& config, const std::string& prefix) {
  BrokerTls tls;
  auto on = ReadSwitch(config, prefix + ".tls");
  if (!on) return on.error();
  tls.enabled = *on;
  tls.caFile = Trimmed(config.GetString(prefix + ".tls.caFile"));
  tls.extraCaFile = Trimmed(config.GetString("tls.caFile"));
  tls.certFile = Trimmed(config.GetString(prefix + ".tls.certFile"));
  tls.keyFile = Trimmed(config.GetString(prefix + ".tls.keyFile"));
  // The same switch as tls.brokerHostnameVerification: only "off" turns it off.
  tls.hostnameVerification = Trimmed(config.GetString(prefix + ".tls.hostnameVerification")) != "off";
  return tls;
}

Result<std::unique_ptr<Mqtt>> ConnectMqtt(const ConfigStore& config, boost::asio::io_context* io) {
  auto fail = [](const Error& err) { return Error::Of("连接mqtt错误, " + err.message()); };
  MqttOptions options;
  options.io = io;
  auto tls = ReadBrokerTls(config, "mqtt");
  if (!tls) return fail(tls.error());
  options.tls = std::move(tls).value();
  auto mqtt = NewMqtt(config.GetString("mqtt.host"), static_cast<int>(config.GetInt("mqtt.port")),
                      config.GetString("mqtt.username"), config.GetString("mqtt.password"), options);
  if (!mqtt) return fail(mqtt.error());
  return std::move(mqtt).value();
}

Result<std::unique_ptr<Broker>> ConnectBroker(const ConfigStore& config, Mqtt& mqtt) {
  if (!UsesRabbit(config)) {
    auto qos = ReadQos(config);
    if (!qos) return Error::Of("连接mqtt错误, " + qos.error().message());
    return std::unique_ptr<Broker>(std::make_unique<MqttBroker>(mqtt, *qos));
  }
  auto fail = [](const Error& err) { return Error::Of("连接rabbit错误, " + err.message()); };
  AmqpOptions options;
  auto tls = ReadBrokerTls(config, "rabbit");
  if (!tls) return fail(tls.error());
  options.tls = std::move(tls).value();
  auto confirm = ReadSwitch(config, "rabbit.confirm");
  if (!confirm) return fail(confirm.error());
  options.confirm = *confirm;
  // The driver's access key and secret are its RabbitMQ user and password.
  auto amqp = NewAmqp(config.GetString("rabbit.host"), static_cast<int>(config.GetInt("rabbit.port")),
                      config.GetString("credentials.ak"), config.GetString("credentials.sk"), "/", options);
  if (!amqp) return fail(amqp.error());
  return std::unique_ptr<Broker>(std::make_unique<RabbitBroker>(std::move(amqp).value()));
}

Routes ChosenRoutes(const ConfigStore& config) { return UsesRabbit(config) ? Routes::Exchanges() : Routes::Topics(); }

}  // namespace tarvex::host
