#pragma once
// A Pulsar consumer client: shared subscriptions over one or more topics (every
// partition of a partitioned topic), token authentication, TLS, and recovery
// from lost connections that the caller does not see.
//
// Threading: the Client owns one I/O thread; Subscribe, Receive, Acknowledge and
// Close may be called from any other thread (never from inside the client).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "common/cancel.hpp"
#include "common/error.hpp"

namespace tarvex::pulsar {

struct ClientOptions {
  std::string service_url;  // pulsar://host:port or pulsar+ssl://host:port
  std::string token;        // sent with auth method "token"; empty: no authentication
  std::string tls_ca_file;  // PEM bundle trusted in addition to the system roots
  std::chrono::milliseconds connect_timeout{30000};    // TCP + TLS + CONNECT handshake
  std::chrono::milliseconds operation_timeout{30000};  // each request, and a first Subscribe as a whole
  std::chrono::milliseconds keepalive_interval{30000};
  std::chrono::milliseconds backoff_initial{100};
  std::chrono::milliseconds backoff_max{60000};
  uint32_t receiver_queue_size = 1000;            // messages buffered ahead of Receive
  std::size_t receiver_queue_bytes = 64u << 20;   // and their bound in payload bytes
  std::shared_ptr<spdlog::logger> logger;         // null: no logging
};

enum class SubscriptionType { Shared };

struct MessageId {
  uint64_t ledger_id = 0;
  uint64_t entry_id = 0;
  int32_t partition = -1;
  int32_t batch_index = -1;
  int32_t batch_size = 0;
  uint32_t topic_index = 0;  // which topic (partition) of the consumer delivered it
};

struct Message {
  std::string topic;  // full name as the broker knows it, e.g. persistent://t/ns/x-partition-0
  std::string payload;
  MessageId id;
  std::vector<std::pair<std::string, std::string>> properties;
  uint32_t redelivery_count = 0;
};

class ConsumerCore;
class ClientImpl;

class Consumer {
 public:
  explicit Consumer(std::shared_ptr<ConsumerCore> core);
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Waits for the next message; returns an error at once when `cancel` is
  // cancelled or the consumer is closed.
  Result<Message> Receive(const Cancel& cancel);
  // Acknowledges one message individually (sent in the background).
  Error Acknowledge(const MessageId& id);
  // Closes the subscription's consumers on the brokers; idempotent.
  Error Close();

 private:
  std::shared_ptr<ConsumerCore> core_;
};

class Client {
 public:
  static Result<std::shared_ptr<Client>> Create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Subscribes to every topic (and every partition of each). Transient failures
  // are retried until the operation time-out; authentication, authorization and
  // name errors fail at once.
  Result<std::shared_ptr<Consumer>> Subscribe(const std::vector<std::string>& topics, const std::string& subscription,
                                              SubscriptionType type, const Cancel& cancel);
  // Closes every consumer and connection and stops the I/O thread; idempotent.
  Error Close();

 private:
  explicit Client(std::shared_ptr<ClientImpl> impl);
  std::shared_ptr<ClientImpl> impl_;
};

}  // namespace tarvex::pulsar
