#pragma once
// One consumer of a subscription: the topic consumers it is made of (one per
// topic or partition), the queue they share, and the hand-out of queued
// messages to the listener. Lives on the client's strand; Acknowledge, Pause
// and the closes post to it.
#include <utility>  // before Boost.Asio (std::exchange in its awaitable header)

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pulsar/client.hpp"
#include "pulsar/client_impl.hpp"
#include "pulsar/flow_control.hpp"
#include "pulsar/receive_queue.hpp"

namespace tarvex::pulsar {

class TopicConsumer;

class ConsumerCore : public std::enable_shared_from_this<ConsumerCore> {
 public:
  ConsumerCore(std::shared_ptr<ClientImpl> client, std::string subscription, SubscriptionType type,
               Durability durability, ConsumerListener listener);

  // Reads the partitions of every topic (retrying until closed), then makes
  // and starts a topic consumer for each topic and partition.
  boost::asio::awaitable<void> Start(std::vector<std::string> topics);

  // Any thread.
  Error Acknowledge(const MessageId& id);
  void Pause(std::function<void()> done);
  void CloseAsync(std::function<void()> done);
  // Waits for the close unless called on a thread of the context.
  Error Close();
  Result<ConsumerStats> Stats();
  bool closed() const { return closed_.load(); }

  // Strand: what the topic consumers report.
  void Push(Message m);
  // Hands queued messages to the listener while it admits them.
  void Dispatch();
  void TopicStatusChanged();
  void AttemptFailed(const Error& error, bool retryable);
  void Resubscribed();
  void ReconnectAttempt();
  boost::asio::awaitable<void> CloseOnIo();

  const std::shared_ptr<ClientImpl>& client() const { return client_; }
  const std::string& subscription() const { return subscription_; }
  SubscriptionType type() const { return type_; }
  Durability durability() const { return durability_; }
  const std::shared_ptr<PermitBudget>& budget() const { return budget_; }
  AsyncEvent& closing() { return closing_; }

  // Set by Subscribe before the start: the blocking Receive reads from it,
  // and on_closed (strand) tells it the consumer closed while it waited.
  std::shared_ptr<ReceiveQueue> receiver;
  std::function<void()> on_closed;

 private:
  struct Partitioned {
    std::string topic;
    uint32_t partitions;
  };
  std::shared_ptr<TopicConsumer> TopicAt(uint32_t index) const;
  void AddTopic(const std::string& name, bool earliest);
  // Reads the partition counts again every interval and consumes new
  // partitions, until the consumer closes.
  boost::asio::awaitable<void> WatchPartitions();
  void MarkClosed();

  const std::shared_ptr<ClientImpl> client_;
  const std::string subscription_;
  const SubscriptionType type_;
  const Durability durability_;
  const ConsumerListener listener_;
  const std::shared_ptr<PermitBudget> budget_;
  std::function<void()> resume_;  // handed to the listener's admit

  // Strand only.
  std::vector<std::shared_ptr<TopicConsumer>> topics_;
  std::vector<Partitioned> partitioned_;
  uint32_t per_topic_queue_ = 1;  // each topic consumer's share of the queue
  std::deque<Message> queue_;
  bool paused_ = false;
  bool dispatching_ = false;
  std::size_t reported_ready_ = 0;
  std::size_t reported_topics_ = 0;
  bool reported_ = false;
  AsyncEvent closing_;       // set when the consumer starts closing
  AsyncEvent closed_event_;  // set once it has closed

  std::atomic<bool> closed_{false};       // no more messages handed out, acknowledgements refused
  std::atomic<bool> close_started_{false};
};

}  // namespace tarvex::pulsar
