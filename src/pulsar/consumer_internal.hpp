#pragma once
// Internal pieces of the client: the I/O runtime with its connection pool and
// lookups, one consumer per topic partition, and the queue they share.
#include <utility>  // before Boost.Asio (std::exchange in its awaitable header)

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>

#include "pulsar/client.hpp"
#include "pulsar/connection.hpp"

namespace tarvex::pulsar {

// Exponential back-off with jitter: initial, doubling up to max; each delay is
// drawn from [d/2, d] so that many clients do not retry in step.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds initial, std::chrono::milliseconds max) : initial_(initial), max_(max), next_(initial) {}
  std::chrono::milliseconds Next(std::mt19937_64& rng);
  void Reset() { next_ = initial_; }

 private:
  std::chrono::milliseconds initial_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds next_;
};

template <class T>
using Op = std::variant<T, RequestError>;

struct LookupResult {
  BrokerAddress logical;
  BrokerAddress physical;
};

class TopicConsumer;

class ClientImpl : public std::enable_shared_from_this<ClientImpl> {
 public:
  explicit ClientImpl(ClientOptions options);
  ~ClientImpl();

  Error Start();
  Error Close();
  // Runs f on the I/O thread; dropped once the client has stopped.
  bool Post(std::function<void()> f);

  boost::asio::awaitable<Op<std::shared_ptr<Connection>>> GetConnection(const BrokerAddress& logical,
                                                                        const BrokerAddress& physical);
  boost::asio::awaitable<Op<uint32_t>> PartitionCount(const std::string& topic);
  boost::asio::awaitable<Op<LookupResult>> Lookup(const std::string& topic);

  uint64_t NextRequestId() { return ctx_.next_request_id++; }
  uint64_t NextConsumerId() { return next_consumer_id_++; }

  const ClientOptions& options() const { return options_; }
  spdlog::logger& log() { return *ctx_.log; }
  boost::asio::io_context& io() { return *io_; }
  std::mt19937_64& rng() { return rng_; }
  AsyncEvent& closing() { return *closing_; }
  bool is_closing() const { return closing_->is_set(); }
  void Track(const std::shared_ptr<ConsumerCore>& core);
  bool stopped() {
    std::lock_guard lk(post_mu_);
    return stopped_;
  }

 private:
  ClientOptions options_;
  BrokerAddress service_;
  std::unique_ptr<boost::asio::io_context> io_;
  boost::asio::ssl::context ssl_;
  ConnectionContext ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::unique_ptr<AsyncEvent> closing_;
  std::mt19937_64 rng_;
  uint64_t next_consumer_id_ = 1;
  std::map<std::string, std::shared_ptr<Connection>> pool_;  // I/O thread only
  std::vector<std::weak_ptr<ConsumerCore>> cores_;           // I/O thread only

  std::mutex post_mu_;  // guards stopped_ against posts racing the stop
  bool stopped_ = false;
  std::once_flag close_once_;
  Error close_error_;
  friend class Client;
};

// One message waiting in the shared queue.
struct QueuedMessage {
  Message message;
};

// The queue, shared by the topic consumers of one Consumer, that Receive reads.
class ConsumerCore : public std::enable_shared_from_this<ConsumerCore> {
 public:
  ConsumerCore(std::shared_ptr<ClientImpl> client, std::string subscription);

  Result<Message> Receive(const Cancel& cancel);
  Error Acknowledge(const MessageId& id);
  Error Close();

  // I/O thread: a topic consumer adds what it received.
  void Push(QueuedMessage m);
  std::size_t queued_bytes() const {
    std::lock_guard lk(mu_);
    return queued_bytes_;
  }
  // Closes the topic consumers at their brokers, then the queue (I/O thread).
  boost::asio::awaitable<void> CloseOnIo();
  void MarkClosed();

  std::shared_ptr<ClientImpl> client;
  std::string subscription;
  std::vector<std::shared_ptr<TopicConsumer>> topics;  // fixed once subscribed

