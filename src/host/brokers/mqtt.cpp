#include "host/brokers/mqtt.hpp"

#include <chrono>
#include <future>
#include <vector>

#include "host/observe/loggers.hpp"

namespace tarvex::host {
namespace {

// How long a waiting QoS 1 publish waits for its PUBACK.
constexpr auto kPubackWait = std::chrono::seconds(30);
// How long a subscription waits for its SUBACK.
constexpr auto kSubackWait = std::chrono::seconds(30);
// What Close allows for work in flight, and how long it waits beyond that.
constexpr auto kCloseGrace = std::chrono::milliseconds(250);
constexpr auto kCloseWait = std::chrono::seconds(2);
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

// An outcome one thread waits for and the strand sets; either may go first.
struct Outcome {
  std::promise<Error> promise;
  std::future<Error> future = promise.get_future();
};

}  // namespace

// Shared with the client's message callback, which may run on the strand
// until the client is closed.
struct Mqtt::Routes {
  std::mutex mu;
  Mqtt* owner = nullptr;
  std::map<std::string, MessageHandler> handlers;

  void Deliver(const MqttMessage& m) {
    std::vector<MessageHandler> hit;
    Mqtt* self = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu);
      self = owner;
      if (!self) return;
      for (const auto& [filter, h] : handlers) {
        if (TopicMatches(filter, m.topic)) hit.push_back(h);
      }
    }
    for (auto& h : hit) h(*self, m);
  }
};

Mqtt::Mqtt(std::shared_ptr<MqttClient> client, std::unique_ptr<IoRuntime> own)
    : own_io_(std::move(own)), client_(std::move(client)), routes_(std::make_shared<Routes>()) {
  routes_->owner = this;
  client_->OnMessage([routes = routes_](const MqttMessage& m) { routes->Deliver(m); });
}

Mqtt::~Mqtt() {
  Close();
  {
    std::lock_guard<std::mutex> lk(routes_->mu);
    routes_->owner = nullptr;
  }
  // The client's coroutines hold it until they end; the runtime of its own
  // goes last, dropping whatever is still queued.
  client_.reset();
  if (own_io_) own_io_->Stop();
}

bool Mqtt::Connected() const { return client_->Connected(); }

Error Mqtt::Send(const std::string& topic, const std::string& msg, int qos) {
  if (client_->OnExecutor()) {
    // Only a refusal on the spot can still be told; a later outcome goes unseen.
    auto spot = std::make_shared<std::pair<bool, Error>>();  // (returned, refusal)
    client_->Publish(topic, msg, qos, [spot](Error err) {
      if (!spot->first) spot->second = std::move(err);
    });
    spot->first = true;
    return spot->second;
  }
  auto outcome = std::make_shared<Outcome>();
  client_->Publish(topic, msg, qos, [outcome](Error err) { outcome->promise.set_value(std::move(err)); });
  if (qos == 0) return outcome->future.get();
  if (outcome->future.wait_for(kPubackWait) != std::future_status::ready) {
    return Error::Of("MQTT publish not acknowledged within 30 s");
  }
  return outcome->future.get();
}

void Mqtt::SendAsync(std::string topic, std::string msg, int qos, std::function<void(Error)> done) {
  client_->Publish(std::move(topic), std::move(msg), qos, std::move(done));
}

Error Mqtt::Message(const std::string& topic, MessageHandler handler) {
  {
    std::lock_guard<std::mutex> lk(routes_->mu);
    routes_->handlers[topic] = std::move(handler);
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> lk(routes_->mu);
    routes_->handlers.erase(topic);
  };
  if (client_->OnExecutor()) {
    client_->Subscribe(topic, 0, [](Error) {});
    return Error();
  }
  auto outcome = std::make_shared<Outcome>();
  client_->Subscribe(topic, 0, [outcome](Error err) { outcome->promise.set_value(std::move(err)); });
  if (outcome->future.wait_for(kSubackWait) != std::future_status::ready) {
    forget();
    return Error::Of("MQTT subscription not acknowledged within 30 s");
  }
  Error err = outcome->future.get();
  if (err) forget();
  return err;
}

void Mqtt::Close() {
  if (client_->OnExecutor()) {
    client_->Disconnect(kCloseGrace, [] {});
    return;
  }
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  client_->Disconnect(kCloseGrace, [closed] { closed->set_value(); });
  done.wait_for(kCloseGrace + kCloseWait);
}

Result<std::unique_ptr<Mqtt>> NewMqtt(const std::string& host, int port, const std::string& username,
                                      const std::string& password, const MqttOptions& options) {
  const BrokerTls& tls = options.tls;
  MqttClientOptions o{.host = host,
                      .port = port,
                      .username = username,
                      .password = password,
                      .tls = tls,
                      .keepAlive = options.keepAlive,
                      .pingTimeout = options.pingTimeout};

  std::unique_ptr<IoRuntime> own;
  boost::asio::io_context* io = options.io;
  if (io == nullptr) {
    own = std::make_unique<IoRuntime>(1);
    io = &own->context();
  }
  // The adapter holds the client from here on: it must go before the runtime
  // of its own does.
  auto adapter = std::make_unique<Mqtt>(MqttClient::Make(*io, std::move(o)), std::move(own));
  MqttClient& client = adapter->client();
  auto fail = [&](const std::string& cause) { return Error::Of("消息队列连接错误," + client.uri() + ": " + cause); };
  if (tls.enabled) {
    if (Error err = CheckTlsFiles(tls)) return fail(err.message());
  }
  // Losing the broker means points cannot be delivered: by default the
  // process ends so the platform restarts it rather than let it run deaf.
  client.OnLost(options.onLost ? options.onLost : [](const std::string& cause) {
    Fatal(*StandardLogger(), "消息队列连接错误," + cause);
  });

  if (client.OnExecutor()) return fail("cannot connect from the executor itself");
  auto outcome = std::make_shared<Outcome>();
  client.Connect([outcome](Error err) { outcome->promise.set_value(std::move(err)); });
  // The client's own connect time-out ends the attempt; this is only a backstop.
  if (outcome->future.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
    return fail("connect timed out");
  }
  if (Error err = outcome->future.get()) {
    // A handshake of our own with the same settings names the reason a TLS
    // connection failed (a certificate, a version, a refused client certificate).
    if (tls.enabled) {
      if (Error why = ProbeTls(host, port, tls, kProbeTimeout)) return fail(why.message());
    }
    return fail(err.message());
  }
  return adapter;
}

}  // namespace tarvex::host
