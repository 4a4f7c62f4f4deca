#pragma once
// The client behind Client: its strand on the shared context, the connection
// pool and lookups, and the consumers it closes with itself.
#include <utility>  // before Boost.Asio (std::exchange in its awaitable header)

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "pulsar/client.hpp"
#include "pulsar/connection.hpp"

namespace tarvex::pulsar {

template <class T>
using Op = std::variant<T, RequestError>;

template <class T>
bool Failed(const Op<T>& op) {
  return std::holds_alternative<RequestError>(op);
}
template <class T>
const RequestError& ErrorOf(const Op<T>& op) {
  return std::get<RequestError>(op);
}

struct LookupResult {
  BrokerAddress logical;
  BrokerAddress physical;
};

class ConsumerCore;

class ClientImpl : public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(boost::asio::io_context& io, ClientOptions options);

  Error Start();
  // Closes every consumer and connection; waits for the client's work to end
  // unless called on a thread of the context.
  Error Close();
  // The same close without waiting: done runs once it is complete.
  void CloseAsync(std::function<void()> done);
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
  const std::shared_ptr<spdlog::logger>& logger() const { return ctx_->log; }
  const Strand& strand() const { return ctx_->strand; }
  // Whether the calling thread is one of the shared context's: such a caller
  // must not block on the client, whose work may need that very thread.
  bool OnContextThread() const { return io_.get_executor().running_in_this_thread(); }
  // The shared context has stopped: nothing posted to it runs any more.
  bool ContextStopped() const { return io_.stopped(); }
  std::mt19937_64& rng() { return rng_; }
  AsyncEvent& closing() { return *closing_; }
  bool is_closing() const { return closing_->is_set(); }
  // The client closes the consumer with itself (strand).
  void Track(const std::shared_ptr<ConsumerCore>& core);
  bool stopped() {
    std::lock_guard lk(post_mu_);
    return stopped_;
  }

 private:
  boost::asio::io_context& io_;
  ClientOptions options_;
  BrokerAddress service_;
  std::shared_ptr<ConnectionContext> ctx_;
  std::unique_ptr<AsyncEvent> closing_;
  std::mt19937_64 rng_;
  uint64_t next_consumer_id_ = 1;
  std::map<std::string, std::shared_ptr<Connection>> pool_;  // strand only
  std::vector<std::weak_ptr<ConsumerCore>> cores_;           // strand only

  void BeginClose();
  void FinishClose();

  std::mutex post_mu_;           // guards the flags and waiters below against posts racing the close
  bool close_started_ = false;   // no coroutine is started from outside any more
  bool close_finished_ = false;  // every consumer and connection has ended
  bool stopped_ = false;         // closed: nothing is posted any more
  std::vector<std::function<void()>> close_waiters_;
  bool started_ = false;
  Error close_error_;
};

}  // namespace tarvex::pulsar
