#pragma once
// The MQTT broker adapter: one MqttClient with the framework's fixed options,
// running on the process executor.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.hpp"
#include "common/io_runtime.hpp"
#include "host/brokers/broker_tls.hpp"
#include "host/brokers/mqtt_client.hpp"

namespace tarvex::host {

class Mqtt {
 public:
  using MessageHandler = std::function<void(Mqtt&, const MqttMessage&)>;

  // client: connected, or never (every operation then fails); own: the
  // runtime it runs on when the caller has none, stopped after it.
  explicit Mqtt(std::shared_ptr<MqttClient> client, std::unique_ptr<IoRuntime> own = nullptr);
  ~Mqtt();
  Mqtt(const Mqtt&) = delete;
  Mqtt& operator=(const Mqtt&) = delete;

  // Publishes msg on topic, not retained, and waits until the client handled
  // it: at QoS 0 written to the connection, at QoS 1 acknowledged by the broker
  // (PUBACK; given up after kPubackWait). On the executor itself, where the
  // wait would wait for itself, it is handed over without waiting.
  Error Send(const std::string& topic, const std::string& msg, int qos = 0);
  // The same publish without waiting: done runs once, on the client's strand
  // when the message has been written (QoS 0) or acknowledged (QoS 1), or has
  // failed, or on the caller's thread when the client is closed. Every error
  // is transient: the same publish may be taken later.
  void SendAsync(std::string topic, std::string msg, int qos, std::function<void(Error)> done);
  // Subscribes with QoS 0; every message on topic goes to handler, on the
  // client's strand.
  Error Message(const std::string& topic, MessageHandler handler);
  // Disconnects, allowing 250 ms for work in flight.
  void Close();
  bool Connected() const;

  // The client's own operations.
  MqttClient& client() { return *client_; }

 private:
  struct Routes;
  std::unique_ptr<IoRuntime> own_io_;  // before the client: stopped after it is closed
  std::shared_ptr<MqttClient> client_;
  std::shared_ptr<Routes> routes_;
};

struct MqttOptions {
  BrokerTls tls;  // off: tcp://, on: ssl:// with these settings
  // The executor the client runs on; none: a runtime of its own.
  boost::asio::io_context* io = nullptr;
  std::chrono::milliseconds keepAlive = std::chrono::seconds(60);
  std::chrono::milliseconds pingTimeout = std::chrono::seconds(10);
  // What a lost connection does; none: the fatal "消息队列连接错误,<cause>".
  std::function<void(const std::string& cause)> onLost;
};

// Connects to tcp://host:port (ssl:// with TLS). Error: "消息队列连接错误,<uri>: <cause>".
Result<std::unique_ptr<Mqtt>> NewMqtt(const std::string& host, int port, const std::string& username,
                                      const std::string& password, const MqttOptions& options = {});

}  // namespace tarvex::host
