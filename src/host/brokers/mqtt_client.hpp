#pragma once
// An MQTT 3.1.1 client on the process executor: one connection (plain TCP or
// TlsSocket), whose socket, timers and writes live on one strand. Publishes
// are handed over from any thread without waiting; publishes that queue up
// while a write is under way go out together in the next one. Completions
// run on the strand: at QoS 0 once the packet is written, at QoS 1 at its
// PUBACK. The client does not reconnect: a lost connection is reported once
// and the client stays closed.
//
// Keep-alive: a PINGREQ goes out when nothing was sent or nothing was read
// for the keep-alive interval (a full socket buffer is no sign of a live
// broker); one unanswered for the ping time-out is a lost connection.
#include <utility>  // before Boost.Asio (std::exchange in its awaitable header)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/error.hpp"
#include "common/tls_socket.hpp"
#include "host/brokers/broker_tls.hpp"

namespace tarvex::host {

namespace mqtt {
struct Packet;
}  // namespace mqtt

struct MqttClientOptions {
  std::string host;
  int port = 1883;
  std::string username;
  std::string password;
  BrokerTls tls;
  // Sent in CONNECT in whole seconds (at least one).
  std::chrono::milliseconds keepAlive = std::chrono::seconds(60);
  std::chrono::milliseconds pingTimeout = std::chrono::seconds(10);
  // From the start of the lookup to the CONNACK.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(20);
};

struct MqttMessage {
  std::string topic;
  std::string payload;
};

class MqttClient : public std::enable_shared_from_this<MqttClient> {
 public:
  using Done = std::function<void(Error)>;
  using MessageFn = std::function<void(const MqttMessage&)>;
  using LostFn = std::function<void(const std::string& cause)>;
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  static std::shared_ptr<MqttClient> Make(boost::asio::io_context& io, MqttClientOptions options);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // "tcp://host:port" or "ssl://host:port".
  const std::string& uri() const { return uri_; }
  // Both before Connect; they run on the strand.
  void OnMessage(MessageFn fn) { on_message_ = std::move(fn); }
  // Once, when an established connection is lost (not after Disconnect).
  void OnLost(LostFn fn) { on_lost_ = std::move(fn); }

  // Connects within the connect time-out; done runs once on the strand, with
  // no error once the broker accepted the connection.
  void Connect(Done done);
  // Any thread. done runs once on the strand, or on the caller's thread when
  // the client is closed already; every error is transient.
  void Publish(std::string topic, std::string payload, int qos, Done done);
  // Any thread. done runs once on the strand with the SUBACK's verdict.
  void Subscribe(std::string filter, int qos, Done done);
  // Any thread. Waits up to grace for queued writes and PUBACKs, sends
  // DISCONNECT and closes; what is still open fails. done runs once on the
  // strand (at once when there is no connection).
  void Disconnect(std::chrono::milliseconds grace, std::function<void()> done);

  // Connected and heard from within keep-alive plus ping time-out.
  bool Connected() const;
  // Whether the caller runs on the executor (where waiting for the client
  // would wait for itself).
  bool OnExecutor() const { return io_.get_executor().running_in_this_thread(); }
  boost::asio::io_context& context() { return io_; }

 private:
  enum class State { kIdle, kConnecting, kUp, kClosing, kClosed };
  struct Queued {
    std::string topic;
    std::string payload;
    int qos = 0;
    Done done;
  };

  MqttClient(boost::asio::io_context& io, MqttClientOptions options);

  boost::asio::awaitable<void> Run(Done done);
  boost::asio::awaitable<Error> Open();
  boost::asio::awaitable<void> ReadLoop();
  boost::asio::awaitable<void> WriteLoop();
  boost::asio::awaitable<void> KeepAlive();
  boost::asio::awaitable<std::size_t> ReadSome(char* data, std::size_t size, boost::system::error_code& ec);
  boost::asio::awaitable<void> WriteAll(const std::string& data, boost::system::error_code& ec);

  // On the strand.
  void TakeQueued();
  void Kick();
  Error Handle(const mqtt::Packet& p);
  void Lost(const std::string& cause);
  void CloseSocket();
  void FailAll(const std::string& why);
  void MaybeFinishClosing();
  uint16_t NextId();

  boost::asio::ip::tcp::socket& socket();
  static int64_t Now();

  boost::asio::io_context& io_;
  const MqttClientOptions options_;
  const std::string uri_;
  Strand strand_;
  std::unique_ptr<boost::asio::ssl::context> ssl_;
  Error tls_error_;  // the TLS settings could not be applied
  std::unique_ptr<TlsSocket> tls_;
  std::unique_ptr<boost::asio::ip::tcp::socket> plain_;
  boost::asio::steady_timer keepalive_timer_;
  boost::asio::steady_timer wake_writer_;
  boost::asio::steady_timer grace_timer_;
  MessageFn on_message_;
  LostFn on_lost_;

  // Handed over from other threads.
  std::mutex mu_;
  std::vector<Queued> queued_;
  bool take_posted_ = false;
  std::atomic<bool> closed_{false};  // no publish will be taken any more

  // The strand's.
  State state_ = State::kIdle;
  std::string out_;                       // packets for the next write
  std::vector<Done> out_done_;            // QoS 0 publishes in out_
  std::string writing_;                   // the write under way
  std::vector<Done> writing_done_;
  bool writer_waiting_ = false;
  std::unordered_map<uint16_t, Done> acks_;  // QoS 1 publishes and subscriptions by packet id
  uint16_t last_id_ = 0;
  int64_t last_sent_ = 0;                 // steady clock, ns: the last write completed
  int64_t ping_sent_ = 0;                 // the PINGREQ awaiting its PINGRESP, or 0
  bool disconnect_sent_ = false;
  std::function<void()> closing_done_;    // Disconnect's callers
  std::vector<char> in_;                  // read, not yet handled: [0, in_len_)
  std::size_t in_len_ = 0;

  std::atomic<bool> up_{false};
  std::atomic<int64_t> last_read_{0};     // steady clock, ns: the last byte from the broker
};

}  // namespace tarvex::host
