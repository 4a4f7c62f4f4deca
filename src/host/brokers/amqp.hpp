#pragma once
// The RabbitMQ adapter over rabbitmq-c. A connection is not thread-safe, so
// every use of it is serialised here; each Send opens a channel of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.hpp"

namespace tarvex::host {

struct AmqpDelivery {
  std::string exchange;
  std::string routing_key;
  std::string content_type;
  std::string body;
};

class Amqp {
 public:
  using DeliveryHandler = std::function<void(const AmqpDelivery&)>;
  struct Impl;

  explicit Amqp(std::unique_ptr<Impl> impl);
  ~Amqp();
  Amqp(const Amqp&) = delete;
  Amqp& operator=(const Amqp&) = delete;

  Error Send(const std::string& exchange, const std::string& router_key, const std::string& data);
  Error Message(const std::string& exchange, const std::string& routing_key, const std::string& queue,
                DeliveryHandler handler);
  void Close();
  bool IsClosed() const;
  // The connection's local TCP port (0 when unknown), to find it in the broker's lists.
  int LocalPort() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Error: "创建Amqp连接错误,<cause>".
Result<std::unique_ptr<Amqp>> NewAmqp(const std::string& host, int port, const std::string& username,
                                      const std::string& password, const std::string& vhost);

}  // namespace tarvex::host
