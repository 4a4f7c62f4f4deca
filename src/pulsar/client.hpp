#pragma once
// A Pulsar consumer client: shared subscriptions over one or more topics (every
// partition of a partitioned topic), token authentication, TLS, and recovery
// from lost connections that the caller does not see.
//
// Threading: the Client runs on an io_context it is handed (shared with other
// parts of the process), all of its work on one strand of its own, so any number
// of threads may run the context. A consumer made with Listen hands each message
// to its listener on that strand: nothing waits for a message. Subscribe (the
// blocking form, with Receive) and Close wait, so they are called from any
// thread but the context's own; Close and Consumer::Close called there do not
// wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "common/backoff.hpp"
#include "common/cancel.hpp"
#include "common/error.hpp"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace tarvex::pulsar {

struct ClientOptions {
  std::string service_url;  // pulsar://host:port or pulsar+ssl://host:port
  std::string token;        // sent with auth method "token"; empty: no authentication
  std::string tls_ca_file;  // PEM bundle trusted in addition to the system roots
  // A TLS context shared with other clients (MakeTlsContext), so the trusted
  // roots are loaded once; made from tls_ca_file when null.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  std::chrono::milliseconds connect_timeout{30000};    // TCP + TLS + CONNECT handshake
  std::chrono::milliseconds operation_timeout{30000};  // each request, and a first Subscribe as a whole
  // A connection that hears nothing from its broker for half of this gets a
  // PING; one that hears nothing for all of it is closed (and reconnected).
  std::chrono::milliseconds keepalive_interval{30000};
  // Subscription attempts, also after a lost session: back-off from initial
  // to max; a refusal (token, permission, topic) is asked again after the pause.
  BackoffSteps backoff{std::chrono::milliseconds(100), std::chrono::milliseconds(60000)};
  std::chrono::milliseconds refusal_pause{60000};
  // Messages a consumer holds ahead of its listener (of Receive), and their
  // bound in (uncompressed) payload bytes.
  uint32_t receiver_queue_size = 1000;
  std::size_t receiver_queue_bytes = 64u << 20;
  std::shared_ptr<spdlog::logger> logger;         // null: no logging
  // Brokers returned by lookups must present a certificate that names them;
  // false keeps the chain check but skips the name check for them. The service
  // URL's host is always verified.
  bool broker_hostname_verification = true;
  // How often the partition count of each partitioned topic is read again, to
  // consume partitions added meanwhile; zero: never.
  std::chrono::milliseconds partitions_update_interval{60000};
  // Messages split into chunks by their producer are put together again. At most
  // this many may be incomplete at once per topic (partition), holding at most
  // this many bytes; a larger message is discarded (and acknowledged).
  uint32_t max_pending_chunked_messages = 10;
  std::size_t max_pending_chunked_bytes = 64u << 20;
  // Beyond either bound the oldest incomplete one is given back to the broker for
  // redelivery, or, when set, acknowledged and dropped.
  bool auto_ack_oldest_chunked_message_on_queue_full = false;
  // An incomplete chunked message is given back for redelivery after this long.
  std::chrono::milliseconds chunked_message_expiry{60000};
};

// Shared: every consumer of the subscription gets a share of the messages.
// Exclusive: one consumer only; a second one is refused.
enum class SubscriptionType { Shared, Exclusive };

// A durable subscription keeps its place (and its backlog) at the broker while
// no consumer is connected. A non-durable one exists only while its consumer
// does: it starts at the newest message and holds nothing back from others.
enum class Durability { Durable, NonDurable };

struct MessageId {
  uint64_t ledger_id = 0;
  uint64_t entry_id = 0;
  int32_t partition = -1;
  int32_t batch_index = -1;
  int32_t batch_size = 0;
  uint32_t topic_index = 0;  // which topic (partition) of the consumer delivered it
  // A chunked message: the entries (ledger, entry) of all its chunks, the last
  // being ledger_id:entry_id; acknowledging the message acknowledges every one.
  std::vector<std::pair<uint64_t, uint64_t>> chunks;
};

struct Message {
  std::string topic;  // full name as the broker knows it, e.g. persistent://t/ns/x-partition-0
  std::string payload;
  MessageId id;
  std::vector<std::pair<std::string, std::string>> properties;
  uint32_t redelivery_count = 0;
};

// What a consumer holds beyond its queue, for monitoring and soak tests.
struct ConsumerStats {
  std::size_t topics = 0;                // topics and partitions consumed
  std::size_t unconfirmed_acks = 0;      // acknowledged entries kept until their receipt (or age limit)
  std::size_t pending_ack_receipts = 0;  // acknowledged entries in requests awaiting a receipt
  std::size_t pending_chunked_messages = 0;
  std::size_t pending_chunked_bytes = 0;
  std::size_t queued_messages = 0;
  std::size_t queued_bytes = 0;
};

