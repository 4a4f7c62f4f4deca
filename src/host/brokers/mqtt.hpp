#pragma once
// The MQTT broker adapter: one paho async client with the framework's fixed options.
#include <functional>
#include <memory>
#include <string>

#include <mqtt/async_client.h>

#include "common/error.hpp"
#include "host/brokers/broker_tls.hpp"

namespace tarvex::host {

class Mqtt {
 public:
  using MessageHandler = std::function<void(mqtt::async_client&, mqtt::const_message_ptr)>;

  explicit Mqtt(std::unique_ptr<mqtt::async_client> client);
  ~Mqtt();
  Mqtt(const Mqtt&) = delete;
  Mqtt& operator=(const Mqtt&) = delete;

  // Publishes msg on topic, not retained, and waits until the client handled
  // it: at QoS 0 written to the connection, at QoS 1 acknowledged by the broker
  // (PUBACK; given up after kPubackWait).
  Error Send(const std::string& topic, const std::string& msg, int qos = 0);
  // The same publish without waiting: done runs once, on the client's thread
  // when the message has been written (QoS 0) or acknowledged (QoS 1), or has
  // failed, or on the caller's thread when the client refuses it at once (full
  // buffer, not connected). A refusal is transient: the same publish may be
  // taken later.
  void SendAsync(const std::string& topic, const std::string& msg, int qos, std::function<void(Error)> done);
  // Subscribes with QoS 0; every message on topic goes to handler.
  Error Message(const std::string& topic, MessageHandler handler);
  // Disconnects, allowing 250 ms for work in flight.
  void Close();
  bool Connected() const;

  // The client's own operations.
  mqtt::async_client& client() { return *client_; }

 private:
  struct Callback;
  std::unique_ptr<mqtt::async_client> client_;
  std::unique_ptr<Callback> callback_;
};

struct MqttOptions {
  BrokerTls tls;  // off: tcp://, on: ssl:// with these settings
};

// Connects to tcp://host:port (ssl:// with TLS). Error: "消息队列连接错误,<uri>: <cause>".
Result<std::unique_ptr<Mqtt>> NewMqtt(const std::string& host, int port, const std::string& username,
                                      const std::string& password, const MqttOptions& options = {});

}  // namespace tarvex::host
