#include "host/brokers/amqp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <future>
#include <map>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "common/backoff.hpp"
#include "common/cancel.hpp"
#include "host/brokers/amqp_confirms.hpp"
#include "host/observe/loggers.hpp"

namespace tarvex::host {
namespace {

using Clock = std::chrono::steady_clock;

// How long sends are refused after a connection was lost while the broker
// blocked publishing; then one send tries again.
constexpr std::chrono::seconds kBlockedPause{5};

std::string BytesText(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, BytesText(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, BytesText(m->reply_text));
      }
      return fmt::format("server exception, method id {:#010x}", r.reply.id);
  }
  return "unknown error";
}

bool IsGoneStatus(int status) {
  switch (status) {
    case AMQP_STATUS_CONNECTION_CLOSED:
    case AMQP_STATUS_SOCKET_ERROR:
    case AMQP_STATUS_SOCKET_CLOSED:
    case AMQP_STATUS_HEARTBEAT_TIMEOUT:
    case AMQP_STATUS_SSL_ERROR:
    case AMQP_STATUS_TIMEOUT:  // the library has closed the socket of a round trip that timed out
    case AMQP_STATUS_BAD_AMQP_DATA:
      return true;
    default:
      return false;
  }
}

bool IsConnectionGone(const amqp_rpc_reply_t& r) {
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) return r.reply.id == AMQP_CONNECTION_CLOSE_METHOD;
  if (r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) return false;
  return IsGoneStatus(r.library_error);
}

timeval ToTimeval(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

struct Endpoint {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
  std::string vhost;
};

// A socket for conn: plain TCP, or TLS verified as the settings say.
Result<amqp_socket_t*> NewSocket(amqp_connection_state_t conn, const std::string& host, const BrokerTls& tls) {
  if (!tls.enabled) {
    amqp_socket_t* sock = amqp_tcp_socket_new(conn);
    if (sock == nullptr) return Error::Of("cannot create socket");
    return sock;
  }
  amqp_socket_t* sock = amqp_ssl_socket_new(conn);
  if (sock == nullptr) return Error::Of("cannot create TLS socket");
  amqp_ssl_socket_set_verify_peer(sock, 1);
  // The name is checked in the handshake by the context's own verification,
  // which also knows IP addresses; the library's check would refuse those.
  amqp_ssl_socket_set_verify_hostname(sock, 0);
  if (int st = amqp_ssl_socket_set_ssl_versions(sock, AMQP_TLSv1_2, AMQP_TLSvLATEST); st != AMQP_STATUS_OK) {
    return Error::Of(std::string("TLS 1.2: ") + amqp_error_string2(st));
  }
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
  if (Error err = ConfigureTlsContext(ctx, host, tls)) return err;
  return sock;
}

// Opens and logs in one connection: the heartbeat of opts (10 s), locale en_US, and the
// capability to be told when the broker blocks publishing. Errors name the
// address tried.
Result<amqp_connection_state_t> Dial(const Endpoint& ep, const AmqpOptions& opts) {
  const std::string where = fmt::format("{}://{}:{}: ", opts.tls.enabled ? "amqps" : "amqp", ep.host, ep.port);
  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) return Error::Of(where + "out of memory");
  auto fail = [&](const std::string& text) {
    amqp_destroy_connection(conn);
    return Error::Of(where + text);
  };
  auto sock = NewSocket(conn, ep.host, opts.tls);
  if (!sock) return fail(sock.error().message());
  timeval connect_timeout = ToTimeval(opts.connect_timeout);
  timeval rpc_timeout = ToTimeval(opts.rpc_timeout);
  amqp_set_handshake_timeout(conn, &connect_timeout);
  amqp_set_rpc_timeout(conn, &rpc_timeout);
  int st = amqp_socket_open_noblock(*sock, ep.host.c_str(), ep.port, &connect_timeout);
  if (st != AMQP_STATUS_OK) {
    // The library only says that it failed; a handshake of our own with the
    // same settings says why.
    if (opts.tls.enabled) {
      if (Error why = ProbeTls(ep.host, ep.port, opts.tls, opts.connect_timeout)) return fail(why.message());
    }
    return fail(amqp_error_string2(st));
  }
  // Writes the broker does not acknowledge (it stopped reading, or its host is
  // gone) end the connection instead of waiting for good.
  const int fd = amqp_get_sockfd(conn);
  unsigned int user_timeout = static_cast<unsigned int>(opts.rpc_timeout.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);

  amqp_table_entry_t capability = {amqp_cstring_bytes("connection.blocked"), {AMQP_FIELD_KIND_BOOLEAN, {}}};
  capability.value.value.boolean = 1;
  amqp_table_t capabilities{1, &capability};
  amqp_table_entry_t property = {amqp_cstring_bytes("capabilities"), {AMQP_FIELD_KIND_TABLE, {}}};
  property.value.value.table = capabilities;
  amqp_table_t properties{1, &property};
  const int heartbeat = static_cast<int>(opts.heartbeat.count());
  amqp_rpc_reply_t r = amqp_login_with_properties(conn, ep.vhost.c_str(), 0, 131072, heartbeat, &properties,
                                                  AMQP_SASL_METHOD_PLAIN, ep.username.c_str(), ep.password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return fail(ReplyText(r));
  return conn;
}

}  // namespace

