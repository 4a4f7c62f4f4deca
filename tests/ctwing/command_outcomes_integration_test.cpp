// Command outcomes and device events end to end inside the process: a command
// through the command script to an HTTPS AEP gateway, its responses and the
// devices' presence and event reports through the push-service emulator, and
// what comes out on the real mosquitto (or RabbitMQ) that scripts/test starts.
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/io_runtime.hpp"
#include "settings_from.hpp"
#include "ctwing/command_links.hpp"
#include "ctwing/ctwing_mq_client_impl.hpp"
#include "ctwing/driver_tarvex.hpp"
#include "host/app.hpp"
#include "host/brokers/mqtt_broker.hpp"
#include "host/brokers/rabbit_broker.hpp"

#include "aep_test_gateway.hpp"
#include "pulsar/emulator.hpp"
#include "support/test_env.hpp"
#include "uplink_fakes.hpp"

namespace tarvex::ctwing::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvex::pulsar::testing::Emulator;
using tarvex::testing::WaitUntil;

// The emulator starts with this token and Subscribe puts the same one into the model's settings,
// so both sides use one value.
constexpr const char* kToken = "outcomes-token";
constexpr const char* kTopic = "aep-msgpush/t-out/a";
constexpr const char* kProduct = "15114816";

// What arrived on the broker for the project, in order.
class Received {
 public:
  // Called from the broker clients' callbacks while the test body polls Bodies and Size, hence the
  // lock in each method.
  void Add(std::string key, std::string body) {
    std::lock_guard<std::mutex> lk(mu_);
    got_.push_back({std::move(key), std::move(body)});
  }
  // Returns copies in order of arrival, so the caller can index and compare them after the lock is
  // released.
  std::vector<std::string> Bodies(const std::string& key) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> out;
    for (const auto& [k, b] : got_) {
      if (k == key) out.push_back(b);
    }
    return out;
  }
  // Counts messages under every key, so a surplus message of any subscribed kind also upsets the
  // total the test waits for.
  std::size_t Size() {
    std::lock_guard<std::mutex> lk(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
};

// The parameter picks the broker that carries the output: false for MQTT, true for RabbitMQ. SetUp
// builds the whole chain, and the test body adds the subscription and the driver.
class CommandOutcomesIntegration : public ::testing::TestWithParam<bool> {
 protected:
  bool rabbit() const { return GetParam(); }

  void SetUp() override {
    // Checked for both parameters, because MakeApp opens an MQTT connection even when the output
    // goes through RabbitMQ.
    if (!tarvex::testing::MqttPort()) GTEST_SKIP() << "no test MQTT broker";
    if (rabbit() && !tarvex::testing::Amqp()) GTEST_SKIP() << "no test RabbitMQ";
    if (auto why = Emulator::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    // Process id and broker letter keep runs that share a broker apart, since every key listened
    // on contains the project: process 4321 gives outcomes4321m and then outcomes4321r.
    project_ = "outcomes" + std::to_string(::getpid()) + (rabbit() ? "r" : "m");
    emu_ = std::make_unique<Emulator>(std::vector<std::string>{"--token", kToken});
    ASSERT_TRUE(emu_->start_error().empty()) << emu_->start_error();
    ASSERT_TRUE(scripts_.started());
    certs_ = &Certs::Get();
    gateway_ = std::make_unique<FakeGateway>(certs_->trustedServer.first, certs_->trustedServer.second);

    auto rtu = std::make_shared<RTU>();
    rtu->ModelId = "m-outcomes";
    rtu->NodeId = "node1";
    ModelDriverSettings model;
    model.ProductId = kProduct;
    model.Operator = "op";
    model.AppKey = "ak";
    model.Secret = "sk";
    model.MasterKey = "mk";
    model.CommandHandle = R"(ok:{"payload":{"open":1}})";
    rtu->ModelDriverSettings = std::make_shared<const ModelDriverSettings>(model);
    // The push messages name the device as c-dev1, while dev1 is the custom id that the table
    // below maps to node1. The expected events carry node1, so neither device id may show up as
    // their id.
    rtu->NodeDriverSettings = {"dev1", "c-dev1", "mqtt"};
    // The RTU is filled while it is still mutable and is stored as a pointer to const. Both
    // entries go in with one edit: dev1 leads to node1, and node1 leads to the RTU.
    EditTable(reg_, [&](DeviceTable& t) {
      t.DeviceCustomID2nodeID.Store("dev1", "node1");
      t.RTUMap.Store("node1", std::shared_ptr<const RTU>(std::move(rtu)));
    });

    // Built after the emulator has started, because its TLS address and CA file are asked from the
    // running emulator.
    env_ = {{"COMMAND.RUNLOGS", "on"},        {"UPLINK.PRESENCEEVENTS", "on"}, {"UPLINK.DEVICEEVENTS", "on"},
            {"CTWING.MQSERVER", emu_->tls_url()}, {"TLS.CAFILE", emu_->ca_file()}};
    settings_ = SettingsFrom(env_);

    // Listening starts before the app exists, so no run log can be published ahead of the
    // subscription. The wrapper is needed because an ASSERT inside a helper returns from that
    // helper alone, and SetUp would otherwise carry on.
    ASSERT_NO_FATAL_FAILURE(ListenOnBroker());
    ASSERT_NO_FATAL_FAILURE(MakeApp());
  }

  // GoogleTest also runs this after a skip or a failed assertion in SetUp, so each pointer may
  // still be null and is checked before it is used. The producers, client and driver, go before
  // the connections they publish through, and the listeners close last.
  void TearDown() override {
    ctx_.cancel();
    if (client_) client_->Close();
    client_.reset();
    driver_.reset();
    // The MQTT variant of the broker is built over *app_->mqtt, so it is closed before that
    // connection.
    if (app_ && app_->broker) app_->broker->Close();
    if (app_ && app_->mqtt) app_->mqtt->Close();
    if (mqttSub_) mqttSub_->Close();
    if (amqpSub_) amqpSub_->Close();
  }

  // RabbitMQ keys are joined with dots and MQTT topics with slashes. The listener stores the key
  // as delivered, so the same form serves to look the bodies up.
  std::string RunLogKey() const { return rabbit() ? "driverRunLog." + project_ : "driverRunLog/" + project_; }
  std::string EventKey(const std::string& node) const {
    return rabbit() ? "driverEvent." + project_ + "." + node : "driverEvent/" + project_ + "/" + node;
  }

  void ListenOnBroker() {
    if (rabbit()) {
      // Used without a check, because SetUp has already skipped the run when there is no RabbitMQ
      // endpoint.
      auto ep = tarvex::testing::Amqp();
      auto c = host::NewAmqp("127.0.0.1", ep->port, ep->user, ep->password, "/");
      ASSERT_TRUE(c.ok()) << c.error().message();
      amqpSub_ = std::move(c).value();
      auto add = [this](const host::AmqpDelivery& d) { received_.Add(d.routing_key, d.body); };
      // Message returns an error value, so ASSERT_FALSE passes when there is none. The star stands
      // for the node id, the one part of an event key that varies within the project.
      ASSERT_FALSE(amqpSub_->Message("driverEvent", "driverEvent." + project_ + ".*", project_ + "-event", add));
      ASSERT_FALSE(amqpSub_->Message("driverRunLog", "driverRunLog." + project_, project_ + "-runlog", add));
      return;
    }
    auto m = host::NewMqtt("127.0.0.1", *tarvex::testing::MqttPort(), "", "");
    ASSERT_TRUE(m.ok()) << m.error().message();
    mqttSub_ = std::move(m).value();
    // The plus sign matches exactly one topic level, the node id; run logs have no such level and
    // need no wildcard.
    for (const std::string& filter : {"driverEvent/" + project_ + "/+", "driverRunLog/" + project_}) {
      ASSERT_FALSE(mqttSub_->Message(filter, [this](host::Mqtt&, const host::MqttMessage& msg) {
        received_.Add(msg.topic, msg.payload);
      }));
    }
  }

  // The app gets connections of its own, apart from the listener's, so whatever reaches received_
  // has really passed through the broker.
  void MakeApp() {
    app_ = std::make_unique<host::app>();
    app_->Logger = std::make_shared<spdlog::logger>("outcomes-it");  // no sinks: quiet
    app_->identity.project = project_;
    auto m = host::NewMqtt("127.0.0.1", *tarvex::testing::MqttPort(), "", "");
    ASSERT_TRUE(m.ok()) << m.error().message();
    app_->mqtt = std::move(m).value();
    if (rabbit()) {
      auto ep = tarvex::testing::Amqp();
      auto r = host::NewAmqp("127.0.0.1", ep->port, ep->user, ep->password, "/");
      ASSERT_TRUE(r.ok()) << r.error().message();
      app_->broker = std::make_unique<host::RabbitBroker>(std::move(r).value());
    } else {
      app_->broker = std::make_unique<host::MqttBroker>(*app_->mqtt, 0);
    }
  }

  // The subscription of the model, as the configuration pass makes it.
  void Subscribe(const std::string& model) {
    factory_ = RealMqClientFactory(settings_, scripts_.slot(), reg_, io_.context());
    ModelDriverSettings s;
    s.TenantId = "t-out";
    s.Token = kToken;
    s.Topic = "a";
    s.ParseHandle = "ok:[]";
    auto c = factory_(*app_, ctx_, model, s);
    ASSERT_TRUE(c.ok());
    client_ = c.value();
    // A client that was created need not be consuming yet. Waiting until the emulator lists a
    // consumer on the topic ensures that Publish finds one. A reply without the list counts as
    // empty and is simply polled again.
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& x : emu_->Get("/consumers").value("consumers", json::array())) {
            if (x.value("topic", "") == std::string("persistent://") + kTopic) return true;
          }
          return false;
        },
        30s));
  }

  // Joins the real AEP client, the script slot and the shared tables with a stub for starting the
  // script and a fake MQ factory. The driver needs no subscription of its own, since Subscribe
  // makes the real one.
  std::unique_ptr<DriverTarvex> MakeDriver() {
    AepOptions o;
    o.baseUrl = gateway_->baseUrl();
    o.caFile = certs_->trusted.caFile();
    o.requestTimeout = 120s;
    DriverTarvexDeps deps;
    deps.runLogs = settings_.outcomes.runLogs;
    deps.startScript = [](const Cancel&, host::LoggerSource&, const reqScript&) { return Error(); };
    deps.newMqClient = clients_.Factory();
    // The driver is given bare pointers to members of the fixture here and below, so it has to be
    // gone before they are; TearDown resets it in time.
    deps.registries = &reg_;
    deps.out = &out_;
    deps.scriptSlot = &scripts_.slot();
    deps.aep = std::make_shared<AepClient>(o);
    return NewDriverTarvex(std::move(deps));
  }

  // Each payload is the message dumped to text, so the JSON is nested as a string. The whole batch
  // travels in one request, in the order given.
  void Publish(const std::vector<json>& messages) {
    json batch = json::array();
    for (const auto& m : messages) batch.push_back({{"payload", m.dump()}});
    auto r = emu_->Post("/publish", {{"topic", kTopic}, {"messages", batch}});
    // The default of -1 can't equal a batch size, so a reply without a count fails too.
    ASSERT_EQ(r.value("count", -1), static_cast<int>(messages.size())) << r.dump();
  }
  int Acked() { return emu_->Get("/acks?ids=false&topic=" + std::string(kTopic) + "&subscription=t-out").value("count", 0); }

  // taskId is taken as JSON, not as a string, so that the test can send the same command id once
  // as a number and once as text.
  static json Response(const json& taskId, const char* code, int64_t time, const char* detail = "") {
    return {{"timestamp", time},
            {"tenantId", "t-out"},
            {"taskId", taskId},
            {"result", {{"resultDetail", detail}, {"resultCode", code}}},
            {"protocol", "mqtt"},
            {"productId", kProduct},
            {"messageType", "commandResponse"},
            {"deviceId", "c-dev1"}};
  }

  // Members are destroyed in reverse order, so the driver and the client at the end go before the
  // registries, script server and gateway they work with, even where TearDown has not reset them.
  std::string project_;
  std::map<std::string, std::string> env_;
  Settings settings_;
  IoRuntime io_{1};
  std::unique_ptr<Emulator> emu_;
  ScriptServer scripts_;
  Certs* certs_ = nullptr;
  std::unique_ptr<FakeGateway> gateway_;
  Registries reg_;
  Received received_;
  std::unique_ptr<host::Mqtt> mqttSub_;
  std::unique_ptr<host::Amqp> amqpSub_;
  std::unique_ptr<host::app> app_;
  MqClientFactory factory_;
  FakeMqFactory clients_;
  std::ostringstream out_;
  Cancel ctx_ = Cancel::Root();
  std::shared_ptr<CtWingMqClient> client_;
  std::unique_ptr<DriverTarvex> driver_;
};

