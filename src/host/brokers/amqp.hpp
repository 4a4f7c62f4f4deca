#pragma once
// The RabbitMQ adapter over rabbitmq-c. A connection is not thread-safe, so
// every use of it is serialised here; each Send opens a channel of its own.
//
// Nothing waits without limit: every broker round trip has a time-out and an
// unacknowledged write ends the connection. A lost connection is dialed again
// in the background with growing pauses (the common back-off); meanwhile Send
// fails at once. While the broker blocks publishing (a resource alarm), Send
// fails at once as well. Consumers end with the connection they were made on.
//
// With confirms, publishes share one channel in confirm mode (mandatory, so
// that a message no queue takes comes back): a publish is done when the
// broker acks it, and failed when it nacks or returns it, when the channel or
// connection ends first, or when no answer comes within the round-trip time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "host/brokers/broker_tls.hpp"

namespace tarvex::host {

struct AmqpDelivery {
  std::string exchange;
  std::string routing_key;
  std::string content_type;
  std::string body;
};

struct AmqpOptions {
  std::chrono::milliseconds connect_timeout{30000};  // TCP connect, and the login after it
  std::chrono::milliseconds rpc_timeout{10000};      // each broker round trip; also unacknowledged writes
  // Offered to the broker, which may lower it. A connection that hears nothing
  // (not even a heartbeat) for twice this long is taken as lost; 0 turns it off.
  std::chrono::seconds heartbeat{10};
  std::chrono::milliseconds reconnect_min{1000};     // first pause after a failed redial, growing to max
  std::chrono::milliseconds reconnect_max{30000};
  BrokerTls tls;         // on: amqps with these settings
  bool confirm = false;  // publisher confirms
};

class Amqp {
 public:
  using DeliveryHandler = std::function<void(const AmqpDelivery&)>;
  struct Impl;

  explicit Amqp(std::unique_ptr<Impl> impl);
  ~Amqp();
  Amqp(const Amqp&) = delete;
  Amqp& operator=(const Amqp&) = delete;

  // Publishes and waits for the outcome: written (and the channel closed
  // cleanly), or with confirms answered by the broker. With confirms not from
  // a delivery handler (the answer comes on the same thread).
  Error Send(const std::string& exchange, const std::string& router_key, const std::string& data);
  // The same, done running once with the outcome: with confirms when the
  // broker answers (on the adapter's thread), else before this returns.
  void SendAsync(const std::string& exchange, const std::string& router_key, const std::string& data,
                 std::function<void(Error)> done);
  Error Message(const std::string& exchange, const std::string& routing_key, const std::string& queue,
                DeliveryHandler handler);
  void Close();
  bool IsClosed() const;
  // The connection's local TCP port (0 when unknown), to find it in the broker's lists.
  int LocalPort() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Error: "创建Amqp连接错误,amqp://host:port: <cause>" (amqps:// with TLS).
Result<std::unique_ptr<Amqp>> NewAmqp(const std::string& host, int port, const std::string& username,
                                      const std::string& password, const std::string& vhost,
                                      const AmqpOptions& options = {});

}  // namespace tarvex::host