// What a consumer made with Listen does with its messages and tells about its
// subscription. Every callback runs on the client's strand: keep it short and
// never wait there.
struct ConsumerListener {
  // Each message, in the order the consumer received it; required.
  std::function<void(Message)> on_message;
  // Asked before each message is handed out: false keeps it queued (its permit
  // not yet given back to the broker) until resume is called, from any thread;
  // the consumer then asks again. Unset: every message goes out at once.
  std::function<bool(std::function<void()> resume)> admit;
  // How many of the consumer's topics (partitions) are subscribed on a live
  // connection now, of how many it has (0 until their number is known).
  std::function<void(std::size_t ready, std::size_t topics)> on_status;
  // An attempt to subscribe failed (reading a topic's partitions included); the
  // consumer tries again with back-off, or after the longest pause when
  // retryable is false (refused token or permission, bad topic), until closed.
  std::function<void(const Error& error, bool retryable)> on_attempt_failed;
  // A topic was subscribed again after its session was interrupted.
  std::function<void()> on_resubscribed;
  // Each attempt to subscribe again, whatever its result: the first after a
  // session was interrupted and every retry after a failed attempt (reading a
  // topic's partitions included). An outage shows as a steady series of these.
  std::function<void()> on_reconnect_attempt;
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
  // cancelled or the consumer is closed. Only for a consumer made by Subscribe:
  // a listener's messages go to the listener.
  Result<Message> Receive(const Cancel& cancel);
  // Acknowledges one message individually (sent in the background).
  Error Acknowledge(const MessageId& id);
  // Stops handing out messages: those queued stay unacknowledged, and go to
  // other consumers of the subscription once this one is closed. done (may be
  // empty) runs on the client's strand once no further message will be handed
  // out.
  void Pause(std::function<void()> done = {});
  // Closes the subscription's consumers on the brokers; idempotent.
  Error Close();
  // The same close without waiting: done (may be empty) runs on the client's
  // strand once it is complete.
  void CloseAsync(std::function<void()> done = {});
  // A snapshot taken on the client's strand.
  Result<ConsumerStats> Stats();

 private:
  std::shared_ptr<ConsumerCore> core_;
};

// A subscription attempt's outcome: the consumer, or the error and whether
// trying again later may succeed (brokers busy, unloading or unreachable) or
// not (refused token or permission, bad topic name).
struct SubscribeOutcome {
  std::shared_ptr<Consumer> consumer;  // null on failure
  Error error;
  bool retryable = false;
};

// A client TLS context: TLS 1.2 at least, the system's trusted roots and
// ca_file (may be empty), peers verified.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(const std::string& ca_file);

class Client {
 public:
  // The client runs on io, which must outlive it (and keep running until its Close).
  static Result<std::shared_ptr<Client>> Create(boost::asio::io_context& io, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A consumer of every topic (and every partition of each) that subscribes in
  // the background and hands its messages to listener: returned at once, it
  // keeps trying (and after a lost session subscribes again) until it is closed.
  // Fails only for what no retry can mend (a bad topic or subscription name)
  // and on a closed client.
  Result<std::shared_ptr<Consumer>> Listen(const std::vector<std::string>& topics, const std::string& subscription,
                                           SubscriptionType type, ConsumerListener listener,
                                           Durability durability = Durability::Durable);

  // Subscribes and waits until every topic is subscribed; its messages are
  // then taken with Receive. Transient failures are retried until the
  // operation time-out; authentication, authorization and name errors fail at
  // once.
  Result<std::shared_ptr<Consumer>> Subscribe(const std::vector<std::string>& topics, const std::string& subscription,
                                              SubscriptionType type, const Cancel& cancel,
                                              Durability durability = Durability::Durable);
  // The same, telling on failure whether retrying makes sense (Subscribe's
  // error says so too: Error::transient()).
  SubscribeOutcome TrySubscribe(const std::vector<std::string>& topics, const std::string& subscription,
                                SubscriptionType type, const Cancel& cancel,
                                Durability durability = Durability::Durable);
  // Closes every consumer and connection and waits until the client's work on
  // the context (its coroutines) has ended; idempotent. On one of the context's
  // threads it starts the same close without waiting.
  Error Close();
  // Starts the same close without waiting; done (may be empty) runs once every
  // consumer and connection has ended.
  void CloseAsync(std::function<void()> done = {});

 private:
  explicit Client(std::shared_ptr<ClientImpl> impl);
  std::shared_ptr<ClientImpl> impl_;
};

}  // namespace tarvex::pulsar