TEST_P(CommandOutcomesIntegration, ACommandsRunLogsAndTheDevicesEventsReachThePlatform) {
  ASSERT_NO_FATAL_FAILURE(Subscribe("m-outcomes"));
  // An id no other test of this process uses: the table is the process's.
  const std::string commandId = std::to_string(::getpid()) + (rabbit() ? "2" : "1");
  gateway_->SetAnswer(200, R"({"code":0,"msg":"ok","result":{"commandId":")" + commandId +
                               R"(","commandStatus":"指令已保存"}})");
  driver_ = MakeDriver();
  const std::string serial = "s-" + project_;
  // Run hands the command over, and WaitCommands below waits for its task, so the count of gateway
  // requests is final when it is checked.
  auto answer = driver_->Run(*app_, host::Command{"node1", serial, json::parse(R"({"name":"open","params":{"open":1},"ops":[{}]})")});
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  driver_->WaitCommands();
  ASSERT_EQ(gateway_->requests().size(), 1u);
  // The run log of the saved command has to arrive before anything is published; otherwise it
  // could mix with the responses and runLogs[0] would not be certain.
  ASSERT_TRUE(WaitUntil([&] { return received_.Bodies(RunLogKey()).size() == 1; }, 20s));
  // The table is shared by the whole process, so the size is noted and compared later, not
  // expected to be a fixed number.
  const std::size_t linked = ProcessCommandLinks().Size();

  Publish({Response(std::stoll(commandId), "DELIVERED", 1700000000001),
           Response("424242", "DELIVERED", 1700000000002),  // no command of this driver
           Response(commandId, "COMPLETED", 1700000000003, "done"),
           {{"timestamp", 1700000000004}, {"tenantId", "t-out"}, {"protocol", "mqtt"}, {"productId", kProduct},
            {"messageType", "deviceOnlineOfflineReport"}, {"eventType", 0}, {"deviceId", "c-dev1"},
            {"ipv4Address", "10.16.3.21"}, {"imei", "862592051651472"}},
           {{"timestamp", 1700000000005}, {"tenantId", "t-out"}, {"protocol", "mqtt"}, {"productId", kProduct},
            {"messageType", "eventReport"}, {"eventType", 2}, {"eventContent", {{"alarm", 1}}}, {"deviceId", "c-dev1"}}});
  // Each message is acknowledged once its run log or event is out (the
  // unmatched one at once): when all five are, everything has arrived or never will.
  ASSERT_TRUE(WaitUntil([&] { return Acked() == 5; }, 30s)) << Acked();
  // Not the same five as the acknowledgements: one run log for the saved command, two for the
  // matched responses and two events. The unmatched response is acknowledged but puts nothing on
  // the broker.
  ASSERT_TRUE(WaitUntil([&] { return received_.Size() == 5; }, 20s)) << received_.Size();

  const auto runLogs = received_.Bodies(RunLogKey());
  ASSERT_EQ(runLogs.size(), 3u);
  const json saved = json::parse(runLogs[0]);
  // Comparing the raw text from its start pins the order of the fields, which parsing would hide.
  // It stops before the time, which comes from the real clock.
  EXPECT_EQ(runLogs[0].rfind(R"({"serialNo":")" + serial + R"(","status":"指令已保存","time":)", 0), 0u) << runLogs[0];
  EXPECT_EQ(saved["desc"], commandId);
  // The bound shows that the time is in milliseconds: the same moment in seconds would be about a
  // thousand times smaller.
  EXPECT_GT(saved["time"].get<int64_t>(), 1700000000000);
  EXPECT_EQ(runLogs[1], R"({"serialNo":")" + serial + R"(","status":"DELIVERED","time":1700000000001,"desc":""})");
  EXPECT_EQ(runLogs[2], R"({"serialNo":")" + serial + R"(","status":"COMPLETED","time":1700000000003,"desc":"done"})");
  // The unmatched response changed nothing.
  EXPECT_EQ(ProcessCommandLinks().Size(), linked);

  // Type 0 turns into offline, and type 2 is appended to the default prefix as ctwing-event-2. Of
  // the presence report just imei and ipv4Address reach data; tenant, protocol and product are
  // left out.
  EXPECT_EQ(received_.Bodies(EventKey("node1")),
            (std::vector<std::string>{
                R"({"id":"node1","eventId":"offline","time":1700000000004,"data":{"imei":"862592051651472","ipv4Address":"10.16.3.21"}})",
                R"({"id":"node1","eventId":"ctwing-event-2","time":1700000000005,"data":{"alarm":1}})"}));
}

INSTANTIATE_TEST_SUITE_P(Brokers, CommandOutcomesIntegration, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "RabbitMQ" : "Mqtt"; });

}  // namespace
}  // namespace tarvex::ctwing::testing