struct Amqp::Impl {
  using Done = std::function<void(Error)>;

  Endpoint ep;
  AmqpOptions opts;

  mutable std::mutex mu;  // every call into conn, and the fields below
  amqp_connection_state_t conn = nullptr;  // null while the connection is lost
  bool closed = false;                     // Close was called
  bool blocked = false;                    // the broker blocks publishing on this connection
  std::string blocked_reason;
  Clock::time_point refuse_until{};        // a connection lost while blocked: sends wait this long
  std::string lost_cause;
  uint16_t next_channel = 1;
  uint16_t channel_max = 2047;
  std::map<uint16_t, DeliveryHandler> consumers;
  uint16_t confirm_ch = 0;  // the channel in confirm mode, 0 until opened
  uint64_t next_tag = 1;    // the delivery tag of its next publish
  AmqpConfirms confirms;
  // Publishes answered while the lock was held, run once it is released (Settle).
  AmqpConfirms::Completions completions;

  Cancel stop = Cancel::Root();  // ends the pump
  std::thread pump;

  ~Impl() {
    stop.cancel();
    if (pump.joinable()) pump.join();
    if (conn) amqp_destroy_connection(conn);
  }

  // Releases the lock and runs what was answered under it.
  void Settle(std::unique_lock<std::mutex>& lk) {
    AmqpConfirms::Completions done;
    done.swap(completions);
    lk.unlock();
    for (auto& [fn, err] : done) fn(std::move(err));
  }

  void Install(amqp_connection_state_t c) {
    conn = c;
    int max = amqp_get_channel_max(c);
    channel_max = max > 0 ? static_cast<uint16_t>(std::min(max, 65535)) : 2047;
    next_channel = 1;
    blocked = false;
    blocked_reason.clear();
  }

  // The connection died under us (mu held): drop it and let the pump dial again.
  // Its consumers' delivery streams end with it.
  void Lose(const std::string& cause) {
    if (!conn) return;
    DrainNotices();
    if (!conn) return;
    amqp_destroy_connection(conn);
    conn = nullptr;
    consumers.clear();
    confirm_ch = 0;
    confirms.FailAll("RabbitMQ连接断开," + cause, completions);
    if (blocked) {
      // A new connection would be blocked again at its first publish; give the
      // broker a while before trying.
      refuse_until = Clock::now() + kBlockedPause;
      blocked = false;
    }
    lost_cause = cause;
    if (!closed) StandardLogger()->error("Amqp连接断开," + cause);
  }

