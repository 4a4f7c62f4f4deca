// Confirmed delivery through a broker that goes away mid-burst: at mqtt.qos 1
// the broker is killed with SIGKILL and started again; with rabbit.confirm
// its connections are closed and it is restarted. Reports are acknowledged at
// the push service only once the broker has their points, so after the broker
// is back every report of the burst arrives (duplicates allowed, counted).
#include <signal.h>

#include <condition_variable>
#include <map>
#include <set>

#include <yaml-cpp/yaml.h>

#include "e2e/sandbox_env.hpp"
#include "support/amqp_collector.hpp"
#include "support/broker_process.hpp"

namespace tarvex::e2e {
namespace {

constexpr const char* kValveTopic = "aep-msgpush/2000033629/valves";

// Keeps every point of a project that reaches the broker, subscribed again
// each time it connects (the broker may be restarted under it). At QoS 0: the
// broker then writes each point to this client as it takes it, while at QoS 1
// it holds all but 20 unacknowledged ones back in its memory, and a broker
// killed then loses points it had already confirmed to tarvex, which no
// publisher can help.
class ReconnectingSink {
 public:
  ReconnectingSink(int port, const std::string& filter) : port_(port), filter_(filter) {
    runner_ = std::thread([this] { Run(); });
  }
  ~ReconnectingSink() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    runner_.join();
  }

  bool WaitSubscribed() {
    return tarvex::testing::WaitUntil([&] { return subscribed_.load(); }, 60s, 20ms);
  }
  // How often each report time arrived.
  std::map<int64_t, int> Times() {
    std::lock_guard<std::mutex> lk(mu_);
    return times_;
  }

 private:
  // One connection after the other, 100 ms apart, until stopped.
  void Run() {
    tarvex::IoRuntime io(1);
    for (;;) {
      tarvex::host::MqttClientOptions opts;
      opts.host = "127.0.0.1";
      opts.port = port_;
      opts.keepAlive = 5s;
      auto client = tarvex::host::MqttClient::Make(io.context(), opts);
      auto lost = std::make_shared<std::atomic<bool>>(false);
      client->OnMessage([this](const tarvex::host::MqttMessage& m) {
        json p = json::parse(m.payload, nullptr, false);
        if (!p.is_object() || !p["time"].is_number_integer()) return;
        std::lock_guard<std::mutex> lk(mu_);
        ++times_[p["time"].get<int64_t>()];
      });
      client->OnLost([this, lost](const std::string&) {
        *lost = true;
        subscribed_ = false;
        cv_.notify_all();
      });
      if (MqttSink::Wait([&](auto done) { client->Connect(done); }) &&
          MqttSink::Wait([&](auto done) { client->Subscribe(filter_, 0, done); })) {
        subscribed_ = true;
      }
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait_for(lk, subscribed_ ? std::chrono::hours(1) : std::chrono::milliseconds(100),
                   [&] { return stop_ || *lost; });
      const bool stop = stop_;
      lk.unlock();
      subscribed_ = false;
      std::promise<void> closed;
      client->Disconnect(250ms, [&] { closed.set_value(); });
      closed.get_future().wait_for(5s);
      if (stop) return;
      std::this_thread::sleep_for(100ms);
    }
  }

  const int port_;
  const std::string filter_;
  std::atomic<bool> subscribed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<int64_t, int> times_;
  std::thread runner_;  // last: it uses all of the above
};

class BrokerDelivery : public SandboxTest {
 protected:
  // Each burst test repeats its fault this often (TARVEX_TEST_BURST_REPETITIONS, 10 by default).
  static int Repetitions() {
    const char* r = std::getenv("TARVEX_TEST_BURST_REPETITIONS");
    return r ? std::max(1, std::atoi(r)) : 10;
  }
  // Every valve report takes the script service 10 ms, so that a burst is
  // still under way when the broker goes.
  void SlowValveScript() {
    json doc = Document();
    for (auto& m : doc) {
      if (m["id"] != "model-valve") continue;
      std::string& parse = m["device"]["settings"]["parseHandle"].get_ref<std::string&>();
      const auto body = parse.find('{', parse.find("function handle"));
      ASSERT_NE(body, std::string::npos);
      parse.insert(body + 1, " const busyUntil = Date.now() + 10; while (Date.now() < busyUntil) {} ");
    }
    SetDocument(doc);
  }

