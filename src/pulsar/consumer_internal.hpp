#pragma once
// Internal pieces of the client: its strand on the shared context, the connection pool and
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


#include "common/backoff.hpp"
#include "pulsar/client.hpp"
#include "pulsar/connection.hpp"
#include "pulsar/message_parser.hpp"

namespace tarvex::pulsar {

template <class T>
using Op = std::variant<T, RequestError>;

struct LookupResult {
  BrokerAddress logical;
  BrokerAddress physical;
};

class TopicConsumer;

class ClientImpl : public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(boost::asio::io_context& io, ClientOptions options);

  Error Start();
  Error Close();
  // Runs f on the strand; dropped once the client has stopped.
  bool Post(std::function<void()> f);
  // Starts a coroutine for a caller outside the client; refused once the
  // client has begun to close (its close would not wait for it).
  template <class F>
  bool SpawnFromOutside(F&& f) {
    std::lock_guard lk(post_mu_);
    if (close_started_) return false;
    ctx_->Spawn(std::forward<F>(f));
    return true;
  }
  // Starts a coroutine of the client's own on the strand (from the strand).
  template <class F>
  void Spawn(F&& f) {
    ctx_->Spawn(std::forward<F>(f));
  }

  boost::asio::awaitable<Op<std::shared_ptr<Connection>>> GetConnection(const BrokerAddress& logical,
                                                                        const BrokerAddress& physical);
  boost::asio::awaitable<Op<uint32_t>> PartitionCount(const std::string& topic);
  boost::asio::awaitable<Op<LookupResult>> Lookup(const std::string& topic);

  uint64_t NextRequestId() { return ctx_->next_request_id++; }
  uint64_t NextConsumerId() { return next_consumer_id_++; }

  const ClientOptions& options() const { return options_; }
  const BrokerAddress& service() const { return service_; }
  spdlog::logger& log() { return *ctx_->log; }
  const Strand& strand() const { return ctx_->strand; }
  // Whether the calling thread is one of the shared context's: such a caller
  // must not block on the client, whose work may need that very thread.
  bool OnContextThread() const { return io_.get_executor().running_in_this_thread(); }
  // The shared context has stopped: nothing posted to it runs any more.
  bool ContextStopped() const { return io_.stopped(); }
  std::mt19937_64& rng() { return rng_; }
  AsyncEvent& closing() { return *closing_; }
  bool is_closing() const { return closing_->is_set(); }
  void Track(const std::shared_ptr<ConsumerCore>& core);
  bool stopped() {
    std::lock_guard lk(post_mu_);
    return stopped_;
  }

 private:
  boost::asio::io_context& io_;
  ClientOptions options_;
  BrokerAddress service_;
  boost::asio::ssl::context ssl_;
  std::shared_ptr<ConnectionContext> ctx_;
  std::unique_ptr<AsyncEvent> closing_;
  std::mt19937_64 rng_;
  uint64_t next_consumer_id_ = 1;
  std::map<std::string, std::shared_ptr<Connection>> pool_;  // strand only
  std::vector<std::weak_ptr<ConsumerCore>> cores_;           // strand only

  std::mutex post_mu_;          // guards the two flags against posts racing the close
  bool close_started_ = false;  // no coroutine is started from outside any more
  bool stopped_ = false;        // closed: nothing is posted any more
  bool started_ = false;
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
  ConsumerCore(std::shared_ptr<ClientImpl> client, std::string subscription,
               SubscriptionType type = SubscriptionType::Shared, Durability durability = Durability::Durable);

  Result<Message> Receive(const Cancel& cancel);
  Error Acknowledge(const MessageId& id);
  Error Close();

  // Strand: a topic consumer adds what it received.
  void Push(QueuedMessage m);
  std::size_t queued_bytes() const {
    std::lock_guard lk(mu_);
    return queued_bytes_;
  }
  // Closes the topic consumers at their brokers, then the queue (strand).
  boost::asio::awaitable<void> CloseOnIo();
  void MarkClosed();
  // Reads the partition counts again every interval and consumes new partitions,
  // until the consumer closes (strand).
  boost::asio::awaitable<void> WatchPartitions();

  // Written on the strand under mu_; read there freely, elsewhere through these.
  std::shared_ptr<TopicConsumer> TopicAt(uint32_t index) const;
  std::vector<std::shared_ptr<TopicConsumer>> Topics() const;
  void AddTopic(std::shared_ptr<TopicConsumer> tc);