  // Notices the library set aside during a round trip (blocked, unblocked): a
  // blocked broker stops reading, so the round trip that follows a publish
  // times out with the notice still queued.
  void DrainNotices() {
    timeval zero{0, 0};
    amqp_frame_t frame;
    while (conn && amqp_frames_enqueued(conn) &&
           amqp_simple_wait_frame_noblock(conn, &frame, &zero) == AMQP_STATUS_OK) {
      if (frame.frame_type == AMQP_FRAME_METHOD && frame.channel == 0 &&
          (frame.payload.method.id == AMQP_CONNECTION_BLOCKED_METHOD ||
           frame.payload.method.id == AMQP_CONNECTION_UNBLOCKED_METHOD)) {
        HandleFrame(frame);
      }
    }
  }

  // Why a send is refused without trying, or none.
  Error Refused() const {
    if (blocked || (!closed && Clock::now() < refuse_until)) {
      return Error::Of("RabbitMQ暂停接收发布," + blocked_reason);
    }
    return Error();
  }

  // The error of a call that needs the connection, or none when it is usable.
  Error Unusable(const char* prefix) const {
    if (closed) return Error::Of(std::string(prefix) + "connection closed");
    if (!conn) return Error::Of(std::string(prefix) + "connection lost (" + lost_cause + "), reconnecting");
    return Error();
  }

  uint16_t TakeChannel() {
    for (int i = 0; i < channel_max; ++i) {
      uint16_t ch = next_channel;
      next_channel = next_channel >= channel_max ? 1 : static_cast<uint16_t>(next_channel + 1);
      if (!consumers.count(ch) && ch != confirm_ch) return ch;
    }
    return 0;
  }