  // tarvex started with env and told to start, subscribed to the valves.
  void StartAndSubscribe(const std::map<std::string, std::string>& env) {
    ASSERT_NO_FATAL_FAILURE(StartTarvex(env));
    json r = Send("start");
    ASSERT_TRUE(r.is_object() && r["data"].is_object() && r["data"].value("code", 0) == 200) << r.dump();
    ASSERT_TRUE(WaitConsumers({"valves"}));
  }

  // n valve reports onto the push service at once; their times are the
  // returned base + 0 .. n-1.
  int64_t Burst(int n) {
    const int64_t base = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    json messages = json::array();
    for (int i = 0; i < n; ++i) {
      json report = {{"messageType", "dataReport"}, {"tenantId", "2000033629"},     {"productId", "17045165"},
                     {"protocol", "mqtt"},          {"deviceId", "a1b2c3valve01"},  {"timestamp", base + i},
                     {"payload", {{"valve", 1}, {"flow", i}, {"pressure_ma", 12}}}};
      messages.push_back({{"payload", report.dump()}});
    }
    json sent = pulsar_->Post("/publish", {{"topic", kValveTopic}, {"messages", messages}, {"quiet", true}});
    EXPECT_TRUE(sent.is_object() && sent.value("count", 0) == n) << sent.dump().substr(0, 300);
    return base;
  }

