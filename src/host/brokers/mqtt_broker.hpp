#pragma once
// Points, events and run logs on the MQTT broker, over the process's one MQTT
// connection (which also carries the forwarded logs).
#include "host/brokers/broker.hpp"
#include "host/brokers/mqtt.hpp"

namespace tarvex::host {

class MqttBroker final : public Broker {
 public:
  // qos 0 or 1; mqtt must outlive this object.
  MqttBroker(Mqtt& mqtt, int qos) : mqtt_(mqtt), qos_(qos) {}

  const Routes& routes() const override { return routes_; }
  Error Publish(const Destination& d, const std::string& payload) override;
  void PublishAsync(const Destination& d, std::string payload, std::function<void(Error)> done) override;
  bool Connected() const override { return mqtt_.Connected(); }
  void Close() override { mqtt_.Close(); }
  // The connection is watched in every mode (it carries the forwarded logs).
  void Watch(metrics::Registry&, metrics::Readiness&) override {}

 private:
  Mqtt& mqtt_;
  const int qos_;
  const Routes routes_ = Routes::Topics();
};

}  // namespace tarvex::host
