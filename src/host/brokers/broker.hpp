#pragma once
// What points, events and run logs are published through: the MQTT broker or
// RabbitMQ, chosen once at start (host/brokers/connect.hpp). Nothing outside
// host/brokers needs to know which one it is.
#include <functional>
#include <string>

#include "common/error.hpp"
#include "host/brokers/routes.hpp"

namespace tarvex::metrics {
class Registry;
class Readiness;
}  // namespace tarvex::metrics

namespace tarvex::host {

class Broker {
 public:
  virtual ~Broker() = default;

  // Where a record of the stream goes on this broker.
  virtual const Routes& routes() const = 0;
  // Publishes payload and waits until the broker client has handled it (with
  // confirmed delivery: until the broker has it).
  virtual Error Publish(const Destination& d, const std::string& payload) = 0;
  // The same without waiting: done runs once with the outcome, possibly on
  // another thread (keep it short). Every failure is transient: a refused or
  // lost publish may be taken by a later attempt.
  virtual void PublishAsync(const Destination& d, std::string payload, std::function<void(Error)> done) = 0;
  virtual bool Connected() const = 0;
  virtual void Close() = 0;
  // Registers what the operator sees of this broker's connection (gauge,
  // readiness check). The checks read this object: it must outlive them.
  virtual void Watch(metrics::Registry& registry, metrics::Readiness& readiness) = 0;
};

}  // namespace tarvex::host