  Error OpenChannel(uint16_t ch) {
    if (Error err = Unusable("打开Channel错误,")) return err;
    if (ch == 0) return Error::Of("打开Channel错误,no free channel");
    amqp_channel_open(conn, ch);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      std::string text = ReplyText(r);
      if (IsConnectionGone(r)) Lose(text);
      return Error::Of("打开Channel错误," + text);
    }
    return Error();
  }

  // Closes ch; if the broker already closed it (a failed publish), answers that
  // close and reports the broker's reason.
  Error CloseChannel(uint16_t ch) {
    amqp_rpc_reply_t r = amqp_channel_close(conn, ch, AMQP_REPLY_SUCCESS);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return Error();
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    }
    std::string text = ReplyText(r);
    if (IsConnectionGone(r)) {
      Lose(text);
      // The broker stopped reading because it blocks publishing.
      if (Error refused = Refused()) return refused;
    }
    return Error::Of(text);
  }

  // Handles one frame that is not a delivery (mu held): broker closes of a
  // channel or the connection, and the blocked / unblocked notices.
  void HandleFrame(const amqp_frame_t& frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    switch (frame.payload.method.id) {
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
        std::string text = fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, BytesText(m->reply_text));
        amqp_channel_close_ok_t ok{};
        amqp_send_method(conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        consumers.erase(frame.channel);  // its delivery stream has ended
        if (frame.channel == confirm_ch) {
          // What it still owed is lost with it (the broker drops what follows
          // the publish it closed the channel for).
          confirm_ch = 0;
          confirms.FailAll("RabbitMQ关闭Channel," + text, completions);
        }
        break;
      }
      case AMQP_BASIC_ACK_METHOD:
        if (frame.channel == confirm_ch) {
          auto* m = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
          confirms.Ack(m->delivery_tag, m->multiple != 0, completions);
        }
        break;
      case AMQP_BASIC_NACK_METHOD:
        if (frame.channel == confirm_ch) {
          auto* m = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
          confirms.Nack(m->delivery_tag, m->multiple != 0, completions);
        }
        break;
      case AMQP_BASIC_RETURN_METHOD: {
        // The method is followed by the message itself: read it whatever the
        // channel, or the next read would take its frames for something else.
        auto* m = static_cast<amqp_basic_return_t*>(frame.payload.method.decoded);
        const std::string reason = fmt::format("{} {}", m->reply_code, BytesText(m->reply_text));
        const std::string exchange = BytesText(m->exchange);
        const std::string routing_key = BytesText(m->routing_key);
        amqp_message_t message;
        amqp_rpc_reply_t r = amqp_read_message(conn, frame.channel, &message, 0);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
          if (IsConnectionGone(r)) Lose(ReplyText(r));
          break;
        }
        if (frame.channel == confirm_ch) confirms.Return(exchange, routing_key, BytesText(message.body), reason);
        amqp_destroy_message(&message);
        break;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
        std::string text = fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, BytesText(m->reply_text));
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        Lose(text);
        break;
      }
      case AMQP_CONNECTION_BLOCKED_METHOD: {
        auto* m = static_cast<amqp_connection_blocked_t*>(frame.payload.method.decoded);
        blocked = true;
        blocked_reason = BytesText(m->reason);
        StandardLogger()->warn("Amqp连接被阻塞," + blocked_reason);
        break;
      }
      case AMQP_CONNECTION_UNBLOCKED_METHOD:
        blocked = false;
        refuse_until = {};
        StandardLogger()->info("Amqp连接解除阻塞");
        break;
      default:
        break;
    }
  }

  // Reads what the broker sent (deliveries, notices) and keeps heartbeats
  // going, as rabbitmq-c does either only while it is called (mu held). Returns
  // a delivery to hand on outside the lock; nothing when there is nothing more.
  bool PumpOnce(AmqpDelivery& delivery, DeliveryHandler& handler) {
    timeval zero{0, 0};
    // The frames read last time (and what they decoded to) are handled.
    amqp_maybe_release_buffers(conn);
    if (!consumers.empty()) {
      amqp_envelope_t env;
      amqp_rpc_reply_t r = amqp_consume_message(conn, &env, &zero, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        delivery.exchange = BytesText(env.exchange);
        delivery.routing_key = BytesText(env.routing_key);
        if (env.message.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) {
          delivery.content_type = BytesText(env.message.properties.content_type);
        }
        delivery.body = BytesText(env.message.body);
        auto it = consumers.find(env.channel);
        if (it != consumers.end()) handler = it->second;
        amqp_destroy_envelope(&env);
        return true;
      }
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        amqp_frame_t frame;
        if (amqp_simple_wait_frame_noblock(conn, &frame, &zero) == AMQP_STATUS_OK) HandleFrame(frame);
        return conn != nullptr;
      }
      if (IsConnectionGone(r) && !(r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
                                   r.library_error == AMQP_STATUS_TIMEOUT)) {
        Lose(ReplyText(r));
      }
      return false;
    }
    amqp_frame_t frame;
    int st = amqp_simple_wait_frame_noblock(conn, &frame, &zero);
    if (st == AMQP_STATUS_OK) {
      HandleFrame(frame);
      return conn != nullptr;
    }
    if (st != AMQP_STATUS_TIMEOUT) Lose(amqp_error_string2(st));
    return false;
  }

  // A publish on the confirm channel (mu held): done moves to the open
  // confirms, or stays with the caller when the error is returned.
  Error PublishConfirmed(const std::string& exchange, const std::string& router_key, const std::string& data,
                         Done& done) {
    if (Error refused = Refused()) return refused;
    if (confirm_ch == 0) {
      const uint16_t ch = TakeChannel();
      if (Error err = OpenChannel(ch)) return err;
      if (amqp_confirm_select(conn, ch) == nullptr) {
        amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
        std::string text = ReplyText(r);
        if (IsConnectionGone(r)) {
          Lose(text);
        } else {
          CloseChannel(ch);
        }
        return Error::Of("打开Channel错误," + text);
      }
      confirm_ch = ch;
      next_tag = 1;
    }
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;  // transient
    amqp_bytes_t body{data.size(), const_cast<char*>(data.data())};
    // Mandatory: a message no queue takes is returned instead of dropped.
    int st = amqp_basic_publish(conn, confirm_ch, amqp_cstring_bytes(exchange.c_str()),
                                amqp_cstring_bytes(router_key.c_str()), 1, 0, &props, body);
    if (st != AMQP_STATUS_OK) {
      std::string text = amqp_error_string2(st);
      if (IsGoneStatus(st)) Lose(text);
      return Error::Of(text);
    }
    confirms.Add(next_tag++, exchange, router_key, data, Clock::now() + opts.rpc_timeout, std::move(done));
    return Error();
  }

  // The pump thread: serves the connection while there is one, dials again
  // with growing pauses while there is none.
  void Run() {
    Backoff backoff(opts.reconnect_min, opts.reconnect_max);
    std::mt19937_64 rng{std::random_device{}()};
    auto next_dial = Clock::now();
    while (!stop.cancelled()) {
      int fd = -1;
      bool buffered = false;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (closed) return;
        if (conn) {
          fd = amqp_get_sockfd(conn);
          // Frames a round trip read past its answer (acks among them) wait
          // in the library, not on the socket.
          buffered = amqp_frames_enqueued(conn) || amqp_data_in_buffer(conn);
          backoff.Reset();  // a connection that came back starts the pauses over
        }
      }
      if (fd < 0) {
        if (const auto now = Clock::now(); now < next_dial) {
          if (stop.wait_for(std::chrono::ceil<std::chrono::milliseconds>(next_dial - now))) return;
          continue;
        }
        auto dialed = Dial(ep, opts);  // without the lock: Send fails at once meanwhile
        std::lock_guard<std::mutex> lk(mu);
        if (!dialed) {
          StandardLogger()->error("Amqp重新连接失败," + dialed.error().message());
          next_dial = Clock::now() + backoff.Next(rng);
          continue;
        }
        if (closed || stop.cancelled()) {
          amqp_destroy_connection(*dialed);
          return;
        }
        Install(*dialed);
        StandardLogger()->info("Amqp重新连接成功");
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (!buffered) ::poll(&p, 1, 200);
      for (;;) {
        AmqpDelivery delivery;
        DeliveryHandler handler;
        std::unique_lock<std::mutex> lk(mu);
        const bool more = !stop.cancelled() && !closed && conn && PumpOnce(delivery, handler);
        if (!more && !conn) next_dial = Clock::now();  // the first redial at once
        if (!more) confirms.Expire(Clock::now(), completions);
        Settle(lk);
        if (!more) break;
        if (handler) handler(delivery);
      }
    }
  }
};