  // Of the burst base .. base+n-1: how many arrived at all, and how many twice or more.
  struct Tally {
    int arrived = 0;
    int duplicates = 0;
  };
  static Tally Count(const std::map<int64_t, int>& times, int64_t base, int n) {
    Tally t;
    for (int i = 0; i < n; ++i) {
      auto it = times.find(base + i);
      if (it == times.end()) continue;
      ++t.arrived;
      t.duplicates += it->second - 1;
    }
    return t;
  }
};

// mosquitto of the test's own is SIGKILLed with reports in flight and started
// again on the same port; tarvex ends with status 1 as it must, the next one
// gets what was not acknowledged. Repeated, none may be missing.
TEST_F(BrokerDelivery, Qos1ThroughABrokerKilledMidBurstLosesNothing) {
  const int repetitions = Repetitions();
  constexpr int kReports = 100;
  testing::MosquittoProcess broker(tmp_.path() + "/own-mosquitto");
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ReconnectingSink sink(broker.port(), "data/" + project_ + "/#");
  ASSERT_TRUE(sink.WaitSubscribed());
  ASSERT_NO_FATAL_FAILURE(SlowValveScript());
  const std::map<std::string, std::string> env{
      {"MQTT.PORT", std::to_string(broker.port())}, {"MQTT.QOS", "1"}, {"UPLINK.MAXINFLIGHT", "16"}};
  ASSERT_NO_FATAL_FAILURE(StartAndSubscribe(env));

  int duplicates = 0, in_flight_at_kill = 0;
  for (int rep = 0; rep < repetitions; ++rep) {
    SCOPED_TRACE("repetition " + std::to_string(rep + 1));
    const int64_t base = Burst(kReports);
    ASSERT_TRUE(tarvex::testing::WaitUntil([&] { return Count(sink.Times(), base, kReports).arrived >= 15; }, 120s,
                                           5ms))
        << "reports are not flowing\n" << ProblemLines();
    broker.Kill(SIGKILL);
    in_flight_at_kill += kReports - Count(sink.Times(), base, kReports).arrived;
    auto status = tarvex_child_->Wait(60s);
    ASSERT_TRUE(status.has_value()) << "tarvex did not end when its broker was killed";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "status " << *status;
    ASSERT_TRUE(broker.Start()) << broker.Log();
    ASSERT_TRUE(sink.WaitSubscribed());
    ASSERT_NO_FATAL_FAILURE(StartAndSubscribe(env));
    Tally t;
    EXPECT_TRUE(tarvex::testing::WaitUntil(
        [&] {
          t = Count(sink.Times(), base, kReports);
          return t.arrived == kReports;
        },
        120s, 20ms))
        << kReports - t.arrived << " of " << kReports << " reports never arrived\n"
        << ProblemLines();
    duplicates += t.duplicates;
  }
  std::cerr << repetitions << " repetitions of " << kReports << " reports: " << in_flight_at_kill
            << " not yet arrived when the broker was killed, " << duplicates << " arrived twice, none missing\n";
  RecordProperty("duplicates", duplicates);
}

// RabbitMQ of the test's own with publisher confirms: every connection is
// closed mid-burst, then the broker restarts; tarvex keeps running, redials,
// and publishes what failed again. The points are collected in a quorum queue,
// which keeps what it holds through the restart. Repeated, none may be missing.
TEST_F(BrokerDelivery, RabbitConfirmsThroughAClosedConnectionAndARestartLoseNothing) {
  if (!tarvex::testing::Amqp()) GTEST_SKIP() << "no RabbitMQ in this run";
  const int repetitions = Repetitions();
  // The driver's access key and secret are its RabbitMQ user and password.
  YAML::Node config = YAML::LoadFile(dir_ + "/etc/config.yaml");
  const std::string user = config["credentials"]["ak"].as<std::string>();
  const std::string password = config["credentials"]["sk"].as<std::string>();
  testing::RabbitProcess broker(tmp_.path() + "/own-rabbit", user, password);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  testing::AmqpCollector points(broker.port(), user, password, "data", "data." + project_ + ".#",
                                "e2e-points-" + project_);
  ASSERT_TRUE(points.WaitConsuming(60s));
  ASSERT_NO_FATAL_FAILURE(SlowValveScript());
  ASSERT_NO_FATAL_FAILURE(StartAndSubscribe({{"DRIVER.SENDMETHOD", "rabbit"},
                                             {"RABBIT.HOST", "127.0.0.1"},
                                             {"RABBIT.PORT", std::to_string(broker.port())},
                                             {"RABBIT.CONFIRM", "on"},
                                             {"UPLINK.MAXINFLIGHT", "16"}}));

  constexpr int kReports = 120;
  auto arrived = [&] {
    std::map<int64_t, int> times;
    for (const auto& body : points.Bodies()) {
      json p = json::parse(body, nullptr, false);
      if (p.is_object() && p["time"].is_number_integer()) ++times[p["time"].get<int64_t>()];
    }
    return times;
  };
  int duplicates = 0;
  for (int rep = 0; rep < repetitions; ++rep) {
    SCOPED_TRACE("repetition " + std::to_string(rep + 1));
    const int64_t base = Burst(kReports);
    auto reached = [&](int n) {
      return tarvex::testing::WaitUntil([&] { return Count(arrived(), base, kReports).arrived >= n; }, 120s, 10ms);
    };
    ASSERT_TRUE(reached(15)) << "reports are not flowing\n" << ProblemLines();
    broker.Ctl({"close_all_connections", "e2e-forced-close"});
    ASSERT_TRUE(reached(50)) << "reports stopped after the forced close\n" << ProblemLines();
    ASSERT_TRUE(broker.RestartApp()) << broker.Log();
    Tally t;
    EXPECT_TRUE(tarvex::testing::WaitUntil(
        [&] {
          t = Count(arrived(), base, kReports);
          return t.arrived == kReports;
        },
        240s, 50ms))
        << kReports - t.arrived << " of " << kReports << " reports never arrived\n"
        << ProblemLines();
    ASSERT_TRUE(tarvex_child_->Running()) << "tarvex ended when RabbitMQ went away";
    duplicates += t.duplicates;
  }
  std::cerr << repetitions << " repetitions of " << kReports << " reports through a forced close and a restart: "
            << duplicates << " arrived twice, none missing\n";
  RecordProperty("duplicates", duplicates);
}

}  // namespace
}  // namespace tarvex::e2e