 private:
  mutable std::mutex mu_;  // guards the queue and closed_
  std::condition_variable cv_;
  std::deque<QueuedMessage> queue_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  std::atomic<bool> close_started_{false};
};

// The consumer of one topic or partition. Lives on the I/O thread.
class TopicConsumer : public ConsumerHandler, public std::enable_shared_from_this<TopicConsumer> {
 public:
  TopicConsumer(std::shared_ptr<ClientImpl> client, std::weak_ptr<ConsumerCore> core, std::string topic,
                uint32_t index, uint32_t queue_size);

  // One attempt: lookup, connection, SUBSCRIBE, FLOW.
  boost::asio::awaitable<std::optional<RequestError>> SubscribeOnce();
  // Keeps the subscription alive until Close: resubscribes after every loss.
  boost::asio::awaitable<void> Run();
  boost::asio::awaitable<void> Close();

  void OnHandedOut();
  void Acknowledge(const MessageId& id);
  void MaybeFlow();

  void OnMessageFrame(const Frame& frame) override;
  void OnBrokerClose() override;
  void OnConnectionClosed() override;
  void OnAckResponse(const proto::CommandAckResponse& resp) override;
  void OnOversizedMessage(const proto::CommandMessage& msg) override;

  const std::string& topic() const { return topic_; }
  bool ready() const { return state_ == State::Ready; }

 private:
  enum class State { Idle, Subscribing, Ready, Reconnecting, Closed };
  struct EntryKey {
    uint64_t ledger;
    uint64_t entry;
    bool operator==(const EntryKey&) const = default;
  };
  struct EntryHash {
    std::size_t operator()(const EntryKey& k) const { return std::hash<uint64_t>()(k.ledger * 1000003u ^ k.entry); }
  };
  struct MsgKey {
    uint64_t ledger;
    uint64_t entry;
    int32_t batch_index;
    bool operator==(const MsgKey&) const = default;
  };
  struct MsgHash {
    std::size_t operator()(const MsgKey& k) const {
      return std::hash<uint64_t>()((k.ledger * 1000003u ^ k.entry) * 31u + static_cast<uint32_t>(k.batch_index));
    }
  };
  struct BatchState {
    std::vector<bool> acked;
    int32_t remaining = 0;
  };

  void EndSession(const std::string& why);
  void QueueAck(const EntryKey& k);
  void FlushAcks();
  void SendAcks(const std::vector<EntryKey>& keys);
  void SendFlow(uint32_t permits);
  void DiscardEntry(const proto::MessageIdData& id, proto::CommandAck::ValidationError why, uint32_t permits);

  std::shared_ptr<ClientImpl> client_;
  std::weak_ptr<ConsumerCore> core_;
  std::string topic_;
  uint32_t index_;
  uint32_t queue_size_;
  uint64_t consumer_id_;
  State state_ = State::Idle;
  std::shared_ptr<Connection> conn_;
  uint64_t session_ = 0;
  std::unique_ptr<AsyncEvent> session_end_;
  AsyncEvent closed_;

  uint32_t queued_count_ = 0;  // this topic's messages in the shared queue
  uint32_t handed_out_ = 0;   // messages handed to the caller since the last FLOW
  uint64_t outstanding_ = 0;  // permits granted and not yet used by the broker
  std::size_t avg_bytes_ = 1024;

  std::unordered_set<MsgKey, MsgHash> in_flight_;               // queued or handed out, not acked
  std::unordered_map<EntryKey, BatchState, EntryHash> batches_;  // partly acknowledged batches
  // Entries acknowledged whose receipt has not come; sent again after a resubscribe.
  std::unordered_map<EntryKey, std::chrono::steady_clock::time_point, EntryHash> unconfirmed_;
  std::deque<std::pair<EntryKey, std::chrono::steady_clock::time_point>> unconfirmed_order_;
  std::vector<EntryKey> ack_queue_;
  bool ack_flush_posted_ = false;
  std::unordered_map<uint64_t, std::vector<EntryKey>> ack_requests_;
};

}  // namespace tarvex::pulsar
