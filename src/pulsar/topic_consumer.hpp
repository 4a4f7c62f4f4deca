#pragma once
// The consumer of one topic or partition: its session with the broker that
// serves the topic (lookup, connection, SUBSCRIBE, FLOW), subscribing again
// after every loss, and the frames the broker sends it. Permits, acknowledgements
// and chunk assembly are its collaborators. Lives on the client's strand.
#include <utility>  // before Boost.Asio (std::exchange in its awaitable header)

#include <memory>
#include <optional>
#include <string>

#include "pulsar/ack_tracker.hpp"
#include "pulsar/chunk_assembler.hpp"
#include "pulsar/client_impl.hpp"
#include "pulsar/flow_control.hpp"

namespace tarvex::pulsar {

class ConsumerCore;

class TopicConsumer : public ConsumerHandler, public ChunkSink, public std::enable_shared_from_this<TopicConsumer> {
 public:
  // `earliest`: a new subscription starts at the oldest message (for partitions
  // added while running, whose first messages must not be missed).
  TopicConsumer(std::shared_ptr<ClientImpl> client, std::weak_ptr<ConsumerCore> core, std::string topic,
                uint32_t index, uint32_t queue_share, bool earliest = false);

  // Subscribes, and again after every loss, with back-off, until Close.
  boost::asio::awaitable<void> Run();
  boost::asio::awaitable<void> Close();

  // A message of this topic left the consumer's queue for its owner.
  void HandedOut();
  void Acknowledge(const MessageId& id);
  void MaybeFlow();

  void OnMessageFrame(const Frame& frame) override;
  void OnBrokerClose() override;
  void OnConnectionClosed() override;
  void OnAckResponse(const proto::CommandAckResponse& resp) override;
  void OnOversizedMessage(const proto::CommandMessage& msg, uint32_t charged) override;

  void AckEntries(const std::vector<EntryKey>& keys, std::optional<proto::CommandAck::ValidationError> why) override;
  void Redeliver(const std::vector<EntryKey>& keys) override;

  const std::string& topic() const { return topic_; }
  bool ready() const { return state_ == State::Ready; }
  void AddStats(ConsumerStats& s) const;

 private:
  enum class State { Idle, Subscribing, Ready, Reconnecting, Closed };

  // One attempt: lookup, connection, SUBSCRIBE, FLOW.
  boost::asio::awaitable<std::optional<RequestError>> SubscribeOnce();
  void EndSession(const std::string& why);
  void QueueAck(const EntryKey& k);
  void FlushAcks();
  void SendAcks(const std::vector<EntryKey>& keys);
  void DiscardEntry(const proto::MessageIdData& id, proto::CommandAck::ValidationError why, uint32_t permits);
  void OnChunk(const proto::CommandMessage& msg, const Frame& frame, ParsedEntry& parsed);
  void StartChunkSweep();
  boost::asio::awaitable<void> ChunkSweep();
  void Enqueue(ConsumerCore& core, Message m);

  std::shared_ptr<ClientImpl> client_;
  std::weak_ptr<ConsumerCore> core_;
  std::string topic_;
  uint32_t index_;
  bool earliest_;
  uint64_t consumer_id_;
  State state_ = State::Idle;
  std::shared_ptr<Connection> conn_;
  std::unique_ptr<AsyncEvent> session_end_;
  AsyncEvent closed_;

  FlowControl flow_;
  AckTracker acks_;
  ChunkAssembler chunks_;
  bool chunk_sweep_running_ = false;
};

}  // namespace tarvex::pulsar
