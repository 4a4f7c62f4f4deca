// The floor under the uplink: per report only what any driver must do -
// receive it from the push consumer's listener and acknowledge it, one script Run call, and
// one MQTT publish of the point (QoS 0, or 1 with --qos 1), acknowledged when
// the publish has completed (written, or at its PUBACK) - with the same bound
// on reports in flight. No registries, no decimal conversion, no logging: the script's values
// object becomes the point's fields as it stands, the device id is mapped to a
// node id through one hash map. The load test runs this against the same
// servers as the driver, and the driver's rate divided by this one's says how
// close the driver comes to the limit.
//
//   uplink_limit --pulsar-url U --ca F --token T --topic T --subscription S --script-port N --mqtt-port N
//                [--project P] [--in-flight 4096] [--devices 1000] [--device-prefix bench-dev-]
//                [--node-prefix bench-node-] [--count N] [--qos 0|1]
// Prints "ready" once subscribed; ends after --count points were published
// (or SIGTERM/SIGINT), printing {"published":N,"failed":N}.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <grpcpp/grpcpp.h>

#include "common/cancel.hpp"
#include "common/io_runtime.hpp"
#include "common/json.hpp"
#include "host/brokers/mqtt_client.hpp"
#include "pulsar/client.hpp"
#include "script.grpc.pb.h"

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A bound on reports in flight, asked by the consumer before each message
// (on its strand): when none is free the message stays queued, and its permit
// with it, until a report ends and the consumer is resumed.
class Slots {
 public:
  explicit Slots(int n) : free_(n), total_(n) {}
  bool Admit(std::function<void()> resume) {
    std::lock_guard<std::mutex> lk(mu_);
    if (free_ > 0) {
      --free_;
      return true;
    }
    resume_ = std::move(resume);
    return false;
  }
  void Release() {
    std::function<void()> resume;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++free_;
      resume = std::move(resume_);
      resume_ = nullptr;
      cv_.notify_all();
    }
    if (resume) resume();  // the consumer asks Admit again
  }
  // Until every report taken has ended.
  void WaitAllFree() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return free_ == total_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  const int total_;
  std::function<void()> resume_;
};

struct Call {
  grpc::ClientContext context;
  script::Request request;
  script::Response response;
};

}  // namespace

