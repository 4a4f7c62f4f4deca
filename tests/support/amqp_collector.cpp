/*
 * Collects message bodies from a local RabbitMQ broker on a background thread, for tests to read
 * while it runs. The thread goes from one connection to the next: it logs in, declares and binds
 * exchange and queue, then consumes until the connection ends or the destructor sets the stop
 * flag. A mutex guards the collected bodies; two atomic flags carry the stop request in and the
 * consuming state out.
 */
#include "support/amqp_collector.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include "support/test_env.hpp"

namespace tarvex::testing {

// thread_ is the last member declared, so Run starts only once the flags, the mutex and the
// strings it uses exist.
AmqpCollector::AmqpCollector(int port, std::string user, std::string password, std::string exchange,
                             std::string binding_key, std::string queue)
    : port_(port),
      user_(std::move(user)),
      password_(std::move(password)),
      exchange_(std::move(exchange)),
      binding_key_(std::move(binding_key)),
      queue_(std::move(queue)),
      thread_([this] { Run(); }) {}

AmqpCollector::~AmqpCollector() {
  stop_ = true;
  thread_.join();
}

bool AmqpCollector::WaitConsuming(std::chrono::milliseconds timeout) {
  return WaitUntil([this] { return consuming_.load(); }, timeout);
}

std::vector<std::string> AmqpCollector::Bodies() {
  std::lock_guard<std::mutex> lk(mu_);
  return bodies_;
}

void AmqpCollector::Run() {
  while (!stop_) {
    ConsumeOnce();
    // Cleared however ConsumeOnce ended, so that after a noticed loss WaitConsuming waits for the
    // next connection.
    consuming_ = false;
    if (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

bool AmqpCollector::ConsumeOnce() {
  amqp_connection_state_t conn = amqp_new_connection();
  struct Guard {
    amqp_connection_state_t c;
    ~Guard() { amqp_destroy_connection(c); }
  } guard{conn};
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  timeval timeout{5, 0};
  if (sock == nullptr || amqp_socket_open_noblock(sock, "127.0.0.1", port_, &timeout) != AMQP_STATUS_OK) return false;
  auto ok = [&] { return amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL; };
  if (amqp_login(conn, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, user_.c_str(), password_.c_str()).reply_type !=
      AMQP_RESPONSE_NORMAL) {
    return false;
  }
  amqp_channel_open(conn, 1);
  if (!ok()) return false;
  // Declared anew on each connection: with equal arguments the broker keeps an existing exchange
  // or queue as it is.
  amqp_exchange_declare(conn, 1, amqp_cstring_bytes(exchange_.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                        amqp_empty_table);
  if (!ok()) return false;
  amqp_table_entry_t type = {amqp_cstring_bytes("x-queue-type"), {AMQP_FIELD_KIND_UTF8, {}}};
  type.value.value.bytes = amqp_cstring_bytes("quorum");
  amqp_table_t args{1, &type};
  amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue_.c_str()), 0, 1, 0, 0, args);
  if (!ok()) return false;
  amqp_queue_bind(conn, 1, amqp_cstring_bytes(queue_.c_str()), amqp_cstring_bytes(exchange_.c_str()),
                  amqp_cstring_bytes(binding_key_.c_str()), amqp_empty_table);
  if (!ok()) return false;
  amqp_basic_qos(conn, 1, 0, 500, 0);
  if (!ok()) return false;
  amqp_basic_consume(conn, 1, amqp_cstring_bytes(queue_.c_str()), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  if (!ok()) return false;
  consuming_ = true;
  while (!stop_) {
    amqp_maybe_release_buffers(conn);
    amqp_envelope_t env;
    // Waits 200 ms at most, so that an idle queue does not keep the loop from seeing stop_.
    timeval wait{0, 200000};
    amqp_rpc_reply_t r = amqp_consume_message(conn, &env, &wait, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        bodies_.emplace_back(static_cast<const char*>(env.message.body.bytes), env.message.body.len);
      }
      // The tag is copied out before the envelope is destroyed. The ack comes after the store, so
      // a connection lost in between brings the message again, as a duplicate, rather than losing
      // it.
      const uint64_t tag = env.delivery_tag;
      amqp_destroy_envelope(&env);
      if (amqp_basic_ack(conn, 1, tag, 0) != AMQP_STATUS_OK) return true;
      continue;
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) continue;
    // A frame other than a delivery is next. It has to be read here, or amqp_consume_message would
    // stop at it again; a channel or connection close ends this connection, other frames are
    // passed over.
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      amqp_frame_t frame;
      if (amqp_simple_wait_frame(conn, &frame) != AMQP_STATUS_OK) return true;
      if (frame.frame_type == AMQP_FRAME_METHOD && (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD ||
                                                    frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD)) {
        return true;
      }
      continue;
    }
    return true;  // the connection is gone
  }
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  return true;
}

}  // namespace tarvex::testing