  std::shared_ptr<ClientImpl> client;
  std::string subscription;
  SubscriptionType type = SubscriptionType::Shared;
  Durability durability = Durability::Durable;
  std::vector<std::shared_ptr<TopicConsumer>> topics;
  struct Partitioned {
    std::string topic;
    uint32_t partitions;
  };
  std::vector<Partitioned> partitioned;  // strand only
  uint32_t per_topic_queue = 1;          // each topic consumer's share of the queue
  // Permits granted to the brokers and not yet used, over all topics, and the
  // size a message is expected to have: together with what is queued, they keep
  // the queue within its byte bound (strand only).
  uint64_t outstanding_permits = 0;
  std::size_t expected_bytes = 0;
  bool sized = false;  // expected_bytes comes from a received message
  AsyncEvent closing;  // set when the consumer starts closing

 private:
  mutable std::mutex mu_;  // guards the queue, closed_ and writes of topics
  std::condition_variable cv_;
  std::deque<QueuedMessage> queue_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  std::atomic<bool> close_started_{false};
};

// The consumer of one topic or partition. Lives on the strand.
class TopicConsumer : public ConsumerHandler, public std::enable_shared_from_this<TopicConsumer> {
 public:
  // `earliest`: a new subscription starts at the oldest message (for partitions
  // added while running, whose first messages must not be missed).
  TopicConsumer(std::shared_ptr<ClientImpl> client, std::weak_ptr<ConsumerCore> core, std::string topic,
                uint32_t index, uint32_t queue_size, bool earliest = false);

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
  void OnOversizedMessage(const proto::CommandMessage& msg, uint32_t charged) override;

  const std::string& topic() const { return topic_; }
  bool ready() const { return state_ == State::Ready; }
  void AddStats(ConsumerStats& s) const;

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
  // A chunked message being put together.
  struct Chunked {
    std::string metadata;  // of its first chunk: compression, sizes, properties
    int32_t num_chunks = 0;
    int64_t total_size = 0;
    std::string body;
    std::vector<EntryKey> entries;  // of the chunks so far, in chunk order
    std::chrono::steady_clock::time_point started;
    uint32_t redelivery_count = 0;
  };
  struct AckRequest {
    std::vector<EntryKey> keys;
    std::chrono::steady_clock::time_point sent;
  };

  void EndSession(const std::string& why);
  void QueueAck(const EntryKey& k);
  void FlushAcks();
  void PruneAckState();
  void SendAcks(const std::vector<EntryKey>& keys);
  void SendFlow(uint32_t permits);
  void SetOutstanding(uint64_t permits);
  void DiscardEntry(const proto::MessageIdData& id, proto::CommandAck::ValidationError why, uint32_t permits);
  void AckEntries(const std::vector<EntryKey>& keys, std::optional<proto::CommandAck::ValidationError> why);
  void Redeliver(const std::vector<EntryKey>& keys);
  // A chunk: kept until its message is whole, then queued like any message.
  void OnChunk(const proto::CommandMessage& msg, const Frame& frame, ParsedEntry& parsed, ConsumerCore& core);
  void DropChunked(const std::string& uuid, bool acknowledge, const std::string& why);
  void StartChunkSweep();
  boost::asio::awaitable<void> ChunkSweep();
  void Enqueue(ConsumerCore& core, QueuedMessage q);

  std::shared_ptr<ClientImpl> client_;
  std::weak_ptr<ConsumerCore> core_;
  std::string topic_;
  uint32_t index_;
  uint32_t queue_size_;
  bool earliest_;
  uint64_t consumer_id_;
  State state_ = State::Idle;
  std::shared_ptr<Connection> conn_;
  uint64_t session_ = 0;
  std::unique_ptr<AsyncEvent> session_end_;
  AsyncEvent closed_;

  uint32_t queued_count_ = 0;  // this topic's messages in the shared queue
  uint32_t handed_out_ = 0;   // messages handed to the caller since the last FLOW
  uint64_t outstanding_ = 0;  // permits granted and not yet used by the broker

  std::unordered_set<MsgKey, MsgHash> in_flight_;               // queued or handed out, not acked
  std::unordered_map<EntryKey, BatchState, EntryHash> batches_;  // partly acknowledged batches
  // Entries acknowledged whose receipt has not come; sent again after a resubscribe.
  std::unordered_map<EntryKey, std::chrono::steady_clock::time_point, EntryHash> unconfirmed_;
  std::deque<std::pair<EntryKey, std::chrono::steady_clock::time_point>> unconfirmed_order_;
  std::vector<EntryKey> ack_queue_;
  bool ack_flush_posted_ = false;
  std::map<uint64_t, AckRequest> ack_requests_;  // by request id, so oldest first
  std::size_t ack_request_keys_ = 0;

  std::unordered_map<std::string, Chunked> chunked_;  // by uuid
  std::deque<std::string> chunked_order_;            // uuids, oldest first (may hold finished ones)
  std::size_t chunked_bytes_ = 0;
  std::vector<EntryKey> orphan_chunks_;  // chunks whose first chunk is missing: given back at the next sweep
  bool chunk_sweep_running_ = false;
};

}  // namespace tarvex::pulsar