int main(int argc, char** argv) {
  std::unordered_map<std::string, std::string> a = {{"--project", "default"},     {"--in-flight", "4096"},
                                                    {"--devices", "1000"},        {"--device-prefix", "bench-dev-"},
                                                    {"--node-prefix", "bench-node-"}, {"--count", "0"},
                                                    {"--qos", "0"}};
  for (int i = 1; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
  for (const char* k : {"--pulsar-url", "--ca", "--token", "--topic", "--subscription", "--script-port", "--mqtt-port"}) {
    if (!a.count(k)) {
      std::fprintf(stderr, "uplink_limit: %s is required\n", k);
      return 2;
    }
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  tarvex::Cancel stop = tarvex::Cancel::Root();
  std::atomic<bool> signalled{false};
  std::thread signals([sigs, stop, &signalled]() mutable {
    int sig = 0;
    sigwait(&sigs, &sig);
    signalled = true;
    stop.cancel();
  });

  const int in_flight = std::atoi(a["--in-flight"].c_str());
  const int64_t count = std::atoll(a["--count"].c_str());
  const std::string topic_prefix = "data/" + a["--project"] + "/";
  std::unordered_map<std::string, std::string> node_of;
  for (int i = 0, n = std::atoi(a["--devices"].c_str()); i < n; ++i) {
    node_of[a["--device-prefix"] + std::to_string(i)] = a["--node-prefix"] + std::to_string(i);
  }

  const int qos = std::atoi(a["--qos"].c_str()) == 1 ? 1 : 0;
  tarvex::IoRuntime io(1);  // outlives the clients; one thread, as the driver's executor
  tarvex::host::MqttClientOptions mo;
  mo.host = "127.0.0.1";
  mo.port = std::atoi(a["--mqtt-port"].c_str());
  auto mq = tarvex::host::MqttClient::Make(io.context(), mo);
  mq->OnLost([](const std::string& cause) {
    std::fprintf(stderr, "uplink_limit: mqtt: %s\n", cause.c_str());
    std::_Exit(1);
  });
  {
    std::promise<tarvex::Error> connected;
    mq->Connect([&](tarvex::Error err) { connected.set_value(std::move(err)); });
    if (tarvex::Error err = connected.get_future().get()) {
      std::fprintf(stderr, "uplink_limit: mqtt: %s\n", err.message().c_str());
      return 1;
    }
  }

  auto channel = grpc::CreateChannel("127.0.0.1:" + a["--script-port"], grpc::InsecureChannelCredentials());
  auto stub = script::ScriptService::NewStub(channel);

  tarvex::pulsar::ClientOptions po;
  po.service_url = a["--pulsar-url"];
  po.tls_ca_file = a["--ca"];
  po.token = a["--token"];
  auto client = tarvex::pulsar::Client::Create(io.context(), po);
  if (!client.ok()) {
    std::fprintf(stderr, "uplink_limit: %s\n", client.error().message().c_str());
    return 1;
  }
  Slots slots(in_flight > 0 ? in_flight : 1);
  std::atomic<int64_t> published{0}, failed{0};
  const std::string script = "function handle(input) { return []; }";
  std::shared_ptr<tarvex::pulsar::Consumer> consumer;  // set before the first message can end
  std::mutex ready_mu;
  std::condition_variable ready_cv;
  bool ready = false;

  // Each message is handed over on the client's strand and its script call
  // started there; the answer ends it on gRPC's thread, which hands the point
  // to the MQTT client on the executor, whose completion ends it, as in the driver.
  tarvex::pulsar::ConsumerListener listener;
  listener.admit = [&](std::function<void()> resume) { return slots.Admit(std::move(resume)); };
  listener.on_status = [&](std::size_t up, std::size_t topics) {
    std::lock_guard<std::mutex> lk(ready_mu);
    ready = ready || (topics > 0 && up == topics);
    ready_cv.notify_all();
  };
  listener.on_message = [&](tarvex::pulsar::Message msg) {
    const tarvex::pulsar::MessageId id = msg.id;
    auto end = [&, id](bool ok) {
      consumer->Acknowledge(id);
      (ok ? published : failed).fetch_add(1);
      slots.Release();
      if (count > 0 && published.load() + failed.load() >= count) stop.cancel();
    };
    auto call = std::make_shared<Call>();
    std::string input = "{\"payload\":";
    tarvex::json::AppendString(input, msg.payload);
    input += ",\"topic\":";
    tarvex::json::AppendString(input, msg.topic);
    input += '}';
    call->request.set_input(std::move(input));
    call->request.set_content(script);
    stub->async()->Run(&call->context, &call->request, &call->response, [&, call, end](grpc::Status status) {
      const std::string& r = call->response.result();
      // [{"id":"<device>","values":{...},"time":0}]
      const std::size_t id_at = r.find("\"id\":\"");
      const std::size_t values_at = r.find("\"values\":");
      const std::size_t time_at = r.rfind(",\"time\":");
      bool ok = status.ok() && call->response.status() && id_at != std::string::npos &&
                values_at != std::string::npos && time_at != std::string::npos && time_at > values_at;
      if (ok) {
        const std::size_t id_end = r.find('"', id_at + 6);
        auto node = node_of.find(r.substr(id_at + 6, id_end - id_at - 6));
        ok = node != node_of.end();
        if (ok) {
          std::string point = "{\"id\":";
          tarvex::json::AppendString(point, node->second);
          point += ",\"fields\":";
          point.append(r, values_at + 9, time_at - values_at - 9);
          point += ",\"time\":" + std::to_string(NowMs()) + ",\"fieldTypes\":null}";
          // Acknowledged once the client has written the point (or has its
          // PUBACK), as the driver does.
          mq->Publish(topic_prefix + node->second, std::move(point), qos, [end](tarvex::Error err) { end(!err); });
          return;
        }
      }
      end(false);  // failed before a publish: final as well
    });
  };
  auto listening =
      (*client)->Listen({a["--topic"]}, a["--subscription"], tarvex::pulsar::SubscriptionType::Shared, listener);
  if (!listening.ok()) {
    std::fprintf(stderr, "uplink_limit: %s\n", listening.error().message().c_str());
    return 1;
  }
  consumer = *listening;
  {
    std::unique_lock<std::mutex> lk(ready_mu);
    while (!ready && !stop.cancelled()) ready_cv.wait_for(lk, std::chrono::milliseconds(100));
  }
  std::printf("ready\n");
  std::fflush(stdout);

  stop.wait();
  // Reports still out finish before the process goes on to close.
  consumer->Pause();
  slots.WaitAllFree();
  consumer->Close();
  (*client)->Close();
  {
    std::promise<void> closed;
    mq->Disconnect(std::chrono::milliseconds(250), [&] { closed.set_value(); });
    closed.get_future().wait_for(std::chrono::seconds(2));
  }
  if (!signalled) pthread_kill(signals.native_handle(), SIGTERM);  // taken by its sigwait
  signals.join();
  std::printf("{\"published\":%lld,\"failed\":%lld}\n", static_cast<long long>(published.load()),
              static_cast<long long>(failed.load()));
  return 0;
}
