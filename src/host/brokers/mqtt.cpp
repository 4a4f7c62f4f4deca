#include "host/brokers/mqtt.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "host/loggers.hpp"

namespace tarvex::host {
namespace {

// Concurrent QoS 0 publishes are buffered by the client; the default of 100
// makes them fail under load and points would be lost.
constexpr int kMaxBufferedMessages = 100000;
// QoS 1 messages awaiting their PUBACK: the whole packet id space, so that
// the uplink's in-flight bound, not the client, limits how many are out.
constexpr int kMaxInflight = 65535;
// How long a waiting QoS 1 publish waits for its PUBACK.
constexpr auto kPubackWait = std::chrono::seconds(30);
// How long the probe that explains a failed TLS connection may take.
constexpr auto kProbeTimeout = std::chrono::seconds(10);

bool TopicMatches(const std::string& filter, const std::string& topic) {
  size_t f = 0, t = 0;
  while (f < filter.size()) {
    size_t fe = filter.find('/', f);
    if (fe == std::string::npos) fe = filter.size();
    std::string_view level(filter.data() + f, fe - f);
    if (level == "#") return true;
    if (t > topic.size()) return false;
    size_t te = topic.find('/', t);
    if (te == std::string::npos) te = topic.size();
    if (level != "+" && level != std::string_view(topic.data() + t, te - t)) return false;
    f = fe + 1;
    t = te + 1;
  }
  return t > topic.size();
}

}  // namespace

struct Mqtt::Callback final : public virtual mqtt::callback {
  mqtt::async_client* client = nullptr;
  std::mutex mu;
  std::map<std::string, MessageHandler> routes;
  bool closing = false;

  void connection_lost(const std::string& cause) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (closing) return;
    }
    // Losing the broker means points cannot be delivered: end the process so
    // the platform restarts it rather than let it run deaf.
    Fatal(*StandardLogger(), "消息队列连接错误," + (cause.empty() ? std::string("connection lost") : cause));
  }

  void message_arrived(mqtt::const_message_ptr msg) override {
    std::vector<MessageHandler> hit;
    {
      std::lock_guard<std::mutex> lk(mu);
      for (const auto& [filter, h] : routes) {
        if (TopicMatches(filter, msg->get_topic())) hit.push_back(h);
      }
    }
    for (auto& h : hit) h(*client, msg);
  }
};

Mqtt::Mqtt(std::unique_ptr<mqtt::async_client> client) : client_(std::move(client)), callback_(new Callback) {
  callback_->client = client_.get();
  client_->set_callback(*callback_);
}

Mqtt::~Mqtt() {
  Close();
  // The client's callback thread must be gone before the callback object is.
  client_.reset();
}

bool Mqtt::Connected() const { return client_->is_connected(); }

Error Mqtt::Send(const std::string& topic, const std::string& msg, int qos) {
  try {
    auto tok = client_->publish(topic, msg.data(), msg.size(), qos, false);
    if (qos == 0) {
      tok->wait();
    } else if (!tok->wait_for(kPubackWait)) {
      return Error::Of("MQTT publish not acknowledged within 30 s");
    }
    return Error();
  } catch (const mqtt::exception& e) {
    return Error::Of(e.what());
  }
}

namespace {

// Lives from the publish until its completion, then deletes itself (the
// client no longer touches the listener after calling it).
class PublishListener final : public mqtt::iaction_listener {
 public:
  explicit PublishListener(std::function<void(Error)> done) : done_(std::move(done)) {}
  void on_success(const mqtt::token&) override { Finish(Error()); }
  void on_failure(const mqtt::token& tok) override {
    Finish(Error::Transient(fmt::format("MQTT publish failed, code {}", tok.get_return_code())));
  }
  void Finish(Error err) {
    auto done = std::move(done_);
    delete this;
    done(std::move(err));
  }

 private:
  std::function<void(Error)> done_;
};

}  // namespace