Amqp::Amqp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->pump = std::thread([p = impl_.get()] { p->Run(); });
}

Amqp::~Amqp() {
  Close();
  impl_.reset();
}

bool Amqp::IsClosed() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->closed || !impl_->conn;
}

int Amqp::LocalPort() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (!impl_->conn) return 0;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(amqp_get_sockfd(impl_->conn), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

void Amqp::SendAsync(const std::string& exchange, const std::string& router_key, const std::string& data,
                     std::function<void(Error)> done) {
  if (!impl_->opts.confirm) return done(Send(exchange, router_key, data));
  std::unique_lock<std::mutex> lk(impl_->mu);
  Error err = impl_->Unusable("");
  if (!err) err = impl_->PublishConfirmed(exchange, router_key, data, done);
  impl_->Settle(lk);
  if (err) done(std::move(err));
}

Error Amqp::Send(const std::string& exchange, const std::string& router_key, const std::string& data) {
  if (impl_->opts.confirm) {
    // Answered by the broker, by the confirm deadline or by the end of the
    // channel or connection, whichever comes first.
    auto answer = std::make_shared<std::promise<Error>>();
    auto outcome = answer->get_future();
    SendAsync(exchange, router_key, data, [answer](Error err) { answer->set_value(std::move(err)); });
    return outcome.get();
  }
  std::unique_lock<std::mutex> lk(impl_->mu);
  if (Error refused = impl_->Refused()) return refused;
  const uint16_t ch = impl_->TakeChannel();
  if (Error err = impl_->OpenChannel(ch)) return err;

  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;  // transient
  amqp_bytes_t body{data.size(), const_cast<char*>(data.data())};
  int st = amqp_basic_publish(impl_->conn, ch, amqp_cstring_bytes(exchange.c_str()),
                              amqp_cstring_bytes(router_key.c_str()), 0, 0, &props, body);
  if (st != AMQP_STATUS_OK) {
    std::string text = amqp_error_string2(st);
    if (IsGoneStatus(st)) {
      impl_->Lose(text);
    } else {
      impl_->CloseChannel(ch);
    }
    return Error::Of(text);
  }
  // A publish to a missing exchange shows up as the broker closing the channel.
  return impl_->CloseChannel(ch);
}

Error Amqp::Message(const std::string& exchange, const std::string& routing_key, const std::string& queue,
                    DeliveryHandler handler) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  const uint16_t ch = impl_->TakeChannel();
  if (Error err = impl_->OpenChannel(ch)) return err;
  auto* conn = impl_->conn;
  auto fail = [&](const amqp_rpc_reply_t& r) {
    std::string text = ReplyText(r);
    if (IsConnectionGone(r)) impl_->Lose(text);
    return Error::Of(text);
  };

  amqp_queue_declare_ok_t* q = amqp_queue_declare(conn, ch, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 1,
                                                  amqp_empty_table);
  if (q == nullptr) return fail(amqp_get_rpc_reply(conn));
  const std::string queue_name = BytesText(q->queue);
  amqp_exchange_declare(conn, ch, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                        amqp_empty_table);
  if (auto r = amqp_get_rpc_reply(conn); r.reply_type != AMQP_RESPONSE_NORMAL) return fail(r);
  amqp_queue_bind(conn, ch, amqp_cstring_bytes(queue_name.c_str()), amqp_cstring_bytes(exchange.c_str()),
                  amqp_cstring_bytes(routing_key.c_str()), amqp_empty_table);
  if (auto r = amqp_get_rpc_reply(conn); r.reply_type != AMQP_RESPONSE_NORMAL) return fail(r);
  if (amqp_basic_qos(conn, ch, 0, 1, 0) == nullptr) return fail(amqp_get_rpc_reply(conn));
  amqp_basic_consume(conn, ch, amqp_cstring_bytes(queue_name.c_str()), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
  if (auto r = amqp_get_rpc_reply(conn); r.reply_type != AMQP_RESPONSE_NORMAL) return fail(r);
  impl_->consumers[ch] = std::move(handler);
  return Error();
}

void Amqp::Close() {
  {
    std::unique_lock<std::mutex> lk(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    // A connection the broker has already dropped needs no close and no report.
    if (impl_->conn) {
      amqp_rpc_reply_t r = amqp_connection_close(impl_->conn, AMQP_REPLY_SUCCESS);
      if (r.reply_type != AMQP_RESPONSE_NORMAL && !IsConnectionGone(r)) {
        StandardLogger()->error("关闭Amqp连接错误 " + ReplyText(r));
      }
    }
    impl_->confirms.FailAll("RabbitMQ连接已关闭", impl_->completions);
    impl_->Settle(lk);
  }
  impl_->stop.cancel();
  if (impl_->pump.joinable() && impl_->pump.get_id() != std::this_thread::get_id()) impl_->pump.join();
}

Result<std::unique_ptr<Amqp>> NewAmqp(const std::string& host, int port, const std::string& username,
                                      const std::string& password, const std::string& vhost,
                                      const AmqpOptions& options) {
  auto impl = std::make_unique<Amqp::Impl>();
  impl->ep = Endpoint{host, port, username, password, vhost};
  impl->opts = options;
  if (options.tls.enabled) {
    if (Error err = CheckTlsFiles(options.tls)) {
      return Error::Of(fmt::format("创建Amqp连接错误,amqps://{}:{}: {}", host, port, err.message()));
    }
  }
  auto conn = Dial(impl->ep, impl->opts);
  if (!conn) return Error::Of("创建Amqp连接错误," + conn.error().message());
  impl->Install(*conn);
  return std::make_unique<Amqp>(std::move(impl));
}

}  // namespace tarvex::host
