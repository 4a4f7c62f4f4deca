#pragma once
// One connection to a broker (or to the service URL for lookups): TCP or TLS,
// the CONNECT handshake with token authentication, request/response matching,
// keep-alive, and delivery of consumer frames to their handlers. Everything
// here runs on the client's strand.
#include <utility>  // before Boost.Asio (std::exchange in its awaitable header)

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <spdlog/logger.h>

#include "common/error.hpp"
#include "common/live_tasks.hpp"
#include "pulsar/async_event.hpp"
#include "pulsar/frame.hpp"
#include "pulsar/service_url.hpp"
#include "common/tls_socket.hpp"

namespace tarvex::pulsar {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// Settings and shared pieces every connection of one client uses. Connections
// hold it too: a handler may still run after the client is gone.
struct ConnectionContext {
  explicit ConnectionContext(boost::asio::io_context& io) : strand(boost::asio::make_strand(io)) {}

  // Starts a coroutine (an awaitable, or a function returning one) on the
  // strand, counted until it ends.
  template <class F>
  void Spawn(F&& f) {
    tasks->Enter();
    boost::asio::co_spawn(strand, std::forward<F>(f), [t = tasks](std::exception_ptr) { t->Leave(); });
  }

  // Everything of the client runs here: its coroutines, sockets, timers and
  // posts, whichever thread of the shared context picks them up.
  Strand strand;
  std::shared_ptr<LiveTasks> tasks = std::make_shared<LiveTasks>();  // so that the client's close can wait for them
  std::shared_ptr<boost::asio::ssl::context> ssl;  // may be shared with other clients
  std::string token;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds operation_timeout{30000};
  std::chrono::milliseconds keepalive_interval{30000};
  std::shared_ptr<spdlog::logger> log;
  uint64_t next_request_id = 1;  // strand only
};

// Receives the frames addressed to one consumer id.
class ConsumerHandler {
 public:
  virtual ~ConsumerHandler() = default;
  virtual void OnMessageFrame(const Frame& frame) = 0;
  virtual void OnBrokerClose() = 0;
  virtual void OnConnectionClosed() = 0;
  virtual void OnAckResponse(const proto::CommandAckResponse& resp) = 0;
  // A message whose frame exceeded the size limit; its payload was skipped.
  // `charged`: the permits the broker took for it, as far as its metadata tells.
  virtual void OnOversizedMessage(const proto::CommandMessage& msg, uint32_t charged) = 0;
};

// A request's failure, with whether trying again may help.
struct RequestError {
  Error error;
  bool retryable = true;
  bool unanswered = false;  // timed out: the broker may still act on the request
};

// Acknowledgement receipts (ACK_RESPONSE) exist from this protocol version on.
inline constexpr int32_t kAckReceiptVersion = 17;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `verify_name`: check that a TLS peer's certificate names the host connected
  // to (the chain is always checked). `service_url`: whether that host is the
  // one the client was configured with, for the text of a failed name check.
  Connection(std::shared_ptr<ConnectionContext> ctx, BrokerAddress logical, BrokerAddress physical,
             bool verify_name = true, bool service_url = true);
  ~Connection();

  // Connects, secures and authenticates, within the connect time-out.
  boost::asio::awaitable<std::optional<RequestError>> Open();
  // Waits until an Open started elsewhere has finished; true when usable.
  boost::asio::awaitable<bool> WaitOpen();

  // Sends a request and waits for the answer with the same request id (or an
  // ERROR), within the operation time-out. An ERROR answer is returned as a
  // RequestError.
  boost::asio::awaitable<std::variant<proto::BaseCommand, RequestError>> Request(proto::BaseCommand cmd,
                                                                                   uint64_t request_id);
  void Send(std::string frame);
  void SendCommand(const proto::BaseCommand& cmd) { Send(EncodeCommand(cmd)); }

  void AddConsumer(uint64_t consumer_id, std::weak_ptr<ConsumerHandler> handler);
  void RemoveConsumer(uint64_t consumer_id);
  bool HasConsumer(uint64_t consumer_id) const { return consumers_.count(consumer_id) != 0; }

  void Close(const std::string& reason);
  bool ready() const { return state_ == State::Ready; }
  bool closed() const { return state_ == State::Closed; }
  const std::string& close_reason() const { return close_reason_; }
  const BrokerAddress& logical() const { return logical_; }
  const BrokerAddress& physical() const { return physical_; }
  std::string name() const;
  // What CONNECTED settled: the protocol version both sides speak and the
  // largest message the broker passes (its frames may be a little larger).
  int32_t protocol_version() const { return protocol_version_; }
  uint32_t max_message_size() const { return max_message_size_; }
  uint32_t max_frame_size() const { return max_message_size_ + kFramePadding; }

  // Called once when the connection closes (the pool forgets it).
  std::function<void(Connection*)> on_closed;

 private:
  enum class State { Idle, Connecting, Ready, Closed };
  struct Pending;

  boost::asio::awaitable<void> ReadLoop();
  boost::asio::awaitable<void> WriteLoop();
  boost::asio::awaitable<void> KeepAliveLoop();
  void Dispatch(const Frame& f);
  void SendConnect();
  std::shared_ptr<ConsumerHandler> HandlerFor(uint64_t consumer_id);
  boost::asio::ip::tcp::socket& socket();
  std::string Scrub(std::string text) const;
  std::string NameMismatch(const std::string& where) const;

  std::shared_ptr<ConnectionContext> keep_;
  ConnectionContext& ctx_;
  BrokerAddress logical_;
  BrokerAddress physical_;
  State state_ = State::Idle;
  std::string close_reason_;
  std::optional<RequestError> handshake_error_;
  bool verify_name_;
  bool service_url_;
  std::string cert_names_;  // the peer certificate's names, when they did not match
  int32_t protocol_version_ = 0;
  uint32_t max_message_size_ = kMaxMessageSize;

  std::unique_ptr<TlsSocket> tls_;
  std::unique_ptr<boost::asio::ip::tcp::socket> plain_;
  boost::asio::steady_timer keepalive_timer_;
  AsyncEvent opened_;  // set when the handshake finished, either way
  // When the broker last sent anything; the keep-alive reads it (strand only).
  std::chrono::steady_clock::time_point last_heard_{};
  uint64_t skip_ = 0;  // bytes of an oversized frame still to discard

  std::deque<std::string> out_;
  bool writing_ = false;
  std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending_;
  std::unordered_map<uint64_t, std::weak_ptr<ConsumerHandler>> consumers_;
};

// Text for a broker error code.
std::string ServerErrorName(int code);
// Whether a broker error may go away by trying again.
bool ServerErrorRetryable(int code);

}  // namespace tarvex::pulsar
