#pragma once
// Points, events and run logs on RabbitMQ.
#include <memory>

#include "common/task_pool.hpp"
#include "host/brokers/amqp.hpp"
#include "host/brokers/broker.hpp"

namespace tarvex::host {

class RabbitBroker final : public Broker {
 public:
  explicit RabbitBroker(std::unique_ptr<Amqp> amqp);
  // Runs what is queued, then the connection goes.
  ~RabbitBroker() override;

  const Routes& routes() const override { return routes_; }
  Error Publish(const Destination& d, const std::string& payload) override;
  // rabbitmq-c waits on the socket for every publish, so the asynchronous
  // publishes run on a few threads of their own instead of the caller's.
  void PublishAsync(const Destination& d, std::string payload, std::function<void(Error)> done) override;
  bool Connected() const override { return !amqp_->IsClosed(); }
  void Close() override { amqp_->Close(); }
  // tarvex_rabbitmq_connected and the readiness check "rabbitmq".
  void Watch(metrics::Registry& registry, metrics::Readiness& readiness) override;

  Amqp& amqp() { return *amqp_; }

 private:
  std::unique_ptr<Amqp> amqp_;
  std::unique_ptr<TaskPool> workers_;
  const Routes routes_ = Routes::Exchanges();
};

}  // namespace tarvex::host
