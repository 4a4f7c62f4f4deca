#include "host/brokers/amqp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sys/time.h>

#include <fmt/format.h>

#include "host/loggers.hpp"

namespace tarvex::host {
namespace {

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

bool IsConnectionGone(const amqp_rpc_reply_t& r) {
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) return r.reply.id == AMQP_CONNECTION_CLOSE_METHOD;
  if (r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) return false;
  switch (r.library_error) {
    case AMQP_STATUS_CONNECTION_CLOSED:
    case AMQP_STATUS_SOCKET_ERROR:
    case AMQP_STATUS_SOCKET_CLOSED:
    case AMQP_STATUS_HEARTBEAT_TIMEOUT:
    case AMQP_STATUS_SSL_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Amqp::Impl {
  amqp_connection_state_t conn = nullptr;
  std::mutex mu;  // every call into conn
  bool closed = false;
  uint16_t next_channel = 1;
  uint16_t channel_max = 2047;
  std::map<uint16_t, DeliveryHandler> consumers;
  std::atomic<bool> stop{false};
  std::thread pump;

  ~Impl() {
    stop = true;
    if (pump.joinable()) pump.join();
    if (conn) amqp_destroy_connection(conn);
  }

  // The connection died under us: no further calls will succeed.
  void MarkClosed() { closed = true; }

  uint16_t TakeChannel() {
    for (int i = 0; i < channel_max; ++i) {
      uint16_t ch = next_channel;
      next_channel = next_channel >= channel_max ? 1 : static_cast<uint16_t>(next_channel + 1);
      if (!consumers.count(ch)) return ch;
    }
    return 0;
  }

  Error OpenChannel(uint16_t ch) {
    if (closed) return Error::Of("打开Channel错误,connection closed");
    if (ch == 0) return Error::Of("打开Channel错误,no free channel");
    amqp_channel_open(conn, ch);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      if (IsConnectionGone(r)) MarkClosed();
      return Error::Of("打开Channel错误," + ReplyText(r));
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
    if (IsConnectionGone(r)) MarkClosed();
    return Error::Of(ReplyText(r));
  }

  // Handles one frame that is not a delivery: broker closes of a channel or the connection.
  void HandleFrame(const amqp_frame_t& frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    if (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      consumers.erase(frame.channel);  // its delivery stream has ended
    } else if (frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      MarkClosed();
    }
  }

  // Reads what the broker sent (deliveries, closes) and keeps heartbeats going;
  // rabbitmq-c only does either while it is called.
  void Pump() {
    const int fd = amqp_get_sockfd(conn);
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 200);
      if (stop) break;
      for (;;) {
        AmqpDelivery delivery;
        DeliveryHandler handler;
        {
          std::lock_guard<std::mutex> lk(mu);
          if (closed) return;
          timeval zero{0, 0};
          if (!consumers.empty()) {
            amqp_maybe_release_buffers(conn);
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
            } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
                       r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
              amqp_frame_t frame;
              if (amqp_simple_wait_frame_noblock(conn, &frame, &zero) == AMQP_STATUS_OK) HandleFrame(frame);
              continue;
            } else {
              if (IsConnectionGone(r)) MarkClosed();
              break;
            }
          } else {
            amqp_frame_t frame;
            int st = amqp_simple_wait_frame_noblock(conn, &frame, &zero);
            if (st == AMQP_STATUS_OK) {
              HandleFrame(frame);
              continue;
            }
            if (st != AMQP_STATUS_TIMEOUT) MarkClosed();
            break;
          }
        }
        if (handler) handler(delivery);
      }
    }
  }
};

Amqp::Amqp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->pump = std::thread([p = impl_.get()] { p->Pump(); });
}

Amqp::~Amqp() {
  Close();
  impl_.reset();
}

bool Amqp::IsClosed() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->closed;
}

int Amqp::LocalPort() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(amqp_get_sockfd(impl_->conn), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

Error Amqp::Send(const std::string& exchange, const std::string& router_key, const std::string& data) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  const uint16_t ch = impl_->TakeChannel();
  if (Error err = impl_->OpenChannel(ch)) return err;

  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;  // transient
  amqp_bytes_t body{data.size(), const_cast<char*>(data.data())};
  int st = amqp_basic_publish(impl_->conn, ch, amqp_cstring_bytes(exchange.c_str()),
                              amqp_cstring_bytes(router_key.c_str()), 0, 0, &props, body);
  Error close_err = impl_->CloseChannel(ch);
  if (st != AMQP_STATUS_OK) {
    if (st == AMQP_STATUS_SOCKET_ERROR || st == AMQP_STATUS_CONNECTION_CLOSED) impl_->MarkClosed();
    return Error::Of(amqp_error_string2(st));
  }
  // A publish to a missing exchange shows up as the broker closing the channel.
  return close_err;
}

Error Amqp::Message(const std::string& exchange, const std::string& routing_key, const std::string& queue,
                    DeliveryHandler handler) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto* conn = impl_->conn;
  const uint16_t ch = impl_->TakeChannel();
  if (Error err = impl_->OpenChannel(ch)) return err;
  auto fail = [&](const amqp_rpc_reply_t& r) {
    if (IsConnectionGone(r)) impl_->MarkClosed();
    return Error::Of(ReplyText(r));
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
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    amqp_rpc_reply_t r = amqp_connection_close(impl_->conn, AMQP_REPLY_SUCCESS);
    // A connection the broker has already dropped needs no close and no report.
    if (r.reply_type != AMQP_RESPONSE_NORMAL && !IsConnectionGone(r)) {
      StandardLogger()->error("关闭Amqp连接错误 " + ReplyText(r));
    }
  }
  impl_->stop = true;
  if (impl_->pump.joinable() && impl_->pump.get_id() != std::this_thread::get_id()) impl_->pump.join();
}

Result<std::unique_ptr<Amqp>> NewAmqp(const std::string& host, int port, const std::string& username,
                                      const std::string& password, const std::string& vhost) {
  auto impl = std::make_unique<Amqp::Impl>();
  impl->conn = amqp_new_connection();
  if (impl->conn == nullptr) return Error::Of("创建Amqp连接错误,out of memory");
  amqp_socket_t* sock = amqp_tcp_socket_new(impl->conn);
  if (sock == nullptr) return Error::Of("创建Amqp连接错误,cannot create socket");
  timeval connect_timeout{30, 0};
  int st = amqp_socket_open_noblock(sock, host.c_str(), port, &connect_timeout);
  if (st != AMQP_STATUS_OK) {
    return Error::Of(fmt::format("创建Amqp连接错误,dial tcp {}:{}: {}", host, port, amqp_error_string2(st)));
  }
  // Heartbeat 10 s; the library's login sends the locale en_US.
  amqp_rpc_reply_t r = amqp_login(impl->conn, vhost.c_str(), 0, 131072, 10, AMQP_SASL_METHOD_PLAIN,
                                  username.c_str(), password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return Error::Of("创建Amqp连接错误," + ReplyText(r));
  int max = amqp_get_channel_max(impl->conn);
  if (max > 0) impl->channel_max = static_cast<uint16_t>(max);
  return std::make_unique<Amqp>(std::move(impl));
}

}  // namespace tarvex::host