void Mqtt::SendAsync(const std::string& topic, const std::string& msg, int qos, std::function<void(Error)> done) {
  auto* listener = new PublishListener(std::move(done));
  try {
    client_->publish(topic, msg.data(), msg.size(), qos, false, nullptr, *listener);
  } catch (const mqtt::exception& e) {
    // Refused before it was queued: the client dropped its token and will not
    // call the listener.
    listener->Finish(Error::Transient(e.what()));
  }
}

Error Mqtt::Message(const std::string& topic, MessageHandler handler) {
  {
    std::lock_guard<std::mutex> lk(callback_->mu);
    callback_->routes[topic] = std::move(handler);
  }
  try {
    client_->subscribe(topic, 0)->wait();
    return Error();
  } catch (const mqtt::exception& e) {
    std::lock_guard<std::mutex> lk(callback_->mu);
    callback_->routes.erase(topic);
    return Error::Of(e.what());
  }
}

void Mqtt::Close() {
  {
    std::lock_guard<std::mutex> lk(callback_->mu);
    if (callback_->closing) return;
    callback_->closing = true;
  }
  try {
    if (client_->is_connected()) client_->disconnect(250)->wait_for(std::chrono::seconds(2));
  } catch (const mqtt::exception&) {
    // already gone: nothing left to release
  }
}

Result<std::unique_ptr<Mqtt>> NewMqtt(const std::string& host, int port, const std::string& username,
                                      const std::string& password, const MqttOptions& options) {
  const BrokerTls& tls = options.tls;
  const std::string uri = fmt::format("{}://{}:{}", tls.enabled ? "ssl" : "tcp", host, port);
  auto fail = [&](const std::string& cause) { return Error::Of("消息队列连接错误," + uri + ": " + cause); };
  if (tls.enabled) {
    if (Error err = CheckTlsFiles(tls)) return fail(err.message());
  }
  try {
    mqtt::create_options create(MQTTVERSION_3_1_1, kMaxBufferedMessages);
    auto client = std::make_unique<mqtt::async_client>(uri, "", create, nullptr);
    auto adapter = std::make_unique<Mqtt>(std::move(client));

    mqtt::connect_options opts;
    opts.set_user_name(username);
    opts.set_password(password);
    opts.set_clean_session(true);
    opts.set_mqtt_version(MQTTVERSION_3_1_1);  // level 4, no fallback to 3.1
    opts.set_keep_alive_interval(std::chrono::seconds(60));
    opts.set_connect_timeout(std::chrono::seconds(20));
    opts.set_automatic_reconnect(std::chrono::seconds(1), std::chrono::minutes(10));
    opts.set_max_inflight(kMaxInflight);
    // Copies of these options keep the CA directory only as a pointer into
    // this object: it stays until connect has taken the settings over.
    mqtt::ssl_options ssl;
    if (tls.enabled) {
      ssl.set_enable_server_cert_auth(true);  // the chain is always verified
      ssl.set_verify(tls.hostnameVerification);
      // Its own context runs at security level 1, where OpenSSL 3 negotiates
      // nothing older than TLS 1.2; the version asks for the same.
      ssl.set_ssl_version(MQTT_SSL_VERSION_TLS_1_2);
      if (!tls.caFile.empty()) {
        ssl.set_trust_store(tls.caFile);
      } else if (!tls.extraCaFile.empty()) {
        ssl.set_trust_store(tls.extraCaFile);
        ssl.ca_path(SystemCertDir());
      }  // else the client loads the system's roots itself
      if (!tls.certFile.empty()) {
        ssl.set_key_store(tls.certFile);
        if (!tls.keyFile.empty()) ssl.set_private_key(tls.keyFile);
      }
      opts.set_ssl(ssl);
    }

    adapter->client().connect(opts)->wait();
    return adapter;
  } catch (const mqtt::exception& e) {
    // The client only says that a TLS connection failed; a handshake of our
    // own with the same settings says why.
    if (tls.enabled) {
      if (Error why = ProbeTls(host, port, tls, kProbeTimeout)) return fail(why.message());
    }
    return fail(e.what());
  }
}

}  // namespace tarvex::host
